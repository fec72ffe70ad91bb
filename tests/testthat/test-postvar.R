## Conditional variances of the random effects (mer_postVar), checked against
## the dense sigma^2 Lambda (Lambda' Z' W Z Lambda + I)^-1 Lambda', restricted
## to each level's block.

pv_data <- function(n = 60, seed = 1) {
    set.seed(seed)
    g1 <- factor(sample(letters[1:6], n, replace = TRUE))
    g2 <- factor(sample(LETTERS[1:4], n, replace = TRUE))
    g3 <- factor(sample(1:5, n, replace = TRUE))
    t1 <- rnorm(n)
    t2 <- runif(n)
    y <- 1 + t1 + rnorm(6)[g1] + rnorm(4)[g2] * t1 + rnorm(n)
    list(y = y, X = cbind(1, t1), g1 = g1, g2 = g2, g3 = g3, t1 = t1,
         t2 = t2, w = runif(n, 0.5, 2))
}

## Dense conditional variances of every selected term, in the layout of
## mer_postVar's result.
pv_dense <- function(x, which) {
    Lam <- dense_Lambda(x)
    Z <- t(as.matrix(x@Zt))
    w <- if (length(x@pWt)) x@pWt else rep(1, nrow(Z))
    ZL <- Z %*% Lam
    H <- crossprod(ZL * sqrt(w)) + diag(ncol(Lam))
    d <- x@dims
    sc <- if (d[["useScale"]] != 0)
              x@deviance[[if (d[["isREML"]] != 0) "sigmaREML" else "sigmaML"]]
          else 1
    V <- sc^2 * Lam %*% solve(H, t(Lam))
    out <- list()
    for (k in which(which | is.na(which))) {
        nc <- nrow(x@ST[[k]])
        nlev <- (x@Gp[k + 1] - x@Gp[k]) %/% nc
        a <- array(0, c(nc, nc, nlev))
        for (l in seq_len(nlev)) {
            idx <- x@Gp[k] + l + (seq_len(nc) - 1L) * nlev
            a[, , l] <- V[idx, idx]
        }
        out[[length(out) + 1L]] <- a
    }
    out
}

## A model with the given terms and random covariance parameters
## (non-trivial T factors), refactored for them.
pv_model <- function(dat, terms, weights = NULL, REML = FALSE, seed = 2) {
    x <- mer_build(dat$y, dat$X, terms, weights = weights, REML = REML)
    set.seed(seed)
    np <- x@dims[["np"]]
    pars <- .Call(rt("mer_ST_getPars"), x)
    pars <- pars * runif(np, 0.5, 1.5) + c(0, 0.3)[1 + (pars == 0)]
    .Call(rt("mer_ST_setPars"), x, pars)
    .Call(rt("mer_update_dev"), x)
    x
}

test_that("mer_postVar agrees with the dense conditional variances", {
    dat <- pv_data()
    Z3 <- cbind(1, dat$t1, dat$t2)
    cases <- list(
        one_effect = list(terms = list(list(f = dat$g1))),
        two_effects_two_factors = list(terms = list(
            list(f = dat$g2, Z = cbind(1, dat$t1)),
            list(f = dat$g1))),
        three_effects_three_factors = list(terms = list(
            list(f = dat$g1, Z = Z3),
            list(f = dat$g2, Z = cbind(1, dat$t2)),
            list(f = dat$g3))),
        weighted = list(terms = list(list(f = dat$g2, Z = cbind(1, dat$t1)),
                                     list(f = dat$g3)),
                        weights = dat$w),
        reml = list(terms = list(list(f = dat$g1, Z = cbind(1, dat$t2))),
                    REML = TRUE))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        x <- pv_model(dat, cs$terms, weights = cs$weights,
                      REML = isTRUE(cs$REML))
        nt <- length(x@ST)
        for (useScale in 0:1) for (isREML in 0:1) {
            y <- x
            y@dims[["useScale"]] <- useScale
            y@dims[["isREML"]] <- isREML
            which <- rep(TRUE, nt)
            got <- .Call(rt("mer_postVar"), y, which)
            expect_equal(got, pv_dense(y, which), tolerance = 1e-10,
                         info = sprintf("%s useScale=%d isREML=%d", nm,
                                        useScale, isREML))
            expect_null(attributes(got), info = nm)
            expect_null(dimnames(got[[1]]), info = nm)
        }
        ## a subset of the terms (NA selects), in term order
        if (nt > 1) {
            which <- c(FALSE, NA, rep(FALSE, nt - 2))
            got <- .Call(rt("mer_postVar"), x, which)
            expect_length(got, 1)
            expect_equal(got, pv_dense(x, which), tolerance = 1e-10, info = nm)
        }
    }
})

test_that("mer_postVar on a fitted model scales by the fitted sigma", {
    dat <- pv_data(seed = 5)
    fit <- ns$lmm_fit(dat$y, dat$X, list(list(f = dat$g2, Z = cbind(1, dat$t1)),
                                         list(f = dat$g1)), REML = TRUE)
    ## the optimizer's last evaluation need not be at its final point:
    ## refactor for the installed parameters first
    fit <- ns$mer_copy(fit)
    .Call(rt("mer_update_dev"), fit)
    before <- fit@deviance
    got <- .Call(rt("mer_postVar"), fit, c(TRUE, TRUE))
    expect_equal(got, pv_dense(fit, c(TRUE, TRUE)), tolerance = 1e-10)
    expect_identical(fit@deviance, before)
    expect_equal(dim(got[[1]]), c(2L, 2L, 4L))
    expect_equal(dim(got[[2]]), c(1L, 1L, 6L))
})

test_that("mer_postVar argument errors and empty results", {
    dat <- pv_data()
    x <- pv_model(dat, list(list(f = dat$g1), list(f = dat$g2)))
    msg <- "which must be a logical vector of length 2"
    expect_error(.Call(rt("mer_postVar"), x, c(1L, 1L)), msg, fixed = TRUE)
    expect_error(.Call(rt("mer_postVar"), x, TRUE), msg, fixed = TRUE)
    expect_error(.Call(rt("mer_postVar"), x, c(TRUE, TRUE, TRUE)), msg,
                 fixed = TRUE)
    expect_identical(.Call(rt("mer_postVar"), x, c(FALSE, FALSE)), list())

    ## two terms on one grouping factor: one flist element for two terms
    y <- pv_model(dat, list(list(f = dat$g1, name = "g"),
                            list(f = dat$g1, Z = dat$t1, name = "g")))
    expect_length(y@flist, 1)
    expect_error(.Call(rt("mer_postVar"), y, TRUE), "Code not written yet",
                 fixed = TRUE)
    ## that check comes before the check of which
    expect_error(.Call(rt("mer_postVar"), y, 1L), "Code not written yet",
                 fixed = TRUE)

    ## no terms at all
    z <- x
    z@dims[["nt"]] <- 0L
    z@flist <- structure(list(), assign = integer(0))
    expect_identical(.Call(rt("mer_postVar"), z, logical(0)), list())
})
