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
