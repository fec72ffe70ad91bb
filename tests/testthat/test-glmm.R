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

test_that("ruvo_ghq integrates polynomials of degree below 2n exactly, up to its limit", {
    ## sum w x^(2k) = Gamma(k + 1/2) = (2k-1)!! sqrt(pi) / 2^k for k < n,
    ## compared on the log scale (the moments overflow from n = 151); the
    ## odd moments vanish by the exact symmetry of the rule
    for (n in c(2L, 9L, 40L, 79L, 80L, 150L, 151L, 299L, 300L)) {
        r <- ghq(n)
        x <- r[[1]]; w <- r[[2]]; nz <- x != 0
        expect_identical(x, -rev(x))
        expect_identical(w, rev(w))
        expect_true(all(diff(x) < 0))
        rel <- vapply(0:(n - 1), function(k)
            sum(exp(log(w[nz]) + 2 * k * log(abs(x[nz])) - lgamma(k + 0.5))) +
                (k == 0) * sum(w[!nz]) / sqrt(pi) - 1, 0)
        expect_lt(max(abs(rel)), 1e-12, label = n)
        ## the weights the quadrature of the deviance uses stay finite
        expect_true(all(is.finite(w * exp(x^2)) & w > 0), label = n)
    }
    expect_error(ghq(301), "the Gauss-Hermite rule is limited to 300 points, not 301",
                 fixed = TRUE)
    expect_error(ghq(1e10), "limited to 300 points", fixed = TRUE)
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
             msg = "General form of the inverse link not yet written"),
        list(lnk = 10, vt = 2, eta = c(0.2, 0.3),
             msg = "General form of the inverse link not yet written"),
        list(lnk = -1, vt = 2, eta = c(0.2, 0.3),
             msg = "General form of the inverse link not yet written"),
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
    expect_equal(d[["sigmaML"]], sqrt(pw / n))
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

test_that("ruvo_ghq agrees with statmod's rule for n = 1 ... 50", {
    skip_if_not_installed("statmod")
    for (n in 1:50) {
        r <- ghq(n)
        s <- statmod::gauss.quad(n, "hermite")
        o <- order(s$nodes, decreasing = TRUE)
        expect_equal(r[[1]], s$nodes[o], tolerance = 1e-12, scale = 1,
                     info = n)
        expect_equal(r[[2]], s$weights[o], tolerance = 1e-10, info = n)
    }
})

## ---- dense reference computations in plain R ---------------------------

## Linear predictor pieces of a generalized model at the parameters in x:
## eta = eta0 + Zl %*% b, b in the random-effects ordering.
dense_parts <- function(x) {
    Zl <- t(as.matrix(x@Zt)) %*% dense_Lambda(x)
    off <- if (length(x@offset)) x@offset else 0
    list(Zl = Zl, eta0 = drop(x@X %*% x@fixef) + off,
         wt = if (length(x@pWt)) x@pWt else rep(1, length(x@y)))
}

## Laplace deviance of a GLMM: modes by Newton's method (or at the given
## effects um, in the random-effects ordering), deviance residuals, squared
## modes and the log-determinant of Zl'WZl + I.
dense_laplace <- function(x, family, um = NULL) {
    d <- dense_parts(x)
    y <- x@y
    mw <- function(u) {
        eta <- d$eta0 + drop(d$Zl %*% u)
        mu <- family$linkinv(eta)
        me <- family$mu.eta(eta)
        v <- family$variance(mu)
        list(mu = mu, W = d$wt * me^2 / v, s = d$wt * (y - mu) * me / v)
    }
    u <- um
    if (is.null(u)) {
        u <- numeric(ncol(d$Zl))
        for (it in 1:100) {
            m <- mw(u)
            H <- crossprod(d$Zl * sqrt(m$W)) + diag(length(u))
            du <- drop(solve(H, crossprod(d$Zl, m$s) - u))
            u <- u + du
            if (max(abs(du)) < 1e-12) break
        }
    }
    m <- mw(u)
    H <- crossprod(d$Zl * sqrt(m$W)) + diag(length(u))
    list(dev = sum(family$dev.resids(y, m$mu, d$wt)) + sum(u^2) +
             as.numeric(determinant(H)$modulus),
         u = u)
}

## The effects in the random-effects ordering from u (permuted order).
model_u <- function(x) {
    um <- numeric(length(x@u))
    um[x@L@perm + 1L] <- x@u
    um
}

set_pars <- function(x, theta, beta = x@fixef) {
    x <- ns$mer_copy(x)
    .Call(rt("mer_ST_setPars"), x, theta)
    x@fixef[] <- beta
    x
}
upd_dev <- function(x) .Call(rt("mer_update_dev"), x)

## -2 log of the marginal likelihood of a GLMM with one grouping factor,
## relative to the saturated model, by integrate() (nested for two
## effects per level) about each level's mode.
integrate_dev <- function(x, family) {
    d <- dense_parts(x)
    nl <- nlevels(x@flist[[1]])
    q <- length(x@u)
    lev <- (seq_len(q) - 1L) %% nl + 1L
    tot <- 0
    for (j in seq_len(nl)) {
        obs <- which(as.integer(x@flist[[1]]) == j)
        cols <- which(lev == j)
        Zj <- d$Zl[obs, cols, drop = FALSE]
        lh <- function(u) {
            mu <- family$linkinv(d$eta0[obs] + drop(Zj %*% u))
            -0.5 * sum(family$dev.resids(x@y[obs], mu, d$wt[obs])) -
                0.5 * sum(u^2) - length(u) * 0.5 * log(2 * pi)
        }
        o <- optim(rep(0, length(cols)), function(u) -lh(u),
                   method = "BFGS", hessian = TRUE,
                   control = list(reltol = 1e-14))
        R <- chol(solve(o$hessian))            # u = mode + R' t
        c0 <- -o$value
        f <- function(t) exp(lh(o$par + drop(crossprod(R, t))) - c0)
        ## t is standardized: the integrand is negligible beyond |t| = 15
        I <- if (length(cols) == 1L) {
            integrate(Vectorize(function(t) f(t)), -15, 15,
                      rel.tol = 1e-11)$value
        } else {
            inner <- function(t1) vapply(t1, function(a)
                integrate(Vectorize(function(b) f(c(a, b))), -15, 15,
                          rel.tol = 1e-11)$value, 0)
            integrate(inner, -15, 15, rel.tol = 1e-10)$value
        }
        tot <- tot - 2 * (log(I) + c0 + sum(log(diag(R))))
    }
    tot
}

bacteria_x <- function(nAGQ = 1L) {
    b <- MASS::bacteria
    mer_build(as.numeric(b$y == "y"), model.matrix(~ trt + I(week > 2), b),
              list(list(f = b$ID)), kind = "glmm", family = binomial(),
              nAGQ = nAGQ)
}

## A Poisson model with a correlated random intercept and slope on one
## factor, and a second, crossed factor.
sim_pois <- function(seed = 3, crossed = TRUE) {
    set.seed(seed)
    n <- 96
    g <- factor(rep(1:8, each = 12))
    h <- factor(rep(1:6, 16))
    t1 <- rep(seq(-1, 1, length.out = 12), 8)
    b0 <- rnorm(8, 0, 0.6)[g]
    b1 <- rnorm(8, 0, 0.4)[g]
    y <- rpois(n, exp(0.4 + 0.5 * t1 + b0 + b1 * t1 +
                      if (crossed) rnorm(6, 0, 0.5)[h] else 0))
    terms <- list(list(f = g, Z = cbind(1, t1)))
    if (crossed) terms <- c(terms, list(list(f = h)))
    list(y = y, X = cbind(1, t1), terms = terms)
}

test_that("exponentials and logarithms agree with R over their whole range", {
    ## log link: mu = max(exp(eta), eps), the kernels' range and beyond
    eta <- c(seq(-745, 709.7, length.out = 4001), -1e-300, 0, 1e-300, 708,
             708.0001, 709.78, 710, Inf, -Inf, NaN)
    x <- tiny_glmm(eta, 6L, 3L, y = rep_len(1, length(eta)))
    suppressWarnings(upd_mu(x))
    ref <- pmax(exp(eta), 2^-52)
    fin <- is.finite(ref)
    expect_true(all(abs(x@mu[fin] - ref[fin]) <= 2.3e-16 * ref[fin]))
    expect_identical(x@mu[!fin], ref[!fin])
    expect_identical(x@muEta, x@mu)
    ## deviance residuals of the Gamma family take log(y / mu) for y and mu
    ## spread over 300 orders of magnitude, at the modes
    set.seed(3)
    n <- 60
    g <- factor(rep(1:6, each = 10))
    lz <- log(10) * runif(n, -13, 290)
    yg <- exp(lz + rnorm(n, sd = 0.3))
    x <- mer_build(yg, cbind(1, lz), list(list(f = g)), kind = "glmm",
                   family = Gamma("log"), weights = rep(1:3, 20),
                   start = c(0, 1))
    x <- set_pars(x, 0.5)
    expect_true(is.finite(upd_dev(x)))
    expect_identical(x@dims[["evalStatus"]], 0L)
    expect_equal(x@deviance[["discrep"]],
                 sum(Gamma()$dev.resids(yg, x@mu, rep(1:3, 20))),
                 tolerance = 1e-14)
})

test_that("an evaluation whose PIRLS fails is +Inf, with its status", {
    ## y over 400 orders of magnitude about a single intercept: the
    ## residual sum of squares is not finite and no step lowers it
    set.seed(3)
    n <- 60
    g <- factor(rep(1:6, each = 10))
    x <- mer_build(10^runif(n, -200, 200), matrix(1, n, 1L), list(list(f = g)),
                   kind = "glmm", family = Gamma("log"), start = 0)
    x <- set_pars(x, 0.5)
    expect_identical(.Call(rt("mer_update_u"), x), 0L)
    expect_identical(upd_dev(x), Inf)
    expect_identical(x@deviance[["devML"]], Inf)
    expect_identical(x@dims[["evalStatus"]], 1L)
    expect_warning(ns$check_evaluation(x), "did not converge")
    ## a factor that is not finite: status 2; a good point clears it
    y <- set_pars(bacteria_x(), NaN, c(3.4, -1.2, -0.7, -1.5))
    expect_identical(upd_dev(y), Inf)
    expect_identical(y@dims[["evalStatus"]], 2L)
    y <- set_pars(y, 1.3)
    expect_true(is.finite(upd_dev(y)))
    expect_identical(y@dims[["evalStatus"]], 0L)
})

test_that("Laplace deviance agrees with a dense computation", {
    fam <- binomial()
    x <- set_pars(bacteria_x(), 1.3, c(3.4, -1.2, -0.7, -1.5))
    dv <- upd_dev(x)
    ref <- dense_laplace(x, fam, model_u(x))
    expect_equal(dv, ref$dev, tolerance = 1e-8, scale = 1)
    expect_equal(x@deviance[["devML"]], dv)
    expect_equal(x@deviance[["discrep"]],
                 sum(fam$dev.resids(x@y, x@mu, 1)), tolerance = 1e-10)
    ## the PIRLS modes are the modes, and the value the one at the modes
    full <- dense_laplace(x, fam)
    expect_equal(model_u(x), full$u, tolerance = 1e-4, scale = 1)
    expect_equal(dv, full$dev, tolerance = 1e-4, scale = 1)

    ## two terms, one with two correlated effects, Poisson, an offset
    s <- sim_pois()
    fam <- poisson()
    x <- mer_build(s$y, s$X, s$terms, kind = "glmm", family = fam,
                   offset = rep(c(0.1, -0.1), 48))
    x <- set_pars(x, c(0.7, 0.5, 0.3, 0.6))
    expect_false(identical(x@L@perm, seq_along(x@u) - 1L))
    dv <- upd_dev(x)
    expect_equal(dv, dense_laplace(x, fam, model_u(x))$dev, tolerance = 1e-8,
                 scale = 1)
    expect_equal(dv, dense_laplace(x, fam)$dev, tolerance = 1e-4, scale = 1)

    ## proportions with prior weights (two-column response), probit and
    ## complementary log-log links
    set.seed(5)
    n <- 30
    g <- factor(rep(1:6, each = 5))
    tot <- sample(3:9, n, TRUE)
    succ <- rbinom(n, tot, plogis(rnorm(6)[g]))
    for (lk in c("logit", "probit", "cloglog")) {
        fam <- binomial(lk)
        x <- mer_build(cbind(succ, tot - succ), matrix(1, n, 1L),
                       list(list(f = g)), kind = "glmm", family = fam)
        expect_equal(x@pWt, tot)
        expect_equal(x@y, succ / tot)
        x <- set_pars(x, 0.9)
        dv <- upd_dev(x)
        expect_equal(dv, dense_laplace(x, fam, model_u(x))$dev,
                     tolerance = 1e-8, scale = 1, info = lk)
    }

    ## Gamma with a log link and prior weights
    fam <- Gamma("log")
    yg <- rgamma(n, shape = 4, rate = 4 / exp(0.5 + rnorm(6, 0, 0.4)[g]))
    x <- mer_build(yg, matrix(1, n, 1L), list(list(f = g)), kind = "glmm",
                   family = fam, weights = rep(1:2, 15))
    expect_identical(unname(x@dims[c("lnkTyp", "vTyp", "useScale")]),
                     c(6L, 4L, 1L))
    x <- set_pars(x, 0.6)
    expect_equal(upd_dev(x), dense_laplace(x, fam, model_u(x))$dev,
                 tolerance = 1e-8, scale = 1)
    m <- ns$mer_optimize(x)
    expect_true(m@dims[["convCode"]] %in% 3:6)
    expect_error(mer_build(yg, matrix(1, n, 1L), list(list(f = g)),
                           kind = "glmm", family = fam, nAGQ = 5L),
                 "without a scale parameter")
})

test_that("RZX and RX of a generalized model agree with a dense computation", {
    ## RZX'RZX = V'M'(MM' + I)^-1 M V and RX'RX = V'V - RZX'RZX, with V the
    ## weighted X and M = A W^(1/2): prior weights, a term of two effects,
    ## crossed terms
    set.seed(8)
    n <- 120
    g <- factor(rep(1:12, each = 10))
    h <- factor(sample(rep(1:5, 24)))
    t1 <- rnorm(n)
    tot <- sample(1:5, n, TRUE)
    X <- unname(cbind(1, t1, t1^2))
    yk <- rbinom(n, tot, plogis(0.2 + 0.5 * t1 + rnorm(12)[g])) / tot
    yp <- rpois(n, exp(0.3 + 0.4 * t1 + rnorm(12, 0, 0.5)[g] + rnorm(5, 0, 0.5)[h]))
    cases <- list(
        weights = list(yk, list(list(f = g)), binomial(), tot, 0.8),
        slope = list(yp, list(list(f = g, Z = cbind(1, t1))), poisson(), NULL,
                     c(0.6, 0.3, 0.2)),
        crossed = list(yp, list(list(f = g), list(f = h)), poisson(), NULL,
                       c(0.6, 0.5)))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        x <- mer_build(cs[[1]], X, cs[[2]], kind = "glmm", family = cs[[3]],
                       weights = cs[[4]])
        x <- set_pars(x, cs[[5]])
        upd_dev(x)
        .Call(rt("mer_update_RX"), x)
        sw <- x@sqrtXWt[, 1]
        V <- sw * X
        M <- as.matrix(x@A) %*% diag(sw)
        G <- crossprod(M %*% V, solve(tcrossprod(M) + diag(nrow(M)), M %*% V))
        R <- x@RX
        R[lower.tri(R)] <- 0
        expect_equal(unname(crossprod(x@RZX)), G, tolerance = 1e-10, info = nm)
        expect_equal(unname(crossprod(R)), crossprod(V) - G, tolerance = 1e-10,
                     info = nm)
    }
})

test_that("adaptive Gauss-Hermite deviance agrees with integrate()", {
    fam <- binomial()
    ## a scalar random intercept
    x <- set_pars(bacteria_x(25L), 1.3, c(3.4, -1.2, -0.7, -1.5))
    expect_equal(x@ghx, sqrt(2) * ghq(25)[[1]])
    dv <- upd_dev(x)
    expect_equal(dv, integrate_dev(x, fam), tolerance = 1e-6, scale = 1)
    ## many points (the rule was wrong from 80 on and not finite from 150)
    for (K in c(100L, 300L)) {
        xk <- set_pars(bacteria_x(K), 1.3, c(3.4, -1.2, -0.7, -1.5))
        expect_equal(upd_dev(xk), integrate_dev(xk, fam), tolerance = 1e-6,
                     scale = 1, label = K)
    }
    lap <- upd_dev(set_pars(bacteria_x(1L), 1.3, c(3.4, -1.2, -0.7, -1.5)))
    expect_gt(abs(dv - lap), 1e-3)      # the two approximations differ
    ## u is left at the conditional modes
    y <- ns$mer_copy(x)
    .Call(rt("mer_update_u"), y)
    expect_equal(x@u, y@u)
    expect_equal(x@mu, y@mu)

    ## a correlated random intercept and slope (two effects per level, a
    ## non-identity permutation)
    s <- sim_pois(7, crossed = FALSE)
    fam <- poisson()
    x <- mer_build(s$y, s$X, s$terms, kind = "glmm", family = fam,
                   nAGQ = 25L)
    x <- set_pars(x, c(0.7, 0.5, -0.4))
    expect_false(identical(x@L@perm, seq_along(x@u) - 1L))
    expect_equal(upd_dev(x), integrate_dev(x, fam), tolerance = 1e-6,
                 scale = 1)
    ## the same with a small rule stays near the integral
    x5 <- x
    x5@dims[["nAGQ"]] <- 5L
    x5@ghx <- sqrt(2) * ghq(5)[[1]]
    x5@ghw <- ghq(5)[[2]] * exp(ghq(5)[[1]]^2)
    expect_equal(upd_dev(x5), integrate_dev(x, fam), tolerance = 1e-2,
                 scale = 1)
})

test_that("deviance evaluation: nAGQ checks and the number of factors", {
    s <- sim_pois()
    x <- mer_build(s$y, s$X, s$terms, kind = "glmm", family = poisson())
    expect_equal(length(x@flist), 2L)
    expect_silent(upd_dev(x))              # Laplace, several factors
    y <- ns$mer_copy(x)
    y@dims[["nAGQ"]] <- 2L
    y@ghx <- c(1, -1); y@ghw <- c(1, 1)
    expect_error(upd_dev(y), "AGQ method requires a single grouping factor",
                 fixed = TRUE)
    for (k in c(0L, -2L)) {
        y@dims[["nAGQ"]] <- k
        expect_error(upd_dev(y), "nAGQ must be positive", fixed = TRUE)
        expect_true(all(y@u != 0))         # PIRLS has run
    }
    expect_error(mer_build(s$y, s$X, s$terms, kind = "glmm",
                           family = poisson(), nAGQ = 3L),
                 "single grouping factor")
    ## a rule shorter than nAGQ is reported, not read past its end
    z <- bacteria_x(5L)
    z@ghx <- z@ghx[1:4]
    expect_error(upd_dev(z), "ghx and ghw must hold at least nAGQ = 5 values",
                 fixed = TRUE)
})

test_that("PIRLS: trace, linear models, an LDL' factor, non-convergence", {
    x <- bacteria_x()
    x@dims[["verbose"]] <- -1L
    out <- capture.output(it <- .Call(rt("mer_update_u"), x))
    expect_gt(it, 0L)
    pat <- paste0("^[ 0-9]{2},[0-9]\\.[0-9]{6},[ +.e0-9-]{12}:",
                  "( [ +.e0-9-]{15}){4}$")
    expect_true(all(grepl(pat, out)))
    expect_gte(length(out), it)
    expect_equal(as.numeric(strsplit(tail(out, 1), " +")[[1]][6:7]),
                 x@u[2:3], tolerance = 1e-5)
    x@dims[["verbose"]] <- 0L
    expect_silent(.Call(rt("mer_update_u"), x))

    ## linear model: nothing happens
    b <- MASS::bacteria
    xl <- mer_build(rnorm(nrow(b)), matrix(1, nrow(b), 1L),
                    list(list(f = b$ID)))
    xl@u[] <- 0.5
    expect_identical(.Call(rt("mer_update_u"), xl), 0L)
    expect_true(all(xl@u == 0.5))

    ## an LDL' factor: the error before u is touched
    x <- bacteria_x()
    x@u[] <- 0.25
    x@L <- Matrix::Cholesky(Matrix::tcrossprod(x@A), LDL = TRUE,
                            super = FALSE, Imult = 1)
    expect_error(.Call(rt("mer_update_u"), x), "L must be LL', not LDL'",
                 fixed = TRUE)
    expect_true(all(x@u == 0.25))

    ## no step lowers pwrss (the model is undefined away from u = 0)
    n <- 12
    g <- factor(rep(1:3, 4))
    only_one <- function(a) {
        v <- a
        v[a != 1] <- NaN
        structure(v, gradient = matrix(1, length(a), 1L))
    }
    x <- mer_build(rnorm(n, 1), NULL, list(list(f = g, par = "a")),
                   kind = "nlmm", start = c(a = 1), pnames = "a",
                   nlmodel = quote(only_one(a)), envir = environment())
    x@dims[["verbose"]] <- -1L
    out <- capture.output(it <- .Call(rt("mer_update_u"), x))
    expect_identical(it, 0L)
    expect_length(out, 17L)
    expect_true(all(x@u != 0))
    expect_true(is.nan(x@deviance[["pwrss"]]))
})

test_that("binomial and Poisson fits agree with glmmML and GLMMadaptive", {
    skip_if_not_installed("glmmML")
    b <- MASS::bacteria
    b$yy <- as.numeric(b$y == "y")
    X <- model.matrix(~ trt + I(week > 2), b)
    for (k in c(1L, 9L)) {
        m <- ns$glmm_fit(b$yy, X, list(list(f = b$ID)), nAGQ = k)
        expect_true(m@dims[["convCode"]] %in% 3:6)
        g <- if (k == 1L) {
            glmmML::glmmML(yy ~ trt + I(week > 2), data = b, cluster = ID,
                           method = "Laplace")
        } else {
            glmmML::glmmML(yy ~ trt + I(week > 2), data = b, cluster = ID,
                           method = "ghq", n.points = k)
        }
        ## binary response: the deviance is -2 log-likelihood
        expect_equal(m@deviance[["devML"]], g$deviance, tolerance = 2e-4,
                     scale = 1, info = k)
        expect_equal(unname(m@fixef), unname(coef(g)), tolerance = 1e-3,
                     info = k)
        expect_equal(m@ST[[1]][1, 1], g$sigma, tolerance = 1e-3, info = k)
    }
    e <- MASS::epil
    Xe <- model.matrix(~ lbase * trt + lage + V4, e)
    m <- ns$glmm_fit(e$y, Xe, list(list(f = e$subject)), family = poisson())
    g <- glmmML::glmmML(y ~ lbase * trt + lage + V4, family = poisson,
                        cluster = subject, data = e, method = "Laplace")
    ## both omit the saturated model's log-likelihood
    expect_equal(m@deviance[["devML"]], g$deviance, tolerance = 2e-4,
                 scale = 1)
    expect_equal(unname(m@fixef), unname(coef(g)), tolerance = 1e-3)

    skip_if_not_installed("GLMMadaptive")
    m9 <- ns$glmm_fit(e$y, Xe, list(list(f = e$subject)), family = poisson(),
                      nAGQ = 9L)
    ga <- GLMMadaptive::mixed_model(
        y ~ lbase * trt + lage + V4, random = ~ 1 | subject, data = e,
        family = poisson(), nAGQ = 9,
        control = list(iter_EM = 0, tol1 = 1e-10, tol2 = 1e-10,
                       tol3 = 1e-12, numeric_deriv = "cd"))
    ysat <- sum(ifelse(e$y > 0, e$y * log(e$y), 0) - e$y - lgamma(e$y + 1))
    expect_equal(-(m9@deviance[["devML"]] - 2 * ysat) / 2,
                 as.numeric(logLik(ga)), tolerance = 1e-4, scale = 1)
    expect_equal(unname(m9@fixef), unname(GLMMadaptive::fixef(ga)),
                 tolerance = 1e-3)
})

test_that("crossed GLMM agrees with the dense Laplace minimized by nlminb", {
    set.seed(11)
    g <- factor(rep(1:8, each = 10))
    h <- factor(rep(1:5, 16))
    t1 <- rnorm(80)
    y <- rbinom(80, 1, plogis(0.3 + 0.8 * t1 + rnorm(8)[g] +
                                  rnorm(5, 0, 0.7)[h]))
    X <- cbind(1, t1)
    terms <- list(list(f = g), list(f = h))
    m <- ns$glmm_fit(y, X, terms)
    x0 <- mer_build(y, X, terms, kind = "glmm")
    f <- function(p) dense_laplace(set_pars(x0, p[1:2], p[3:4]),
                                   binomial())$dev
    o <- nlminb(c(1, 1, 0, 0), f, lower = c(0, 0, -Inf, -Inf),
                control = list(rel.tol = 1e-12))
    expect_equal(m@deviance[["devML"]], o$objective, tolerance = 1e-5,
                 scale = 1)
    expect_equal(unname(m@fixef), o$par[3:4], tolerance = 1e-3)
    expect_equal(c(m@ST[[1]], m@ST[[2]]), o$par[1:2], tolerance = 1e-2,
                 scale = 1)
    ## ranef is Lambda times the modes
    expect_equal(m@ranef, drop(dense_Lambda(m) %*% model_u(m)))
})

test_that("supernodal crossed factor: Laplace deviance, and a value that does not depend on earlier evaluations", {
    set.seed(7)
    n <- 3000
    g <- gl(60, 50)
    h <- gl(50, 1, n)
    t1 <- rnorm(n)
    eta <- 0.2 + 0.5 * t1 + rnorm(60)[g] + rnorm(50, 0, 0.7)[h]
    cases <- list(binomial = list(fam = binomial(), y = rbinom(n, 1, plogis(eta))),
                  poisson = list(fam = poisson(), y = rpois(n, exp(eta))),
                  probit = list(fam = binomial("probit"),
                                y = rbinom(n, 1, pnorm(eta))))
    for (nm in names(cases)) {
        fam <- cases[[nm]]$fam
        x <- mer_build(cases[[nm]]$y, cbind(1, t1),
                       list(list(f = g), list(f = h)), kind = "glmm",
                       family = fam)
        expect_s4_class(x@L, "dCHMsuper")
        th1 <- c(0.8, 0.5)
        b1 <- x@fixef
        x1 <- set_pars(x, th1)
        d1 <- upd_dev(x1)
        full <- dense_laplace(x1, fam)
        expect_equal(d1, dense_laplace(x1, fam, model_u(x1))$dev,
                     tolerance = 1e-8, scale = 1, info = nm)
        ## the non-canonical link converges linearly: a looser end
        tol <- if (nm == "probit") 1e-6 else 1e-8
        expect_equal(model_u(x1), full$u, tolerance = tol, scale = 1,
                     info = nm)
        expect_equal(d1, full$dev, tolerance = tol, scale = 1, info = nm)
        ## elsewhere, then back: the same values as evaluations from u = 0
        .Call(rt("mer_ST_setPars"), x1, c(1.6, 0.1))
        x1@fixef[] <- b1 + c(0.3, -0.2)
        d2 <- upd_dev(x1)
        expect_equal(d2, upd_dev(set_pars(x, c(1.6, 0.1), b1 + c(0.3, -0.2))),
                     tolerance = 1e-12, info = nm)
        .Call(rt("mer_ST_setPars"), x1, th1)
        x1@fixef[] <- b1
        expect_equal(upd_dev(x1), d1, tolerance = 1e-12, info = nm)
        expect_equal(upd_dev(x1), d1, tolerance = 1e-12, info = nm)
    }
    ## one grouping factor (a diagonal factor), Laplace and quadrature
    for (k in c(1L, 9L)) {
        x <- set_pars(bacteria_x(k), 1.3)
        d1 <- upd_dev(x)
        .Call(rt("mer_ST_setPars"), x, 0.2)
        upd_dev(x)
        .Call(rt("mer_ST_setPars"), x, 1.3)
        expect_equal(upd_dev(x), d1, tolerance = 1e-12, info = k)
    }
})

test_that("the work kept with a factor serves only the design it was formed for", {
    ## the same data in two row orders: the same criterion and the same
    ## factor, but another pattern of A; the second model takes the first
    ## one's factor object, with the work formed for the first design
    set.seed(11)
    n <- 3000
    g <- gl(60, 50)
    h <- gl(50, 1, n)
    t1 <- rnorm(n)
    y <- rbinom(n, 1, plogis(0.2 + 0.5 * t1 + rnorm(60)[g] + rnorm(50)[h]))
    o <- sample(n)
    build <- function(i) mer_build(y[i], cbind(1, t1[i]),
                                   list(list(f = g[i]), list(f = h[i])),
                                   kind = "glmm", family = binomial())
    x1 <- set_pars(build(seq_len(n)), c(0.9, 0.6))
    x2 <- set_pars(build(o), c(0.9, 0.6), x1@fixef)
    expect_s4_class(x1@L, "dCHMsuper")
    d1 <- upd_dev(x1)
    d2 <- upd_dev(x2)
    expect_equal(d2, d1, tolerance = 1e-10)
    x2@L <- x1@L
    expect_equal(upd_dev(x2), d1, tolerance = 1e-10)
    expect_equal(upd_dev(x1), d1, tolerance = 1e-12)
    expect_equal(upd_dev(x2), d1, tolerance = 1e-10)
})

test_that("fits from the default start and from glm.fit's coefficients agree", {
    set.seed(5)
    n <- 400
    x <- rnorm(n)
    g <- gl(40, 10)
    X <- cbind(1, x, x^2)
    off <- runif(n, -0.2, 0.2)
    wt <- sample(1:4, n, TRUE)
    b <- rnorm(40, 0, 0.7)[g]
    pr <- plogis(-0.3 + 0.8 * x + b)
    cases <- list(
        logit = list(y = rbinom(n, 1, pr), fam = binomial()),
        probit = list(y = rbinom(n, 1, pr), fam = binomial("probit")),
        cloglog_prop = list(y = rbinom(n, wt, pr) / wt, w = wt,
                            fam = binomial("cloglog")),
        pois_off = list(y = rpois(n, exp(0.5 + 0.3 * x + off + b)), off = off,
                        fam = poisson()),
        gamma_log = list(y = rgamma(n, 3, 3 / exp(0.2 * x + b)), w = wt,
                         fam = Gamma("log")))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        ref <- stats::glm.fit(X, cs$y, cs[["w"]], offset = cs$off, family = cs$fam)
        fit <- function(start)
            ns$glmm_fit(cs$y, X, list(list(f = g)), family = cs$fam,
                        weights = cs[["w"]], offset = cs$off, start = start)
        a <- fit(NULL)
        r <- fit(ref$coefficients)
        expect_equal(a@deviance[["devML"]], r@deviance[["devML"]],
                     tolerance = 1e-9, label = nm)
        expect_equal(unname(a@fixef), unname(r@fixef), tolerance = 1e-4,
                     label = nm)
    }
    ## binomial and Poisson starts: two reweighted least-squares steps from
    ## the family's starting means, as plain R takes them
    two_steps <- function(y, fam, w, o) {
        w0 <- if (is.null(w)) rep(1, n) else w
        o <- if (is.null(o)) 0 else o
        mu <- local({ nobs <- length(y); weights <- w0
                      etastart <- start <- mustart <- NULL
                      eval(fam$initialize); mustart })
        eta <- fam$linkfun(mu)
        for (k in 1:2) {
            me <- fam$mu.eta(eta)
            wt <- w0 * me^2 / fam$variance(mu)
            z <- eta - o + (y - mu) / me
            b <- solve(crossprod(X, wt * X), crossprod(X, wt * z))
            eta <- drop(X %*% b) + o
            mu <- fam$linkinv(eta)
        }
        drop(b)
    }
    for (nm in c("logit", "probit", "cloglog_prop", "pois_off")) {
        cs <- cases[[nm]]
        expect_equal(unname(ns$glm_start(X, cs$y, cs[["w"]], cs$off, cs$fam)),
                     unname(two_steps(cs$y, cs$fam, cs[["w"]], cs$off)),
                     tolerance = 1e-10, label = nm)
    }
    ## a deficient rank: the builder's message
    expect_error(mer_build(cases$logit$y, cbind(X, 2 * x), list(list(f = g)),
                           kind = "glmm", family = binomial()),
                 "fixed-effects model matrix is rank deficient")
})

## ---- nonlinear models --------------------------------------------------

orange_x <- function(y = Orange$circumference, nAGQ = 1L, random = "Asym",
                     start = c(Asym = 192, xmid = 728, scal = 348)) {
    O <- as.data.frame(datasets::Orange)
    mer_build(y, NULL, list(list(f = O$Tree, par = random)), kind = "nlmm",
              nlmodel = quote(SSlogis(age, Asym, xmid, scal)),
              data = list(age = O$age), start = start, nAGQ = nAGQ,
              envir = globalenv())
}

## Profiled Laplace deviance of a nonlinear model with one random effect
## per tree on parameter `random`: Gauss-Newton modes of the penalized
## residual sum of squares, log det(J'J + I), sigma^2 = pwrss / n.
dense_nl_laplace <- function(theta, beta, random = "Asym") {
    O <- as.data.frame(datasets::Orange)
    y <- O$circumference
    tr <- as.integer(droplevels(factor(O$Tree)))
    nl <- max(tr)
    fval <- function(u) {
        p <- as.list(beta)
        p[[random]] <- beta[[random]] + theta * u[tr]
        age <- O$age
        Asym <- p$Asym; xmid <- p$xmid; scal <- p$scal
        v <- SSlogis(age, Asym, xmid, scal)
        list(f = as.vector(v),
             J = attr(v, "gradient")[, random] * theta)
    }
    u <- numeric(nl)
    for (it in 1:200) {
        fv <- fval(u)
        Jm <- matrix(0, length(y), nl)
        Jm[cbind(seq_along(y), tr)] <- fv$J
        du <- drop(solve(crossprod(Jm) + diag(nl),
                         crossprod(Jm, y - fv$f) - u))
        u <- u + du
        if (max(abs(du)) < 1e-12) break
    }
    fv <- fval(u)
    Jm <- matrix(0, length(y), nl)
    Jm[cbind(seq_along(y), tr)] <- fv$J
    pw <- sum((y - fv$f)^2) + sum(u^2)
    n <- length(y)
    list(dev = as.numeric(determinant(crossprod(Jm) + diag(nl))$modulus) +
             n * (1 + log(2 * pi * pw / n)), u = u, pwrss = pw)
}

test_that("nonlinear model: Laplace deviance, fit, units and nlme", {
    x <- set_pars(orange_x(), 3.5, c(185, 700, 330))
    dv <- upd_dev(x)
    ref <- dense_nl_laplace(3.5, c(Asym = 185, xmid = 700, scal = 330))
    expect_equal(dv, ref$dev, tolerance = 1e-8, scale = 1)
    expect_equal(model_u(x), ref$u, tolerance = 1e-6, scale = 1)
    expect_equal(x@deviance[["sigmaML"]], sqrt(ref$pwrss / 35))
    ## the parameter vectors in env hold the current linear predictors
    tr <- as.integer(x@flist[[1]])
    expect_equal(get("Asym", x@env), 185 + 3.5 * model_u(x)[tr])
    expect_equal(get("scal", x@env), rep(330, 35))

    ## Asym enters linearly: the marginal likelihood is Gaussian, and its
    ## profiled -2 log-likelihood is what the fit minimizes
    O <- as.data.frame(datasets::Orange)
    exact <- function(p) {
        h <- as.vector(SSlogis(O$age, 1, p[2], p[3]))
        r <- O$circumference - p[1] * h
        qf <- 0; ld <- 0
        for (j in split(seq_along(r), tr)) {
            V <- diag(length(j)) + p[4]^2 * tcrossprod(h[j])
            qf <- qf + sum(r[j] * solve(V, r[j]))
            ld <- ld + as.numeric(determinant(V)$modulus)
        }
        n <- length(r)
        n * (1 + log(2 * pi * qf / n)) + ld
    }
    o <- nlminb(c(190, 720, 340, 4), exact, lower = c(-Inf, -Inf, 1, 0),
                control = list(rel.tol = 1e-12))
    m <- ns$mer_optimize(orange_x(start = c(Asym = 170, xmid = 650,
                                            scal = 300)))
    expect_equal(m@deviance[["devML"]], o$objective, tolerance = 1e-6,
                 scale = 1)
    expect_equal(unname(m@fixef), o$par[1:3], tolerance = 1e-4)
    expect_equal(m@ST[[1]][1, 1], o$par[4], tolerance = 1e-3)

    ## the criterion does not depend on the units of the response
    m10 <- ns$mer_optimize(orange_x(y = 10 * Orange$circumference,
                                    start = c(Asym = 1700, xmid = 650,
                                              scal = 300)))
    expect_equal(m10@deviance[["devML"]],
                 m@deviance[["devML"]] + 2 * 35 * log(10), tolerance = 1e-6,
                 scale = 1)
    expect_equal(unname(m10@fixef), unname(m@fixef) * c(10, 1, 1),
                 tolerance = 1e-4)

    ## nlme's estimates come from its own (alternating) approximation; they
    ## agree to about a per cent
    skip_if_not_installed("nlme")
    f <- nlme::nlme(circumference ~ SSlogis(age, Asym, xmid, scal), data = O,
                    fixed = Asym + xmid + scal ~ 1, random = Asym ~ 1 | Tree,
                    start = c(Asym = 200, xmid = 700, scal = 350),
                    method = "ML")
    expect_equal(unname(m@fixef), unname(nlme::fixef(f)), tolerance = 1.5e-2)
    expect_equal(m@deviance[["sigmaML"]], f$sigma, tolerance = 1e-2)
    expect_equal(m@deviance[["devML"]], -2 * as.numeric(logLik(f)),
                 tolerance = 0.05, scale = 1)
    expect_lte(m@deviance[["devML"]], -2 * as.numeric(logLik(f)))
})

test_that("nonlinear model: quadrature against integrate(), sigma profiled", {
    ## xmid enters nonlinearly
    x <- set_pars(orange_x(nAGQ = 25L, random = "xmid"), 0.15,
                  c(190, 720, 345))
    dv <- upd_dev(x)
    O <- as.data.frame(datasets::Orange)
    y <- O$circumference
    tr <- as.integer(x@flist[[1]])
    m2ll <- function(sigma) {
        tot <- 0
        for (j in split(seq_along(y), tr)) {
            f <- function(u) vapply(u, function(uu) {
                mu <- SSlogis(O$age[j], 190, 720 + 0.15 * uu, 345)
                exp(-(sum((y[j] - mu)^2) + uu^2) / (2 * sigma^2))
            }, 0)
            I <- integrate(f, -40 * sigma, 40 * sigma, rel.tol = 1e-12,
                           subdivisions = 500L)$value
            tot <- tot - 2 * log(I) + (length(j) + 1) * log(2 * pi * sigma^2)
        }
        tot
    }
    expect_equal(dv, m2ll(x@deviance[["sigmaML"]]), tolerance = 1e-6,
                 scale = 1)
    ## sigma from the Laplace profile is close to the profile of the
    ## integral itself
    prof <- optimize(m2ll, c(0.5, 2) * x@deviance[["sigmaML"]],
                     tol = 1e-8)$objective
    expect_lte(prof, dv + 1e-8)
    expect_equal(dv, prof, tolerance = 1e-3, scale = 1)
})

test_that("nonlinear model protocol: every error", {
    x <- orange_x()
    n <- 35L
    cases <- list(
        list(f = function(x) { x@V <- unname(x@V); x },
             msg = "Slot V must be a matrix with 3 named columns"),
        list(f = function(x) { x@V <- x@V[, 1:2]; x },
             msg = "Slot V must be a matrix with 3 named columns"),
        list(f = function(x) { rm("xmid", envir = x@env); x },
             msg = "Parameter xmid in the environment must be a length 35 numeric vector"),
        list(f = function(x) { colnames(x@V)[3] <- "skal"; x },
             msg = "Parameter skal in the environment must be a length 35 numeric vector"),
        list(f = function(x) { assign("Asym", integer(n), envir = x@env); x },
             msg = "Parameter Asym in the environment must be a length 35 numeric vector"),
        list(f = function(x) { assign("scal", numeric(3), envir = x@env); x },
             msg = "Parameter scal in the environment must be a length 35 numeric vector"),
        list(f = function(x) { x@nlmodel <- quote(Asym[1:3]); x },
             msg = "evaluated model is not a numeric vector of length 35"),
        list(f = function(x) { x@nlmodel <- quote(Asym + xmid); x },
             msg = "gradient attribute of evaluated model must be a numeric matrix"),
        list(f = function(x) {
            x@nlmodel <- quote(structure(Asym, gradient = 1:3)); x },
            msg = "gradient attribute of evaluated model must be a numeric matrix"),
        list(f = function(x) {
            x@nlmodel <- quote(structure(Asym, gradient = matrix(0, 35, 2)))
            x },
            msg = "gradient matrix must be of size 35 by 3"))
    for (cs in cases) {
        y <- cs$f(ns$mer_copy(x))
        y@fixef[] <- c(200, 710, 340)
        expect_error(upd_mu(y), cs$msg, fixed = TRUE, info = cs$msg)
    }
    ## the parameter vectors already hold the new values after a model error
    y <- ns$mer_copy(x)
    y@fixef[] <- c(200, 710, 340)
    y@nlmodel <- quote(Asym + xmid)
    expect_error(upd_mu(y))
    expect_equal(get("xmid", y@env), rep(710, n))
    ## errors of the model itself pass through
    y@nlmodel <- quote(stop("model failed here"))
    expect_error(upd_mu(y), "model failed here")
    ## the copy's environment is its own
    expect_equal(get("xmid", x@env), rep(728, n))
})
