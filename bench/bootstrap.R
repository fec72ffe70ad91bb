## Parametric bootstrap in parallel against serial: the README's example
## (Orthodont, random intercept, 200 replicates) and a larger model
## (sleep-like simulated data, 2000 observations, 200 levels), serial and
## with 2 and 3 forked workers and 3 socket workers (started inside the
## call), in one process.  Each figure is the smallest of 3 runs; the ratio
## is the parallel time over the serial one (below 1: faster).  Prints one
## table.
source("bench/common.R")

orth <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(4)
g <- gl(200, 10)
x <- rep(0:9, 200)
d <- data.frame(y = 250 + 10 * x + rnorm(200, 0, 25)[g] +
                    rnorm(200, 0, 6)[g] * x + rnorm(2000, 0, 25), x, g)
big <- lmm(y ~ x + (1 + x | g), d)

rows <- list()
for (nm in c("Orthodont (1 | Subject)", "2000 obs (1 + x | g)")) {
    m <- if (startsWith(nm, "Orthodont")) orth else big
    serial <- timeit(bootstrap(m, 200, seed = 1))
    for (cfg in list(c("fork", 2), c("fork", 3), c("socket", 3))) {
        tp <- timeit(bootstrap(m, 200, seed = 1, parallel = cfg[1],
                               ncpus = as.integer(cfg[2])))
        rows[[length(rows) + 1L]] <- data.frame(
            model = nm, parallel = cfg[1], workers = as.integer(cfg[2]),
            serial_s = serial, parallel_s = tp, ratio = tp / serial)
    }
}
tab <- do.call(rbind, rows)
cat("Bootstrap, 200 replicates: parallel time / serial time\n")
print(tab, digits = 3, row.names = FALSE)
