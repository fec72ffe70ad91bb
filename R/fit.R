## Internal fitting functions on top of the object builder.  The modelling
## interface with formulas is built on these.

## Fits a built mer object with the library's optimizer, to a checked
## optimum (fit_mer).  With copy = TRUE (the default) the object is
## deep-copied first, so that the caller's object keeps its value.
mer_optimize <- function(x, copy = TRUE) {
    if (copy) x <- mer_copy(x)
    fit_mer(x)
}

## Linear mixed model from the builder's inputs (ML or REML); returns the
## fitted mer object.
lmm_fit <- function(y, X, terms, weights = NULL, offset = NULL,
                    REML = TRUE, ...) {
    x <- mer_build(y, X, terms, weights = weights, offset = offset,
                   REML = REML, kind = "lmm", ...)
    mer_optimize(x, copy = FALSE)
}

## Generalized linear mixed model (Laplace for nAGQ = 1, adaptive
## Gauss-Hermite quadrature otherwise); returns the fitted mer object.
glmm_fit <- function(y, X, terms, family = stats::binomial(), weights = NULL,
                     offset = NULL, nAGQ = 1L, ...) {
    x <- mer_build(y, X, terms, weights = weights, offset = offset,
                   kind = "glmm", family = family, nAGQ = nAGQ, ...)
    mer_optimize(x, copy = FALSE)
}

## Nonlinear mixed model with Gaussian residuals: nlmodel evaluated with
## the covariates of data and one vector per parameter, start the fixed
## effects (named by parameter when fixed is NULL: one intercept each).
## Returns the fitted mer object.
nlmm_fit <- function(y, nlmodel, data, start, terms, fixed = NULL,
                     pnames = names(start), weights = NULL, nAGQ = 1L,
                     envir = parent.frame(), ...) {
    x <- mer_build(y, fixed, terms, weights = weights, kind = "nlmm",
                   nlmodel = nlmodel, pnames = pnames, data = data,
                   start = start, nAGQ = nAGQ, envir = envir, ...)
    mer_optimize(x, copy = FALSE)
}
