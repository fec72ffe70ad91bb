## The MCMC sampler against MCMCglmm: effective samples per second of the
## group sd (of the intercept) for y ~ x + (1 | g) at n = 1e3, 1e4, 1e5 and
## y ~ x + (1 + x | g) at n = 1e4, 10 observations per group, the same data
## for both.  Every run is a fresh R process (Rscript), ours and the peer's
## interleaved in rotated order over the rounds; the table holds medians
## over the rounds, and speedup = ours / MCMCglmm.  Timed: the sampling call
## alone (ours: mcmc_sample() with its 100 burn-in iterations; MCMCglmm:
## the MCMCglmm() call with 100 burn-in iterations and its
## parameter-expanded prior).  A second table shows that one iteration
## costs the q x q system, not the n observations: the milliseconds per
## iteration of (1 | g) with 1000 groups as n grows.
## RUVO_BENCH_ROUNDS sets the number of rounds (default 3).

make_data <- function(n, slope = FALSE) {
    set.seed(1)
    ng <- n / 10
    g <- factor(sample(ng, n, replace = TRUE), levels = seq_len(ng))
    x <- rnorm(n)
    b1 <- if (slope) 0.5 * rnorm(ng)[g] * x else 0
    data.frame(y = 1 + 0.5 * x + rnorm(ng)[g] + b1 + rnorm(n), x = x, g = g)
}

ess <- function(v) unname(coda::effectiveSize(v))

## ---- one measurement, in a process of its own ----
worker <- function(who, model, n, N) {
    slope <- model == "slope"
    d <- make_data(n, slope)
    if (who == "ours") {
        suppressPackageStartupMessages(library(ruvo))
        f <- if (slope) y ~ x + (1 + x | g) else y ~ x + (1 | g)
        fit <- lmm(f, d)
        set.seed(2)
        t <- system.time(ch <- mcmc_sample(fit, N, burnin = 100L,
                                           progress = FALSE))[["elapsed"]]
        e <- ess(as.matrix(ch)[, "sd((Intercept) | g)"])
    } else {
        suppressPackageStartupMessages(library(MCMCglmm))
        k <- if (slope) 2L else 1L
        prior <- list(R = list(V = 1, nu = 0.002),
                      G = list(G1 = list(V = diag(k), nu = k,
                                         alpha.mu = rep(0, k),
                                         alpha.V = diag(1000, k))))
        random <- if (slope) ~ us(1 + x):g else ~ g
        set.seed(2)
        t <- system.time(m <- MCMCglmm(
            y ~ x, random = random, data = d, prior = prior,
            nitt = N + 100L, burnin = 100L, thin = 1L, verbose = FALSE,
            pr = FALSE))[["elapsed"]]
        col <- if (slope) "(Intercept):(Intercept).g" else "g"
        e <- ess(sqrt(as.numeric(m$VCV[, col])))
    }
    cat(sprintf("RESULT %.6f %.3f\n", t, e))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "worker") {
    worker(args[2L], args[3L], as.numeric(args[4L]), as.integer(args[5L]))
    quit(save = "no")
}

## ---- the driver ----
has_peer <- requireNamespace("MCMCglmm", quietly = TRUE) &&
    requireNamespace("coda", quietly = TRUE)
script <- normalizePath(file.path("bench", "mcmc.R"))
rscript <- file.path(R.home("bin"), "Rscript")
run <- function(who, model, n, N) {
    out <- system2(rscript, c(shQuote(script), "worker", who, model,
                              format(n, scientific = FALSE), N),
                   stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    v <- grep("^RESULT", out, value = TRUE)
    if (!length(v)) return(c(t = NA, ess = NA))
    v <- as.numeric(strsplit(v[1L], " ")[[1L]][-1L])
    c(t = v[1L], ess = v[2L])
}
rounds <- as.integer(Sys.getenv("RUVO_BENCH_ROUNDS", "3"))
## iterations kept: ours, MCMCglmm
cases <- list(
    list(model = "intercept", n = 1e3, N = c(20000L, 10000L)),
    list(model = "intercept", n = 1e4, N = c(10000L, 2000L)),
    list(model = "intercept", n = 1e5, N = c(5000L, 500L)),
    list(model = "slope", n = 1e4, N = c(10000L, 2000L)))
rows <- list()
for (cs in cases) {
    res <- list(ours = list(), peer = list())
    for (r in seq_len(rounds)) {
        who <- if (has_peer) c("ours", "peer") else "ours"
        if (r %% 2L == 0L) who <- rev(who)
        for (w in who)
            res[[w]][[r]] <- run(w, cs$model, cs$n,
                                 cs$N[if (w == "ours") 1L else 2L])
    }
    o <- do.call(rbind, res$ours)
    p <- if (has_peer) do.call(rbind, res$peer)
         else matrix(NA_real_, 1L, 2L, dimnames = list(NULL, c("t", "ess")))
    eo <- median(o[, "ess"] / o[, "t"])
    ep <- median(p[, "ess"] / p[, "t"])
    rows[[length(rows) + 1L]] <- data.frame(
        model = if (cs$model == "slope") "(1 + x | g)" else "(1 | g)",
        n = format(cs$n, scientific = TRUE), groups = cs$n / 10,
        ours_ESS_per_s = signif(eo, 3), MCMCglmm_ESS_per_s = signif(ep, 3),
        speedup = signif(eo / ep, 3),
        ours_ESS_per_draw = signif(median(o[, "ess"]) / cs$N[1L], 3),
        MCMCglmm_ESS_per_draw = signif(median(p[, "ess"]) / cs$N[2L], 3),
        ours_ms_per_iteration = signif(1e3 * median(o[, "t"]) /
                                       (cs$N[1L] + 100), 3))
}
cat("Group sd (of the intercept): effective samples per second, medians of",
    rounds, "rounds of fresh processes\n(ours: flat priors, burn-in 100;",
    "MCMCglmm", if (has_peer) as.character(utils::packageVersion("MCMCglmm")),
    ": parameter-expanded prior, burn-in 100); speedup = ours / MCMCglmm\n")
if (!has_peer) cat("MCMCglmm is not installed: its columns are NA\n")
print(do.call(rbind, rows), row.names = FALSE)

## one iteration against n at a fixed number of groups (ours alone)
suppressPackageStartupMessages(library(ruvo))
per_it <- function(n, nit = 2000L) {
    set.seed(3)
    g <- factor(sample(1000, n, replace = TRUE), levels = 1:1000)
    x <- rnorm(n)
    d <- data.frame(y = 1 + 0.5 * x + rnorm(1000)[g] + rnorm(n), x = x, g = g)
    fit <- lmm(y ~ x + (1 | g), d)
    ## the difference of two chain lengths: the copy of the fit and the
    ## crossproducts of the copy, formed once per call, drop out
    run <- function(k) system.time(
        mcmc_sample(fit, k, burnin = 0L, progress = FALSE))[["elapsed"]]
    t <- median(vapply(1:3, function(i) run(3L * nit) - run(nit), 0)) / 2
    t_fit <- median(vapply(1:3, function(i) system.time(
        lmm(y ~ x + (1 | g), d))[["elapsed"]], 0))
    data.frame(n = format(n, scientific = TRUE), groups = 1000L,
               ms_per_iteration = signif(1e3 * t / nit, 3),
               fit_seconds = signif(t_fit, 3))
}
cat("\n(1 | g) with 1000 groups: one sampler iteration as n grows (a fit for scale)\n")
print(do.call(rbind, lapply(c(1e4, 1e5, 1e6), per_it)), row.names = FALSE)
