## Denominator degrees of freedom for tests of the fixed effects of linear
## mixed models by Satterthwaite's approximation.  For a contrast l,
##   df = 2 (l' V l)^2 / (g' A g),
## V = Var(beta-hat) at the covariance parameters phi, g the gradient of
## l' V(phi) l in phi and A the asymptotic covariance of phi-hat, twice the
## inverse Hessian of the fit's criterion (REML for REML fits).  For a
## contrast matrix of several rows the F statistic gets the df of its
## eigen-components combined as E = sum nu_m / (nu_m - 2),
## ddf = 2 E / (E - rank).  The df do not depend on how the covariance
## parameters are written, so the library's own (relative factors and
## sigma) serve; covariance parameters on a bound stay fixed.

ddf_methods <- c("Satterthwaite", "Kenward-Roger", "none")

check_ddf <- function(ddf) {
    if (!is.character(ddf) || !length(ddf))
        stop("'ddf' must be \"Satterthwaite\", \"Kenward-Roger\" or \"none\"",
             call. = FALSE)
    m <- pmatch(ddf[1L], ddf_methods)
    if (is.na(m))
        stop(gettextf("'ddf' must be \"Satterthwaite\", \"Kenward-Roger\" or \"none\", not \"%s\"",
                      ddf[1L]), call. = FALSE)
    ddf_methods[m]
}

## Free coordinates of the library's parameter vector theta (relative
## covariance factors T S) at the estimates: a scale factor S_j of 0 is on
## its bound, and with it the column j of T; a row of T S that is zero (a
## standard deviation of 0) takes its row of T along.  What remains is a
## local reparametrization of the free standard deviations and
## correlations.
free_theta <- function(x, theta) {
    nc <- vapply(x@ST, nrow, 1L)
    free <- logical(0)
    for (TS in theta_lambdas(theta, nc)) {
        m <- nrow(TS)
        S <- diag(TS)
        rs <- sqrt(rowSums(TS^2))
        tol <- 1e-5 * max(rs, 1e-8)
        fS <- S > tol
        fT <- matrix(FALSE, m, m)
        for (b in seq_len(m)) for (a in seq_len(m))
            if (a > b) fT[a, b] <- fS[b] && rs[a] > tol
        free <- c(free, fS, fT[lower.tri(fT)])
    }
    free
}

## What the df of any contrast need: V, its derivatives in the free
## covariance parameters and their asymptotic covariance.  The criterion
## of a linear model is d(theta, sigma) = a(theta) + nn log(2 pi sigma^2)
## + pwrss(theta) / sigma^2 (a the log determinants, nn = n - p for REML,
## n for ML), and V = sigma^2 (RX'RX)^-1(theta): the derivatives in sigma
## are written out, those in the free coordinates of theta come from
## central differences of a, pwrss and (RX'RX)^-1 at one set of points.
## ok is FALSE when the Hessian is not positive definite.
ddf_setup <- function(x) {
    check_model(x, "object")
    V <- vcov.mer(x, full = FALSE)
    reml <- is_reml(x)
    n <- x@dims[["n"]]
    nn <- n - if (reml) x@dims[["p"]] else 0L
    e <- new.env(parent = emptyenv())
    e$x <- method_copy(x)
    th0 <- .Call(C_mer_ST_getPars, x)
    sig <- scale_of(x)
    free <- which(free_theta(x, th0))
    comp <- function(th) {
        .Call(C_mer_ST_assignPars, e$x, th)
        v <- tryCatch(.Call(C_mer_update_dev, e$x), error = function(err) NA)
        if (!is.finite(v)) return(NULL)
        d <- e$x@deviance
        list(a = d[["logDetL2"]] + if (reml) d[["logDetRX2"]] else 0,
             b = d[["pwrss"]], R = chol2inv(e$x@RX))
    }
    c0 <- comp(th0)
    k <- length(free)
    h <- pmax(abs(th0[free]), 0.1) * 1e-4
    S_pos <- seq_along(th0) %in% diag_positions(x)
    lim <- ifelse(S_pos[free], th0[free] / 2.5, Inf)
    h <- pmin(h, lim)
    ga <- gb <- numeric(k)
    Ha <- Hb <- matrix(0, k, k)
    dR <- vector("list", k)
    plus <- minus <- vector("list", k)
    for (i in seq_len(k)) {
        ei <- replace(numeric(length(th0)), free[i], h[i])
        plus[[i]] <- comp(th0 + ei)
        minus[[i]] <- comp(th0 - ei)
        if (is.null(plus[[i]]) || is.null(minus[[i]]))
            return(list(V = V, ok = FALSE))
        ga[i] <- (plus[[i]]$a - minus[[i]]$a) / (2 * h[i])
        gb[i] <- (plus[[i]]$b - minus[[i]]$b) / (2 * h[i])
        Ha[i, i] <- (plus[[i]]$a - 2 * c0$a + minus[[i]]$a) / h[i]^2
        Hb[i, i] <- (plus[[i]]$b - 2 * c0$b + minus[[i]]$b) / h[i]^2
        dR[[i]] <- (plus[[i]]$R - minus[[i]]$R) / (2 * h[i])
    }
    if (k > 1L) for (i in 1:(k - 1L)) for (j in (i + 1L):k) {
        ei <- replace(numeric(length(th0)), free[i], h[i])
        ej <- replace(numeric(length(th0)), free[j], h[j])
        pp <- comp(th0 + ei + ej); pm <- comp(th0 + ei - ej)
        mp <- comp(th0 - ei + ej); mm <- comp(th0 - ei - ej)
        if (any(vapply(list(pp, pm, mp, mm), is.null, NA)))
            return(list(V = V, ok = FALSE))
        den <- 4 * h[i] * h[j]
        Ha[i, j] <- Ha[j, i] <- (pp$a - pm$a - mp$a + mm$a) / den
        Hb[i, j] <- Hb[j, i] <- (pp$b - pm$b - mp$b + mm$b) / den
    }
    H <- matrix(0, k + 1L, k + 1L)
    H[seq_len(k), seq_len(k)] <- Ha + Hb / sig^2
    H[k + 1L, seq_len(k)] <- H[seq_len(k), k + 1L] <- -2 * gb / sig^3
    H[k + 1L, k + 1L] <- -2 * nn / sig^2 + 6 * c0$b / sig^4
    A <- hessian_cov(H)
    if (is.null(A)) return(list(V = V, ok = FALSE))
    dV <- c(lapply(dR, function(D) sig^2 * D), list(2 * sig * c0$R))
    list(V = V, dV = dV, A = A, ok = TRUE, theta = th0, free = free, h = h)
}

## Positions of the scale factors S in theta (bounded below by 0).
diag_positions <- function(x) {
    nc <- vapply(x@ST, nrow, 1L)
    pos <- 0L
    out <- integer(0)
    for (m in nc) {
        out <- c(out, pos + seq_len(m))
        pos <- pos + (m * (m + 1L)) %/% 2L
    }
    out
}

## Satterthwaite df of the rows of L (one df per row, each a contrast).
contrast_df1 <- function(s, L) {
    if (!s$ok) return(rep(NA_real_, nrow(L)))
    L <- as.matrix(L)
    v <- rowSums((L %*% s$V) * L)
    G <- vapply(s$dV, function(D) rowSums((L %*% D) * L), numeric(nrow(L)))
    G <- matrix(G, nrow(L))
    den <- rowSums((G %*% s$A) * G)
    ifelse(!is.na(den) & den > 0, 2 * v^2 / den, Inf)
}

## Denominator df of the F test of the rows of L together.
contrast_ddf <- function(s, L) {
    if (!s$ok) return(NA_real_)
    if (nrow(L) == 1L) return(contrast_df1(s, L))
    e <- eigen(L %*% s$V %*% t(L), symmetric = TRUE)
    keep <- e$values > 1e-10 * max(e$values)
    P <- t(e$vectors[, keep, drop = FALSE]) %*% L
    nu <- contrast_df1(s, P)
    q <- nrow(P)
    E <- sum(ifelse(nu > 2, nu / (nu - 2), 0))
    if (E > q) 2 * E / (E - q) else NA_real_
}

## Coefficient table with Satterthwaite df and p-values (linear models).
coef_table_ddf <- function(x, tab, ddf) {
    if (ddf == "none" || model_kind(x) != "lmm" || !nrow(tab)) return(tab)
    if (ddf == "Kenward-Roger") {
        s <- kr_setup(x)
        se <- sqrt(diag(s$PhiA))
        p <- nrow(tab)
        df <- vapply(seq_len(p), function(j)
            kr_test(s, diag(p)[j, , drop = FALSE])[["ddf"]], 1)
        tv <- tab[, "Estimate"] / se
        return(cbind(Estimate = tab[, "Estimate"], "Std. Error" = se, df = df,
                     "t value" = tv, "Pr(>|t|)" = 2 * stats::pt(-abs(tv), df)))
    }
    s <- ddf_setup(x)
    df <- contrast_df1(s, diag(nrow(tab)))
    tv <- tab[, "t value"]
    cbind(tab[, 1:2, drop = FALSE], df = df, "t value" = tv,
          "Pr(>|t|)" = 2 * stats::pt(-abs(tv), df))
}

## Sequential F tests of the fixed-effects terms of one model, from the
## orthogonalized effects RX beta / sigma; for linear models with the
## Satterthwaite denominator df and p-values (ddf = "none": the F values
## alone).
anova_terms <- function(x, ddf = "Satterthwaite", type = "I") {
    p <- x@dims[["p"]]
    if (!p) stop("the model has no fixed effects", call. = FALSE)
    if (model_kind(x) == "glmm") return(anova_wald(x, type))
    if (type == "III") return(anova_marginal(x, ddf))
    ## terms of the fixed effects (by parameter for nonlinear models)
    asgn <- fixef_groups(x)
    eff <- drop(x@RX %*% x@fixef) / scale_of(x)
    ua <- unique(asgn)
    df <- vapply(ua, function(a) sum(asgn == a), 1L)
    Fv <- vapply(ua, function(a) sum(eff[asgn == a]^2), 1) / df
    rn <- ua
    if (ddf == "none" || model_kind(x) != "lmm") {
        tab <- data.frame(npar = df, "F value" = Fv, row.names = rn,
                          check.names = FALSE)
        return(structure(tab, heading = "Sequential F tests of fixed-effects terms\n",
                         class = c("anova", "data.frame")))
    }
    if (ddf == "Kenward-Roger") {
        s <- kr_setup(x)
        kr <- vapply(ua, function(a) kr_test(s, x@RX[asgn == a, , drop = FALSE]),
                     c(F = 0, ddf = 0, lambda = 0))
        tab <- data.frame("NumDF" = df, "DenDF" = kr["ddf", ],
                          "F value" = kr["F", ],
                          "Pr(>F)" = stats::pf(kr["F", ], df, kr["ddf", ],
                                               lower.tail = FALSE),
                          row.names = rn, check.names = FALSE)
        return(structure(tab, heading = "Sequential F tests of fixed-effects terms (Kenward-Roger: adjusted covariance, scaled F and denominator df)\n",
                         class = c("anova", "data.frame")))
    }
    s <- ddf_setup(x)
    den <- vapply(ua, function(a)
        contrast_ddf(s, x@RX[asgn == a, , drop = FALSE]), 1)
    tab <- data.frame("NumDF" = df, "DenDF" = den, "F value" = Fv,
                      "Pr(>F)" = stats::pf(Fv, df, den, lower.tail = FALSE),
                      row.names = rn, check.names = FALSE)
    structure(tab, heading = "Sequential F tests of fixed-effects terms (denominator df by Satterthwaite's approximation)\n",
              class = c("anova", "data.frame"))
}

## ------------------------------------------------------- Kenward-Roger

## Kenward and Roger's adjusted covariance of the fixed effects and their
## F tests, for linear models fitted by REML, computed densely (n x n) in
## the linear parametrization of the marginal covariance,
##   Sigma = sum_i phi_i G_i,
## phi the variances and covariances of each term's effects and sigma^2,
## G_i = Z_a Z_b' + Z_b Z_a' (Z_a Z_a' for a variance), diag(1/w) for
## sigma^2.  With Phi = (X' Sigma^-1 X)^-1, P_i = -X' S G_i S X and
## Q_ij = X' S G_i S G_j S X (S = Sigma^-1), W the inverse of the expected
## REML information 1/2 tr(Pi G_i Pi G_j), Pi = S - S X Phi X' S:
##   Phi_A = Phi + 2 Phi [sum_ij W_ij (Q_ij - P_i Phi P_j)] Phi.
## Parameters of terms whose covariance is singular stay fixed.
kr_setup <- function(x) {
    db_refuse(x, "ddf = \"Kenward-Roger\"")
    if (model_kind(x) != "lmm" || !is_reml(x))
        stop("ddf = \"Kenward-Roger\" needs a linear mixed model fitted by REML",
             call. = FALSE)
    n <- x@dims[["n"]]
    if (n > 4000L)
        stop(gettextf("ddf = \"Kenward-Roger\" works with dense n x n matrices and is limited to 4000 observations (this model has %d); use \"Satterthwaite\"",
                      n), call. = FALSE)
    tt <- term_table(x)
    vc <- VarCorr.mer(x)
    s2 <- scale_of(x)^2
    Z <- Matrix::t(x@Zt)
    G <- list()
    phi <- numeric(0)
    for (k in seq_len(nrow(tt))) {
        V <- vc[[k]]
        ev <- eigen(V, symmetric = TRUE, only.values = TRUE)$values
        if (min(ev) <= 1e-8 * max(abs(ev), s2)) next
        nl <- tt$nlev[k]
        cols <- function(a) x@Gp[k] + (a - 1L) * nl + seq_len(nl)
        for (b in seq_len(tt$nc[k])) for (a in b:tt$nc[k]) {
            Za <- Z[, cols(a), drop = FALSE]
            Zb <- Z[, cols(b), drop = FALSE]
            M <- as.matrix(Matrix::tcrossprod(Za, Zb))
            G[[length(G) + 1L]] <- if (a == b) M else M + t(M)
            phi <- c(phi, V[a, b])
        }
    }
    w <- prior_weights(x)
    G[[length(G) + 1L]] <- diag(1 / w, n)
    phi <- c(phi, s2)
    Sigma <- Reduce(`+`, Map(`*`, G, phi))
    S <- chol2inv(chol(Sigma))
    X <- x@X
    SX <- S %*% X
    Phi <- solve(crossprod(X, SX))
    Pi <- S - SX %*% Phi %*% t(SX)
    k <- length(G)
    PG <- lapply(G, function(g) Pi %*% g)
    I <- matrix(0, k, k)
    for (i in seq_len(k)) for (j in i:k)
        I[i, j] <- I[j, i] <- sum(PG[[i]] * t(PG[[j]])) / 2
    W <- solve(I)
    P <- lapply(G, function(g) -crossprod(SX, g %*% SX))
    GSX <- lapply(G, function(g) g %*% SX)
    SGSX <- lapply(GSX, function(m) S %*% m)
    U <- matrix(0, ncol(X), ncol(X))
    for (i in seq_len(k)) for (j in seq_len(k)) {
        Q <- crossprod(GSX[[i]], SGSX[[j]])
        U <- U + W[i, j] * (Q - P[[i]] %*% Phi %*% P[[j]])
    }
    PhiA <- Phi + 2 * Phi %*% U %*% Phi
    dimnames(PhiA) <- dimnames(Phi) <- list(names(x@fixef), names(x@fixef))
    list(Phi = Phi, PhiA = PhiA, P = P, W = W, beta = x@fixef)
}

## Kenward-Roger F test of the rows of L: the scaled statistic, its
## denominator df m and the scale lambda.
kr_test <- function(s, L) {
    l <- nrow(L)
    Phi <- s$Phi
    Theta <- crossprod(L, solve(L %*% Phi %*% t(L), L))
    TP <- lapply(s$P, function(Pi) Theta %*% Phi %*% Pi %*% Phi)
    k <- length(TP)
    tr1 <- vapply(TP, function(m) sum(diag(m)), 1)
    A1 <- sum(s$W * outer(tr1, tr1))
    A2 <- 0
    for (i in seq_len(k)) for (j in seq_len(k))
        A2 <- A2 + s$W[i, j] * sum(TP[[i]] * t(TP[[j]]))
    B <- (A1 + 6 * A2) / (2 * l)
    g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
    den <- 3 * l + 2 * (1 - g)
    c1 <- g / den; c2 <- (l - g) / den; c3 <- (l + 2 - g) / den
    Es <- 1 / (1 - A2 / l)
    Vs <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
    rho <- Vs / (2 * Es^2)
    m <- 4 + (l + 2) / (l * rho - 1)
    lambda <- m / (Es * (m - 2))
    Lb <- L %*% s$beta
    Fv <- lambda * drop(crossprod(Lb, solve(L %*% s$PhiA %*% t(L), Lb))) / l
    c(F = Fv, ddf = m, lambda = lambda)
}
