## MCMC sampling of linear mixed models: one iteration against its closed
## form computed densely, the chain against the exact posterior (quadrature
## of a dense criterion, or an independent random-walk Metropolis on it),
## the sampler's streams, state and refusals, and the variances of the
## samples.

mc_data <- function(n = 80, seed = 11, sd1 = 3, sd2 = 2) {
    set.seed(seed)
    g1 <- factor(sample(1:6, n, replace = TRUE))
    g2 <- factor(sample(1:5, n, replace = TRUE))
    t1 <- rnorm(n)
    off <- runif(n, -1, 1)
    y <- 2 + 0.5 * t1 + off + sd1 * rnorm(6)[g1] + sd2 * rnorm(5)[g2] +
        rnorm(n)
    list(y = y, X = cbind(1, t1), g1 = g1, g2 = g2, t1 = t1, off = off,
         w = runif(n, 0.5, 2), n = n)
}

## A fitted model whose derived slots are current for its parameters (the
## state the sampler starts from).
mc_fit <- function(dat, terms, weights = NULL, offset = dat$off,
                   REML = FALSE) {
    x <- ns$lmm_fit(dat$y, dat$X, terms, weights = weights, offset = offset,
                    REML = REML)
    .Call(rt("mer_update_dev"), x)
    .Call(rt("mer_update_ranef"), x)
    x
}

two_terms <- function(dat) list(list(f = dat$g1), list(f = dat$g2))

## A sample object for x; sigma = FALSE leaves sigma empty (useScale 0 in
## the sample object).
mc_obj <- function(x, nsamp, sigma = TRUE, ranef = TRUE) {
    ans <- ns$mcmc_object(x, nsamp, ranef)
    if (!sigma) {
        ans@sigma <- numeric(0)
        ans@dims[["useScale"]] <- 0L
    }
    ans
}

## Dense pieces of a linear model: Lambda, the weighted A, the permutation
## (0-based: row i of the permuted system is random effect perm[i]), the
## dense factors and the conditional modes.
mc_dense <- function(x) {
    n <- x@dims[["n"]]
    sw <- if (length(x@sqrtrWt)) x@sqrtrWt else rep(1, n)
    Lam <- dense_Lambda(x)
    Zt <- as.matrix(x@Zt)
    M <- (t(Lam) %*% Zt) * rep(sw, each = nrow(Zt))
    perm <- x@L@perm + 1L
    PM <- M[perm, , drop = FALSE]
    Ld <- t(chol(tcrossprod(PM) + diag(nrow(PM))))
    Xw <- x@X * sw
    RZX <- forwardsolve(Ld, PM %*% Xw)
    RX <- chol(crossprod(Xw) - crossprod(RZX))
    off <- if (length(x@offset)) x@offset else 0
    wy <- (x@y - off) * sw
    cu <- forwardsolve(Ld, PM %*% wy)
    cb <- forwardsolve(t(RX), crossprod(Xw, wy) - crossprod(RZX, cu))
    beta <- backsolve(RX, cb)
    u <- backsolve(t(Ld), cu - RZX %*% beta)
    pwrss <- sum((wy - drop(crossprod(M, unperm(drop(u), perm))) -
                  drop(Xw %*% beta))^2) + sum(u^2)
    list(Lam = Lam, Zt = Zt, sw = sw, perm = perm, Ld = Ld, RZX = RZX,
         RX = RX, beta = drop(beta), u = drop(u), off = off, pwrss = pwrss)
}

## Unpermuted order of a vector in L's order.
unperm <- function(u, perm) { b <- numeric(length(u)); b[perm] <- u; b }

## Sizes of the terms.
term_sizes <- function(x) {
    nc <- vapply(x@ST, nrow, 1L)
    list(nc = nc, nlev = diff(x@Gp) %/% nc)
}

## Entries (a, c), a >= c, of the lower triangular factor of a term of m
## effects in the order of the covariance parameters: the diagonal, then
## the strict lower triangle column by column.
lam_entries <- function(m) {
    ij <- cbind(seq_len(m), seq_len(m))
    if (m > 1L) {
        lo <- which(lower.tri(diag(m)), arr.ind = TRUE)
        ij <- rbind(ij, lo[order(lo[, 2L], lo[, 1L]), , drop = FALSE])
    }
    ij
}

## The factor of every term from a covariance parameter vector (ST layout):
## Lambda = T S.
lam_from_pars <- function(pars, nc) {
    out <- vector("list", length(nc))
    pos <- 0L
    for (k in seq_along(nc)) {
        m <- nc[k]
        ij <- lam_entries(m)
        th <- pars[pos + seq_len(nrow(ij))]
        T <- diag(m)
        T[ij[-seq_len(m), , drop = FALSE]] <- th[-seq_len(m)]
        out[[k]] <- T %*% diag(th[seq_len(m)], m)
        pos <- pos + nrow(ij)
    }
    out
}

## ST-layout parameters of a list of factors, with |diag| and T to match.
pars_from_lam <- function(lams) {
    unlist(lapply(lams, function(L) {
        m <- nrow(L)
        ij <- lam_entries(m)
        d <- diag(L)
        c(abs(d), if (m > 1L) L[ij[-seq_len(m), , drop = FALSE]] /
                                 d[ij[-seq_len(m), 2L]])
    }))
}

## The regression of the factor step: W (n x np, weighted) and r for
## random effects b0 (= P'u, unpermuted, on the spherical scale) and fixef.
lam_system <- function(x, D, b0, beta) {
    ts <- term_sizes(x)
    cols <- list()
    for (k in seq_along(ts$nc)) {
        m <- ts$nc[k]; J <- ts$nlev[k]
        rows <- function(a) x@Gp[k] + (a - 1L) * J + seq_len(J)
        ij <- lam_entries(m)
        for (e in seq_len(nrow(ij)))
            cols[[length(cols) + 1L]] <-
                drop(crossprod(D$Zt[rows(ij[e, 1L]), , drop = FALSE],
                               b0[rows(ij[e, 2L])]))
    }
    W <- do.call(cbind, cols) * D$sw
    r <- (x@y - D$off - drop(x@X %*% beta)) * D$sw
    list(W = W, r = r)
}

## The draw of the factors given b = Lambda u (data not involved): the
## rows of M = Lambda^-1 from B = sum b b' / sigma^2 = R'R, with the
## variates taken from z (a function returning the next variates).
lam_given_b <- function(L, U, sigma, chisq, norm) {
    ## U: J x m matrix of the spherical effects of the term
    m <- nrow(L); J <- nrow(U)
    Bm <- U %*% t(L)
    B <- crossprod(Bm) / sigma^2
    R <- chol(B)
    M <- matrix(0, m, m)
    for (i in seq_len(m)) {
        mii <- sqrt(chisq(J - m)) / R[i, i]
        M[i, i] <- mii
        if (i > 1L) {
            z <- norm(i - 1L)
            h <- seq_len(i - 1L)
            M[i, h] <- backsolve(R[h, h, drop = FALSE], z - mii * R[h, i])
        }
    }
    solve(M)
}

test_that("one iteration follows the closed forms with the draws taken in order", {
    dat <- mc_data()
    slope <- list(f = dat$g1, Z = cbind(1, dat$t1))
    nested <- interaction(dat$g1, dat$g2, drop = TRUE)
    cases <- list(
        crossed = list(terms = two_terms(dat), sigma = TRUE),
        no_sigma_weighted = list(terms = two_terms(dat), sigma = FALSE,
                                 weights = dat$w),
        one_term = list(terms = list(list(f = dat$g1)), sigma = TRUE),
        nested_weighted = list(terms = list(list(f = nested),
                                            list(f = dat$g1)),
                               sigma = TRUE, weights = dat$w),
        slope_and_crossed = list(terms = list(slope, list(f = dat$g2)),
                                 sigma = TRUE, weights = dat$w))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        x <- mc_fit(dat, cs$terms, weights = cs$weights)
        D <- mc_dense(x)
        ts <- term_sizes(x)
        p <- x@dims[["p"]]; q <- x@dims[["q"]]; n <- x@dims[["n"]]
        np <- x@dims[["np"]]
        obj <- mc_obj(x, 2L, sigma = cs$sigma)
        S0 <- .Call(rt("mer_ST_getPars"), x)
        expect_equal(x@deviance[["pwrss"]], D$pwrss, tolerance = 1e-9,
                     info = nm)

        set.seed(42)
        .Call(rt("mer_MCMCsamp"), obj, x)
        set.seed(42)
        sig <- if (cs$sigma) sqrt(D$pwrss / rchisq(1, n - p)) else 1
        z1 <- rnorm(p); z2 <- rnorm(q); zS <- rnorm(np)

        d <- sig * backsolve(D$RX, z1)
        beta <- D$beta + d
        u <- D$u + backsolve(t(D$Ld), sig * z2 - D$RZX %*% d)
        b0 <- unperm(drop(u), D$perm)
        sy <- lam_system(x, D, b0, beta)
        C <- crossprod(sy$W)
        lam <- solve(C, crossprod(sy$W, sy$r)) + sig * backsolve(chol(C), zS)
        lams <- list()
        bS <- numeric(q)
        pos <- 0L
        for (k in seq_along(ts$nc)) {
            m <- ts$nc[k]
            ij <- lam_entries(m)
            L <- matrix(0, m, m)
            L[ij] <- lam[pos + seq_len(nrow(ij))]
            pos <- pos + nrow(ij)
            ## the stored factor has a positive diagonal, the effects
            ## change sign with its columns
            sg <- diag(sign(diag(L)), m)
            U <- matrix(b0[x@Gp[k] + seq_len(ts$nlev[k] * m)], ncol = m) %*% sg
            L <- L %*% sg
            ## the effects on their own scale, kept by the second factor
            ## draw
            bS[x@Gp[k] + seq_len(ts$nlev[k] * m)] <- U %*% t(L)
            lams[[k]] <- if (ts$nlev[k] > m)
                lam_given_b(L, U, sig, function(df) rchisq(1, df), rnorm)
            else L
        }
        ## sigma, fixef, ranef (Lambda u with the factors of the sample:
        ## after both factor draws), deviance of the modes, new factors in
        ## the ST layout
        if (cs$sigma) expect_equal(obj@sigma[2], sig, tolerance = 1e-12,
                                   info = nm)
        expect_equal(unname(obj@fixef[, 2]), beta, tolerance = 1e-9, info = nm)
        expect_equal(obj@ranef[, 2], bS, tolerance = 1e-9, info = nm)
        Lnew <- as.matrix(Matrix::bdiag(lapply(seq_along(lams), function(k)
            kronecker(lams[[k]], diag(ts$nlev[k])))))
        expect_equal(obj@ranef[, 2], drop(Lnew %*% unperm(x@u, D$perm)),
                     tolerance = 1e-9, info = nm)
        expect_equal(obj@deviance[2], x@deviance[["devML"]], info = nm)
        expect_equal(obj@ST[, 2], pars_from_lam(lams), tolerance = 1e-8,
                     info = nm)
        ## sample 0 untouched, the model back at it
        expect_identical(obj@ST[, 1], S0)
        expect_identical(.Call(rt("mer_ST_getPars"), x), S0)
    }
})

test_that("MCMC_fixef_u draws the fixed effects from their conditional distribution", {
    ## 20000 independent one-iteration runs from the same state: the first
    ## fixed-effects draw of each is from the conditional distribution
    ## given ST and sigma = 1 (no sigma recorded).  The random effects of
    ## a sample are Lambda u after the factor draws (their draw given ST is
    ## followed exactly in the closed-form test above; their joint with the
    ## factors is checked against an exact sampler below).
    dat <- mc_data(seed = 3)
    x <- mc_fit(dat, two_terms(dat))
    D <- mc_dense(x)
    p <- x@dims[["p"]]; q <- x@dims[["q"]]
    obj <- mc_obj(x, 2L, sigma = FALSE, ranef = FALSE)
    N <- 20000L
    draws <- matrix(0, p, N)
    set.seed(123)
    for (i in seq_len(N)) {
        .Call(rt("mer_MCMCsamp"), obj, x)
        draws[, i] <- obj@fixef[, 2]
    }
    ## exact distribution of beta: the lower right block of the inverse of
    ## the joint factor R = [Ld' RZX; 0 RX] of the permuted system, R^-1 R^-T
    R <- rbind(cbind(t(D$Ld), D$RZX), cbind(matrix(0, p, q), D$RX))
    Ri <- backsolve(R, diag(p + q))
    Sig <- tcrossprod(Ri)[q + seq_len(p), q + seq_len(p)]
    mu <- D$beta

    ## means within 4 standard errors
    se <- sqrt(diag(Sig) / N)
    expect_true(all(abs(rowMeans(draws) - mu) < 4 * se))
    ## covariances: the sample covariance of N normal vectors has
    ## sd(S_ij) = sqrt((Sig_ii Sig_jj + Sig_ij^2) / (N - 1)); allow 5 sd
    S <- cov(t(draws))
    sdS <- sqrt((tcrossprod(diag(Sig)) + Sig^2) / (N - 1))
    expect_true(all(abs(S - Sig) < 5 * sdS))
    ## the check has power: the covariance of a draw that ignored the
    ## random effects, (X'X)^-1, is far off
    S0 <- solve(crossprod(x@X))
    expect_gt(max(abs(S0 - Sig) / sdS), 20)
})

## ---- the chain against the exact posterior ----
##
## Under flat priors on the fixed effects and on the entries of each
## term's factor Lambda, and p(sigma^2) ~ 1 / sigma^2, the marginal
## posterior density of the factor entries is proportional to
## exp(-crit / 2), crit = log|V| + log|X'V^-1 X| + (n - p) log(pwrss),
## V = Z Lambda Lambda' Z' + W^-1, pwrss = r'V^-1 r of the GLS residual r;
## and sigma^2 given the factors is pwrss / chisq(n - p).  Computed
## densely here, through the q x q system (determinant lemma, Woodbury).

dense_parts <- function(x) {
    n <- x@dims[["n"]]
    Z <- t(as.matrix(x@Zt))
    w <- if (length(x@pWt)) x@pWt else rep(1, n)
    X <- x@X
    r <- x@y - if (length(x@offset)) x@offset else 0
    list(ZWZ = crossprod(Z, w * Z), ZWX = crossprod(Z, w * X),
         ZWr = drop(crossprod(Z, w * r)), XWX = crossprod(X, w * X),
         XWr = drop(crossprod(X, w * r)), rWr = sum(w * r^2), n = n,
         p = ncol(X))
}

dense_post <- function(P, Lam) {
    R <- chol(crossprod(Lam, P$ZWZ %*% Lam) + diag(nrow(Lam)))
    a <- backsolve(R, crossprod(Lam, P$ZWX), transpose = TRUE)
    cc <- backsolve(R, crossprod(Lam, P$ZWr), transpose = TRUE)
    RX <- chol(P$XWX - crossprod(a))
    e <- backsolve(RX, P$XWr - drop(crossprod(a, cc)), transpose = TRUE)
    pw <- P$rWr - sum(cc^2) - sum(e^2)
    c(crit = 2 * sum(log(diag(R))) + 2 * sum(log(diag(RX))) +
          (P$n - P$p) * log(pw), pwrss = pw)
}

## |F_chain(t_j) - p_j| against its Monte Carlo error: the chain's fraction
## of draws at or below the exact p_j-quantile t_j, with the effective
## sample size of the indicator series (coda), summed over the chains.
cdf_z <- function(draws, t, p, chains = 1L) {
    vapply(seq_along(t), function(j) {
        ind <- matrix(as.numeric(draws <= t[j]), ncol = chains)
        ess <- sum(apply(ind, 2L, coda::effectiveSize))
        abs(mean(ind) - p[j]) / sqrt(p[j] * (1 - p[j]) / ess)
    }, 0)
}

probs <- c(0.05, 0.25, 0.5, 0.75, 0.95)

test_that("a scalar term: quantiles of theta, sigma and the group sd are the exact posterior's", {
    skip_if_not_installed("coda")
    set.seed(31)
    J <- 8; n <- 64
    g <- gl(J, n / J)
    t1 <- rnorm(n)
    y <- 1 + t1 + 1.5 * rnorm(J)[g] + rnorm(n)
    dat <- list(y = y, X = cbind(1, t1))
    fit <- ns$lmm_fit(y, dat$X, list(list(f = g)))
    P <- dense_parts(fit)
    ## the criterion and pwrss on a fine grid of log theta, interpolated
    lt <- seq(log(1e-3), log(200), length.out = 600)
    cp <- t(vapply(exp(lt), function(s) dense_post(P, diag(s, J)), c(0, 0)))
    fc <- splinefun(lt, cp[, "crit"] - min(cp[, "crit"]))
    fp <- splinefun(lt, log(cp[, "pwrss"]))
    dens <- function(s) exp(-fc(log(s)) / 2)
    Z0 <- integrate(dens, 1e-3, 200, rel.tol = 1e-9)$value
    ## P(theta <= t), P(sigma <= t) and P(sigma theta <= t)
    cdf_th <- function(t) integrate(dens, 1e-3, t, rel.tol = 1e-9)$value / Z0
    cdf_mix <- function(t, scale) integrate(function(s)
        dens(s) * pchisq(exp(fp(log(s))) * scale(s)^2 / t^2, n - 2,
                         lower.tail = FALSE), 1e-3, 200,
        rel.tol = 1e-8)$value / Z0
    qexact <- function(cdf, hi) vapply(probs, function(pp)
        uniroot(function(t) cdf(t) - pp, c(1e-3, hi), tol = 1e-7)$root, 0)
    q_th <- qexact(cdf_th, 100)
    q_sig <- qexact(function(t) cdf_mix(t, function(s) 1), 10)
    q_sd <- qexact(function(t) cdf_mix(t, function(s) s), 100)
    ## the range holds the mass: the density is bounded near 0 and falls
    ## like theta^-(J - 1) in the tail
    expect_lt((dens(1e-3) * 1e-3 + dens(200) * 200) / Z0, 1e-4)

    set.seed(8)
    ch <- ns$mcmc_sample(fit, 20000L, chains = 2L, progress = FALSE)
    th <- ch@ST[1, ]
    expect_lt(max(cdf_z(th, q_th, probs, 2L)), 4)
    expect_lt(max(cdf_z(ch@sigma, q_sig, probs, 2L)), 4)
    expect_lt(max(cdf_z(ch@sigma * th, q_sd, probs, 2L)), 4)
    ## the group sd as the summary names it
    expect_identical(unname(as.matrix(ch)[, "sd((Intercept) | g1)"]),
                     ch@sigma * th)
})

test_that("from the crossproducts the chain is the direct route's, draw for draw", {
    dat <- mc_data(n = 120, seed = 13)
    cases <- list(
        scalar = list(terms = list(list(f = dat$g1)), w = dat$w),
        crossed = list(terms = two_terms(dat), w = NULL),
        slopes = list(terms = list(list(f = dat$g1, Z = cbind(1, dat$t1)),
                                   list(f = dat$g2)), w = dat$w),
        ## residuals tiny against the effects: the modes from the
        ## crossproducts would cancel and are solved directly
        cancelling = list(terms = list(list(f = dat$g1)), w = NULL,
                          y = 2 + 1e3 * rnorm(6)[dat$g1] + 1e-2 * rnorm(120)))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        d <- dat
        if (!is.null(cs$y)) d$y <- cs$y
        fit <- mc_fit(d, cs$terms, weights = cs$w)
        expect_length(fit@xprod, 12L)
        direct <- ns$mer_copy(fit)
        direct@xprod <- list()
        set.seed(8)
        a <- ns$mcmc_sample(fit, 150L, burnin = 20L, ranef = TRUE,
                            progress = FALSE)
        set.seed(8)
        b <- ns$mcmc_sample(direct, 150L, burnin = 20L, ranef = TRUE,
                            progress = FALSE)
        for (s in c("ST", "fixef", "ranef", "sigma", "deviance"))
            expect_equal(slot(a, s), slot(b, s), tolerance = 1e-7,
                         info = paste(nm, s))
    }
})

test_that("two crossed terms with weights and an offset: the chain matches 2-d quadrature", {
    skip_if_not_installed("coda")
    set.seed(41)
    n <- 90
    g1 <- gl(9, 10)
    g2 <- factor(sample(rep(1:10, 9)))
    t1 <- rnorm(n)
    off <- runif(n, -1, 1)
    w <- runif(n, 0.5, 2)
    y <- 1 + t1 + off + 1.2 * rnorm(9)[g1] + 0.8 * rnorm(10)[g2] +
        rnorm(n) / sqrt(w)
    fit <- ns$lmm_fit(y, cbind(1, t1), list(list(f = g1), list(f = g2)),
                      weights = w, offset = off)
    P <- dense_parts(fit)
    th0 <- .Call(rt("mer_ST_getPars"), fit)
    ## grid in log theta (density times theta for the change of variable);
    ## a marginal's CDF from a spline through its log density, integrated
    lg <- function(t0) log(t0) + seq(-6, 3, length.out = 121)
    l1 <- lg(th0[1]); l2 <- lg(th0[2])
    G <- expand.grid(a = l1, b = l2)
    cp <- t(apply(G, 1L, function(v)
        dense_post(P, diag(rep(exp(v), c(9, 10))))))
    lw <- -(cp[, "crit"] - min(cp[, "crit"])) / 2 + G$a + G$b
    wt <- exp(lw) / sum(exp(lw))
    marg_q <- function(lv, which) {
        f <- splinefun(lv, log(tapply(wt, G[[which]], sum)))
        Fn <- function(t) integrate(function(z) exp(f(z)), lv[1], t)$value
        tot <- Fn(max(lv))
        exp(vapply(probs, function(pp)
            uniroot(function(t) Fn(t) / tot - pp, range(lv))$root, 0))
    }
    q1 <- marg_q(l1, "a")
    q2 <- marg_q(l2, "b")
    ## the grid holds the mass: little weight at its edges
    expect_lt(sum(wt[G$a %in% range(l1) | G$b %in% range(l2)]), 1e-4)
    cdf_sig <- function(t) sum(wt * pchisq(cp[, "pwrss"] / t^2, n - 2,
                                           lower.tail = FALSE))
    q_sig <- vapply(probs, function(pp)
        uniroot(function(t) cdf_sig(t) - pp, c(0.05, 20))$root, 0)

    set.seed(9)
    ch <- ns$mcmc_sample(fit, 20000L, chains = 2L, progress = FALSE)
    expect_lt(max(cdf_z(ch@ST[1, ], q1, probs, 2L)), 4)
    expect_lt(max(cdf_z(ch@ST[2, ], q2, probs, 2L)), 4)
    expect_lt(max(cdf_z(ch@sigma, q_sig, probs, 2L)), 4)
})

test_that("(1 + x | g): the chain agrees with a random-walk Metropolis on exp(-REML / 2)", {
    skip_if_not_installed("coda")
    set.seed(51)
    J <- 15; nj <- 8; n <- J * nj
    g <- gl(J, nj)
    t1 <- rnorm(n)
    bb <- cbind(1.5 * rnorm(J), 0.6 * rnorm(J))
    y <- 1 + 0.5 * t1 + bb[g, 1] + bb[g, 2] * t1 + rnorm(n)
    fit <- ns$lmm_fit(y, cbind(1, t1),
                      list(list(f = g, Z = cbind("(Intercept)" = 1, t1 = t1))))
    ## the REML criterion as the library computes it, for Lambda (2 x 2
    ## lower) from (l11, l21, l22): S = (|l11|, |l22|), T21 = l21 / l11;
    ## checked against the dense one at one point
    x <- ns$mer_copy(fit)
    crit <- function(v) {
        .Call(rt("mer_ST_setPars"), x, c(abs(v[1]), abs(v[3]), v[2] / v[1]))
        .Call(rt("mer_update_dev"), x)
        c(crit = x@deviance[["devREML"]], pwrss = x@deviance[["pwrss"]])
    }
    P <- dense_parts(fit)
    lam <- function(v) kronecker(matrix(c(v[1], v[2], 0, v[3]), 2), diag(J))
    dc <- function(v) dense_post(P, lam(v))
    v1 <- c(1.3, -0.2, 0.4); v2 <- c(0.7, 0.1, 0.2)
    expect_equal(crit(v1)[["crit"]] - crit(v2)[["crit"]],
                 dc(v1)[["crit"]] - dc(v2)[["crit"]], tolerance = 1e-8)
    expect_equal(crit(v1)[["pwrss"]], dc(v1)[["pwrss"]], tolerance = 1e-8)
    ## random-walk Metropolis on exp(-crit / 2), flat on (l11, l21, l22),
    ## proposal from a pilot run; sigma drawn at every kept state
    rwm <- function(v, N, V) {
        Rv <- chol(V)
        cur <- crit(v)
        out <- matrix(0, N, 4)
        for (i in seq_len(N)) {
            prop <- v + drop(rnorm(3) %*% Rv)
            cp <- crit(prop)
            if (log(runif(1)) < (cur[["crit"]] - cp[["crit"]]) / 2) {
                v <- prop
                cur <- cp
            }
            out[i, ] <- c(v, sqrt(cur[["pwrss"]] / rchisq(1, n - 2)))
        }
        out
    }
    L0 <- lam_from_pars(.Call(rt("mer_ST_getPars"), fit), 2L)[[1]]
    v0 <- c(L0[1, 1], L0[2, 1], L0[2, 2])
    set.seed(3)
    pilot <- rwm(v0, 3000L, diag(0.05 * abs(v0) + 0.01)^2)
    rw <- rwm(v0, 60000L, 2.4^2 / 3 * cov(pilot[, 1:3]))
    ## derived quantities: relative sds, correlation, sigma, the sd of the
    ## intercepts on the scale of the data
    der <- function(l11, l21, l22, s) {
        s2 <- sqrt(l21^2 + l22^2)
        cbind(sd1 = abs(l11), sd2 = s2, cor = sign(l11) * l21 / s2,
              sigma = s, sdI = s * abs(l11))
    }
    ref <- der(rw[, 1], rw[, 2], rw[, 3], rw[, 4])

    set.seed(10)
    ch <- ns$mcmc_sample(fit, 10000L, chains = 2L, progress = FALSE)
    L <- ch@ST
    got <- der(L[1, ], L[3, ] * L[1, ], L[2, ], ch@sigma)
    for (j in colnames(ref)) {
        tq <- quantile(ref[, j], probs, names = FALSE)
        e_rw <- vapply(tq, function(t)
            coda::effectiveSize(as.numeric(ref[, j] <= t)), 0)
        e_ch <- vapply(tq, function(t)
            sum(apply(matrix(as.numeric(got[, j] <= t), ncol = 2L), 2L,
                      coda::effectiveSize)), 0)
        f <- vapply(tq, function(t) mean(got[, j] <= t), 0)
        z <- abs(f - probs) / sqrt(probs * (1 - probs) * (1 / e_rw + 1 / e_ch))
        expect_lt(max(z), 4, label = j)
    }
    ## the summary names these columns
    M <- as.matrix(ch)
    expect_equal(unname(M[, "cor((Intercept),t1 | g1)"]), unname(got[, "cor"]))
    expect_equal(unname(M[, "sd(t1 | g1)"]), unname(got[, "sd2"] * ch@sigma))
})

## Estimate of a statistic of draws (rows) and its Monte Carlo standard
## error by batch means: 20 consecutive batches per chain.
batch_stat <- function(f, m, chains = 1L, nb = 20L) {
    per <- nrow(m) %/% chains
    idx <- split(seq_len(nrow(m)), rep(seq_len(chains * nb),
                                       each = per %/% nb, length.out = nrow(m)))
    bs <- vapply(idx, function(i) f(m[i, , drop = FALSE]), 0)
    c(est = f(m), se = stats::sd(bs) / sqrt(length(bs)))
}

test_that("the joint of the group sd and the random effects is the exact posterior's", {
    ## 8 groups of 3: each kept draw of b must sit with the sd of the same
    ## state of the chain
    set.seed(41)
    d <- data.frame(g = gl(8, 3))
    d$y <- 1 + stats::rnorm(8)[d$g] + stats::rnorm(24)
    fit <- lmm(y ~ 1 + (1 | g), d)
    ex <- exact_joint_draws(d$y, matrix(1, 24, 1), d$g, 4e4)
    set.seed(3)
    ch <- mcmc_sample(fit, 20000L, chains = 2L, ranef = TRUE, progress = FALSE)
    got <- cbind(as.matrix(ch)[, "sd((Intercept) | g)"], t(ch@ranef))
    want <- cbind(ex$sd, ex$b)
    stats_of <- list(
        spearman = function(m) stats::cor(m[, 1], rowSums(m[, -1]^2),
                                          method = "spearman"),
        sum_u2 = function(m) mean(rowSums((m[, -1] / m[, 1])^2)),
        sum_b2 = function(m) mean(rowSums(m[, -1]^2)),
        sd_b1 = function(m) stats::cor(m[, 1], abs(m[, 2])))
    for (nm in names(stats_of)) {
        a <- batch_stat(stats_of[[nm]], got, 2L)
        e <- batch_stat(stats_of[[nm]], want)
        expect_lt(abs(a[["est"]] - e[["est"]]) / sqrt(a[["se"]]^2 + e[["se"]]^2),
                  4, label = nm)
    }
})

test_that("a term whose posterior is improper is refused before drawing", {
    set.seed(5)
    d <- data.frame(g = gl(2, 6), h = gl(6, 2), k = gl(3, 4),
                    x = stats::rnorm(12))
    d$y <- 1 + d$x + stats::rnorm(2)[d$g] + stats::rnorm(6)[d$h] +
        stats::rnorm(12)
    cases <- list(
        list(quote(y ~ x + (1 | g)), "term 1 \\(grouping factor 'g', 2 levels, 1 effect\\(s\\)\\) add 1 dimension"),
        list(quote(y ~ x + (1 | h) + (1 | g)), "term 2 \\(grouping factor 'g', 2 levels"),
        list(quote(y ~ x + (1 + x | k)), "term 1 \\(grouping factor 'k', 3 levels, 2 effect\\(s\\)\\) add 2 dimension"),
        list(quote(y ~ x + (1 + x | h)), "reproduce the response exactly \\(rank \\[X Z\\] = n\\)"))
    for (cs in cases) {
        ## the exact design is also reported by the fit itself
        m <- withCallingHandlers(lmm(eval(cs[[1L]]), d), warning = function(w)
            if (grepl("not identifiable", conditionMessage(w)))
                invokeRestart("muffleWarning"))
        set.seed(1)
        seed0 <- .Random.seed
        expect_error(mcmc_sample(m, 10L, progress = FALSE),
                     paste0("the posterior is improper.*", cs[[2L]]),
                     info = deparse1(cs[[1L]]))
        expect_identical(.Random.seed, seed0)
    }
    ## three levels: proper, the chain runs
    d3 <- d[d$g == 1 | d$h %in% 4:5, ]
    d3$g <- factor(as.integer(d3$h) %% 3)
    expect_s4_class(mcmc_sample(lmm(y ~ x + (1 | g), d3), 10L,
                                progress = FALSE), "merMCMC")
})

test_that("chains after the first start at draws from the fit's approximate posterior", {
    set.seed(41)
    d <- data.frame(g = gl(8, 3))
    d$y <- 1 + stats::rnorm(8)[d$g] + stats::rnorm(24)
    fit <- lmm(y ~ 1 + (1 | g), d)
    ## the REML criterion in (sd, sigma), densely, and its Hessian
    Z <- stats::model.matrix(~ 0 + g, d)
    crit <- function(par) {
        V <- par[1]^2 * tcrossprod(Z) + diag(par[2]^2, 24)
        Vi <- solve(V)
        s <- sum(Vi)
        r <- d$y - sum(Vi %*% d$y) / s
        as.numeric(determinant(V)$modulus) + log(s) + sum(r * (Vi %*% r))
    }
    est <- c(sqrt(VarCorr(fit)$g[1]), sigma(fit))
    V <- 2 * solve(stats::optimHess(est, crit))
    set.seed(2)
    ap <- ns$approx_posterior(fit)
    th <- replicate(4000, ns$dispersed_start(ap))
    ## theta is sd / sigma: (sd, sigma) from the normal with the dense
    ## Hessian's covariance, the sd reflected at 0
    ref <- est + t(chol(V)) %*% matrix(stats::rnorm(2e4), 2)
    ref <- abs(ref[1, ]) / ref[2, ]
    expect_equal(mean(th), mean(ref), tolerance = 0.03)
    expect_equal(stats::sd(th), stats::sd(ref), tolerance = 0.06)
    ## with the sd at 0, its scale is where the criterion rises by 1
    set.seed(11)
    d0 <- data.frame(g = factor(rep(1:8, each = 5)), x = stats::rnorm(40))
    d0$y <- 1 + d0$x + stats::rnorm(40)
    m0 <- lmm(y ~ x + (1 | g), d0)
    expect_lt(VarCorr(m0)$g[1], 1e-8)
    ap0 <- ns$approx_posterior(m0)
    X0 <- stats::model.matrix(~ x, d0)
    Z0 <- stats::model.matrix(~ 0 + g, d0)
    crit0 <- function(sd, s) {
        V <- sd^2 * tcrossprod(Z0) + diag(s^2, 40)
        Vi <- solve(V)
        XVX <- crossprod(X0, Vi %*% X0)
        r <- d0$y - X0 %*% solve(XVX, crossprod(X0, Vi %*% d0$y))
        as.numeric(determinant(V)$modulus + determinant(XVX)$modulus) +
            sum(r * (Vi %*% r))
    }
    expect_equal(crit0(ap0$scale[1], ap0$phi[2]) - crit0(0, ap0$phi[2]), 1,
                 tolerance = 1e-2)
    th0 <- replicate(200, ns$dispersed_start(ap0))
    expect_true(all(th0 >= 0) && stats::sd(th0) > 0)
    ## the chains: chain 1 from the estimates, the others elsewhere
    set.seed(4)
    ch <- mcmc_sample(fit, 5L, burnin = 0L, chains = 3L, progress = FALSE)
    set.seed(4)
    one <- mcmc_sample(fit, 5L, burnin = 0L, progress = FALSE)
    expect_identical(ch@ST[, 1:5, drop = FALSE], one@ST)
    expect_false(any(ch@ST[, 6:15] %in% one@ST))
})

## ---- the sampler's streams, state and refusals ----

test_that("chains: own streams from set.seed, burn-in and thinning, chunks change nothing, the fit is kept", {
    dat <- mc_data(seed = 21)
    fit <- ns$lmm_fit(dat$y, dat$X, two_terms(dat), offset = dat$off)
    keep <- lapply(setdiff(slotNames(fit), "env"), function(s) slot(fit, s))
    set.seed(5)
    a <- ns$mcmc_sample(fit, 60L, burnin = 0L, chains = 2L, ranef = TRUE,
                        progress = FALSE)
    seed_a <- .Random.seed
    ## chain 1 does not depend on the number of chains; the user's stream
    ## advances by the same amount
    set.seed(5)
    one <- ns$mcmc_sample(fit, 60L, burnin = 0L, ranef = TRUE,
                          progress = FALSE)
    expect_identical(.Random.seed, seed_a)
    expect_identical(one@ST, a@ST[, 1:60, drop = FALSE])
    expect_identical(one@ranef, a@ranef[, 1:60])
    expect_false(identical(a@ST[, 1:60], a@ST[, 61:120]))
    ## burn-in and thinning keep draws burnin + thin * j of the same stream,
    ## whatever the chunks (progress bar shown with a chunk given)
    for (chunk in c(1L, 7L, 500L)) {
        set.seed(5)
        out <- capture.output(
            th <- ns$mcmc_sample(fit, 9L, burnin = 5L, thin = 6L,
                                 chains = 2L, ranef = TRUE, progress = TRUE,
                                 chunk = chunk))
        expect_identical(.Random.seed, seed_a, info = chunk)
        ## chain k of th is draws 11, 17, ..., 59 of chain k of a
        sel <- 5L + 6L * (1:9)
        expect_identical(th@ST[, 1:9], a@ST[, sel], info = chunk)
        expect_identical(th@sigma[10:18], a@sigma[60L + sel], info = chunk)
        expect_identical(th@fixef[, 1:9], a@fixef[, sel], info = chunk)
        expect_identical(th@ranef[, 10:18], a@ranef[, 60L + sel],
                         info = chunk)
        expect_identical(th@deviance[1:9], a@deviance[sel], info = chunk)
    }
    expect_true(any(grepl("100%", out)))
    expect_identical(th@chains, 2L)
    expect_identical(th@info$mcmc[c("n", "burnin", "thin", "chains")],
                     list(n = 9L, burnin = 5L, thin = 6L, chains = 2L))
    ## the user's generator kind is untouched
    expect_identical(RNGkind()[1], "Mersenne-Twister")
    ## the user's fit keeps its value
    expect_identical(lapply(setdiff(slotNames(fit), "env"),
                            function(s) slot(fit, s)), keep)
    set.seed(6)
    d <- ns$mcmc_sample(fit, 60L, burnin = 0L, progress = FALSE)
    expect_false(identical(d@ST[, 1], a@ST[, 1]))
})

test_that("the sampler sets the model back to sample 0", {
    dat <- mc_data(seed = 2)
    x <- mc_fit(dat, two_terms(dat))
    nsamp <- 30L
    obj <- mc_obj(x, nsamp, ranef = FALSE)
    set.seed(3)
    .Call(rt("mer_MCMCsamp"), obj, x)
    expect_identical(unname(x@fixef), unname(obj@fixef[, 1]))
    expect_identical(.Call(rt("mer_ST_getPars"), x), obj@ST[, 1])
    ## A recomputed for sample 0; ranef from the last u with sample 0's ST
    D <- mc_dense(x)
    expect_equal(as.matrix(x@A), t(D$Lam) %*% D$Zt, tolerance = 1e-14)
    expect_equal(x@ranef, drop(D$Lam %*% unperm(x@u, D$perm)),
                 tolerance = 1e-12)
    ## the deviance is the last iteration's
    expect_identical(x@deviance[["devML"]], obj@deviance[nsamp])
    expect_identical(dim(obj@ranef), c(0L, 0L))

    ## nsamp = 1: nothing drawn; fixef and ST from sample 0, ranef from u
    x1 <- mc_fit(dat, two_terms(dat))
    one <- mc_obj(x1, 1L)
    one@fixef[, 1] <- c(10, 20)
    one@ST[, 1] <- c(0.5, 0.25)
    snap <- one
    set.seed(4)
    seed0 <- .Random.seed
    u0 <- x1@u
    .Call(rt("mer_MCMCsamp"), one, x1)
    expect_identical(.Random.seed, seed0)
    expect_identical(unname(x1@fixef), c(10, 20))
    expect_identical(.Call(rt("mer_ST_getPars"), x1), c(0.5, 0.25))
    expect_identical(x1@u, u0)
    D1 <- mc_dense(x1)
    expect_equal(x1@ranef, drop(D1$Lam %*% unperm(u0, D1$perm)),
                 tolerance = 1e-14)
    expect_identical(one, snap)

    ## no sample 0 to set the model back to: refused, nothing changed
    zero <- one
    zero@deviance <- numeric(0)
    zero@ST <- matrix(0, 2, 0)
    zero@fixef <- matrix(0, 2, 0)
    zero@ranef <- matrix(0, x1@dims[["q"]], 0)
    zero@sigma <- numeric(0)
    keep <- x1@fixef
    expect_error(.Call(rt("mer_MCMCsamp"), zero, x1),
                 "number of samples must be positive", fixed = TRUE)
    expect_identical(x1@fixef, keep)
})

test_that("empty sigma draws no chi-square; empty ranef changes no draw; A may hold more entries than Zt", {
    dat <- mc_data(seed = 4)
    x <- mc_fit(dat, two_terms(dat))
    run <- function(sigma, ranef, y = ns$mer_copy(x)) {
        set.seed(17)
        .Call(rt("mer_MCMCsamp"), mc_obj(y, 6L, sigma, ranef), y)
    }
    full <- run(TRUE, TRUE)
    nor <- run(TRUE, FALSE)
    for (s in c("fixef", "ST", "deviance", "sigma"))
        expect_identical(slot(nor, s), slot(full, s), info = s)
    expect_length(nor@ranef, 0)
    nos <- run(FALSE, TRUE)
    expect_length(nos@sigma, 0)
    ## with sigma = 1 the first fixed-effects draw uses the first normals
    D <- mc_dense(x)
    set.seed(17)
    z1 <- rnorm(2)
    expect_equal(unname(nos@fixef[, 2]), D$beta + backsolve(D$RX, z1),
                 tolerance = 1e-9)

    ## an explicit zero in column 1 of A at a row Zt does not store there:
    ## the same first draws of sigma and fixef (L may be permuted
    ## otherwise, so u and what follows differ), and a chain that runs
    y <- ns$mer_copy(x)
    A <- y@A
    r0 <- A@i[1]
    extra <- if (r0 == 0L) 1L else 0L
    i1 <- sort(c(A@i[1], extra))
    x1 <- if (extra < r0) c(0, A@x[1]) else c(A@x[1], 0)
    A2 <- new("dgCMatrix", Dim = A@Dim, p = c(0L, A@p[-1] + 1L),
              i = c(i1, A@i[-1]), x = c(x1, A@x[-1]))
    y@A <- A2
    y@L <- .Call(rt("mer_create_L"), A2)
    .Call(rt("mer_ST_setPars"), y, .Call(rt("mer_ST_getPars"), y))
    .Call(rt("mer_update_dev"), y)
    wide <- run(TRUE, TRUE, y)
    expect_equal(wide@sigma[2], full@sigma[2], tolerance = 1e-12)
    expect_equal(wide@fixef[, 2], full@fixef[, 2], tolerance = 1e-10)
    expect_true(all(is.finite(wide@ST)) && all(wide@ST[, -1] != 0))
})

test_that("the sampler refuses generalized and nonlinear fits in plain words, before drawing", {
    dat <- mc_data(seed = 6)
    n <- dat$n
    x <- mc_fit(dat, two_terms(dat))
    g <- ns$mer_copy(x)
    g@muEta <- rep(1, n)
    obj <- mc_obj(g, 4L)
    keep <- lapply(c("fixef", "u", "ST", "deviance", "A", "ranef"),
                   function(s) slot(g, s))
    set.seed(9)
    seed0 <- .Random.seed
    expect_error(.Call(rt("mer_MCMCsamp"), obj, g),
                 "MCMC sampling is available for linear mixed models only; this model is generalized or nonlinear",
                 fixed = TRUE)
    expect_identical(.Random.seed, seed0)
    expect_identical(lapply(c("fixef", "u", "ST", "deviance", "A", "ranef"),
                            function(s) slot(g, s)), keep)
    expect_identical(obj@sigma[2], 0)

    set.seed(2)
    d <- data.frame(g = gl(8, 6), x = rnorm(48))
    d$bin <- rbinom(48, 1, plogis(d$x + rnorm(8)[d$g]))
    gm <- ns$glmm(bin ~ x + (1 | g), d, family = binomial)
    expect_error(ns$mcmc_sample(gm, 10L),
                 "mcmc_sample() draws from the posterior of linear mixed models (fitted by lmm()) only; 'fit' is a generalized linear mixed model",
                 fixed = TRUE)
    Or <- as.data.frame(datasets::Orange)
    nm <- ns$nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Or,
                  random = Asym ~ 1 | Tree,
                  start = c(Asym = 192, xmid = 728, scal = 348))
    expect_error(ns$mcmc_sample(nm, 10L), "'fit' is a nonlinear mixed model",
                 fixed = TRUE)
})

test_that("a term whose model matrix is zero makes the factor step singular", {
    dat <- mc_data(seed = 12)
    x <- mc_fit(dat, two_terms(dat))
    term2 <- x@Zt@i >= x@Gp[2]
    x@Zt@x[term2] <- 0
    .Call(rt("mer_ST_setPars"), x, c(1, 1))
    .Call(rt("mer_update_dev"), x)
    set.seed(1)
    expect_error(.Call(rt("mer_MCMCsamp"), mc_obj(x, 3L), x),
                 "Model matrix for theta_S is not positive definite, 2.",
                 fixed = TRUE)
})

test_that("merMCMC_VarCorr gives the variances and covariances of every sample", {
    dat <- mc_data(seed = 9)
    x <- mc_fit(dat, list(list(f = dat$g1,
                               Z = cbind("(Intercept)" = 1, t1 = dat$t1)),
                          list(f = dat$g2)))
    set.seed(2)
    ch <- ns$mcmc_sample(x, 25L, progress = FALSE)
    vc <- .Call(rt("merMCMC_VarCorr"), ch, 0L)
    expect_identical(dim(vc), c(25L, 5L))
    expect_null(dimnames(vc))
    ## dense: sigma^2 Lambda Lambda' per sample
    want <- t(vapply(seq_len(25L), function(i) {
        L <- lam_from_pars(ch@ST[, i], c(2L, 1L))
        V1 <- tcrossprod(L[[1]]) * ch@sigma[i]^2
        c(V1[1, 1], V1[2, 2], V1[2, 1], L[[2]]^2 * ch@sigma[i]^2,
          ch@sigma[i]^2)
    }, numeric(5)))
    expect_equal(vc, want, tolerance = 1e-13)
    expect_identical(colnames(ns$VarCorr.merMCMC(ch)),
                     c("var((Intercept) | g1)", "var(t1 | g1)",
                       "cov((Intercept),t1 | g1)", "var((Intercept) | g2)",
                       "var(Residual)"))

    nos <- ch
    nos@sigma <- numeric(0)
    vc0 <- .Call(rt("merMCMC_VarCorr"), nos, NULL)
    expect_equal(vc0, want[, 1:4] / ch@sigma^2, tolerance = 1e-13)

    ## no samples: no rows, nc is not examined
    none <- nos
    none@ST <- matrix(0, 3, 0)
    none@nc <- 5L
    expect_identical(dim(.Call(rt("merMCMC_VarCorr"), none, NULL)), c(0L, 3L))
    none@sigma <- 1
    expect_identical(dim(.Call(rt("merMCMC_VarCorr"), none, NULL)), c(0L, 4L))
    ## term sizes that do not fill the parameter column
    bad <- ch
    bad@nc <- c(1L, 1L)
    expect_error(.Call(rt("merMCMC_VarCorr"), bad, NULL), "do not agree")
})

test_that("Ctrl-C stops a long chain", {
    skip_if_not_installed("callr")
    p <- callr::r_bg(function() {
        suppressMessages(library(ruvo))
        fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
        cat("started\n")
        tryCatch(mcmc_sample(fm, 1e8, progress = FALSE),
                 interrupt = function(e) "interrupted")
    }, libpath = .libPaths(), package = FALSE)
    on.exit(if (p$is_alive()) p$kill())
    ## wait for the chain to be running, then interrupt it
    for (i in 1:600) {
        if (any(grepl("started", p$read_output_lines()))) break
        Sys.sleep(0.1)
    }
    Sys.sleep(1)
    expect_true(p$is_alive())
    p$interrupt()
    p$wait(30000)
    expect_false(p$is_alive())
    expect_identical(p$get_result(), "interrupted")
})
