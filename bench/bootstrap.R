## Parametric bootstrap in parallel against serial: the README's example
## (Orthodont, random intercept, 200 replicates, and a small job of 10
## replicates) and a larger model (simulated, 2000 observations, 200
## levels, correlated intercept and slope), serial and with 2 and 3 forked
## workers and 3 socket workers (the cluster started inside the call, or
## given as 'cl', started once before the table), in one process.  Each
## figure is the smallest of 3 interleaved rounds; the ratio is the
## parallel time over the serial one (below 1: faster).  Prints one table.
source("bench/common.R")

orth <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(4)
g <- gl(200, 10)
x <- rep(0:9, 200)
d <- data.frame(y = 250 + 10 * x + rnorm(200, 0, 25)[g] +
                    rnorm(200, 0, 6)[g] * x + rnorm(2000, 0, 25), x, g)
big <- lmm(y ~ x + (1 + x | g), d)

jobs <- list(list("Orthodont (1 | Subject)", orth, 10L),
             list("Orthodont (1 | Subject)", orth, 200L),
             list("2000 obs (1 + x | g)", big, 200L))
cfgs <- list(c("fork", 2), c("fork", 3), c("socket", 3), c("socket cl", 3))
cl <- parallel::makePSOCKcluster(3L)
run <- function(m, nsim, cfg) {
    t0 <- proc.time()[["elapsed"]]
    if (cfg[1] == "serial") bootstrap(m, nsim, seed = 1)
    else if (cfg[1] == "socket cl")
        bootstrap(m, nsim, seed = 1, parallel = "socket", cl = cl)
    else bootstrap(m, nsim, seed = 1, parallel = cfg[1],
                   ncpus = as.integer(cfg[2]))
    proc.time()[["elapsed"]] - t0
}
rows <- list()
for (jb in jobs) {
    m <- jb[[2]]
    nsim <- jb[[3]]
    ## three rounds, serial and every configuration in turn in each (so
    ## that all see the same load of a shared machine); the smallest time
    all <- c(list(c("serial", 1)), cfgs)
    tm <- matrix(NA_real_, 3L, length(all))
    for (r in 1:3) for (k in seq_along(all)) tm[r, k] <- run(m, nsim, all[[k]])
    best <- apply(tm, 2L, min)
    for (k in seq_along(cfgs))
        rows[[length(rows) + 1L]] <- data.frame(
            model = jb[[1]], replicates = nsim, parallel = cfgs[[k]][1],
            workers = as.integer(cfgs[[k]][2]), serial_s = best[1L],
            parallel_s = best[k + 1L], ratio = best[k + 1L] / best[1L])
}
parallel::stopCluster(cl)
tab <- do.call(rbind, rows)
cat("Bootstrap: parallel time / serial time\n")
print(tab, digits = 3, row.names = FALSE)
