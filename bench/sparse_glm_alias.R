## Benchmark: the search for aliased columns of sparse_glm (the sparse QR
## of the model matrix) against the whole sparse_glm call and against one
## pass over the model matrix (crossprod(X), a lower bound for any rank
## check that reads X), for a factor of many levels and two covariates,
## Poisson with log link.  The three timings run interleaved, three times
## each; the table shows medians and their ratios.  Sizes from
## RUVO_BENCH_ALIAS_SIZES ("n:levels,n:levels,..."), by default up to two
## million rows and 50 000 levels.  Prints one table.

suppressPackageStartupMessages({library(ruvo); library(Matrix)})
sizes <- Sys.getenv("RUVO_BENCH_ALIAS_SIZES", "20000:1000,200000:10000,2000000:50000")
sizes <- lapply(strsplit(strsplit(sizes, ",")[[1]], ":"), as.numeric)
reps <- 3L

rows <- lapply(sizes, function(sz) {
    n <- sz[1]; nlev <- sz[2]
    set.seed(20261221)
    d <- data.frame(x = rnorm(n), z = rnorm(n),
                    f = factor(sample(nlev, n, TRUE), levels = seq_len(nlev)))
    d$y <- rpois(n, exp(0.3 * d$x - 0.2 * d$z))
    X <- sparse.model.matrix(~ x + z + f, d)
    t <- matrix(NA_real_, reps, 3L)
    for (r in seq_len(reps)) {
        t[r, 1] <- system.time(ruvo:::aliased_columns(X))[["elapsed"]]
        t[r, 2] <- system.time(crossprod(X))[["elapsed"]]
        t[r, 3] <- system.time(sparse_glm(y ~ x + z + f, d,
                                          family = poisson))[["elapsed"]]
    }
    m <- apply(t, 2L, stats::median)
    data.frame(n = format(n, big.mark = ",", scientific = FALSE),
               levels = format(nlev, big.mark = ","),
               "aliasing s" = m[1], "crossprod s" = m[2], "sparse_glm s" = m[3],
               "aliasing / crossprod" = m[1] / m[2],
               "aliasing / sparse_glm" = m[1] / m[3], check.names = FALSE)
})
tab <- do.call(rbind, rows)
cat("Aliased-column search of sparse_glm (sparse QR), medians of", reps,
    "interleaved runs\n")
print(format(tab, digits = 3), row.names = FALSE)
