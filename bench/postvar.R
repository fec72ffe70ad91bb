## Conditional variances against the fit: time of ranef(condVar = TRUE) and
## of the compiled routine alone, against the time of the fit by lmm(), at
## 5e3 to 1e5 levels of one grouping factor with 10 observations per level,
## for a random intercept, a correlated intercept and slope, and the two as
## separate terms on one factor; and one crossed design.  Fit and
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

## seconds per call of expr, repeated until 0.2 s have passed
per_call <- function(expr) {
    e <- substitute(expr); env <- parent.frame()
    k <- 0L; t0 <- proc.time()[["elapsed"]]
    repeat {
        eval(e, env); k <- k + 1L
        el <- proc.time()[["elapsed"]] - t0
        if (el >= 0.2) return(el / k)
    }
}

forms <- list(intercept = y ~ x + (1 | g),
              "intercept+slope" = y ~ x + (1 + x | g),
              "intercept||slope" = y ~ x + (x || g))
## crossed: 2e4 levels of g and 200 of h, 2e5 observations
crossed_data <- function() {
    set.seed(2)
    n <- 2e5
    g <- factor(sample(2e4, n, TRUE)); h <- factor(sample(200, n, TRUE))
    x <- rnorm(n)
    data.frame(y = 1 + x + rnorm(2e4)[g] + rnorm(200)[h] + rnorm(n), x, g, h)
}

reps <- 3L
rows <- list()
runs <- c(lapply(c(5e3, 1e4, 2e4, 1e5), function(ng)
                     list(ng = ng, forms = forms)),
          list(list(ng = 2e4, forms = list(
                        "crossed (1|g) + (1|h), h: 200 levels" =
                            y ~ x + (1 | g) + (1 | h)))))
for (run in runs) {
    ng <- run$ng
    d <- if (length(run$forms) == 1L) crossed_data() else make_data(ng)
    for (nm in names(run$forms)) {
        f <- run$forms[[nm]]
        tf <- tr <- tp <- Inf
        for (r in seq_len(reps)) {
            tf <- min(tf, system.time(m <- lmm(f, d, REML = TRUE),
                                      gcFirst = FALSE)[["elapsed"]])
            tr <- min(tr, per_call(re <- ranef(m, condVar = TRUE)))
            tp <- min(tp, per_call(.Call(C("mer_postVar"), m, rep(TRUE, length(m@flist)))))
        }
        stopifnot(dim(attr(re$g, "condVar"))[3] == nlevels(d$g))
        rows[[length(rows) + 1L]] <- data.frame(
            levels = format(nlevels(d$g), scientific = FALSE, big.mark = ","),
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
