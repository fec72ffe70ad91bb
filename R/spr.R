## Generalized linear models with a sparse model matrix (class spR): the
## object builder and the fit by the library's iteratively reweighted least
## squares.

## The links an spR model offers (their codes are the library's,
## link_codes), and the families whose variance function a quasi family
## shares.
spR_links <- c("logit", "probit", "cauchit", "cloglog", "identity", "log",
               "sqrt", "inverse")
spR_quasi <- c(quasibinomial = "binomial", quasipoisson = "poisson")

as_family <- function(family) {
    if (is.character(family)) family <- get(family, mode = "function")
    if (is.function(family)) family <- family()
    if (!inherits(family, "family")) stop("'family' not recognized")
    family
}

## The family's response, prior weights and starting means, as glm.fit
## makes them (a two-column binomial response becomes proportions with the
## totals as weights).
family_start <- function(family, y, weights) {
    nobs <- NROW(y)
    etastart <- start <- mustart <- n <- NULL
    eval(family$initialize)
    list(y = as.vector(as.double(y)), weights = as.vector(weights),
         mustart = mustart)
}

## spR_build(X, y, ...) returns a complete spR object, not yet fitted:
##
##  * X: the model matrix, n x p, sparse (Matrix::sparse.model.matrix) or
##    anything coercible to a dgCMatrix; the object holds its transpose Zt;
##  * y: the response (for binomial also a two-column matrix of successes
##    and failures);
##  * family: a family object, function or name; its link and variance
##    must be among those of the library (see the code tables above);
##  * weights, offset: optional prior weights and offset (length n);
##  * start: optional starting coefficients; by default one weighted least
##    squares fit from the family's starting means, as glm.fit begins;
##  * perm: whether L carries a fill-reducing permutation; super: passed to
##    Matrix::Cholesky (FALSE simplicial, TRUE supernodal, NA its choice).
##
## L is the factor of the pattern of Zt Zt' (plus I for a factor of full
## rank), so that every later factorization of the weighted Zt reuses its
## symbolic analysis.  Every slot owns its storage.
spR_build <- function(X, y, family = gaussian(), weights = NULL,
                      offset = NULL, start = NULL, perm = TRUE,
                      super = FALSE) {
    family <- as_family(family)
    lnk <- if (family$link %in% spR_links) link_codes[[family$link]] else NA
    fam <- family$family
    if (fam %in% names(spR_quasi)) fam <- spR_quasi[[fam]]
    vtp <- variance_codes[fam]
    if (is.na(lnk)) stop(gettextf("link '%s' is not available", family$link))
    if (is.na(vtp))
        stop(gettextf("family '%s' is not available", family$family))
    X <- as(as(as(X, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    n <- nrow(X)
    p <- ncol(X)
    if (NROW(y) != n) stop(gettextf("'y' has %d rows, not %d", NROW(y), n))
    if (is.null(weights)) weights0 <- rep(1, n)
    else {
        weights0 <- as.vector(as.double(weights))
        if (length(weights0) != n || any(!is.finite(weights0)) ||
            any(weights0 < 0))
            stop("'weights' must be finite, non-negative and of length n")
    }
    fs <- family_start(family, y, weights0)
    y <- fs$y
    ## binomial totals become the prior weights
    if (!is.null(weights) || any(fs$weights != 1)) weights <- fs$weights
    off <- if (is.null(offset)) numeric(0) else as.vector(as.double(offset))
    if (length(off) && length(off) != n) stop("'offset' must have length n")

    if (is.null(start)) {
        ## weighted least squares on the working response at mustart
        eta <- family$linkfun(fs$mustart)
        w <- fs$weights * family$mu.eta(eta)^2 / family$variance(fs$mustart)
        z <- if (length(off)) eta - off else eta
        WX <- Matrix::Diagonal(x = sqrt(w)) %*% X
        start <- as.vector(Matrix::solve(
            Matrix::Cholesky(Matrix::crossprod(WX), LDL = FALSE),
            as.vector(Matrix::crossprod(X, w * z))))
    }
    start <- as.vector(as.double(start))
    if (length(start) != p) stop(gettextf("'start' must have length %d", p))

    Zt <- fresh_sparse(Matrix::t(X))
    pattern <- Zt
    pattern@x <- rep(1, length(pattern@x))   # no cancellation in Zt Zt'
    L <- Matrix::Cholesky(Matrix::tcrossprod(pattern), perm = perm,
                          LDL = FALSE, super = super, Imult = 1)

    dims <- named_vector(integer(length(dims_names)), dims_names)
    dims[c("n", "p", "s", "lnkTyp", "vTyp")] <- c(n, p, 1L, lnk, vtp)
    new("spR",
        dims = dims,
        deviance = named_vector(numeric(length(deviance_names)),
                                deviance_names),
        Zt = Zt, fixef = named_vector(start * 1, colnames(X)),
        offset = off * 1, y = y * 1,
        pWt = if (is.null(weights)) numeric(0) else weights * 1,
        mu = numeric(n), muEta = numeric(n), var = numeric(n),
        sqrtrWt = if (is.null(weights)) rep(1, n) else sqrt(weights),
        resid = numeric(n), L = L,
        info = list(family = family, perm = perm))
}

## Fits an spR object in place (verbose < 0 prints the trace of every
## step) and returns it.
spR_optimize <- function(x, verbose = 0L) {
    .Call(C_spR_optimize, x, as.integer(verbose))
    x
}

## Builds and fits: the same arguments as spR_build, plus verbose.
spR_fit <- function(X, y, family = gaussian(), weights = NULL, offset = NULL,
                    start = NULL, perm = TRUE, super = FALSE, verbose = 0L) {
    x <- spR_build(X, y, family = family, weights = weights, offset = offset,
                   start = start, perm = perm, super = super)
    spR_optimize(x, verbose)
}
