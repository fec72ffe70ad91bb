## MCMC sampling of linear mixed models: the two update steps against their
## exact conditional distributions computed densely, the sampler's order of
## random variates, state and refusals, and the variances of the samples.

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
mc_fit <- function(dat, terms, weights = NULL, offset = dat$off) {
    x <- ns$lmm_fit(dat$y, dat$X, terms, weights = weights, offset = offset,
                    REML = FALSE)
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
    list(Lam = Lam, Zt = Zt, sw = sw, perm = perm, Ld = Ld, RZX = RZX,
         RX = RX, beta = drop(beta), u = drop(u), off = off)
}

## Unpermuted order of a vector in L's order.
unperm <- function(u, perm) { b <- numeric(length(u)); b[perm] <- u; b }

## Component (term) of each random effect, for terms with one effect each.
comp_of <- function(x) rep(seq_along(x@ST), diff(x@Gp))

## The theta_S system of MCMC_S for spherical effects b (unpermuted) and
## fixed effects beta: C and g.
s_system <- function(x, D, b, beta) {
    cmp <- comp_of(x)
    W <- sapply(seq_along(x@ST), function(k)
        crossprod(D$Zt[cmp == k, , drop = FALSE], b[cmp == k]))
    W <- matrix(W, ncol = length(x@ST)) * D$sw
    r <- (x@y - D$off - drop(x@X %*% beta)) * D$sw
    C <- crossprod(W) + diag(tapply(b^2, cmp, sum), length(x@ST))
    list(C = C, g = drop(crossprod(W, r)))
}

test_that("one iteration follows the closed forms with the draws taken in order", {
    dat <- mc_data()
    cases <- list(
        sigma_ranef = list(terms = two_terms(dat), sigma = TRUE),
        no_sigma_weighted = list(terms = two_terms(dat), sigma = FALSE,
                                 weights = dat$w),
        one_term = list(terms = list(list(f = dat$g1)), sigma = TRUE))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        x <- mc_fit(dat, cs$terms, weights = cs$weights)
        D <- mc_dense(x)
        p <- x@dims[["p"]]; q <- x@dims[["q"]]; n <- x@dims[["n"]]
        nt <- length(x@ST)
        obj <- mc_obj(x, 2L, sigma = cs$sigma)
        pwrss0 <- x@deviance[["pwrss"]]
        devML0 <- x@deviance[["devML"]]
        S0 <- .Call(rt("mer_ST_getPars"), x)

        set.seed(42)
        .Call(rt("mer_MCMCsamp"), obj, x)
        set.seed(42)
        sig <- if (cs$sigma) sqrt(pwrss0 / rchisq(1, n + q)) else 1
        z1 <- rnorm(p); z2 <- rnorm(q); zS <- rnorm(nt)

        expect_equal(D$beta, unname(obj@fixef[, 1]), tolerance = 1e-9)
        d <- sig * backsolve(D$RX, z1)
        beta <- D$beta + d
        u <- D$u + backsolve(t(D$Ld), sig * z2 - D$RZX %*% d)
        b <- unperm(drop(u), D$perm)
        sy <- s_system(x, D, b, beta)
        s <- solve(sy$C, sy$g) + sig * backsolve(chol(sy$C), zS)

        if (cs$sigma) expect_equal(obj@sigma[2], sig, tolerance = 1e-12,
                                   info = nm)
        expect_equal(unname(obj@fixef[, 2]), beta, tolerance = 1e-9, info = nm)
        expect_equal(obj@ranef[, 2], drop(D$Lam %*% b), tolerance = 1e-9,
                     info = nm)
        expect_equal(obj@deviance[2], devML0, tolerance = 1e-12, info = nm)
        expect_equal(obj@ST[, 2], pmax(s, 0), tolerance = 1e-9, info = nm)
        ## sample 0 untouched, the model back at it
        expect_identical(obj@ST[, 1], S0)
        expect_identical(.Call(rt("mer_ST_getPars"), x), S0)
    }
})

test_that("MCMC_fixef_u draws from the conditional distribution of (fixef, ranef)", {
    ## 20000 independent one-iteration runs from the same state: the first
    ## draw of each is from the conditional distribution given ST and
    ## sigma = 1 (no sigma recorded).
    dat <- mc_data(seed = 3)
    x <- mc_fit(dat, two_terms(dat))
    D <- mc_dense(x)
    p <- x@dims[["p"]]; q <- x@dims[["q"]]
    obj <- mc_obj(x, 2L, sigma = FALSE)
    N <- 20000L
    draws <- matrix(0, p + q, N)
    set.seed(123)
    for (i in seq_len(N)) {
        .Call(rt("mer_MCMCsamp"), obj, x)
        draws[, i] <- c(obj@fixef[, 2], obj@ranef[, 2])
    }
    ## exact distribution of (beta, Lambda P' u): the joint factor
    ## R = [Ld' RZX; 0 RX] of the permuted system, covariance R^-1 R^-T
    R <- rbind(cbind(t(D$Ld), D$RZX), cbind(matrix(0, p, q), D$RX))
    Ri <- backsolve(R, diag(p + q))
    Vu <- tcrossprod(Ri)                       # (u permuted, beta)
    G <- matrix(0, p + q, p + q)               # (beta, b) from (u, beta)
    G[seq_len(p), q + seq_len(p)] <- diag(p)
    G[p + seq_len(q), seq_len(q)] <- D$Lam[, D$perm]
    mu <- c(D$beta, drop(D$Lam %*% unperm(D$u, D$perm)))
    Sig <- G %*% Vu %*% t(G)

    ## means within 4 standard errors
    se <- sqrt(diag(Sig) / N)
    expect_true(all(abs(rowMeans(draws) - mu) < 4 * se))
    ## covariances: the sample covariance of N normal vectors has
    ## sd(S_ij) = sqrt((Sig_ii Sig_jj + Sig_ij^2) / (N - 1)); allow 5 sd per
    ## entry (for the 105 distinct entries the chance of a false alarm is
    ## about 1e-4)
    S <- cov(t(draws))
    sdS <- sqrt((tcrossprod(diag(Sig)) + Sig^2) / (N - 1))
    expect_true(all(abs(S - Sig) < 5 * sdS))
    ## the check has power: a draw that ignored the fixed-effects
    ## correction of u would be far off in the covariance of beta and b
    expect_gt(max(abs(Sig[seq_len(p), p + seq_len(q)]) /
                  sdS[seq_len(p), p + seq_len(q)]), 20)
})

test_that("MCMC_S draws from the closed-form conditional distribution", {
    ## Along a chain, given the drawn fixef, ranef and sigma of iteration i
    ## and the S of iteration i - 1, the draw s_i is normal with mean
    ## C^-1 g and covariance sigma^2 C^-1; z_i = R (s_i - C^-1 g) / sigma
    ## (R'R = C) must then be iid standard normal.  With 15 and 12 levels
    ## the scale factors stay far from 0, so the positive part never acts.
    set.seed(5)
    n <- 120
    g1 <- factor(sample(1:15, n, TRUE))
    g2 <- factor(sample(1:12, n, TRUE))
    t1 <- rnorm(n)
    off <- runif(n)
    dat <- list(y = 2 + 0.5 * t1 + off + 3 * rnorm(15)[g1] +
                    2 * rnorm(12)[g2] + rnorm(n),
                X = cbind(1, t1), g1 = g1, g2 = g2, off = off,
                w = runif(n, 0.5, 2))
    N <- 20000L
    for (nm in c("unweighted", "weighted")) {
        x <- mc_fit(dat, two_terms(dat),
                    weights = if (nm == "weighted") dat$w)
        D <- mc_dense(x)
        set.seed(99)
        obj <- .Call(rt("mer_MCMCsamp"), mc_obj(x, N + 1L), x)
        S <- obj@ST
        expect_true(all(S[, -1] > 0.2), info = nm)
        cmp <- comp_of(x)
        i <- seq_len(N) + 1L
        B <- obj@ranef[, i] / S[cmp, i - 1L]
        W1 <- crossprod(D$Zt[cmp == 1, ], B[cmp == 1, ]) * D$sw
        W2 <- crossprod(D$Zt[cmp == 2, ], B[cmp == 2, ]) * D$sw
        r <- (x@y - D$off - x@X %*% obj@fixef[, i]) * D$sw
        C11 <- colSums(W1^2) + colSums(B[cmp == 1, ]^2)
        C22 <- colSums(W2^2) + colSums(B[cmp == 2, ]^2)
        C12 <- colSums(W1 * W2)
        g1 <- colSums(W1 * r)
        g2 <- colSums(W2 * r)
        det <- C11 * C22 - C12^2
        d1 <- S[1, i] - (C22 * g1 - C12 * g2) / det
        d2 <- S[2, i] - (C11 * g2 - C12 * g1) / det
        R11 <- sqrt(C11)
        R12 <- C12 / R11
        R22 <- sqrt(C22 - R12^2)
        z <- rbind(R11 * d1 + R12 * d2, R22 * d2) /
            rep(obj@sigma[i], each = 2)
        expect_true(all(abs(rowMeans(z)) < 4 / sqrt(N)), info = nm)
        V <- cov(t(z))
        ## sd of a sample variance 1: sqrt(2 / N); of a covariance 0:
        ## sqrt(1 / N); 5 sd each
        expect_true(all(abs(diag(V) - 1) < 5 * sqrt(2 / N)), info = nm)
        expect_lt(abs(V[1, 2]), 5 * sqrt(1 / N))
        ## the off-diagonal of C matters: ignoring it would standardize
        ## badly
        expect_gt(max(abs(C12) / sqrt(C11 * C22)), 0.05)
    }
})

test_that("MCMC_S takes the positive part and refuses a component of zeros", {
    ## no group variation at all: the draws of S straddle 0
    set.seed(8)
    n <- 60
    g <- factor(rep(1:6, each = 10))
    dat <- list(y = rnorm(n), X = matrix(1, n, 1))
    x <- ns$lmm_fit(dat$y, dat$X, list(list(f = g)), REML = FALSE)
    set.seed(1)
    ch <- ns$mcmc_sample(x, 400L)
    expect_true(all(ch@ST >= 0))
    expect_gt(sum(ch@ST == 0), 20)
    ## after a zero scale factor the chain goes on (A has zero rows)
    expect_true(all(is.finite(ch@fixef)))
    st <- as.vector(ch@ST)
    expect_true(any(st[-400] == 0 & st[-1] > 0))

    ## a component whose random effects are all 0: scale factor 0 and a
    ## drawn sigma of 0 (the model carries pwrss = 0) leave u = 0 there
    dat <- mc_data()
    y <- mc_fit(dat, two_terms(dat))
    pars <- .Call(rt("mer_ST_getPars"), y)
    .Call(rt("mer_ST_setPars"), y, c(pars[1], 0))
    .Call(rt("mer_update_dev"), y)
    obj <- mc_obj(y, 3L)
    y@deviance[["pwrss"]] <- 0
    expect_error(.Call(rt("mer_MCMCsamp"), obj, y),
                 "Model matrix for theta_S is not positive definite, 2.",
                 fixed = TRUE)
    expect_identical(obj@sigma[2], 0)
})

test_that("chains are reproducible, chunking changes nothing, the fit is kept", {
    dat <- mc_data(seed = 21)
    fit <- ns$lmm_fit(dat$y, dat$X, two_terms(dat), offset = dat$off)
    keep <- lapply(setdiff(slotNames(fit), "env"), function(s) slot(fit, s))
    set.seed(5)
    a <- ns$mcmc_sample(fit, 301L, ranef = TRUE)
    seed_a <- .Random.seed
    set.seed(5)
    b <- ns$mcmc_sample(fit, 301L, ranef = TRUE)
    expect_identical(a, b)
    for (chunk in c(1L, 7L, 300L)) {
        set.seed(5)
        out <- capture.output(
            cc <- ns$mcmc_sample(fit, 301L, ranef = TRUE, progress = TRUE,
                                 chunk = chunk))
        expect_identical(cc, a, info = chunk)
        expect_identical(.Random.seed, seed_a, info = chunk)
    }
    expect_true(any(grepl("100%", out)))
    ## the user's fit keeps its value
    expect_identical(lapply(setdiff(slotNames(fit), "env"),
                            function(s) slot(fit, s)), keep)
    ## a different seed gives a different chain; sample 0 is the fit
    set.seed(6)
    d <- ns$mcmc_sample(fit, 301L, ranef = TRUE)
    expect_false(identical(d@fixef[, 2], a@fixef[, 2]))
    expect_equal(a@ST[, 1], .Call(rt("mer_ST_getPars"), fit))
    expect_equal(unname(a@fixef[, 1]), unname(fit@fixef), tolerance = 1e-3)
    expect_equal(a@sigma[1], fit@deviance[["sigmaREML"]], tolerance = 1e-3)
    expect_identical(a@ranef, b@ranef)
    expect_equal(dim(a@ranef), c(fit@dims[["q"]], 301L))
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

test_that("empty sigma draws no chi-square; empty ranef changes no draw", {
    dat <- mc_data(seed = 4)
    x <- mc_fit(dat, two_terms(dat))
    run <- function(sigma, ranef) {
        y <- ns$mer_copy(x)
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
})

test_that("the sampler refuses generalized models and terms with two effects", {
    dat <- mc_data(seed = 6)
    n <- dat$n
    ## a generalized model: refused after the first sigma draw
    x <- mc_fit(dat, two_terms(dat))
    g <- ns$mer_copy(x)
    g@muEta <- rep(1, n)
    obj <- mc_obj(g, 4L)
    keep <- lapply(c("fixef", "u", "ST", "deviance", "A", "ranef"),
                   function(s) slot(g, s))
    set.seed(9)
    seed0 <- .Random.seed
    expect_error(.Call(rt("mer_MCMCsamp"), obj, g), "Update not yet written",
                 fixed = TRUE)
    expect_identical(.Random.seed, seed0)
    expect_identical(lapply(c("fixef", "u", "ST", "deviance", "A", "ranef"),
                            function(s) slot(g, s)), keep)
    set.seed(9)
    expect_equal(obj@sigma[2],
                 sqrt(g@deviance[["pwrss"]] / rchisq(1, n + g@dims[["q"]])))
    expect_identical(unname(obj@fixef[, 2]), c(0, 0))
    expect_identical(obj@deviance[2], 0)

    ## a random intercept and slope: refused after the first draw of the
    ## effects and the first deviance record
    y <- mc_fit(dat, list(list(f = dat$g1, Z = cbind(1, dat$t1))))
    obj <- mc_obj(y, 4L)
    S0 <- .Call(rt("mer_ST_getPars"), y)
    set.seed(9)
    seed0 <- .Random.seed
    expect_error(.Call(rt("mer_MCMCsamp"), obj, y),
                 "Code for non-trivial theta_T not yet written", fixed = TRUE)
    expect_identical(.Random.seed, seed0)
    expect_identical(obj@deviance[2], y@deviance[["devML"]])
    expect_identical(unname(y@fixef), unname(obj@fixef[, 2]))
    expect_identical(y@ranef, obj@ranef[, 2])
    expect_true(all(obj@fixef[, 2] != 0))
    expect_identical(obj@ST[, 2], c(0, 0, 0))
    expect_identical(.Call(rt("mer_ST_getPars"), y), S0)
    ## through the R function the fit is left alone
    fit <- ns$mer_copy(y)
    expect_error(ns$mcmc_sample(fit, 3L),
                 "Code for non-trivial theta_T not yet written", fixed = TRUE)
    expect_identical(fit@fixef, y@fixef)
})

test_that("MCMC_S needs A on Zt's pattern", {
    dat <- mc_data(seed = 7)
    x <- mc_fit(dat, list(list(f = dat$g1)))
    ## an explicit zero in column 1 of A at a row Zt does not store there
    A <- x@A
    r0 <- A@i[1]
    extra <- if (r0 == 0L) 1L else 0L
    i1 <- sort(c(A@i[1], extra))
    x1 <- if (extra < r0) c(0, A@x[1]) else c(A@x[1], 0)
    A2 <- new("dgCMatrix", Dim = A@Dim, p = c(0L, A@p[-1] + 1L),
              i = c(i1, A@i[-1]), x = c(x1, A@x[-1]))
    x@A <- A2
    x@L <- .Call(rt("mer_create_L"), A2)
    .Call(rt("mer_ST_setPars"), x, .Call(rt("mer_ST_getPars"), x))
    .Call(rt("mer_update_dev"), x)
    set.seed(1)
    expect_error(.Call(rt("mer_MCMCsamp"), mc_obj(x, 3L), x),
                 "Code not yet written for MCMC_S with NLMMs", fixed = TRUE)
})

test_that("merMCMC_VarCorr gives the variances of every sample", {
    dat <- mc_data(seed = 9)
    x <- mc_fit(dat, two_terms(dat))
    set.seed(2)
    ch <- ns$mcmc_sample(x, 25L)
    vc <- .Call(rt("merMCMC_VarCorr"), ch, 0L)
    expect_identical(dim(vc), c(25L, 3L))
    expect_null(dimnames(vc))
    expect_equal(vc[, 1:2], t(ch@ST) ^ 2 * ch@sigma^2)
    expect_equal(vc[, 3], ch@sigma^2)

    nos <- ch
    nos@sigma <- numeric(0)
    vc0 <- .Call(rt("merMCMC_VarCorr"), nos, NULL)
    expect_identical(dim(vc0), c(25L, 2L))
    expect_equal(vc0, t(ch@ST) ^ 2)

    ## no samples: no rows, nc is not examined
    none <- nos
    none@ST <- matrix(0, 3, 0)
    none@nc <- 2L
    expect_identical(dim(.Call(rt("merMCMC_VarCorr"), none, NULL)), c(0L, 3L))
    none@sigma <- 1
    expect_identical(dim(.Call(rt("merMCMC_VarCorr"), none, NULL)), c(0L, 4L))
    ## a term with two effects
    two <- ch
    two@ST <- matrix(1, 4, 2)
    two@nc <- c(1L, 2L)
    two@sigma <- c(1, 2)
    expect_error(.Call(rt("merMCMC_VarCorr"), two, NULL), "Code not yet written",
                 fixed = TRUE)
})
