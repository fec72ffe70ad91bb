## Linear mixed models: fit time against nlme::lme (ML), time per deviance
## evaluation against one bare numeric refactorization of the same L, the
## number of evaluations per fit, and the peak memory of the largest fit.
source("bench/common.R")
suppressPackageStartupMessages(library(nlme))

nested_data <- function(n) {
    set.seed(1)
    ng <- n / 10
    g <- gl(ng, 10)
    x <- rep(seq(-1, 1, length.out = 10), ng)
    y <- 1 + x + rnorm(ng)[g] + 0.5 * rnorm(ng)[g] * x + rnorm(n)
    data.frame(y, x, g)
}
crossed_data <- function(n) {
    set.seed(2)
    a <- factor(sample(200, n, TRUE)); b <- factor(sample(50, n, TRUE))
    x <- rnorm(n)
    y <- 1 + x + rnorm(200)[a] + rnorm(50)[b] + rnorm(n)
    data.frame(y, x, a, b, all = factor(1))
}

## Evaluations per fit: the same objective driven by stats::nlminb (the same
## PORT code) with the bounds, limits and default tolerances of the
## library's driver; the library itself does not report the count.
count_evals <- function(x) {
    probe <- ns$mer_copy(x)
    st <- .Call(C("mer_ST_getPars"), probe)
    lower <- unlist(lapply(probe@ST, function(S) {
        nc <- nrow(S); c(rep(0, nc), rep(-Inf, nc * (nc - 1) / 2)) }))
    k <- 0L
    obj <- function(th) {
        k <<- k + 1L
        .Call(C("mer_ST_setPars"), probe, th)
        .Call(C("mer_update_dev"), probe)
    }
    eps <- .Machine$double.eps
    nlminb(st, obj, lower = lower,
           control = list(eval.max = 900, iter.max = 300,
                          rel.tol = max(1e-10, eps^(2/3)),
                          abs.tol = max(1e-20, eps^2)))
    k
}

row <- function(design, n, x_build, t_ours, t_nlme) {
    fit <- ns$mer_optimize(x_build)
    th <- .Call(C("mer_ST_getPars"), fit)
    reps <- if (n >= 1e5) 40L else 100L
    t_eval <- timeit(for (i in seq_len(reps)) {
        .Call(C("mer_ST_setPars"), fit, th); .Call(C("mer_update_dev"), fit)
    }, 5L) / reps
    t_fact <- timeit(for (i in seq_len(reps)) .Call(C("mer_update_L"), fit), 5L) / reps
    cat(sprintf("%-8s %7d %10.3f %10s %9s %11.5f %11.5f %8.2f %6d\n",
                design, n, t_ours,
                if (is.na(t_nlme)) "-" else sprintf("%.3f", t_nlme),
                if (is.na(t_nlme)) "-" else sprintf("%.1f", t_nlme / t_ours),
                t_eval, t_fact, t_eval / t_fact, count_evals(x_build)))
}

cat(sprintf("%-8s %7s %10s %10s %9s %11s %11s %8s %6s\n", "design", "n",
            "ours (s)", "nlme (s)", "nlme/ours", "eval (s)", "refact (s)",
            "eval/ref", "evals"))
for (n in c(1e3, 1e4, 1e5)) {
    d <- nested_data(n)
    X <- cbind(1, d$x)
    terms <- list(list(f = d$g, Z = cbind(1, d$x)))
    t_ours <- timeit(ns$lmm_fit(d$y, X, terms, REML = FALSE))
    t_nlme <- timeit(lme(y ~ x, d, ~ x | g, method = "ML"), reps = 1L)
    row("nested", n, ns$mer_build(d$y, X, terms), t_ours, t_nlme)
}
for (n in c(1e3, 1e4, 4e4)) {
    d <- crossed_data(n)
    X <- cbind(1, d$x)
    terms <- list(list(f = d$a), list(f = d$b))
    t_ours <- timeit(ns$lmm_fit(d$y, X, terms, REML = FALSE))
    t_nlme <- if (n <= 1e4)
        timeit(lme(y ~ x, d, list(all = pdBlocked(list(pdIdent(~ a - 1),
                                                        pdIdent(~ b - 1)))),
                   method = "ML"), reps = 1L) else NA
    row("crossed", n, ns$mer_build(d$y, X, terms), t_ours, t_nlme)
}

code <- c('suppressPackageStartupMessages(library(ruvo)); ns <- asNamespace("ruvo")',
          'set.seed(1); n <- 1e5; ng <- n / 10; g <- gl(ng, 10)',
          'x <- rep(seq(-1, 1, length.out = 10), ng); y <- 1 + x + rnorm(ng)[g] + rnorm(n)',
          'fit <- ns$lmm_fit(y, cbind(1, x), list(list(f = g, Z = cbind(1, x))), REML = FALSE)',
          'cat("objsize", as.numeric(object.size(fit)) / 2^20, "\n")')
base <- peak_mib('suppressPackageStartupMessages(library(ruvo))')
peak <- peak_mib(code)
cat(sprintf("\npeak memory, nested n = 1e5 fit: %.0f MiB (R with the package loaded: %.0f MiB)\n",
            peak, base))

## Linear models evaluated from their crossproducts: time per deviance
## evaluation against one CHOLMOD refactorization of the q x q matrix
## Lambda'Z'Z Lambda + I (Matrix's update() on the same factor), and the
## memory of the crossproducts against Zt's; fit time at n = 1e6 (crossed
## 300 x 60) against the library before the crossproducts (installed in
## the library given by RUVO_OLD_LIB, run in child processes interleaved
## with ours); a random intercept at n = 1e6 against gpboost (one thread),
## when it is installed (make bench-deps).

## ---- evaluations from the crossproducts ----
suppressPackageStartupMessages(library(Matrix))

xp_nested_data <- function(n) {
    set.seed(1)
    ng <- n / 10
    g <- gl(ng, 10)
    x <- rep(seq(-1, 1, length.out = 10), ng)
    y <- 1 + x + rnorm(ng)[g] + 0.5 * rnorm(ng)[g] * x + rnorm(n)
    list(y = y, X = cbind(1, x), terms = list(list(f = g, Z = cbind(1, x))))
}
xp_crossed_data <- function(n, na = 300, nb = 60) {
    set.seed(2)
    a <- factor(sample(na, n, TRUE)); b <- factor(sample(nb, n, TRUE))
    x <- rnorm(n)
    y <- 1 + x + rnorm(na)[a] + rnorm(nb)[b] + rnorm(n)
    list(y = y, X = cbind(1, x), terms = list(list(f = a), list(f = b)))
}

## memory of a slot; for the crossproducts without refs, which holds the
## model's own input vectors (no copies)
mib <- function(v) {
    if (is.list(v) && !is.null(v$refs)) v <- v[names(v) != "refs"]
    as.numeric(object.size(v)) / 2^20
}

cat("Per evaluation against one refactorization of the q x q system\n")
cat(sprintf("%-8s %8s %7s %11s %11s %9s %10s %8s\n", "design", "n", "q",
            "eval (s)", "refact (s)", "eval/ref", "xprod MiB", "Zt MiB"))
for (design in c("nested", "crossed")) for (n in c(1e4, 1e5, 1e6)) {
    dd <- if (design == "nested") xp_nested_data(n) else xp_crossed_data(n)
    fit <- ns$lmm_fit(dd$y, dd$X, dd$terms, REML = FALSE)
    stopifnot(length(fit@xprod) > 0)
    ## the symmetric matrix the evaluation factors, formed in R from
    ## A = Lambda' Zt at the fitted parameters
    Sm <- forceSymmetric(tcrossprod(fit@A), "U")
    Lf <- fit@L
    reps <- if (n >= 1e6) 20L else 100L
    ev <- numeric(0); rf <- numeric(0)
    for (k in 1:5) {                              # interleaved
        ev <- c(ev, timeit(for (i in seq_len(reps)) .Call(C("mer_update_dev"), fit), 1L) / reps)
        rf <- c(rf, timeit(for (i in seq_len(reps)) update(Lf, Sm, mult = 1), 1L) / reps)
    }
    cat(sprintf("%-8s %8d %7d %11.6f %11.6f %9.2f %10.3f %8.2f\n", design, n,
                fit@dims[["q"]], min(ev), min(rf), min(ev) / min(rf),
                mib(fit@xprod), mib(fit@Zt)))
}

## Crossed scalar terms whose larger factor's levels meet only the smaller
## factor's dense block: one evaluation (its factorization by the leading
## block in closed form and the trailing update in packed panels) at each
## thread count of RUVO_BENCH_CROSSED_THREADS (option ruvo.threads;
## default "1 2 4") against CHOLMOD's numeric refactorization of the same
## matrix on the same symbolic factor, interleaved, and the factors'
## largest difference from CHOLMOD's.  Sizes in RUVO_BENCH_CROSSED_SIZES
## ("levels_a levels_b n" triples, separated by commas; default 1000 x 200
## at 1e6 and 1e4 x 1e3 at 3e6); an n that is a multiple k of
## levels_a * levels_b observes every level pair k times.
sizes <- strsplit(strsplit(Sys.getenv("RUVO_BENCH_CROSSED_SIZES",
                                      "1000 200 1e6, 10000 1000 3e6"), ",")[[1]], " ")
nthreads <- as.integer(strsplit(trimws(Sys.getenv("RUVO_BENCH_CROSSED_THREADS", "1 2 4")),
                                " +")[[1]])
cat("\nCrossed scalar terms: one evaluation against CHOLMOD's refactorization of the same matrix\n")
cat(sprintf("%6s %6s %8s %7s %7s %11s %13s %9s %10s %10s\n", "a", "b", "n", "q",
            "threads", "eval (s)", "cholmod (s)", "eval/ref", "eval/1thr", "max |dL|"))
for (sz in sizes) {
    sz <- as.numeric(sz[nzchar(sz)])
    set.seed(7)
    if (sz[3] %% (sz[1] * sz[2]) == 0) {
        k <- sz[3] / (sz[1] * sz[2])
        a <- factor(rep(seq_len(sz[1]), each = sz[2] * k))
        b <- factor(rep(seq_len(sz[2]), sz[1] * k))
    } else {
        a <- factor(sample.int(sz[1], sz[3], TRUE)); b <- factor(sample.int(sz[2], sz[3], TRUE))
    }
    x1 <- rnorm(sz[3])
    y <- 1 + 0.5 * x1 + rnorm(sz[1])[a] + rnorm(sz[2], sd = 0.5)[b] + rnorm(sz[3])
    m <- ns$mer_build(y, cbind(1, x1), list(list(f = a), list(f = b)), REML = FALSE)
    rm(a, b, x1, y)
    th <- c(1, 0.5)
    .Call(C("mer_ST_setPars"), m, th)
    .Call(C("mer_update_dev"), m)
    Sm <- forceSymmetric(tcrossprod(m@A), "U")
    Lc <- update(m@L, Sm, mult = 1)
    dL <- numeric(0)
    for (nt in nthreads) {
        op <- options(ruvo.threads = nt)
        .Call(C("mer_ST_assignPars"), m, th)
        .Call(C("mer_update_dev"), m)
        dL <- c(dL, max(abs(m@L@x - Lc@x)) / max(abs(Lc@x)))
        options(op)
    }
    reps <- if (sz[1] * sz[2] > 1e6) 2L else 10L
    ev <- matrix(NA_real_, 3, length(nthreads)); rf <- numeric(0)
    for (k in 1:3) {
        for (j in seq_along(nthreads)) {
            op <- options(ruvo.threads = nthreads[j])
            ev[k, j] <- timeit(for (i in seq_len(reps)) {
                .Call(C("mer_ST_assignPars"), m, th * (1 + i * 1e-4))
                .Call(C("mer_update_dev"), m) }, 1L) / reps
            options(op)
        }
        rf <- c(rf, timeit(for (i in seq_len(reps)) update(Lc, Sm, mult = 1), 1L) / reps)
    }
    best <- apply(ev, 2, min)
    for (j in seq_along(nthreads))
        cat(sprintf("%6d %6d %8.0e %7d %7d %11.4f %13.4f %9.3f %10.3f %10.2e\n", sz[1],
                    sz[2], sz[3], m@dims[["q"]], nthreads[j], best[j], min(rf),
                    best[j] / min(rf), best[j] / best[1], dL[j]))
    rm(m, Sm, Lc); invisible(gc())
}

## fit time, crossed 300 x 60 at n = 1e6: ours against the earlier library
old_lib <- reference_library("bench/lmm.R (its fit against an earlier build)")
child <- function(lib) {
    f <- tempfile(fileext = ".R")
    writeLines(c(
        'suppressPackageStartupMessages(library(ruvo)); ns <- asNamespace("ruvo")',
        'set.seed(2); n <- 1e6; a <- factor(sample(300, n, TRUE)); b <- factor(sample(60, n, TRUE))',
        'x <- rnorm(n); y <- 1 + x + rnorm(300)[a] + rnorm(60)[b] + rnorm(n)',
        't0 <- proc.time()[[3]]',
        'm <- ns$mer_build(y, cbind(1, x), list(list(f = a), list(f = b)), REML = FALSE)',
        't1 <- proc.time()[[3]]; invisible(.Call(ns$C_mer_optimize, m)); t2 <- proc.time()[[3]]',
        'cat("T", t1 - t0, t2 - t1, m@deviance[["devML"]], "\n")'), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE,
                   stderr = FALSE, env = paste0("R_LIBS=", lib, ":", Sys.getenv("R_LIBS")))
    as.numeric(strsplit(grep("^T ", out, value = TRUE), " ")[[1]][-1])
}
if (!is.null(old_lib)) {
    new_t <- old_t <- NULL
    for (k in 1:2) {
        new_t <- rbind(new_t, child(Sys.getenv("R_LIBS")))
        old_t <- rbind(old_t, child(old_lib))
    }
    nb <- apply(new_t, 2, min); ob <- apply(old_t, 2, min)
    cat("\nFit at n = 1e6, crossed 300 x 60 (ML), best of 2 interleaved runs\n")
    cat(sprintf("%-10s %10s %12s %12s %14s\n", "library", "build (s)",
                "optimize (s)", "total (s)", "devML"))
    cat(sprintf("%-10s %10.2f %12.2f %12.2f %14.4f\n", "earlier", ob[1], ob[2],
                ob[1] + ob[2], ob[3]))
    cat(sprintf("%-10s %10.2f %12.2f %12.2f %14.4f\n", "now", nb[1], nb[2],
                nb[1] + nb[2], nb[3]))
    cat(sprintf("optimize now / earlier: %.4f; total now / earlier: %.3f\n",
                nb[2] / ob[2], (nb[1] + nb[2]) / (ob[1] + ob[2])))
}

## random intercept at n = 1e6 against gpboost with one thread
if (requireNamespace("gpboost", quietly = TRUE)) {
    set.seed(3)
    n <- 1e6; ng <- 1e4
    g <- factor(sample(ng, n, TRUE)); x <- rnorm(n)
    y <- 1 + x + rnorm(ng)[g] + rnorm(n)
    X <- cbind(1, x)
    tr <- tg <- numeric(0)
    for (k in 1:2) {
        tr <- c(tr, timeit(fr <- ns$lmm_fit(y, X, list(list(f = g)), REML = FALSE), 1L))
        tg <- c(tg, timeit(fg <- gpboost::fitGPModel(
            group_data = as.integer(g), y = y, X = X,
            num_parallel_threads = 1L), 1L))
    }
    cat("\nRandom intercept, n = 1e6, 1e4 groups (ML), best of 2 interleaved runs\n")
    cat(sprintf("%-10s %9s %12s %12s\n", "package", "fit (s)", "sigma", "sd(group)"))
    cat(sprintf("%-10s %9.2f %12.5f %12.5f\n", "ruvo", min(tr),
                fr@deviance[["sigmaML"]],
                fr@ST[[1]][1] * fr@deviance[["sigmaML"]]))
    cp <- fg$get_cov_pars()
    cat(sprintf("%-10s %9.2f %12.5f %12.5f\n", "gpboost", min(tg),
                sqrt(cp[1]), sqrt(cp[2])))
    cat(sprintf("gpboost / ruvo: %.2f\n", min(tg) / min(tr)))
}
