## Support for the emmeans package (estimated marginal means): its two
## methods for mer objects, registered when emmeans is loaded.  Linear and
## generalized linear mixed models are served; the fixed-effects part
## defines the reference grid.  For linear models the degrees of freedom
## are those of summary(): Satterthwaite's for each contrast, or with
## emmeans(..., ddf = "Kenward-Roger") Kenward and Roger's adjusted
## covariance and df (REML fits); ddf = "none" and generalized models give
## infinite df (Wald intervals and tests).  emmeans(..., df = ) sets
## others.

recover_data.mer <- function(object, ...) {
    if (model_kind(object) == "nlmm")
        stop("emmeans support covers linear and generalized linear mixed models",
             call. = FALSE)
    info <- object@info
    emmeans::recover_data(info$call, stats::delete.response(info$terms),
                          info$na.action, frame = info$frame,
                          pwts = if (length(object@pWt)) object@pWt, ...)
}

emm_basis.mer <- function(object, trms, xlev, grid, ddf = "Satterthwaite",
                          ...) {
    ddf <- check_ddf(ddf)
    info <- object@info
    m <- suppressWarnings(stats::model.frame(trms, grid,
                                             na.action = stats::na.pass,
                                             xlev = xlev))
    X <- stats::model.matrix(trms, m, contrasts.arg = info$contrasts)
    cf <- object@fixef
    bhat <- stats::setNames(rep(NA_real_, ncol(X)), colnames(X))
    bhat[names(cf)] <- cf
    nbasis <- if (anyNA(bhat)) null_basis(object) else matrix(NA_real_)
    misc <- list()
    if (model_kind(object) == "glmm")
        misc <- emmeans::.std.link.labels(family.mer(object), misc)
    V <- vcov.mer(object)
    if (model_kind(object) != "lmm") ddf <- "none"
    s <- switch(ddf, "Kenward-Roger" = kr_setup(object),
                Satterthwaite = ddf_setup(object))
    if (ddf == "Kenward-Roger") V <- s$PhiA
    ## emmeans calls dffun outside this namespace: the closure in dfargs
    ## carries what it needs
    list(X = X, bhat = unname(bhat), nbasis = nbasis, V = V,
         dffun = function(k, dfargs) dfargs$df(k),
         dfargs = list(df = emm_df(s, ddf, !is.na(bhat))), misc = misc)
}

## Degrees of freedom of the combinations k of the grid's coefficients (a
## vector, or a matrix whose rows emmeans tests together); emmeans gives
## them over the estimable coefficients (est) only, or over all.
emm_df <- function(s, ddf, est) {
    force(s); force(ddf); force(est)
    function(k) {
        if (ddf == "none") return(Inf)
        L <- if (is.matrix(k)) k else matrix(k, 1L)
        if (ncol(L) == length(est) && !all(est)) L <- L[, est, drop = FALSE]
        L[is.na(L)] <- 0
        df <- if (ddf == "Kenward-Roger") kr_test(s, L)[["ddf"]]
              else contrast_ddf(s, L)
        if (is.na(df)) Inf else df
    }
}

## Basis of the null space of the full fixed-effects model matrix (before
## its aliased columns were dropped), one column per dropped column.
null_basis <- function(object) {
    info <- object@info
    Xf <- stats::model.matrix(info$terms, info$frame,
                              contrasts.arg = info$contrasts)
    qx <- qr(Xf)
    r <- qx$rank
    p <- ncol(Xf)
    piv <- qx$pivot
    R <- qr.R(qx)
    N <- matrix(0, p, p - r)
    N[piv[seq_len(r)], ] <- -backsolve(R[seq_len(r), seq_len(r), drop = FALSE],
                                       R[seq_len(r), r + seq_len(p - r),
                                         drop = FALSE])
    N[piv[r + seq_len(p - r)], ] <- diag(p - r)
    sweep(N, 2L, sqrt(colSums(N^2)), "/")
}

## Registers the methods with emmeans now when it is loaded, else when it
## loads; ruvo does not load emmeans itself.
register_emmeans <- function(pkgname) {
    reg <- function(...) emmeans::.emm_register("mer", pkgname)
    if (isNamespaceLoaded("emmeans")) reg()
    else setHook(packageEvent("emmeans", "onLoad"), reg)
}
