## Generalized and nonlinear mixed models: family functions, mean update,
## PIRLS, Gauss-Hermite rule, Laplace and adaptive Gauss-Hermite deviance.

ghq <- function(n) .Call(rt("ruvo_ghq"), n)

test_that("ruvo_ghq: degenerate orders, small rules, symmetry", {
    for (n in list(1L, 0L, -3L, NA_integer_)) {
        r <- ghq(n)
        expect_identical(r[[1]], 0)
        expect_equal(r[[2]], 1.77245385090552, tolerance = 1e-14)
    }
    r <- ghq(2)
    expect_equal(r[[1]], c(1, -1) / sqrt(2), tolerance = 1e-14)
    expect_equal(r[[2]], rep(sqrt(pi) / 2, 2), tolerance = 1e-12)
    r <- ghq(3)
    expect_equal(r[[1]], c(sqrt(1.5), 0, -sqrt(1.5)), tolerance = 1e-14)
    expect_identical(r[[1]][2], 0)
    expect_equal(r[[2]], sqrt(pi) * c(1, 4, 1) / 6, tolerance = 1e-12)
    for (n in c(4L, 7L, 20L, 51L)) {
        r <- ghq(n)
        expect_true(all(diff(r[[1]]) < 0))
        expect_identical(r[[1]], -rev(r[[1]]))
        expect_identical(r[[2]], rev(r[[2]]))
        expect_equal(sum(r[[2]]), sqrt(pi), tolerance = 1e-12)
    }
})

## ---- fixtures ----------------------------------------------------------

## A small binary GLMM (random intercept) whose fixed-effects column is the
## linear predictor itself: with u = 0 and fixef = 1, eta = eta0.
tiny_glmm <- function(eta0, lnk = 1L, vt = 2L, y = NULL) {
    n <- length(eta0)
    g <- factor(rep_len(1:2, n))
    if (is.null(y)) y <- rep_len(c(0, 1), n)
    x <- mer_build(y, matrix(1, n, 1L), list(list(f = g)), kind = "glmm",
                   family = binomial(), start = 0)
    x@X[] <- eta0
    x@fixef[] <- 1
    x@dims[["lnkTyp"]] <- as.integer(lnk)
    x@dims[["vTyp"]] <- as.integer(vt)
    x
}
upd_mu <- function(x) .Call(rt("mer_update_mu"), x)

test_that("family functions: inverse links, clamps and derivatives", {
    eps <- 2^-52
    cases <- list(
        list(lnk = 1, eta = c(-30, -30.5, 31, 30, 0.3),
             mu = c(exp(-30) / (1 + exp(-30)), 2.2204460492503126e-16,
                    0.9999999999999998, exp(30) / (1 + exp(30)), plogis(0.3)),
             muEta = c(dlogis(-30), 2.220446049250312e-16,
                       2.2204460492503126e-16, dlogis(30), dlogis(0.3))),
        list(lnk = 2, eta = c(-9, 9, 1.2, -8),
             mu = c(eps, 1 - eps, pnorm(1.2), pnorm(-8)),
             muEta = c(eps, eps, dnorm(1.2), dnorm(-8))),
        list(lnk = 4, eta = c(31, -31, 0.5, -3),
             mu = c(0.9999999999999998, eps, -expm1(-exp(0.5)),
                    -expm1(-exp(-3))),
             muEta = c(0, 2.2204460492503126e-16, exp(0.5 - exp(0.5)),
                       exp(-3 - exp(-3)))),
        list(lnk = 5, eta = c(0.25, 0.75), mu = c(0.25, 0.75),
             muEta = c(1, 1)),
        list(lnk = 6, eta = c(-40, -0.5), mu = c(eps, exp(-0.5)),
             muEta = c(eps, exp(-0.5))),
        list(lnk = 7, eta = c(0.5, 0.9), mu = c(0.25, 0.81),
             muEta = c(1, 1.8)),
        list(lnk = 8, eta = c(0.25, 0.64), mu = c(0.5, 0.8),
             muEta = c(1, 1 / 1.6)),
        list(lnk = 9, eta = c(2, 4), mu = c(0.5, 0.25),
             muEta = c(-0.25, -1 / 16)))
    for (cs in cases) {
        x <- tiny_glmm(cs$eta, cs$lnk)
        upd_mu(x)
        info <- paste("link", cs$lnk)
        expect_equal(x@eta, cs$eta, info = info)
        expect_equal(x@mu, cs$mu, tolerance = 1e-15, info = info)
        expect_equal(x@muEta, cs$muEta, tolerance = 1e-14, info = info)
        expect_equal(x@var, cs$mu * (1 - cs$mu), tolerance = 1e-14,
                     info = info)
    }
    ## the fixed doubles of the clamped branches, bit for bit
    x <- tiny_glmm(c(-30.5, 31), 1L)
    upd_mu(x)
    expect_identical(x@mu, c(2.2204460492503126e-16, 0.9999999999999998))
    expect_identical(x@muEta, c(2.220446049250312e-16, 2.2204460492503126e-16))
    x <- tiny_glmm(c(31, 1), 4L)
    upd_mu(x)
    expect_identical(x@muEta[1], 0)
})

test_that("family functions: variance functions and every error message", {
    mus <- c(0.2, 0.7)
    for (vt in 1:5) {
        x <- tiny_glmm(mus, 5L, vt)
        upd_mu(x)
        expect_equal(x@var, switch(vt, c(1, 1), mus * (1 - mus), mus, mus^2,
                                   mus^3), info = vt)
    }
    errs <- list(
        list(lnk = 0, vt = 2, eta = c(0.2, 0.3),
             msg = "General form of glmer_linkinv not yet written"),
        list(lnk = 10, vt = 2, eta = c(0.2, 0.3),
             msg = "General form of glmer_linkinv not yet written"),
        list(lnk = -1, vt = 2, eta = c(0.2, 0.3),
             msg = "General form of glmer_linkinv not yet written"),
        list(lnk = 3, vt = 2, eta = c(0.2, 0.3),
             msg = "cauchit link not yet coded"),
        list(lnk = 5, vt = 2, eta = c(0.5, 1),
             msg = "mu[i] must be in the range (0,1): mu = 1, i = 1"),
        list(lnk = 5, vt = 2, eta = c(0, 0.5),
             msg = "mu[i] must be in the range (0,1): mu = 0, i = 0"),
        list(lnk = 5, vt = 3, eta = c(0.5, -0.25),
             msg = "mu[i] must be positive: mu = -0.25, i = 1"),
        list(lnk = 5, vt = 4, eta = c(0, 1),
             msg = "mu[i] must be positive: mu = 0, i = 0"),
        list(lnk = 5, vt = 5, eta = c(1, -3),
             msg = "mu[i] must be positive: mu = -3, i = 1"),
        list(lnk = 5, vt = 6, eta = c(0.2, 0.3),
             msg = "Unknown vTyp value 6"),
        list(lnk = 5, vt = 0, eta = c(0.2, 0.3),
             msg = "Unknown vTyp value 0"))
    for (e in errs)
        expect_error(upd_mu(tiny_glmm(e$eta, e$lnk, e$vt)), e$msg,
                     fixed = TRUE, info = e$msg)
    ## a NaN mean passes the range tests
    x <- tiny_glmm(c(NaN, 0.5), 5L, 2L)
    upd_mu(x)
    expect_true(is.nan(x@var[1]))
})

test_that("update_mu: linear predictor, residuals and sums of squares", {
    set.seed(1)
    n <- 40
    g <- factor(rep(1:8, each = 5))
    h <- factor(rep(1:5, 8))
    t1 <- rnorm(n)
    X <- cbind(1, t1)
    y <- rbinom(n, 1, 0.5)
    x <- mer_build(y, X, list(list(f = g, Z = cbind(1, t1)), list(f = h)),
                   kind = "glmm", family = binomial(), offset = rnorm(n))
    .Call(rt("mer_ST_setPars"), x, c(0.8, 0.5, 0.3, 1.1))
    x@u[] <- rnorm(length(x@u))
    pw <- upd_mu(x)
    perm <- x@L@perm + 1L
    um <- numeric(length(x@u)); um[perm] <- x@u
    eta <- drop(X %*% x@fixef) + x@offset + as.vector(Matrix::crossprod(x@A, um))
    mu <- plogis(eta)
    expect_equal(x@eta, eta, tolerance = 1e-12)
    expect_equal(x@mu, mu, tolerance = 1e-12)
    expect_equal(x@muEta, mu * (1 - mu), tolerance = 1e-12)
    expect_equal(x@resid, x@sqrtrWt * (y - mu), tolerance = 1e-12)
    d <- x@deviance
    expect_equal(d[["wrss"]], sum(x@resid^2), tolerance = 1e-12)
    expect_equal(d[["sumSqU"]], sum(x@u^2), tolerance = 1e-12)
    expect_equal(pw, d[["wrss"]] + d[["sumSqU"]])
    expect_equal(d[["pwrss"]], pw)
    expect_equal(d[["sigmaML"]], sqrt(pw / sum(x@sqrtrWt^2)))
    expect_true(is.na(d[["sigmaREML"]]))

    ## a linear model: mu = eta, sigmaREML from n - p
    xl <- mer_build(y + t1, X, list(list(f = g)))
    xl@fixef[] <- c(0.3, -0.2)
    xl@u[] <- rnorm(length(xl@u))
    upd_mu(xl)
    um <- numeric(length(xl@u)); um[xl@L@perm + 1L] <- xl@u
    eta <- drop(X %*% xl@fixef) + as.vector(Matrix::crossprod(xl@A, um))
    expect_equal(xl@mu, eta, tolerance = 1e-12)
    expect_equal(xl@resid, y + t1 - eta, tolerance = 1e-12)
    dl <- xl@deviance
    expect_equal(dl[["sigmaML"]], sqrt(dl[["pwrss"]] / n))
    expect_equal(dl[["sigmaREML"]], dl[["sigmaML"]] * sqrt(n / (n - 2)))
})
