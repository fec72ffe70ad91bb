## Speed of the MCMC sampler and of the conditional variances on a random
## intercept model with n = 10^5 observations in 10^4 groups.  Lower bounds
## measured in the same run: one deviance evaluation (refactorization of L,
## RZX, RX and the solution) per sample, and one refactorization of L for
## mer_postVar.  Prints one table.
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
C <- function(name) get(paste0("C_", name), envir = ns)

set.seed(1)
n <- 1e5
ng <- 1e4
g <- factor(sample(ng, n, replace = TRUE), levels = seq_len(ng))
t1 <- rnorm(n)
y <- 1 + 0.5 * t1 + rnorm(ng)[g] + rnorm(n)
fit <- ns$lmm_fit(y, cbind(1, t1), list(list(f = g)), REML = TRUE)
x <- ns$mer_copy(fit)
invisible(.Call(C("mer_update_dev"), x))
invisible(.Call(C("mer_update_ranef"), x))

## median time of reps calls of f, each timed over k repetitions
timeit <- function(f, k = 1L, reps = 5L) {
    ts <- replicate(reps, system.time(for (i in seq_len(k)) f())[["elapsed"]])
    median(ts) / k
}

t_dev <- timeit(function() .Call(C("mer_update_dev"), x), k = 20L)
t_L <- timeit(function() .Call(C("mer_update_L"), x), k = 20L)
## the sampler alone, on a prepared model and sample object (built outside
## the timing); the model is set back to sample 0 after each run
nsamp <- 300L
chain <- function(ranef) {
    obj <- ns$mcmc_object(x, nsamp + 1L, ranef)
    set.seed(2)
    system.time(.Call(C("mer_MCMCsamp"), obj, x))[["elapsed"]] / nsamp
}
t_samp <- median(replicate(3, chain(FALSE)))
t_samp_r <- median(replicate(3, chain(TRUE)))
t_pv <- timeit(function() .Call(C("mer_postVar"), x, TRUE), reps = 3L)

tab <- data.frame(
    measure = c("deviance evaluation (s)", "refactorization of L (s)",
                "MCMC sample (s)", "MCMC samples per second",
                "MCMC sample / deviance evaluation",
                "MCMC sample with ranef (s)",
                "MCMC sample with ranef / deviance evaluation",
                "mer_postVar, 10^4 levels (s)",
                "mer_postVar / refactorization of L"),
    value = c(t_dev, t_L, t_samp, 1 / t_samp, t_samp / t_dev, t_samp_r,
              t_samp_r / t_dev, t_pv, t_pv / t_L))
tab$value <- formatC(tab$value, digits = 3, format = "g")
cat(sprintf("n = %d, %d groups, random intercept; %d samples per chain\n",
            as.integer(n), as.integer(ng), nsamp))
print(tab, row.names = FALSE, right = FALSE)
