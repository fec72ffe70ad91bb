## Internal fitting functions on top of the object builder.  The modelling
## interface with formulas is built on these.

## Fits a built mer object in place with the library's optimizer.  With
## copy = TRUE (the default) the object is deep-copied first, so that the
## caller's object keeps its value.
mer_optimize <- function(x, copy = TRUE) {
    if (copy) x <- mer_copy(x)
    .Call(C_mer_optimize, x)
    x
}

## Linear mixed model from the builder's inputs (ML or REML); returns the
## fitted mer object.
lmm_fit <- function(y, X, terms, weights = NULL, offset = NULL,
                    REML = TRUE, ...) {
    x <- mer_build(y, X, terms, weights = weights, offset = offset,
                   REML = REML, kind = "lmm", ...)
    mer_optimize(x, copy = FALSE)
}
