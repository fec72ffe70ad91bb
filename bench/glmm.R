## Fit time of binomial random-intercept GLMMs against glmmML and
## GLMMadaptive on the same simulated data (10 observations per group),
## Laplace (nAGQ = 1) and adaptive Gauss-Hermite (nAGQ = 9); then a crossed
## binomial GLMM.  Prints one table; speed-up = time of the faster peer /
## time of ruvo.  Log-likelihoods are differences peer - ruvo.
suppressPackageStartupMessages({
    library(ruvo)
})
ns <- asNamespace("ruvo")
have <- function(p) requireNamespace(p, quietly = TRUE)
sizes <- as.numeric(strsplit(Sys.getenv("RUVO_BENCH_N", "1e3 1e4 1e5"),
                             " ")[[1]])

sim <- function(n, seed = 1) {
    set.seed(seed)
    g <- factor(rep(seq_len(n / 10), each = 10))
    x <- rnorm(n)
    b <- rnorm(nlevels(g))
    y <- rbinom(n, 1, plogis(-0.5 + 0.8 * x + b[g]))
    data.frame(y = y, x = x, g = g)
}
secs <- function(expr) {
    t <- system.time(v <- expr)[["elapsed"]]
    list(t = t, v = v)
}
## time of one deviance evaluation at the fitted parameters (a copy)
eval_time <- function(m, reps = 5L) {
    x1 <- ns$mer_copy(m)
    system.time(for (i in seq_len(reps))
        .Call(ns$C_mer_update_dev, x1))[["elapsed"]] / reps
}

rows <- list()
for (n in sizes) {
    d <- sim(n)
    X <- cbind("(Intercept)" = 1, x = d$x)
    for (k in c(1L, 9L)) {
        r <- secs(ns$glmm_fit(d$y, X, list(list(f = d$g)), nAGQ = k))
        ll <- -r$v@deviance[["devML"]] / 2
        gm <- if (have("glmmML")) secs(glmmML::glmmML(
                  y ~ x, data = d, cluster = g,
                  method = if (k == 1L) "Laplace" else "ghq",
                  n.points = k)) else NULL
        ## GLMMadaptive's one-point rule is not the Laplace approximation
        ga <- if (k > 1L && have("GLMMadaptive")) secs(
                  GLMMadaptive::mixed_model(y ~ x, random = ~ 1 | g,
                                            data = d, family = binomial(),
                                            nAGQ = k)) else NULL
        te <- eval_time(r$v)
        tg <- if (is.null(gm)) NA else gm$t
        ta <- if (is.null(ga)) NA else ga$t
        rows[[length(rows) + 1L]] <- data.frame(
            model = "binomial (1|g)", n = format(n, scientific = FALSE),
            nAGQ = k, ruvo_s = r$t, glmmML_s = tg, GLMMadaptive_s = ta,
            speedup = min(tg, ta, na.rm = TRUE) / r$t,
            logLik = ll,
            d_glmmML = if (is.null(gm)) NA else -gm$v$deviance / 2 - ll,
            d_GLMMadaptive = if (is.null(ga)) NA
                             else as.numeric(logLik(ga$v)) - ll,
            eval_ms = 1000 * te, evals = round(r$t / te))
    }
}

## crossed binomial GLMM: n = 1e5, factors of 1000 and 100 levels
set.seed(2)
n <- as.numeric(Sys.getenv("RUVO_BENCH_CROSSED_N", "1e5"))
f1 <- factor(sample(rep_len(1:1000, n)))
f2 <- factor(sample(rep_len(1:100, n)))
x <- rnorm(n)
y <- rbinom(n, 1, plogis(-0.3 + 0.6 * x + rnorm(1000)[f1] +
                             rnorm(100, 0, 0.5)[f2]))
X <- cbind(1, x)
terms <- list(list(f = f1), list(f = f2))
r <- secs(ns$glmm_fit(y, X, terms))
## evaluations: the fit time over the time of one evaluation at the optimum
t1 <- eval_time(r$v)
rows[[length(rows) + 1L]] <- data.frame(
    model = "binomial (1|f1)+(1|f2)", n = format(n, scientific = FALSE),
    nAGQ = 1L, ruvo_s = r$t, glmmML_s = NA, GLMMadaptive_s = NA,
    speedup = NA, logLik = -r$v@deviance[["devML"]] / 2,
    d_glmmML = NA, d_GLMMadaptive = NA, eval_ms = 1000 * t1,
    evals = round(r$t / t1))

tab <- do.call(rbind, rows)
num <- c("ruvo_s", "glmmML_s", "GLMMadaptive_s", "speedup", "eval_ms")
tab[num] <- lapply(tab[num], function(v) signif(v, 3))
tab$logLik <- round(tab$logLik, 4)
tab$d_glmmML <- signif(tab$d_glmmML, 2)
tab$d_GLMMadaptive <- signif(tab$d_GLMMadaptive, 2)
print(tab, row.names = FALSE)
cat("speedup = time of the faster peer / ruvo time; d_* = peer logLik - ruvo",
    "logLik; eval_ms = one deviance evaluation at the estimates;",
    "evals = ruvo fit time / eval_ms\n")
