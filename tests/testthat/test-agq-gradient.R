## Gradient of the adaptive Gauss-Hermite deviance in the covariance
## parameters and the fixed effects, against central differences of the
## deviance itself.

## 30 groups of 6 observations; nslope random slopes besides the intercept.
agq_fixture <- function(fam, nslope, nAGQ, weighted = FALSE, offset = FALSE,
                        ng = 30, seed = 1) {
    set.seed(seed)
    ni <- 6; n <- ng * ni
    g <- factor(rep(seq_len(ng), each = ni))
    x <- rnorm(n); w2 <- runif(n, -1, 1)
    Z <- cbind(1, x, w2)[, seq_len(nslope + 1), drop = FALSE]
    off <- if (offset) 0.4 * sin(seq_len(n)) else NULL
    b <- matrix(rnorm(ng * ncol(Z)), ng) %*% diag(c(0.9, 0.5, 0.4)[seq_len(ncol(Z))],
                                                    ncol(Z))
    eta <- 0.2 + 0.5 * x + rowSums(Z * b[g, , drop = FALSE]) +
        (if (offset) off else 0)
    if (fam == "binomial") {
        w <- if (weighted) sample(1:5, n, TRUE) else NULL
        y <- if (weighted) rbinom(n, w, plogis(eta)) / w
             else rbinom(n, 1, plogis(eta))
        family <- binomial()
    } else {
        w <- if (weighted) runif(n, 0.5, 2) else NULL
        y <- rpois(n, exp(eta))
        family <- poisson()
    }
    terms <- if (nslope) list(list(f = g, Z = Z)) else list(list(f = g))
    ns$glmm_fit(y, cbind(1, x), terms, family = family, weights = w,
                offset = off, nAGQ = nAGQ)
}

## Installs (theta, beta) = par in m (in place) and evaluates.
agq_dev_at <- function(m, par) {
    np <- m@dims[["np"]]
    .Call(rt("mer_ST_setPars"), m, par[seq_len(np)])
    m@fixef[] <- par[-seq_len(np)]
    .Call(rt("mer_update_dev"), m)
}
agq_grad_at <- function(m, par) {
    np <- m@dims[["np"]]
    .Call(rt("mer_ST_setPars"), m, par[seq_len(np)])
    m@fixef[] <- par[-seq_len(np)]
    .Call(rt("mer_agq_gradient"), m)
}
## five-point central differences: truncation of order h^4, so that the
## rounding of the deviance (about 1e-13) dominates with h = 1e-4
central_diff <- function(m, par, h = 1e-4)
    vapply(seq_along(par), function(k) {
        e <- replace(numeric(length(par)), k, h)
        f <- vapply(c(-2, -1, 1, 2), function(s) agq_dev_at(m, par + s * e), 0)
        (f[1] - 8 * f[2] + 8 * f[3] - f[4]) / (12 * h)
    }, 0)

test_that("the quadrature deviance's gradient matches central differences", {
    cases <- list(
        list(fam = "binomial", nslope = 0, nAGQ = 9),
        list(fam = "poisson", nslope = 0, nAGQ = 5),
        list(fam = "binomial", nslope = 0, nAGQ = 5, weighted = TRUE, offset = TRUE),
        list(fam = "binomial", nslope = 1, nAGQ = 5),
        list(fam = "poisson", nslope = 1, nAGQ = 9),
        list(fam = "binomial", nslope = 1, nAGQ = 5, weighted = TRUE, offset = TRUE),
        list(fam = "poisson", nslope = 1, nAGQ = 4, weighted = TRUE, offset = TRUE),
        list(fam = "poisson", nslope = 2, nAGQ = 3),
        ## more observations than the library's block of 1024
        list(fam = "binomial", nslope = 1, nAGQ = 3, ng = 200))
    for (cs in cases) {
        m <- do.call(agq_fixture, cs)
        lab <- paste(unlist(cs), collapse = " ")
        np <- m@dims[["np"]]
        opt <- c(.Call(rt("mer_ST_getPars"), m), m@fixef)
        ## the optimum, a point away from it, and a point with a variance of
        ## 0 (all of them for a random intercept; the first slope's for
        ## several effects, with the correlations held)
        theta0 <- switch(np, 0, , c(0.8, 0, -0.4), , , c(0.8, 0, 0.5, -0.4, 0.2, 0.1))
        pts <- list(opt, opt * 1.3 + c(rep(0.1, np), -0.2, 0.15),
                    c(theta0, opt[-seq_len(np)] + 0.1))
        for (par in pts) {
            ga <- agq_grad_at(m, par)
            dev <- m@deviance[["devML"]]
            gf <- central_diff(m, par)
            expect_length(ga, length(par))
            ## at the optimum the differences carry the rounding of the
            ## deviance; elsewhere the gradient is far larger than that
            at_opt <- identical(par, opt)
            tol <- if (at_opt) 1e-5 else 1e-7
            expect_lt(max(abs(ga - gf)) / (max(abs(gf)) + if (at_opt) 1 else 1e-3),
                      tol, label = lab)
            ## the gradient leaves the evaluation as it found it
            expect_equal(agq_dev_at(m, par), dev, tolerance = 1e-12)
        }
        ## a random intercept's deviance is even in its scale: slope 0 at 0
        if (np == 1) expect_lt(abs(agq_grad_at(m, pts[[3]])[1]), 1e-9)
    }
})

test_that("the quadrature gradient is NULL where it is not supported", {
    set.seed(2)
    g <- factor(rep(1:20, each = 5)); x <- rnorm(100)
    y <- rbinom(100, 1, plogis(0.3 * x))
    for (cs in list(list(binomial("probit"), 5), list(binomial("cloglog"), 5),
                    list(binomial(), 1))) {
        m <- ns$glmm_fit(y, cbind(1, x), list(list(f = g)), family = cs[[1]],
                         nAGQ = cs[[2]])
        expect_null(.Call(rt("mer_agq_gradient"), m),
                    label = paste(cs[[1]]$link, cs[[2]]))
    }
})
