## Denominator degrees of freedom for tests of the fixed effects of linear
## mixed models by Satterthwaite's approximation.  For a contrast l,
##   df = 2 (l' V l)^2 / (g' A g),
## V = Var(beta-hat) at the covariance parameters phi, g the gradient of
## l' V(phi) l in phi and A the asymptotic covariance of phi-hat, twice the
## inverse Hessian of the fit's criterion (REML for REML fits).  For a
## contrast matrix of several rows the F statistic gets the df of its
## eigen-components combined as E = sum nu_m / (nu_m - 2),
## ddf = 2 E / (E - rank).  Derivatives by central differences with one
## Richardson step; covariance parameters on a bound stay fixed.

ddf_methods <- c("Satterthwaite", "none")

check_ddf <- function(ddf) {
    if (!is.character(ddf) || !length(ddf))
        stop("'ddf' must be \"Satterthwaite\" or \"none\"", call. = FALSE)
    ddf <- ddf[1L]
    if (ddf == "Kenward-Roger")
        stop("ddf = \"Kenward-Roger\" is not available; use \"Satterthwaite\" or \"none\"",
             call. = FALSE)
    m <- pmatch(ddf, ddf_methods)
    if (is.na(m))
        stop(gettextf("'ddf' must be \"Satterthwaite\" or \"none\", not \"%s\"", ddf),
             call. = FALSE)
    ddf_methods[m]
}

## What the df of any contrast need: V, its derivatives in the free
## covariance parameters and their asymptotic covariance.  NULL (with a
## reason) when the Hessian is not positive definite.
ddf_setup <- function(x) {
    cr <- criterion(x)
    h <- criterion_hessian(cr)
    A <- hessian_cov(h$H)
    p <- x@dims[["p"]]
    V <- vcov.mer(x, full = FALSE)
    if (is.null(A))
        return(list(V = V, ok = FALSE))
    phi <- cr$phi
    free <- h$free
    hp <- fd_steps(phi, cr$layout, 1e-3)[free]
    f <- function(z) {
        ph <- phi
        ph[free] <- z
        as.vector(cr$vbeta(ph))
    }
    G <- fd_jacobian(f, phi[free], hp)
    dV <- lapply(seq_len(ncol(G)), function(k) matrix(G[, k], p, p))
    list(V = V, dV = dV, A = A, ok = TRUE)
}

## Satterthwaite df of the rows of L (one df per row, each a contrast).
contrast_df1 <- function(s, L) {
    if (!s$ok) return(rep(NA_real_, nrow(L)))
    vapply(seq_len(nrow(L)), function(r) {
        l <- L[r, ]
        v <- sum(l * (s$V %*% l))
        g <- vapply(s$dV, function(D) sum(l * (D %*% l)), 1)
        den <- sum(g * (s$A %*% g))
        if (!(den > 0)) Inf else 2 * v^2 / den
    }, 1)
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
anova_terms <- function(x, ddf = "Satterthwaite") {
    p <- x@dims[["p"]]
    if (!p) stop("the model has no fixed effects", call. = FALSE)
    asgn <- attr(x@X, "assign")
    if (is.null(asgn)) asgn <- seq_len(p)
    labs <- attr(x@info$terms, "term.labels")
    eff <- drop(x@RX %*% x@fixef) / scale_of(x)
    ua <- unique(asgn)
    df <- vapply(ua, function(a) sum(asgn == a), 1L)
    Fv <- vapply(ua, function(a) sum(eff[asgn == a]^2), 1) / df
    rn <- ifelse(ua == 0L, "(Intercept)", c("", labs)[ua + 1L])
    if (ddf == "none" || model_kind(x) != "lmm") {
        tab <- data.frame(npar = df, "F value" = Fv, row.names = rn,
                          check.names = FALSE)
        return(structure(tab, heading = "Sequential F tests of fixed-effects terms\n",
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
