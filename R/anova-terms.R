## Tests of the fixed-effects terms of one model beyond the sequential F
## tests: marginal F tests (each term given all the others) and Wald
## chi-square tests of generalized models.

## "I" (sequential) or "III" (marginal); nlme's names are accepted too.
check_anova_type <- function(type) {
    types <- c("I", "III", "sequential", "marginal")
    if (!is.character(type) || length(type) != 1L || is.na(type))
        stop("'type' must be \"I\" (sequential) or \"III\" (marginal)",
             call. = FALSE)
    m <- match(type, types)
    if (is.na(m))
        stop(gettextf("'type' must be \"I\" (sequential) or \"III\" (marginal), not \"%s\"",
                      type), call. = FALSE)
    c("I", "III", "I", "III")[m]
}

## Marginal F tests: for the coefficients beta_T of a term,
## F = beta_T' V_TT^-1 beta_T / df_T, V the covariance of the fixed effects;
## for linear models with Satterthwaite's denominator df of the contrast
## (or Kenward and Roger's scaled F and df).
anova_marginal <- function(x, ddf = "Satterthwaite") {
    p <- x@dims[["p"]]
    asgn <- fixef_groups(x)
    ua <- unique(asgn)
    V <- vcov.mer(x, full = FALSE)
    beta <- x@fixef
    rows <- lapply(ua, function(a) diag(p)[asgn == a, , drop = FALSE])
    df <- vapply(rows, nrow, 1L)
    Fv <- vapply(rows, function(L) {
        b <- drop(L %*% beta)
        sum(b * solve(L %*% V %*% t(L), b))
    }, 1) / df
    head <- "Marginal F tests of fixed-effects terms (each term given all the others)"
    if (ddf == "none" || model_kind(x) != "lmm") {
        tab <- data.frame(npar = df, "F value" = Fv, row.names = ua,
                          check.names = FALSE)
        return(structure(tab, heading = paste0(head, "\n"),
                         class = c("anova", "data.frame")))
    }
    if (ddf == "Kenward-Roger") {
        s <- kr_setup(x)
        kr <- vapply(rows, function(L) kr_test(s, L),
                     c(F = 0, ddf = 0, lambda = 0))
        Fv <- kr["F", ]
        den <- kr["ddf", ]
        head <- paste0(head, "; Kenward-Roger: adjusted covariance, scaled F and denominator df")
    } else {
        s <- ddf_setup(x)
        den <- vapply(rows, function(L) contrast_ddf(s, L), 1)
        head <- paste0(head, "; denominator df by Satterthwaite's approximation")
    }
    tab <- data.frame("NumDF" = df, "DenDF" = den, "F value" = Fv,
                      "Pr(>F)" = stats::pf(Fv, df, den, lower.tail = FALSE),
                      row.names = ua, check.names = FALSE)
    structure(tab, heading = paste0(head, "\n"),
              class = c("anova", "data.frame"))
}

## Wald chi-square tests of the fixed-effects terms of a generalized
## model, from vcov() (by default the covariance from the Hessian of the
## criterion).  Marginal: beta_T' V_TT^-1 beta_T.  Sequential: with R the
## upper Cholesky factor of V^-1, the squares of R beta summed over the
## term's coefficients (each term after the terms before it).
anova_wald <- function(x, type = "I") {
    p <- x@dims[["p"]]
    asgn <- fixef_groups(x)
    ua <- unique(asgn)
    vc <- fixef_vcov(x, TRUE)
    V <- vc$V
    beta <- x@fixef
    df <- vapply(ua, function(a) sum(asgn == a), 1L)
    chisq <- if (type == "III")
        vapply(ua, function(a) {
            j <- asgn == a
            sum(beta[j] * solve(V[j, j, drop = FALSE], beta[j]))
        }, 1)
    else {
        R <- chol(chol2inv(chol(V)))
        eff <- drop(R %*% beta)
        vapply(ua, function(a) sum(eff[asgn == a]^2), 1)
    }
    tab <- data.frame(Df = df, Chisq = chisq,
                      "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE),
                      row.names = ua, check.names = FALSE)
    src <- if (vc$type == "full") "covariance of the fixed effects from the Hessian of the criterion"
           else "covariance of the fixed effects given the covariance parameters"
    structure(tab, heading = sprintf("%s Wald chi-square tests of fixed-effects terms (%s)\n",
                                     if (type == "III") "Marginal" else "Sequential",
                                     src),
              class = c("anova", "data.frame"))
}
