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

## Dense conditional variances in the layout of mer_postVar's result: one
## array per selected grouping factor over all effects of its terms (term
## order, then effect); with one term per factor, which selects terms.  W:
## the weights of the factored system (the prior weights by default).
pv_dense <- function(x, which, W = NULL) {
    Lam <- dense_Lambda(x)
    Z <- t(as.matrix(x@Zt))
    w <- if (!is.null(W)) W else if (length(x@pWt)) x@pWt else rep(1, nrow(Z))
    ZL <- Z %*% Lam
    H <- crossprod(ZL * sqrt(w)) + diag(ncol(Lam))
    d <- x@dims
    sc <- if (d[["useScale"]] != 0)
              x@deviance[[if (d[["isREML"]] != 0) "sigmaREML" else "sigmaML"]]
          else 1
    V <- sc^2 * Lam %*% solve(H, t(Lam))
    nt <- length(x@ST)
    grp <- if (length(x@flist) == nt) seq_len(nt) else attr(x@flist, "assign")
    out <- list()
    for (g in which(which | is.na(which))) {
        ks <- which(grp == g)
        nlev <- (x@Gp[ks[1] + 1] - x@Gp[ks[1]]) %/% nrow(x@ST[[ks[1]]])
        pos <- unlist(lapply(ks, function(k)
            x@Gp[k] + (seq_len(nrow(x@ST[[k]])) - 1L) * nlev))
        a <- array(0, c(length(pos), length(pos), nlev))
        for (l in seq_len(nlev)) a[, , l] <- V[pos + l, pos + l]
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

## The penalized system H = Lambda' Z' W Z Lambda + I of a model, sparse,
## on the pattern of Zt without its stored zeros.
pv_system <- function(x) {
    w <- if (length(x@pWt)) x@pWt else rep(1, ncol(x@Zt))
    ZL <- Matrix::drop0(Matrix::crossprod(Matrix::Matrix(dense_Lambda(x),
                                                          sparse = TRUE),
                                          x@Zt))
    Matrix::forceSymmetric(Matrix::tcrossprod(ZL %*% Matrix::Diagonal(x = sqrt(w)))
                           + Matrix::Diagonal(nrow(ZL)))
}

test_that("mer_postVar reads simplicial and supernodal factors in any order", {
    ## crossed factors with enough fill for a supernodal factor, a term with
    ## two effects, prior weights; the factor replaced by Matrix's own
    ## factorizations of the same system
    set.seed(3)
    n <- 3000
    g <- factor(sample(60, n, TRUE)); h <- factor(sample(40, n, TRUE))
    t1 <- rnorm(n)
    dat <- list(y = rnorm(n), X = cbind(1, t1))
    x <- pv_model(dat, list(list(f = g, Z = cbind(1, t1)), list(f = h)),
                  weights = runif(n, 0.5, 2))
    H <- pv_system(x)
    want <- pv_dense(x, c(TRUE, TRUE))
    for (super in c(FALSE, TRUE)) for (perm in c(FALSE, TRUE)) {
        y <- x
        y@L <- Matrix::Cholesky(H, perm = perm, LDL = FALSE, super = super)
        expect_equal(.Call(rt("mer_postVar"), y, c(TRUE, TRUE)), want,
                     tolerance = 1e-10,
                     info = sprintf("super=%s perm=%s", super, perm))
    }
    expect_s4_class(Matrix::Cholesky(H, super = TRUE), "dCHMsuper")
})

test_that("terms on one grouping factor: one array with their covariances", {
    dat <- pv_data()
    cases <- list(
        ## (1 + t1 || g1) + (1 | g2)
        diag_slope = list(list(f = dat$g1, name = "g"),
                          list(f = dat$g1, Z = dat$t1, name = "g"),
                          list(f = dat$g2)),
        ## (1 + t1 | g1) + (0 + t2 | g1): a block of two and one of one
        blocks = list(list(f = dat$g1, Z = cbind(1, dat$t1), name = "g"),
                      list(f = dat$g3),
                      list(f = dat$g1, Z = dat$t2, name = "g")))
    for (nm in names(cases)) for (wt in c(FALSE, TRUE)) {
        x <- pv_model(dat, cases[[nm]], weights = if (wt) dat$w)
        nf <- length(x@flist)
        expect_lt(nf, length(x@ST))
        got <- .Call(rt("mer_postVar"), x, rep(TRUE, nf))
        want <- pv_dense(x, rep(TRUE, nf))
        expect_equal(got, want, tolerance = 1e-10, info = nm)
        ## the covariances between terms are there, not zeros
        expect_gt(max(abs(got[[1]][1, 3 - (nm == "diag_slope"), ])), 1e-3)
        expect_equal(.Call(rt("mer_postVar"), x, c(FALSE, TRUE)), want[2],
                     tolerance = 1e-10, info = nm)
    }
})

test_that("blocks off the factor's pattern are computed by solves", {
    ## (0 + a | g) + (0 + b | g) + (1 | h) with a and b indicators of two
    ## conditions: the two effects of a level share no observation but are
    ## linked through h, so their covariance is nonzero while, in the
    ## natural order, the factor has no entry for the pair
    set.seed(4)
    n <- 80
    g <- factor(sample(5, n, TRUE)); h <- factor(sample(4, n, TRUE))
    a <- rep(0:1, n / 2)
    dat <- list(y = rnorm(n), X = matrix(1, n, 1))
    x <- pv_model(dat, list(list(f = g, Z = a, name = "g"),
                            list(f = g, Z = 1 - a, name = "g"),
                            list(f = h)))
    x@L <- Matrix::Cholesky(pv_system(x), perm = FALSE, LDL = FALSE,
                            super = FALSE)
    ## rows stored in the columns of the first term's effects: none of the
    ## second term's
    L <- x@L
    rows <- unlist(lapply(1:5, function(j) L@i[L@p[j] + seq_len(L@nz[j])]))
    expect_false(any(rows %in% 5:9))
    got <- .Call(rt("mer_postVar"), x, c(TRUE, TRUE))
    want <- pv_dense(x, c(TRUE, TRUE))
    expect_equal(got, want, tolerance = 1e-10)
    expect_true(all(abs(got[[1]][1, 2, ]) > 1e-4))
})

test_that("mer_postVar of a generalized model is unscaled, on its working weights", {
    set.seed(6)
    n <- 400
    g <- factor(sample(12, n, TRUE)); h <- factor(sample(6, n, TRUE))
    t1 <- rnorm(n)
    yb <- rbinom(n, 1, plogis(0.3 + (0.5 + rnorm(12)[g]) * t1 + rnorm(12)[g] +
                              rnorm(6)[h]))
    m <- ns$glmm(yb ~ t1 + (1 + t1 | g) + (1 | h), data.frame(yb, t1, g, h),
              family = binomial)
    m <- ns$mer_copy(m)
    ## the factor for the weights of the current means
    .Call(rt("mer_update_L"), m)
    W <- m@mu * (1 - m@mu)
    got <- .Call(rt("mer_postVar"), m, c(TRUE, TRUE))
    expect_equal(got, pv_dense(m, c(TRUE, TRUE), W = W), tolerance = 1e-10)
    expect_equal(m@dims[["useScale"]], 0L)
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

    ## two terms on one grouping factor: which has one entry per factor,
    ## and the terms must map onto the factors
    y <- pv_model(dat, list(list(f = dat$g1, name = "g"),
                            list(f = dat$g1, Z = dat$t1, name = "g")))
    expect_length(y@flist, 1)
    expect_error(.Call(rt("mer_postVar"), y, c(TRUE, TRUE)),
                 "which must be a logical vector of length 1", fixed = TRUE)
    bad <- y
    attr(bad@flist, "assign") <- c(1L, 2L)
    expect_error(.Call(rt("mer_postVar"), bad, TRUE),
                 "All elements of the assign attribute must be in [1,length(flist)]",
                 fixed = TRUE)
    attr(bad@flist, "assign") <- 1L
    expect_error(.Call(rt("mer_postVar"), bad, TRUE),
                 "Slot flist must have integer attribute 'assign' of length dims['nt']",
                 fixed = TRUE)

    ## no terms at all
    z <- x
    z@dims[["nt"]] <- 0L
    z@flist <- structure(list(), assign = integer(0))
    expect_identical(.Call(rt("mer_postVar"), z, logical(0)), list())
})
