## Support for the emmeans package (estimated marginal means): its two
## methods for mer objects, registered when emmeans is loaded.  Linear and
## generalized linear mixed models are served; the fixed-effects part
## defines the reference grid, and degrees of freedom are infinite (Wald
## intervals and tests, as confint() gives); emmeans(..., df = ) sets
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

emm_basis.mer <- function(object, trms, xlev, grid, ...) {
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
    list(X = X, bhat = unname(bhat), nbasis = nbasis,
         V = vcov.mer(object), dffun = function(k, dfargs) Inf,
         dfargs = list(), misc = misc)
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

.onLoad <- function(libname, pkgname) {
    if (nzchar(system.file(package = "emmeans"))) register_emmeans(pkgname)
}
