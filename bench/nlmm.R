## Cost of the nonlinear road against the linear one on the same binomial
## random-intercept model (10 observations per group): glmm(y ~ x + (1|g))
## against nlmm(y ~ eta, fixed = eta ~ x, random = eta ~ 1 | g) (one model
## parameter, the predictor evaluated as an R function) and nlmm(y ~ b0 +
## b1 * x) (two parameters); both nlmm fits start from the glmm's start.
## Then a normal nonlinear model, unweighted against weighted.  Times are
## the smallest of interleaved runs; ratio = time / time of the first row
## of its block.  dLL = logLik - logLik of the first row.
source(file.path("bench", "common.R"))
sizes <- as.numeric(strsplit(Sys.getenv("RUVO_BENCH_N", "1e3 1e4"), " ")[[1]])

sim <- function(n, seed = 1) {
    set.seed(seed)
    g <- factor(rep(seq_len(n / 10), each = 10))
    x <- rnorm(n)
    y <- rbinom(n, 1, plogis(-0.5 + 0.8 * x + rnorm(nlevels(g))[g]))
    data.frame(y = y, x = x, g = g)
}

rows <- list()
for (n in sizes) {
    d <- sim(n)
    st <- unname(coef(glm(y ~ x, binomial, d)))
    fits <- list(
        "glmm y ~ x + (1|g)" = function()
            glmm(y ~ x + (1 | g), d, family = binomial),
        "nlmm y ~ eta, eta ~ x" = function()
            nlmm(y ~ eta, d, fixed = eta ~ x, random = eta ~ 1 | g,
                 family = binomial, start = st),
        "nlmm y ~ b0 + b1 * x" = function()
            nlmm(y ~ b0 + b1 * x, d, random = b0 ~ 1 | g, family = binomial,
                 start = c(b0 = st[1], b1 = st[2])))
    t <- setNames(numeric(length(fits)), names(fits))
    ll <- t
    for (r in 1:3) for (nm in names(fits)) {
        el <- system.time(m <- fits[[nm]]())[["elapsed"]]
        t[[nm]] <- if (r == 1) el else min(t[[nm]], el)
        ll[[nm]] <- as.numeric(logLik(m))
    }
    for (nm in names(fits))
        rows[[length(rows) + 1L]] <- data.frame(
            model = nm, n = n, seconds = t[[nm]], ratio = t[[nm]] / t[[1]],
            dLL = ll[[nm]] - ll[[1]])
}

## a normal nonlinear model on Orange replicated k times (new trees)
for (k in c(1, 20)) {
    O <- as.data.frame(datasets::Orange)
    Ok <- do.call(rbind, lapply(seq_len(k), function(i)
        transform(O, Tree = paste(Tree, i))))
    Ok$w <- rep_len(c(1, 2.5, 0.5), nrow(Ok))
    fits <- list(
        "nlmm SSlogis" = function()
            nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Ok,
                 random = Asym ~ 1 | Tree),
        "nlmm SSlogis, weights" = function()
            nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Ok,
                 random = Asym ~ 1 | Tree, weights = w))
    t <- c(0, 0)
    for (r in 1:3) for (j in 1:2) {
        el <- system.time(m <- fits[[j]]())[["elapsed"]]
        t[j] <- if (r == 1) el else min(t[j], el)
    }
    for (j in 1:2)
        rows[[length(rows) + 1L]] <- data.frame(
            model = names(fits)[j], n = nrow(Ok), seconds = t[j],
            ratio = t[j] / t[1], dLL = NA)
}
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
