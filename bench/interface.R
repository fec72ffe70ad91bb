## Time and memory of the modelling interface, in up to four tables
## (RUVO_BENCH_TABLES, a subset of "interface setup confint gpboost";
## all by default):
##
##  interface  the interface against the fit it serves, at n = 1e5: parsing
##             the formula and making the model frame and matrices, building
##             the mer object in R, and summarizing and printing the fitted
##             model.  interface_over_fit divides their sum by the library's
##             work (the optimization plus the builder's symbolic and first
##             numeric factorization, factor_setup); with_factor_setup
##             counts that set-up as interface time and divides by the
##             optimization alone.
##  setup      everything of lmm() but the optimizer's own runs and
##             probes (model frame, matrices, Zt, symbolic analysis,
##             crossproducts, working copy, end-point check, the final
##             evaluation at the optimum) against model.frame() +
##             model.matrix() of the same formula, at n = 1e5, 1e6, 3e6;
##             check_s is the part of it spent in the end-point checks
##             (check_point), less_check_over_frame_matrix the ratio
##             without them.  Both sides run in fresh processes, timed from
##             the data frame on: the reference's model frame holds the
##             same variables, and the set-up pays what it allocates (its
##             garbage collections outside the optimizer's runs included).
##             The optimizer's share is what its search evaluates: the PORT
##             runs, and the probes of refine_fit for other basins
##             (probe_s, evaluations the search needs, not the set-up);
##             setup_s is the rest, the end-point checks included.
##  confint    confint() (profile, every parameter) against the fit, at
##             n = 1e6, for a model with 3 covariance parameters.
##  gpboost    the whole user-level call, data frame to fitted object,
##             against gpboost's (one thread; ML), and the peak resident
##             memory of each call above the data.
##
## Every timing of the last three tables runs in a fresh R process; the
## processes of a row alternate between the two sides for RUVO_BENCH_REPS
## rounds (3), and the tables give medians and their ratios.  RUVO_BENCH_N
## limits the sizes of the setup and gpboost rows (a list such as "1e4
## 1e5"; default all); RUVO_BENCH_DESIGNS the designs of the gpboost rows
## (a list such as "bin_ri poi_ri"; default all).  RUVO_BENCH_BEFORE, a
## library holding an earlier build of the package, adds its timings to the
## setup and gpboost rows, run in the same rounds.
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
options(width = 200)
tables <- strsplit(Sys.getenv("RUVO_BENCH_TABLES",
                              "interface setup confint gpboost"), " ")[[1]]
reps <- as.integer(Sys.getenv("RUVO_BENCH_REPS", "3"))
only_n <- as.numeric(strsplit(Sys.getenv("RUVO_BENCH_N", ""), " ")[[1]])
keep_n <- function(n) if (length(only_n)) n[n %in% only_n] else n
only_designs <- strsplit(Sys.getenv("RUVO_BENCH_DESIGNS", ""), " ")[[1]]

## ---- interface against the fit, n = 1e5 -------------------------------------
if ("interface" %in% tables) local({
set.seed(1)
n <- 1e5
d <- data.frame(x = rnorm(n), g = factor(sample(1000, n, TRUE)),
                h = factor(sample(50, n, TRUE)),
                k = factor(sample(200, n, TRUE)))
d$y <- 1 + 0.5 * d$x + rnorm(1000)[d$g] + (0.3 * rnorm(1000)[d$g]) * d$x +
    rnorm(50)[d$h] + 0.5 * rnorm(200)[d$k] + rnorm(n)

models <- list("(1 | g)" = y ~ x + (1 | g),
               "(1 + x | g) + (1 | h)" = y ~ x + (1 + x | g) + (1 | h),
               "(x || g) + (1 | h) + (1 | k)" = y ~ x + (x || g) + (1 | h) + (1 | k))

best <- function(f, reps = 3) min(replicate(reps, system.time(f())[["elapsed"]]))

rows <- lapply(names(models), function(nm) {
    fo <- models[[nm]]
    mc <- call("lmm", formula = fo, data = quote(d))
    t_parse <- best(function()
        ns$mixed_inputs(mc, fo, d, NULL, environment()))
    inp <- ns$mixed_inputs(mc, fo, d, NULL, environment())
    t_build <- best(function() ns$mer_build(inp$y, inp$X, inp$terms, REML = TRUE))
    x0 <- ns$mer_build(inp$y, inp$X, inp$terms, REML = TRUE)
    ## the builder's compiled part: symbolic and first numeric factorization
    t_factor <- best(function() {
        .Call(ns$C_mer_create_L, x0@A)
        .Call(ns$C_mer_update_L, x0)
    })
    t_fit <- best(function() ns$fit_mer(ns$mer_copy(x0)), reps = 2)
    t_copy <- best(function() ns$mer_copy(x0))
    t_fit <- t_fit - t_copy
    m <- lmm(fo, d)
    t_sum <- best(function() utils::capture.output(print(summary(m)), print(m)))
    build_R <- max(t_build - t_factor, 0)
    iface <- t_parse + build_R + t_sum
    data.frame(model = nm, parse_s = t_parse, build_R_s = build_R,
               factor_setup_s = t_factor, summary_s = t_sum, fit_s = t_fit,
               interface_over_fit = iface / (t_fit + t_factor),
               with_factor_setup = (iface + t_factor) / t_fit)
})
tab <- do.call(rbind, rows)
cat(sprintf("lmm interface time against the fit, n = %d (best of 3, seconds)\n", n))
print(format(tab, digits = 3), row.names = FALSE)
cat("\n")
})

## ---- fresh processes ----------------------------------------------------------
## The data of every design, made alike in each process: y, x and the
## grouping factors g (and h) in a data frame.
sim_code <- '
sim <- function(design, n) {
    set.seed(1)
    x <- rnorm(n)
    per <- if (design == "lmm_ri100") 100 else 10
    fam <- if (grepl("^bin", design)) "binomial" else if (grepl("^poi", design)) "poisson" else "gaussian"
    if (grepl("crossed", design)) {
        na <- 1000; nb <- if (fam == "gaussian") 200 else 100
        g <- factor(sample(rep_len(seq_len(na), n)))
        h <- factor(sample(rep_len(seq_len(nb), n)))
        eta <- -0.3 + 0.6 * x + rnorm(na)[g] + rnorm(nb, 0, 0.5)[h]
    } else if (grepl("nested", design)) {
        g <- factor(rep(seq_len(n / 100), each = 100))
        h <- factor(rep(seq_len(n / 10), each = 10))   # within g
        eta <- -0.3 + 0.6 * x + rnorm(nlevels(g), 0, 0.8)[g] + rnorm(nlevels(h), 0, 0.5)[h]
    } else {
        g <- factor(sample(rep_len(seq_len(n / per), n)))
        h <- NULL
        s <- if (grepl("slope", design)) rnorm(nlevels(g), 0, 0.4)[g] * x else 0
        eta <- -0.3 + 0.6 * x + rnorm(nlevels(g), 0, 0.8)[g] + s
    }
    y <- switch(fam, gaussian = 1 + eta + rnorm(n),
                binomial = rbinom(n, 1, plogis(eta)), poisson = rpois(n, exp(eta)))
    d <- data.frame(y = y, x = x, g = g)
    if (!is.null(h)) d$h <- h
    d
}
formula_of <- function(design)
    switch(design, lmm_ri100 = , lmm_ri10 = , bin_ri = , poi_ri = y ~ x + (1 | g),
           lmm_crossed = , bin_crossed = y ~ x + (1 | g) + (1 | h),
           bin_slope = y ~ x + (x || g), bin_nested = y ~ x + (1 | g/h),
           lmm_slope = y ~ x + (1 + x | g))
family_of <- function(design)
    if (grepl("^bin", design)) "binomial" else if (grepl("^poi", design)) "poisson" else "gaussian"
mem <- function(key) as.numeric(gsub("[^0-9]", "", grep(key, readLines("/proc/self/status"), value = TRUE))) / 1024
'

## The call of one side in a fresh process; prints "T <seconds> <MiB>" (the
## peak resident memory of the call above the process with its data) and,
## for what = "setup", the seconds spent in the optimizer's own runs.
child_code <- function(what, design, n) c(sim_code, sprintf('
what <- "%s"; design <- "%s"; n <- %.0f
suppressPackageStartupMessages(library(%s))
d <- sim(design, n)
fo <- formula_of(design); fam <- family_of(design)
port <- 0
if (what == "setup") {
    ## the optimizer runs, timed where the fit calls them
    ns <- asNamespace("ruvo")
    src <- deparse(ns$work_fit)
    at <- grep("ev <- .Call(C_mer_optimize, w)", src, fixed = TRUE)
    src[at] <- sub("ev <- .Call(C_mer_optimize, w)",
                   "t0 <- proc.time()[[3]]; ev <- .Call(C_mer_optimize, w); port <<- port + proc.time()[[3]] - t0",
                   src[at], fixed = TRUE)
    wf <- eval(parse(text = src)); environment(wf) <- ns
    ## the probes of refine_fit for other basins, timed apart
    src <- deparse(ns$refine_fit)
    at <- grep("vals <- vapply(pts, f, 0)", src, fixed = TRUE)
    src[at] <- sub("vals <- vapply(pts, f, 0)",
                   "t0 <- proc.time()[[3]]; vals <- vapply(pts, f, 0); probe <<- probe + proc.time()[[3]] - t0",
                   src[at], fixed = TRUE)
    rf <- eval(parse(text = src))
    ## and the end-point checks it makes (check_point), timed apart
    cp <- ns$check_point
    e <- list2env(list(port = 0, chk = 0, probe = 0), parent = ns)
    e$check_point <- function(...) {
        t0 <- proc.time()[[3]]
        on.exit(chk <<- chk + proc.time()[[3]] - t0)
        cp(...)
    }
    environment(e$check_point) <- e
    environment(wf) <- e
    environment(rf) <- e
    unlockBinding("work_fit", ns); assign("work_fit", wf, envir = ns)
    unlockBinding("refine_fit", ns); assign("refine_fit", rf, envir = ns)
}
invisible(gc())
if (what != "confint") writeLines("5", "/proc/self/clear_refs")
base <- mem("VmRSS")
if (what == "confint") m <- lmm(fo, d, REML = FALSE)
t <- system.time(switch(what,
    ref = { mf <- model.frame(reformulate(setdiff(names(d), "y"), "y"), d)
            X <- model.matrix(y ~ x, mf) },
    setup = , ruvo = { m <- if (fam == "gaussian") lmm(fo, d, REML = FALSE)
                       else glmm(fo, d, family = fam) },
    confint = { ci <- confint(m) },
    gpboost = {
        grp <- if (grepl("crossed", design)) cbind(as.integer(d$g), as.integer(d$h))
               else if (grepl("nested", design)) cbind(as.integer(d$g), as.integer(d$h))
               else as.integer(d$g)
        X <- model.matrix(~ x, d)
        lik <- switch(fam, gaussian = "gaussian", binomial = "bernoulli_logit", poisson = "poisson")
        m <- if (grepl("slope", design))
                 gpboost::fitGPModel(group_data = grp, group_rand_coef_data = d$x,
                                     ind_effect_group_rand_coef = 1L, y = d$y, X = X,
                                     likelihood = lik, num_parallel_threads = 1L,
                                     params = list(trace = FALSE))
             else gpboost::fitGPModel(group_data = grp, y = d$y, X = X, likelihood = lik,
                                      num_parallel_threads = 1L, params = list(trace = FALSE))
    }))[["elapsed"]]
peak <- mem("VmHWM") - base
chk <- probe <- 0
if (what == "setup") {
    e <- environment(get("work_fit", asNamespace("ruvo")))
    port <- e$port; chk <- e$chk; probe <- e$probe
}
cat("T", t, peak, port, chk, probe, "\n")
', what, design, n, if (what == "gpboost") "gpboost" else "ruvo"))

run_child <- function(what, design, n, lib = Sys.getenv("R_LIBS")) {
    f <- tempfile(fileext = ".R")
    writeLines(child_code(what, design, n), f)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), f,
                                    stdout = TRUE, stderr = FALSE,
                                    env = paste0("R_LIBS=", lib)))
    unlink(f)
    line <- grep("^T ", out, value = TRUE)
    if (!length(line)) return(rep(NA_real_, 5))
    as.numeric(strsplit(line, " ")[[1]][2:6])
}

## rounds of one row: the two sides alternate, the first one in odd rounds.
## With RUVO_BENCH_BEFORE naming a library that holds another build of the
## package (an earlier revision), side a runs with it too, in the same
## rounds (element before), so that a change is measured against the same
## peer under the same load.
before_lib <- Sys.getenv("RUVO_BENCH_BEFORE")
if (nzchar(before_lib) && !dir.exists(file.path(before_lib, "ruvo"))) before_lib <- ""
rounds <- function(a, b, design, n) {
    ra <- rb <- rc <- NULL
    before <- function() if (nzchar(before_lib))
        rc <<- rbind(rc, run_child(a, design, n, paste(before_lib, Sys.getenv("R_LIBS"), sep = ":")))
    for (k in seq_len(reps)) {
        if (k %% 2L) { ra <- rbind(ra, run_child(a, design, n)); before(); rb <- rbind(rb, run_child(b, design, n)) }
        else { rb <- rbind(rb, run_child(b, design, n)); before(); ra <- rbind(ra, run_child(a, design, n)) }
    }
    med <- function(r) if (is.null(r)) rep(NA_real_, 5) else apply(r, 2, median, na.rm = TRUE)
    ## set-up: the call less the optimizer's runs and probes
    setup <- function(r) r[, 1] - r[, 3] - r[, 5]
    list(a = med(ra), b = med(rb), before = med(rc),
         a_setup = median(setup(ra), na.rm = TRUE),
         a_nocheck = median(setup(ra) - ra[, 4], na.rm = TRUE),
         before_setup = if (is.null(rc)) NA_real_ else median(setup(rc), na.rm = TRUE),
         before_nocheck = if (is.null(rc)) NA_real_
                          else median(setup(rc) - rc[, 4], na.rm = TRUE))
}

## ---- set-up against model.frame + model.matrix --------------------------------
if ("setup" %in% tables) {
    out <- NULL
    for (design in c("lmm_ri10", "lmm_crossed")) for (n in keep_n(c(1e5, 1e6, 3e6))) {
        r <- rounds("setup", "ref", design, n)
        row <- data.frame(
            model = c(lmm_ri10 = "(1 | g), 10 per group",
                      lmm_crossed = "(1 | g) + (1 | h), 1000 x 200")[[design]],
            n = format(n, scientific = TRUE), lmm_s = r$a[1], optimizer_s = r$a[3],
            probe_s = r$a[5], setup_s = r$a_setup, frame_matrix_s = r$b[1],
            setup_over_frame_matrix = r$a_setup / r$b[1],
            check_s = r$a[4], less_check_over_frame_matrix = r$a_nocheck / r$b[1])
        if (nzchar(before_lib))
            row[c("before_lmm_s", "before_setup_s", "before_over_frame_matrix",
                  "before_less_check_over_frame_matrix")] <-
                c(r$before[1], r$before_setup, r$before_setup / r$b[1],
                  r$before_nocheck / r$b[1])
        out <- rbind(out, row)
    }
    cat("lmm() less the optimizer's runs and probes against model.frame(y ~ x + g [+ h]) +",
        "model.matrix(y ~ x) (ML; seconds, medians of", reps, "rounds)\n")
    print(format(out, digits = 3), row.names = FALSE)
    cat("\n")
}

## ---- confint against the fit ----------------------------------------------------
if ("confint" %in% tables) {
    r <- rounds("confint", "ruvo", "lmm_slope", 1e6)
    cat("confint() (profile of the 3 covariance parameters, sigma and the 2 fixed effects)",
        "against the fit, (1 + x | g), 10 per group, n = 1e6 (ML; seconds, medians of",
        reps, "rounds)\n")
    print(format(data.frame(fit_s = r$b[1], confint_s = r$a[1],
                            confint_over_fit = r$a[1] / r$b[1]), digits = 3),
          row.names = FALSE)
    cat("\n")
}

## ---- against gpboost ------------------------------------------------------------
if ("gpboost" %in% tables && requireNamespace("gpboost", quietly = TRUE)) {
    sizes <- list(lmm_ri100 = c(1e4, 1e5, 1e6, 3e6), lmm_ri10 = c(1e4, 1e5, 1e6, 3e6),
                 lmm_crossed = c(1e5, 1e6), bin_ri = c(1e4, 1e5, 1e6, 3e6),
                 poi_ri = c(1e4, 1e5, 1e6), bin_slope = c(1e4, 1e5),
                 bin_nested = c(1e4, 1e5), bin_crossed = c(1e5, 1e6))
    label <- c(lmm_ri100 = "LMM (1 | g), 100 per group", lmm_ri10 = "LMM (1 | g), 10 per group",
               lmm_crossed = "LMM (1 | g) + (1 | h), 1000 x 200",
               bin_ri = "binomial (1 | g)", poi_ri = "Poisson (1 | g)",
               bin_slope = "binomial (x || g)", bin_nested = "binomial (1 | g/h)",
               bin_crossed = "binomial (1 | g) + (1 | h), 1000 x 100")
    if (length(only_designs)) sizes <- sizes[intersect(names(sizes), only_designs)]
    out <- NULL
    for (design in names(sizes)) for (n in keep_n(sizes[[design]])) {
        r <- rounds("ruvo", "gpboost", design, n)
        row <- data.frame(model = label[[design]], n = format(n, scientific = TRUE),
                                     ruvo_s = r$a[1], gpboost_s = r$b[1],
                                     gpboost_over_ruvo = r$b[1] / r$a[1],
                                     ruvo_MiB = r$a[2], gpboost_MiB = r$b[2],
                                     memory_ruvo_over_gpboost = r$a[2] / r$b[2])
        if (nzchar(before_lib))
            row[c("before_ruvo_s", "gpboost_over_before", "before_MiB")] <-
                c(r$before[1], r$b[1] / r$before[1], r$before[2])
        out <- rbind(out, row)
    }
    cat("Whole call from the data frame to the fitted object against gpboost",
        format(utils::packageVersion("gpboost")), "(one thread; ML; seconds, medians of", reps,
        "rounds; MiB = peak resident memory of the call above the data)\n")
    print(format(out, digits = 3), row.names = FALSE)
}
