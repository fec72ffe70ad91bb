## Cost of the exact gradient of the adaptive Gauss-Hermite deviance
## (nAGQ = 9) against one evaluation of the deviance, on binomial and
## Poisson models with a random intercept or a random intercept and slope
## (10 observations per group).  Each round times `k` evaluations
## (mer_update_dev) and `k` evaluations each followed by the gradient
## (mer_agq_gradient), in turn, at two nearby parameter points used
## alternately (so that PIRLS starts from the other point's modes, as in an
## optimizer).  The table gives medians over the rounds of the time per
## call and the ratio gradient / evaluation, the gradient's time being the
## difference of the two; "fd evals" is the number of evaluations that
## forward differences take for the same vector.  Prints one table.
##
## Settings (environment): RUVO_BENCH_N observations (1e5); RUVO_BENCH_REPS
## rounds (5).
source(file.path("bench", "common.R"))
n <- as.numeric(Sys.getenv("RUVO_BENCH_N", "1e5"))
reps <- as.numeric(Sys.getenv("RUVO_BENCH_REPS", "5"))
k <- 4L
options(width = 200)

build <- function(fam, slope) {
    d <- glmm_sim_ri(n, fam, slope)
    y <- d$y
    x <- d$x
    terms <- if (slope) list(list(f = d$g, Z = cbind(1, x))) else list(list(f = d$g))
    m <- ns$mer_build(y, cbind(1, x), terms, kind = "glmm", nAGQ = 9L,
                      family = if (fam == "binomial") binomial() else poisson())
    theta <- if (slope) c(0.8, 0.4, 0) else 0.8
    list(m = m, a = c(theta, if (fam == "binomial") -0.5 else 0.3, 0.6))
}
install <- function(m, par) {
    np <- m@dims[["np"]]
    .Call(C("mer_ST_setPars"), m, par[seq_len(np)])
    m@fixef[] <- par[-seq_len(np)]
    m
}

rows <- list()
for (fam in c("binomial", "poisson")) for (slope in c(FALSE, TRUE)) {
    b <- build(fam, slope)
    pts <- list(b$a, b$a + 1e-3)
    ev <- gr <- numeric(reps)
    for (r in seq_len(reps)) {
        ev[r] <- system.time(for (i in seq_len(k)) for (j in 1:2) {
            m <- install(b$m, pts[[j]]); .Call(C("mer_update_dev"), m)
        }, gcFirst = FALSE)[["elapsed"]] / (2 * k)
        gr[r] <- system.time(for (i in seq_len(k)) for (j in 1:2) {
            m <- install(b$m, pts[[j]]); g <- .Call(C("mer_agq_gradient"), m)
        }, gcFirst = FALSE)[["elapsed"]] / (2 * k)
        stopifnot(!is.null(g))
    }
    te <- median(ev); tb <- median(gr)
    rows[[length(rows) + 1L]] <- data.frame(
        family = fam, re = if (slope) "(1 + x | g)" else "(1 | g)", n = n,
        nAGQ = 9L, "eval ms" = 1e3 * te, "eval+grad ms" = 1e3 * tb,
        "grad ms" = 1e3 * (tb - te), "grad / eval" = (tb - te) / te,
        "fd evals" = length(b$a), check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
