## Conditional variances against the fit: time of ranef(condVar = TRUE) and
## of the compiled routine alone, against the time of the fit by lmm(), at
## 5e3 to 1e5 levels of one grouping factor with 10 observations per level,
## for a random intercept and for a correlated intercept and slope.  Fit and
## conditional variances are timed alternately in the same process; each
## figure is the smallest of the runs.  Prints one table.
source("bench/common.R")

make_data <- function(ng, per = 10L) {
    set.seed(1)
    g <- gl(ng, per)
    x <- rep(seq(-1, 1, length.out = per), ng)
    y <- 1 + x + rnorm(ng)[g] + 0.5 * rnorm(ng)[g] * x + rnorm(ng * per)
    data.frame(y, x, g)
}

forms <- list(intercept = y ~ x + (1 | g),
              "intercept+slope" = y ~ x + (1 + x | g))
reps <- 3L
rows <- list()
for (ng in c(5e3, 1e4, 2e4, 1e5)) {
    d <- make_data(ng)
    for (nm in names(forms)) {
        f <- forms[[nm]]
        tf <- tr <- tp <- Inf
        for (r in seq_len(reps)) {
            tf <- min(tf, system.time(m <- lmm(f, d, REML = TRUE),
                                      gcFirst = FALSE)[["elapsed"]])
            tr <- min(tr, system.time(re <- ranef(m, condVar = TRUE),
                                      gcFirst = FALSE)[["elapsed"]])
            tp <- min(tp, system.time(.Call(C("mer_postVar"), m, TRUE),
                                      gcFirst = FALSE)[["elapsed"]])
        }
        stopifnot(dim(attr(re$g, "condVar"))[3] == ng)
        rows[[length(rows) + 1L]] <- data.frame(
            levels = format(ng, scientific = FALSE, big.mark = ","),
            model = nm, n = format(nrow(d), scientific = FALSE, big.mark = ","),
            "supernodal L" = is(m@L, "dCHMsuper"),
            "fit (s)" = tf, "ranef(condVar) (s)" = tr, "mer_postVar (s)" = tp,
            "ranef(condVar) / fit" = tr / tf, check.names = FALSE)
    }
}
tab <- do.call(rbind, rows)
for (j in 5:8) tab[[j]] <- formatC(tab[[j]], digits = 3, format = "g")
cat("Conditional variances against the fit (smallest of", reps, "alternating runs)\n")
print(tab, row.names = FALSE, right = FALSE)
