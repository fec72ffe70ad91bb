## Cost of one deviance evaluation and of one fit of a generalized mixed
## model, this build against a reference build of the package (another
## library, e.g. the main branch installed with R CMD INSTALL -l DIR).
## Each build runs in its own R session (callr); the two are used in turn,
## round after round, so that both see the same load on the machine.  Per
## round and build: `nev` evaluations cycling over four parameter points
## (the builder's covariance start scaled, glm.fit's coefficients
## shifted), then one full fit from glm.fit's coefficients.  The table
## gives the smallest time per evaluation and the median fit time over the
## rounds, the ratios reference / this build (above 1: this build is
## faster), and the largest relative difference of the evaluated deviances
## and of the fitted deviance between the builds.  Prints one table.
##
## Settings (environment): RUVO_BENCH_REF_LIB (or RUVO_OLD_LIB) the library
## of the reference build, or RUVO_BENCH_REF a git revision to build as the
## reference (see reference_library in bench/common.R; without any of them
## the script says so and measures nothing); RUVO_BENCH_REPS rounds (3); RUVO_BENCH_CASES a subset
## of "binri poiri binri9 poiri9 bincr poicr binsl".
source(file.path("bench", "common.R"))
ref_lib <- reference_library("bench/glmm_eval.R")
if (is.null(ref_lib)) quit(save = "no")
if (!requireNamespace("callr", quietly = TRUE)) {
    cat("bench/glmm_eval.R: skipped, callr is needed\n")
    quit(save = "no")
}
reps <- as.numeric(Sys.getenv("RUVO_BENCH_REPS", "3"))
cases <- strsplit(Sys.getenv("RUVO_BENCH_CASES",
                             "binri poiri binri9 poiri9 bincr poicr binsl"),
                 " ")[[1]]
options(width = 200)
here_lib <- .libPaths()

## ---- in each session: data, object, evaluations, fit ---------------------
setup <- function(case) {
    suppressPackageStartupMessages(library(ruvo))
    ns <- asNamespace("ruvo")
    source(file.path("bench", "common.R"), local = TRUE)
    sim_ri <- function(n, fam, slope = FALSE) {
        d <- glmm_sim_ri(n, fam, slope)
        list(y = d$y, x = d$x,
             terms = if (slope) list(list(f = d$g, Z = cbind(1, d$x)))
                     else list(list(f = d$g)))
    }
    sim_crossed <- function(n, fam) {
        d <- glmm_sim_crossed(n, fam)
        list(y = d$y, x = d$x, terms = list(list(f = d$g), list(f = d$h)))
    }
    fam <- if (substr(case, 1, 3) == "bin") "binomial" else "poisson"
    d <- switch(substr(case, 4, 5),
                ri = sim_ri(1e5, fam), cr = sim_crossed(1e5, fam),
                sl = sim_ri(1e4, fam, slope = TRUE))
    d$X <- cbind("(Intercept)" = 1, x = d$x)
    d$family <- if (fam == "binomial") binomial() else poisson()
    d$nAGQ <- if (substr(case, 4, 5) == "sl" || grepl("9$", case)) 9L else 1L
    m <- ns$mer_build(d$y, d$X, d$terms, kind = "glmm", family = d$family,
                      nAGQ = d$nAGQ)
    ## points and fits from glm.fit's coefficients, whatever start the
    ## builds' builders take
    d$start <- stats::glm.fit(d$X, d$y, family = d$family)$coefficients
    th <- .Call(ns$C_mer_ST_getPars, m)
    b <- d$start
    pts <- lapply(1:4, function(k)
        list(th = th * c(0.6, 0.9, 1.2, 1.5)[k],
             b = b + c(0, 0.05, -0.05, 0.02)[k]))
    assign("S", list(ns = ns, d = d, m = m, pts = pts), envir = globalenv())
    invisible(NULL)
}
evals <- function(nev) {
    ns <- S$ns; m <- S$m; pts <- S$pts
    v <- numeric(nev)
    t <- system.time(for (i in seq_len(nev)) {
        pt <- pts[[(i - 1L) %% 4L + 1L]]
        .Call(ns$C_mer_ST_setPars, m, pt$th)
        m@fixef[] <- pt$b
        v[i] <- .Call(ns$C_mer_update_dev, m)
    }, gcFirst = FALSE)[["elapsed"]]
    list(t = t / nev, v = v)
}
fit <- function() {
    d <- S$d
    t <- system.time(f <- S$ns$glmm_fit(d$y, d$X, d$terms, family = d$family,
                                        nAGQ = d$nAGQ,
                                        start = d$start))[["elapsed"]]
    list(t = t, dev = f@deviance[["devML"]], evals = f@deviance[["nEval"]])
}

## ---- rounds: the two builds in turn ----------------------------------------
session <- function(lib) {
    callr::r_session$new(callr::r_session_options(
        libpath = c(lib, here_lib)))
}
relerr <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
rows <- list()
for (case in cases) {
    ss <- list(ref = session(ref_lib), new = session(here_lib[1L]))
    for (s in ss) s$run(setup, list(case))
    nev <- if (substr(case, 4, 5) == "cr") 40L else 100L
    te <- tf <- list(ref = numeric(0), new = numeric(0))
    dv <- df <- 0
    for (r in seq_len(reps)) {
        ord <- if (r %% 2) c("ref", "new") else c("new", "ref")
        e <- f <- list()
        for (k in ord) {
            e[[k]] <- ss[[k]]$run(evals, list(nev))
            f[[k]] <- ss[[k]]$run(fit)
            te[[k]] <- c(te[[k]], e[[k]]$t)
            tf[[k]] <- c(tf[[k]], f[[k]]$t)
        }
        dv <- max(dv, relerr(e$new$v, e$ref$v))
        df <- max(df, relerr(f$new$dev, f$ref$dev))
    }
    for (s in ss) s$close()
    rows[[case]] <- data.frame(
        case = case, ref_ms_eval = 1000 * min(te$ref),
        new_ms_eval = 1000 * min(te$new),
        eval_ratio = min(te$ref) / min(te$new),
        ref_s_fit = median(tf$ref), new_s_fit = median(tf$new),
        fit_ratio = median(tf$ref) / median(tf$new),
        evals_ref = f$ref$evals, evals_new = f$new$evals,
        max_rel_dev_eval = dv, rel_dev_fit = df)
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
print(format(tab, digits = 3), row.names = FALSE)
