## The relative covariance factors on the R side.  The library holds each
## term's factor Lambda = T S packed in its ST matrix: S on the diagonal,
## the strict lower triangle of the unit lower triangular T below it.

## Relative covariance factor T S of a term from its ST matrix.
TS_factor <- function(ST) {
    nc <- nrow(ST)
    T <- diag(nc)
    T[lower.tri(T)] <- ST[lower.tri(ST)]
    T %*% diag(diag(ST), nc)
}
