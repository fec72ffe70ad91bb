## Coverage of the sampler's 95% posterior intervals (equal-tailed) for the
## standard deviation of the group effect: simulated data sets from known
## parameters, one chain each, the fraction of intervals that hold the
## true value.  Prints one table: setting, number of data sets, coverage
## with its binomial standard error, median interval width, median
## effective sample size of the group sd.
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")

nsets <- as.integer(Sys.getenv("RUVO_COVERAGE_SETS", "200"))
draws <- 2000L

## y = 1 + 0.5 x + b_g (+ c_g x) + e, e ~ N(0, 1): J groups of m
## observations; sd_b the true sd of the intercepts (and sd_c of the
## slopes when given, independent).
simulate_set <- function(J, m, sd_b, sd_c = NULL) {
    g <- gl(J, m)
    x <- rnorm(J * m)
    y <- 1 + 0.5 * x + sd_b * rnorm(J)[g] + rnorm(J * m)
    if (!is.null(sd_c)) y <- y + sd_c * rnorm(J)[g] * x
    data.frame(y = y, x = x, g = g)
}

settings <- list(
    list(name = "(1 | g), 10 groups of 5, sd 0.5", J = 10, m = 5, sd_b = 0.5),
    list(name = "(1 | g), 10 groups of 5, sd 1", J = 10, m = 5, sd_b = 1),
    list(name = "(1 | g), 30 groups of 4, sd 0.3", J = 30, m = 4, sd_b = 0.3),
    list(name = "(1 | g), 50 groups of 10, sd 1", J = 50, m = 10, sd_b = 1),
    list(name = "(1 + x | g), 20 groups of 8, sds 1, 0.5", J = 20, m = 8,
         sd_b = 1, sd_c = 0.5))

set.seed(20261221)
rows <- lapply(settings, function(s) {
    hit <- logical(nsets)
    width <- numeric(nsets)
    ess <- numeric(nsets)
    for (i in seq_len(nsets)) {
        d <- simulate_set(s$J, s$m, s$sd_b, s$sd_c)
        fit <- if (is.null(s$sd_c)) lmm(y ~ x + (1 | g), d)
               else lmm(y ~ x + (x | g), d)
        ch <- mcmc_sample(fit, draws, burnin = 200L, progress = FALSE)
        sdg <- as.matrix(ch)[, "sd((Intercept) | g)"]
        ci <- quantile(sdg, c(0.025, 0.975), names = FALSE)
        hit[i] <- ci[1] <= s$sd_b && s$sd_b <= ci[2]
        width[i] <- diff(ci)
        ess[i] <- coda::effectiveSize(sdg)
    }
    cov <- mean(hit)
    data.frame(setting = s$name, sets = nsets,
               coverage = sprintf("%.3f", cov),
               se = sprintf("%.3f", sqrt(cov * (1 - cov) / nsets)),
               median_width = sprintf("%.3f", median(width)),
               median_ESS = sprintf("%.0f", median(ess)))
})
tab <- do.call(rbind, rows)
cat(sprintf("Coverage of 95%% intervals of the group sd; %d draws per chain after a burn-in of 200\n",
            draws))
print(tab, row.names = FALSE, right = FALSE)
