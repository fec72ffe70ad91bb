## The ends of 95% profile intervals of the group sd and sigma on 150
## simulated random-intercept data sets (y ~ x + (1 | g), 6 to 15 groups of
## 3 to 6, group sd 0.25 to 1 times sigma, REML and ML), against the ends
## of a brute-force profile in plain R: the criterion of the one-way model
## in closed form per group, minimized over the other covariance parameter
## (optimize) with the parameter held fixed, its signed root zeta solved
## for +-qnorm(0.975) by uniroot.  Two ways of placing the ends on the
## package's profile, run interleaved in this process: the walk's points
## interpolated (no root search), and the root search between the
## bracketing points that profile() and confint() use.  Prints one table:
## interior ends, ends whose brute-force zeta is off by more than 1e-3,
## ends more than 1% (relative) from the brute-force end, the largest
## relative error, and the time of the profiles relative to the
## interpolated ones.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L])), "common.R"))
z <- stats::qnorm(0.975)

## -2 log-likelihood (REML or ML) of y = X beta + b_g + e, b ~ N(0, sd^2),
## e ~ N(0, s^2), beta at its GLS estimate: V_g = s^2 I + sd^2 11' per
## group, inverted and its determinant taken in closed form.
crit <- function(sd, s, d, REML) {
    X <- cbind(1, d$x); y <- d$y; g <- d$g
    m <- tabulate(g)
    c_g <- sd^2 / (s^2 * (s^2 + m * sd^2))     # V_g^-1 = I / s^2 - c_g 11'
    gs <- function(v) rowsum(v, g, reorder = TRUE)
    Xs <- gs(X); ys <- drop(gs(y))
    XVX <- crossprod(X) / s^2 - crossprod(Xs * sqrt(c_g))
    XVy <- crossprod(X, y) / s^2 - crossprod(Xs, c_g * ys)
    beta <- solve(XVX, XVy)
    r <- drop(y - X %*% beta)
    rs <- drop(gs(r))
    q <- sum(r^2) / s^2 - sum(c_g * rs^2)
    ldV <- sum((m - 1) * log(s^2) + log(s^2 + m * sd^2))
    n <- length(y); p <- 2
    ldV + q + (if (REML) as.numeric(determinant(XVX)$modulus) else 0) +
        (n - if (REML) p else 0) * log(2 * pi)
}

## The brute-force end of the interval of 'which' ("sd" or "sigma") on
## side dir (-1, 1): NA when the profile stays above -z down to sd = 0.
brute_end <- function(d, REML, est, which, dir) {
    other <- function(v) {
        f <- if (which == "sd") function(t) crit(v, exp(t), d, REML)
             else function(t) crit(t, v, d, REML)
        rng <- if (which == "sd") log(est[["s"]]) + c(-4, 4)
               else c(0, 20 * max(est[["sd"]], est[["s"]]))
        stats::optimize(f, rng, tol = 1e-12)$objective
    }
    v0 <- est[[which]]
    d0 <- crit(est[["sd"]], est[["s"]], d, REML)
    zeta <- function(v) sign(v - v0) * sqrt(max(other(v) - d0, 0))
    if (dir < 0) {
        lo <- if (which == "sd") 0 else v0 / 20
        if (zeta(lo) > -z) return(NA_real_)
        stats::uniroot(function(v) zeta(v) + z, c(lo, v0), tol = 1e-12)$root
    } else {
        hi <- 2 * v0 + 1
        while (zeta(hi) < z) hi <- 2 * hi
        stats::uniroot(function(v) zeta(v) - z, c(v0, hi), tol = 1e-12)$root
    }
}

sets <- lapply(seq_len(150), function(i) {
    set.seed(1000 + i)
    J <- sample(6:15, 1); m <- sample(3:6, 1)
    ratio <- c(0.25, 0.5, 1)[1 + i %% 3]
    d <- data.frame(g = factor(rep(seq_len(J), each = m)), x = rnorm(J * m))
    d$y <- 1 + 0.5 * d$x + ratio * rnorm(J)[d$g] + rnorm(J * m)
    list(d = d, REML = i %% 2 == 0)
})

parm <- c("g: sd (Intercept)", "sigma")
res <- list(interpolated = NULL, root = NULL)
secs <- c(interpolated = 0, root = 0)
for (k in seq_along(sets)) {
    s <- sets[[k]]
    fit <- lmm(y ~ x + (1 | g), s$d, REML = s$REML)
    est <- c(sd = sqrt(VarCorr(fit)$g[1]), s = sigma(fit))
    ends <- list(interpolated = numeric(0), root = 0.95)
    for (way in names(ends)) {
        secs[[way]] <- secs[[way]] + system.time(
            pr <- ns$profile_fit(fit, parm, 0.99, 40L, ends = ends[[way]])
        )[["elapsed"]]
        ci <- confint(pr)
        for (j in 1:2) for (e in 1:2) {
            if (attr(ci, "boundary")[j, e]) next
            b <- brute_end(s$d, s$REML, est, c("sd", "s")[j], c(-1, 1)[e])
            if (is.na(b)) next
            v <- ci[j, e]
            zb <- {
                which <- c("sd", "sigma")[j]
                f <- if (j == 1) function(t) crit(v, exp(t), s$d, s$REML)
                     else function(t) crit(t, v, s$d, s$REML)
                rng <- if (j == 1) log(est[["s"]]) + c(-4, 4)
                       else c(0, 20 * max(est))
                dv <- stats::optimize(f, rng, tol = 1e-12)$objective
                sign(v - est[[j]]) *
                    sqrt(max(dv - crit(est[["sd"]], est[["s"]], s$d, s$REML), 0))
            }
            res[[way]] <- rbind(res[[way]], data.frame(
                set = k, par = parm[j], end = e, v = v, brute = b,
                rel = abs(v - b) / b, dz = abs(zb - c(-z, z)[e])))
        }
    }
}

tab <- do.call(rbind, lapply(names(res), function(way) {
    r <- res[[way]]
    low <- r$end == 1
    data.frame(ends = way, interior = nrow(r),
               "zeta off > 1e-3" = sum(r$dz > 1e-3),
               "off > 1%" = sum(r$rel > 0.01),
               "lower sd ends off > 1%" = sum(r$rel > 0.01 & low &
                                              r$par == parm[1]),
               "sets with an end off > 1%" = length(unique(r$set[r$rel > 0.01])),
               "max rel. error" = signif(max(r$rel), 3),
               "max |zeta - q|" = signif(max(r$dz), 3),
               "time ratio" = round(secs[[way]] / secs[["interpolated"]], 2),
               check.names = FALSE)
}))
cat("Ends of 95% profile intervals (group sd and sigma) on 150 simulated data sets,\n",
    "against a brute-force profile in plain R\n", sep = "")
print(tab, row.names = FALSE)
