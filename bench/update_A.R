## update_A against a plain copy of Zt's values, n = 1e6 observations with a
## random intercept and slope (1e5 groups) and a scalar crossed term.
source("bench/common.R")
set.seed(1)
n <- 1e6
g <- factor(sample(1e5, n, TRUE)); h <- factor(sample(1e3, n, TRUE))
xx <- rnorm(n)
x <- ns$mer_build(rnorm(n), cbind(1, xx),
                  list(list(f = g, Z = cbind(1, xx)), list(f = h)))
pars <- .Call(C("mer_ST_getPars"), x) * c(1.1, 0.9, 0, 1.2)
pars[3] <- -0.3
reps <- 20L
t_upd <- timeit(for (i in seq_len(reps)) .Call(C("mer_ST_setPars"), x, pars)) / reps
zx <- x@Zt@x
t_copy <- timeit(for (i in seq_len(reps)) y <- zx + 0) / reps
cat(sprintf("%-34s %12s %12s %8s\n", "n = 1e6, nnz(Zt) = 3e6", "update_A (s)",
            "copy (s)", "ratio"))
cat(sprintf("%-34s %12.5f %12.5f %8.2f\n", "(1 + x | g) + (1 | h)", t_upd, t_copy,
            t_upd / t_copy))
