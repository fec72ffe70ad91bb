## Shared fixtures for the tests: the package namespace, its routines and
## small models built through the object builder.
ns <- asNamespace("ruvo")
rt <- function(name) get(paste0("C_", name), envir = ns)   # a registered routine
mer_build <- ns$mer_build

## Dense random-effects quantities of a mer object, computed in plain R.
dense_Lambda <- function(x) {
    nt <- length(x@ST)
    blocks <- lapply(seq_len(nt), function(k) {
        S <- x@ST[[k]]
        nc <- nrow(S)
        T <- diag(nc)
        T[lower.tri(T)] <- S[lower.tri(S)]
        nlev <- (x@Gp[k + 1] - x@Gp[k]) %/% nc
        kronecker(T %*% diag(diag(S), nc), diag(nlev))
    })
    as.matrix(Matrix::bdiag(blocks))
}
