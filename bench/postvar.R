## Speed of the conditional variances of the random effects on a random
## intercept model with n = 10^5 observations in 10^4 groups, against its
## lower bound measured in the same run: one refactorization of L.  Prints
## one table.
source("bench/common.R")

set.seed(1)
n <- 1e5
ng <- 1e4
g <- factor(sample(ng, n, replace = TRUE), levels = seq_len(ng))
t1 <- rnorm(n)
y <- 1 + 0.5 * t1 + rnorm(ng)[g] + rnorm(n)
fit <- ns$lmm_fit(y, cbind(1, t1), list(list(f = g)), REML = TRUE)
x <- ns$mer_copy(fit)
invisible(.Call(C("mer_update_dev"), x))

## median time of reps calls of f, each timed over k repetitions
med_time <- function(f, k = 1L, reps = 5L) {
    ts <- replicate(reps, system.time(for (i in seq_len(k)) f())[["elapsed"]])
    median(ts) / k
}
t_L <- med_time(function() .Call(C("mer_update_L"), x), k = 20L)
t_pv <- med_time(function() .Call(C("mer_postVar"), x, TRUE), reps = 3L)
tab <- data.frame(
    measure = c("refactorization of L (s)", "mer_postVar, 10^4 levels (s)",
                "mer_postVar / refactorization of L"),
    value = formatC(c(t_L, t_pv, t_pv / t_L), digits = 3, format = "g"))
cat(sprintf("n = %d, %d groups, random intercept\n", as.integer(n),
            as.integer(ng)))
print(tab, row.names = FALSE, right = FALSE)
