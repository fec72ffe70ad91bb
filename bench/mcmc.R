## The MCMC sampler on a random-intercept model y ~ x + (1 | g) with n
## observations in n / 10 groups, n = 10^3 and 10^5:
##  * effective samples per second of the group sd against MCMCglmm on the
##    same model with its parameter-expanded prior (runs interleaved in
##    this process, the median of the repetitions);
##  * the cost of one iteration of the compiled sampler against one
##    deviance evaluation of the same model (interleaved, median ratio).
## Prints one table.
source("bench/common.R")
has_peer <- requireNamespace("MCMCglmm", quietly = TRUE)

make_data <- function(n) {
    set.seed(1)
    ng <- n / 10
    g <- factor(sample(ng, n, replace = TRUE), levels = seq_len(ng))
    x <- rnorm(n)
    data.frame(y = 1 + 0.5 * x + rnorm(ng)[g] + rnorm(n), x = x, g = g)
}

ess <- function(v) unname(coda::effectiveSize(v))

## ours: seconds, ESS of the group sd
run_ours <- function(fit, N) {
    t <- system.time(ch <- mcmc_sample(fit, N, burnin = 100L,
                                       progress = FALSE))[["elapsed"]]
    c(t = t, ess = ess(as.matrix(ch)[, "sd((Intercept) | g)"]))
}
## MCMCglmm with the parameter-expanded prior on the group variance
pe_prior <- list(R = list(V = 1, nu = 0.002),
                 G = list(G1 = list(V = 1, nu = 1, alpha.mu = 0,
                                    alpha.V = 1000)))
run_peer <- function(d, N) {
    t <- system.time(m <- MCMCglmm::MCMCglmm(
        y ~ x, random = ~g, data = d, prior = pe_prior, nitt = N + 100L,
        burnin = 100L, thin = 1L, verbose = FALSE, pr = FALSE))[["elapsed"]]
    c(t = t, ess = ess(sqrt(as.numeric(m$VCV[, "g"]))))
}

## per iteration of the compiled sampler and per deviance evaluation
per_call <- function(x, nit) {
    obj <- ns$mcmc_object(x, nit + 1L)
    t_it <- system.time(.Call(C("mer_MCMCsamp"), obj, x))[["elapsed"]] / nit
    k <- nit
    t_dev <- system.time(for (i in seq_len(k))
        .Call(C("mer_update_dev"), x))[["elapsed"]] / k
    c(it = t_it, dev = t_dev)
}

rows <- list()
for (n in c(1e3, 1e5)) {
    d <- make_data(n)
    fit <- lmm(y ~ x + (1 | g), d)
    N_ours <- if (n <= 1e3) 20000L else 2000L
    N_peer <- if (n <= 1e3) 10000L else 1000L
    reps <- 3L
    ours <- peer <- vector("list", reps)
    set.seed(2)
    for (r in seq_len(reps)) {
        ours[[r]] <- run_ours(fit, N_ours)
        if (has_peer) peer[[r]] <- run_peer(d, N_peer)
    }
    o <- do.call(rbind, ours)
    eo <- median(o[, "ess"] / o[, "t"])
    ep <- if (has_peer) {
        p <- do.call(rbind, peer)
        median(p[, "ess"] / p[, "t"])
    } else NA_real_

    x <- ns$mer_copy(fit)
    invisible(.Call(C("mer_update_dev"), x))
    invisible(.Call(C("mer_update_ranef"), x))
    nit <- if (n <= 1e3) 5000L else 200L
    pc <- do.call(rbind, lapply(1:5, function(i) per_call(x, nit)))
    ratio <- median(pc[, "it"] / pc[, "dev"])
    rows[[length(rows) + 1L]] <- data.frame(
        n = format(n, scientific = TRUE), groups = n / 10,
        ours_ESS_per_s = signif(eo, 3),
        MCMCglmm_ESS_per_s = signif(ep, 3),
        speedup = signif(eo / ep, 3),
        ours_ESS_per_draw = signif(median(o[, "ess"]) / N_ours, 3),
        MCMCglmm_ESS_per_draw = if (has_peer)
            signif(median(p[, "ess"]) / N_peer, 3) else NA_real_,
        iteration_ms = signif(1e3 * median(pc[, "it"]), 3),
        deviance_ms = signif(1e3 * median(pc[, "dev"]), 3),
        iteration_per_deviance = signif(ratio, 3))
}
cat("Group sd of y ~ x + (1 | g): effective samples per second (ours: burn-in 100, flat priors;",
    "MCMCglmm: parameter-expanded prior), and one sampler iteration against one deviance evaluation\n")
if (!has_peer) cat("MCMCglmm is not installed: its columns are NA\n")
print(do.call(rbind, rows), row.names = FALSE)
