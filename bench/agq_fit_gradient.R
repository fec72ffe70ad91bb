## A fit by R's nlminb given the adaptive Gauss-Hermite deviance (nAGQ =
## 9) and its exact gradient (mer_agq_gradient, which evaluates and
## differentiates) against the package's own fit (mer_optimize: the
## library's driver and the check of its end point), from the same starting
## object, on binomial and Poisson models with a random intercept or a
## random intercept and slope (10 observations per group): a yardstick for
## the driver's use of the gradient, and a check that both end at the same
## optimum.  Both fits of a row run once per round, in turn, for `reps`
## rounds; times are medians.  The package's evaluations are the library's
## count; nlminb's are counted in its objective and gradient.  "dev diff" is
## nlminb's final deviance minus the package's, "par diff" the largest
## difference of the estimates relative to max(|estimate|, 1e-3).  Prints
## one table.
##
## Settings (environment): RUVO_BENCH_N observations (1e5); RUVO_BENCH_REPS
## rounds (3).
source(file.path("bench", "common.R"))
n <- as.numeric(Sys.getenv("RUVO_BENCH_N", "1e5"))
reps <- as.numeric(Sys.getenv("RUVO_BENCH_REPS", "3"))
options(width = 200)

sim <- function(fam, slope) {
    d <- glmm_sim_ri(n, fam, slope)
    list(y = d$y, X = cbind(1, d$x),
         terms = if (slope) list(list(f = d$g, Z = cbind(1, d$x)))
                 else list(list(f = d$g)),
         family = if (fam == "binomial") binomial() else poisson())
}
build <- function(d)
    ns$mer_build(d$y, d$X, d$terms, kind = "glmm", family = d$family, nAGQ = 9L)
estimates <- function(m) c(.Call(C("mer_ST_getPars"), m), m@fixef)

fit_driver <- function(d) {
    m <- ns$mer_optimize(build(d), copy = FALSE)
    list(dev = m@deviance[["devML"]], par = estimates(m),
         evals = m@deviance[["nEval"]], grads = 0)
}
fit_gradient <- function(d) {
    m <- build(d)
    np <- m@dims[["np"]]
    nc <- nrow(m@ST[[1]])
    ne <- ng <- 0
    install <- function(par) {
        .Call(C("mer_ST_setPars"), m, par[seq_len(np)])
        m@fixef[] <<- par[-seq_len(np)]
    }
    obj <- function(par) {
        ne <<- ne + 1
        install(par)
        .Call(C("mer_update_dev"), m)
    }
    gr <- function(par) {
        ng <<- ng + 1
        install(par)
        .Call(C("mer_agq_gradient"), m)
    }
    lower <- c(rep(0, nc), rep(-Inf, np - nc + length(m@fixef)))
    o <- nlminb(estimates(m), obj, gr, lower = lower)
    list(dev = o$objective, par = o$par, evals = ne, grads = ng,
         ok = o$convergence == 0)
}

rows <- list()
for (fam in c("binomial", "poisson")) for (slope in c(FALSE, TRUE)) {
    d <- sim(fam, slope)
    td <- tg <- numeric(reps)
    for (r in seq_len(reps)) {
        td[r] <- system.time(a <- fit_driver(d))[["elapsed"]]
        tg[r] <- system.time(b <- fit_gradient(d))[["elapsed"]]
    }
    rows[[length(rows) + 1L]] <- data.frame(
        family = fam, re = if (slope) "(1 + x | g)" else "(1 | g)", n = n,
        "ruvo evals" = a$evals, "ruvo s" = median(td),
        "nlminb evals" = b$evals, "nlminb grads" = b$grads,
        "nlminb s" = median(tg), "nlminb / ruvo" = median(tg) / median(td),
        converged = b$ok, "dev diff" = b$dev - a$dev,
        "par diff" = max(abs(b$par - a$par) / pmax(abs(b$par), 1e-3)),
        check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
