## A fit in two stages against the fit of the driver alone, on a crossed
## and a one-factor binomial and Poisson GLMM: first the covariance
## parameters by nlminb over the criterion with the fixed effects at their
## joint mode with u (mer_update_dev_beta), then the driver over all
## parameters from that point.  Times are medians of interleaved rounds;
## the evaluations are the library's counts.  Prints one table.
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
options(width = 200)
reps <- as.numeric(Sys.getenv("RUVO_BENCH_REPS", "3"))
n <- as.numeric(Sys.getenv("RUVO_BENCH_CROSSED_N", "1e5"))

sim <- function(fam, crossed) {
    set.seed(2)
    x <- rnorm(n)
    if (crossed) {
        f1 <- factor(sample(rep_len(1:1000, n)))
        f2 <- factor(sample(rep_len(1:100, n)))
        eta <- -0.3 + 0.6 * x + rnorm(1000)[f1] + rnorm(100, 0, 0.5)[f2]
        terms <- list(list(f = f1), list(f = f2))
    } else {
        g <- factor(rep(seq_len(n / 10), each = 10))
        eta <- -0.3 + 0.6 * x + rnorm(n / 10, 0, 0.8)[g]
        terms <- list(list(f = g))
    }
    y <- if (fam == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta))
    list(y = y, X = cbind(1, x), terms = terms,
         family = if (fam == "binomial") binomial() else poisson())
}
one_stage <- function(d) {
    m <- ns$glmm_fit(d$y, d$X, d$terms, family = d$family)
    list(m = m, stage1 = 0)
}
two_stage <- function(d) {
    m <- ns$mer_build(d$y, d$X, d$terms, kind = "glmm", family = d$family)
    th0 <- .Call(ns$C_mer_ST_getPars, m)
    f <- function(th) {
        .Call(ns$C_mer_ST_setPars, m, th)
        .Call(ns$C_mer_update_dev_beta, m)
    }
    o <- nlminb(th0, f, lower = 0)
    .Call(ns$C_mer_ST_setPars, m, o$par)
    .Call(ns$C_mer_update_dev_beta, m)
    e1 <- m@deviance[["nEval"]]
    list(m = ns$mer_optimize(m, copy = FALSE), stage1 = e1)
}
cases <- expand.grid(fam = c("binomial", "poisson"), crossed = c(TRUE, FALSE),
                     stringsAsFactors = FALSE)
out <- list()
for (i in seq_len(nrow(cases))) {
    d <- sim(cases$fam[i], cases$crossed[i])
    tt <- list(one = numeric(0), two = numeric(0))
    for (r in seq_len(reps)) for (w in if (r %% 2) c("one", "two") else c("two", "one")) {
        t <- system.time(v <- if (w == "one") one_stage(d) else two_stage(d))[["elapsed"]]
        tt[[w]] <- c(tt[[w]], t)
        if (r == 1L) assign(paste0("fit_", w), v)
    }
    m1 <- fit_one$m; m2 <- fit_two$m
    out[[i]] <- data.frame(
        model = sprintf("%s %s", cases$fam[i],
                        if (cases$crossed[i]) "(1|f1)+(1|f2)" else "(1|g)"),
        n = n, one_s = signif(median(tt$one), 3), two_s = signif(median(tt$two), 3),
        ratio = signif(median(tt$one) / median(tt$two), 3),
        evals_one = m1@deviance[["nEval"]], evals_two = m2@deviance[["nEval"]],
        of_them_stage1 = fit_two$stage1,
        d_logLik = signif(m1@deviance[["devML"]] / 2 - m2@deviance[["devML"]] / 2, 3),
        conv = paste(m1@dims[["convCode"]], m2@dims[["convCode"]]))
}
print(do.call(rbind, out), row.names = FALSE)
cat("one = the driver alone; two = nlminb over the covariance parameters with",
    "the fixed effects at their joint mode, then the driver; ratio = one / two;",
    "d_logLik = two - one log-likelihood; conv = the driver's codes\n")
