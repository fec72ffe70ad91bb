## An exact sampler, in plain R, of the joint posterior that the package's
## MCMC sampler targets, for a linear model with one scalar random-effects
## term (indicator columns of the grouping factor g):
##   y = X beta + Z b + e,  b ~ N(0, sigma^2 lambda^2 I),  e ~ N(0, sigma^2 I),
## flat priors on beta and on lambda (the entry of the relative factor) and
## p(sigma^2) ~ 1 / sigma^2.  Direct draws, one variable after the other
## from its distribution given the ones before:
##   lambda        from p(lambda | y) ~ |V|^-1/2 |X'V^-1 X|^-1/2 pw^-(n-p)/2,
##                 V = I + lambda^2 Z Z', pw = r'V^-1 r of the GLS residual r
##                 (on a fine grid of log lambda, from its distribution there);
##   sigma^2       = pw / chisq(n - p);
##   beta          ~ N(GLS estimate, sigma^2 (X'V^-1 X)^-1);
##   u_j           ~ N(lambda s_j / (lambda^2 n_j + 1), sigma^2 / (lambda^2 n_j + 1)),
##                 s_j the sum of y - X beta over group j, n_j its size;
##   b = lambda u.
## Returns the draws of lambda, sigma, the group sd sigma lambda and b (a
## matrix, one row per draw).
exact_joint_draws <- function(y, X, g, N, grid = seq(log(1e-5), log(1e3),
                                                     length.out = 1500)) {
    n <- length(y); p <- ncol(X)
    Z <- stats::model.matrix(~ 0 + g)
    J <- ncol(Z)
    nj <- colSums(Z)
    one <- function(lam) {
        V <- diag(n) + lam^2 * tcrossprod(Z)
        R <- chol(V)
        Vi <- chol2inv(R)
        XVX <- crossprod(X, Vi %*% X)
        beta <- solve(XVX, crossprod(X, Vi %*% y))
        r <- y - X %*% beta
        pw <- sum(r * (Vi %*% r))
        list(logd = -sum(log(diag(R))) - 0.5 * determinant(XVX)$modulus -
                 (n - p) / 2 * log(pw),
             beta = drop(beta), cvb = chol(solve(XVX)), pw = pw)
    }
    at <- lapply(exp(grid), one)
    ## density of log lambda on the grid: p(lambda) lambda
    lw <- vapply(at, function(a) as.numeric(a$logd), 0) + grid
    w <- exp(lw - max(lw))
    stopifnot(w[1L] < 1e-4, w[length(w)] < 1e-8)     # the grid holds the mass
    k <- sample.int(length(grid), N, replace = TRUE, prob = w)
    lam <- exp(grid[k])
    pw <- vapply(at, `[[`, 0, "pw")[k]
    sigma <- sqrt(pw / stats::rchisq(N, n - p))
    ## beta = estimate + sigma C'z, C the Cholesky factor of (X'V^-1 X)^-1
    z <- matrix(stats::rnorm(N * p), N, p)
    beta <- matrix(vapply(at, `[[`, numeric(p), "beta"), ncol = p,
                   byrow = TRUE)[k, , drop = FALSE]
    C <- vapply(at, `[[`, matrix(0, p, p), "cvb")
    dim(C) <- c(p, p, length(at))
    for (a in seq_len(p)) for (c0 in seq_len(a))
        beta[, a] <- beta[, a] + sigma * C[c0, a, k] * z[, c0]
    res <- matrix(y, N, n, byrow = TRUE) - beta %*% t(X)
    s <- res %*% Z                                    # N x J sums
    den <- outer(lam^2, nj) + 1
    u <- (lam * s) / den + sigma * matrix(stats::rnorm(N * J), N, J) / sqrt(den)
    list(lambda = lam, sigma = sigma, sd = sigma * lam, b = lam * u)
}
