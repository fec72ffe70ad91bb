## Dense mixed-model criteria in plain R, for checking fitted models against
## an optimum found independently of the library: the profiled ML and REML
## deviances of a linear mixed model from V = Z D Z' + I, and the Laplace
## deviance of a binomial or Poisson model from a Newton search for the
## conditional mode.  Terms are lists of (f, Z) as the object builder takes
## them; the covariance of term k is Lk Lk' (Lk lower triangular, filled
## from th by columns), relative to sigma^2 for linear models.

dense_Z <- function(terms) {
    do.call(cbind, lapply(terms, function(t) {
        Z <- as.matrix(if (is.null(t$Z)) rep(1, length(t$f)) else t$Z)
        J <- stats::model.matrix(~ 0 + t$f)
        do.call(cbind, lapply(seq_len(ncol(Z)), function(j) J * Z[, j]))
    }))
}

dense_nth <- function(terms)
    sum(vapply(terms, function(t) {
        nc <- NCOL(if (is.null(t$Z)) 1 else t$Z); nc * (nc + 1) / 2 }, 1))

## Relative covariance factor (block diagonal, effect then level as in Z)
dense_Lambda_th <- function(th, terms) {
    pos <- 0
    blocks <- lapply(terms, function(t) {
        nc <- NCOL(if (is.null(t$Z)) 1 else t$Z)
        L <- matrix(0, nc, nc)
        L[lower.tri(L, diag = TRUE)] <- th[pos + seq_len(nc * (nc + 1) / 2)]
        pos <<- pos + nc * (nc + 1) / 2
        kronecker(L, diag(nlevels(t$f)))
    })
    as.matrix(Matrix::bdiag(blocks))
}

## th of a fitted model (its T S factors, lower triangle by columns)
dense_th_of <- function(x)
    unlist(lapply(x@ST, function(S) {
        nc <- nrow(S); T <- diag(nc); T[lower.tri(T)] <- S[lower.tri(S)]
        L <- T %*% diag(diag(S), nc); L[lower.tri(L, diag = TRUE)] }))

## V = I + Z Lam Lam' Z' handled through the q x q matrix I + Lam' Z'Z Lam
## (log det V = log det of it; V^-1 a = a - Z Lam M^-1 Lam' Z' a).
dense_lmm_dev <- function(th, y, X, Z, terms, REML) {
    ZL <- Z %*% dense_Lambda_th(th, terms)
    n <- length(y); p <- ncol(X)
    R <- chol(crossprod(ZL) + diag(ncol(ZL)))
    Vinv <- function(a) a - ZL %*% backsolve(R, backsolve(R, crossprod(ZL, a),
                                                          transpose = TRUE))
    XVX <- crossprod(X, Vinv(X))
    beta <- solve(XVX, crossprod(X, Vinv(y)))
    r <- drop(y - X %*% beta)
    rss <- sum(r * Vinv(r))
    ldV <- 2 * sum(log(diag(R)))
    if (!REML) return(n * log(2 * pi * rss / n) + ldV + n)
    ldX <- as.numeric(determinant(XVX)$modulus)
    m <- n - p
    m * log(2 * pi * rss / m) + ldV + ldX + m
}

## Laplace deviance of a GLMM at (th, beta): discrepancy + |u|^2 + log det
dense_glmm_dev <- function(th, beta, y, X, Z, terms, family, w = NULL) {
    Lam <- dense_Lambda_th(th, terms)
    ZL <- Z %*% Lam
    n <- length(y); q <- ncol(ZL)
    if (is.null(w)) w <- rep(1, n)
    eta0 <- drop(X %*% beta)
    u <- numeric(q)
    obj <- function(u) {
        mu <- family$linkinv(eta0 + drop(ZL %*% u))
        sum(family$dev.resids(y, mu, w)) + sum(u^2)
    }
    cur <- obj(u)
    for (it in 1:100) {
        eta <- eta0 + drop(ZL %*% u)
        mu <- family$linkinv(eta); me <- family$mu.eta(eta)
        W <- w * me^2 / family$variance(mu)
        gr <- drop(crossprod(ZL, w * (y - mu) * me / family$variance(mu))) - u
        H <- crossprod(ZL * sqrt(W)) + diag(q)
        step <- solve(H, gr)
        t <- 1
        repeat {
            new <- obj(u + t * step)
            if (is.finite(new) && new <= cur) break
            t <- t / 2
            if (t < 1e-10) break
        }
        u <- u + t * step
        done <- abs(cur - new) < 1e-13 * (1 + abs(new))
        cur <- new
        if (done) break
    }
    eta <- eta0 + drop(ZL %*% u)
    mu <- family$linkinv(eta); me <- family$mu.eta(eta)
    W <- w * me^2 / family$variance(mu)
    H <- crossprod(ZL * sqrt(W)) + diag(q)
    cur + as.numeric(determinant(H)$modulus)
}

## Minimum of a criterion f from several starts (nlminb, then Nelder-Mead
## polishing); lower bounds 0 on the diagonal entries of the factors.
dense_min <- function(f, starts, lower) {
    best <- list(value = Inf)
    for (s in starts) {
        r <- tryCatch(stats::nlminb(s, f, lower = lower,
                                    control = list(eval.max = 2000, iter.max = 1000,
                                                   rel.tol = 1e-13)),
                      error = function(e) NULL)
        if (is.null(r)) next
        if (r$objective < best$value) best <- list(value = r$objective, par = r$par)
    }
    ## polish the best point with a second method
    r2 <- if (length(best$par) == 1L) {
        o <- stats::optimize(f, c(max(lower, 0), 2 * best$par + 1), tol = 1e-10)
        list(par = o$minimum, value = o$objective)
    } else tryCatch(stats::optim(best$par, function(p) f(pmax(p, lower)),
                                 control = list(reltol = 1e-15, maxit = 400)),
                    error = function(e) NULL)
    if (!is.null(r2) && r2$value < best$value)
        best <- list(value = f(pmax(r2$par, lower)), par = pmax(r2$par, lower))
    best
}

dense_lower <- function(terms)
    unlist(lapply(terms, function(t) {
        nc <- NCOL(if (is.null(t$Z)) 1 else t$Z)
        L <- matrix(-Inf, nc, nc); diag(L) <- 0
        L[lower.tri(L, diag = TRUE)] }))

## Starts on the scale of standardized columns: diagonal factors c / rms(z)
dense_starts <- function(terms, values = c(0.1, 0.5, 2)) {
    lapply(values, function(v) unlist(lapply(terms, function(t) {
        Z <- as.matrix(if (is.null(t$Z)) rep(1, length(t$f)) else t$Z)
        nc <- ncol(Z)
        L <- diag(v / sqrt(colMeans(Z^2)), nc)
        L[lower.tri(L, diag = TRUE)] })))
}
