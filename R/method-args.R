## The arguments of the methods for fitted models that need more than a
## line: population-level fitted values, standard errors of predictions,
## the two covariances of the fixed effects, and the checks of anova's
## arguments.

check_level <- function(level) {
    if (!is.numeric(level) || length(level) != 1L || !level %in% c(0, 1))
        stop("'level' must be 0 (population) or 1 (with the random effects)",
             call. = FALSE)
    level
}

## Fitted means on the observations at level 0 or 1 (unnamed, no padding).
fitted_values <- function(x, level = 1) {
    kind <- model_kind(x)
    if (kind == "lmm") return(linear_predictor(x, random = level == 1))
    if (level == 1) return(x@mu + 0)
    if (kind == "glmm")
        return(family.mer(x)$linkinv(linear_predictor(x, random = FALSE)))
    unname(predict_nlmm(x, NULL, 0))
}

## d mu / d eta of a generalized model at level 0 or 1.
mu_eta <- function(x, level) {
    if (level == 1) return(x@muEta)
    family.mer(x)$mu.eta(linear_predictor(x, random = FALSE))
}

## Standard errors and confidence intervals of population-level
## predictions: Var(x' beta-hat) from vcov(), on the link scale; on the
## response scale by the delta method, the interval's ends mapped through
## the inverse link.  Linear models take the t quantile with each
## prediction's Satterthwaite df, generalized models the normal one.
prediction_se <- function(object, X, eta, newdata, fam, resp, se.fit,
                          interval, conf.level) {
    if (!is.numeric(conf.level) || length(conf.level) != 1L ||
        !(conf.level > 0 && conf.level < 1))
        stop("'conf.level' must be a single number between 0 and 1",
             call. = FALSE)
    V <- vcov.mer(object)
    se <- sqrt(pmax(rowSums((X %*% V) * X), 0))
    if (is.null(newdata)) {
        se <- stats::napredict(na_info(object), se)
    }
    names(se) <- names(eta)
    z <- prediction_quantile(object, X, conf.level)
    if (is.null(newdata)) z <- stats::napredict(na_info(object), z)
    fit <- if (resp) fam$linkinv(eta) else eta
    sef <- if (resp) se * abs(fam$mu.eta(eta)) else se
    if (interval == "none") return(list(fit = fit, se.fit = sef))
    lo <- eta - z * se
    hi <- eta + z * se
    if (resp) {
        a <- fam$linkinv(lo); b <- fam$linkinv(hi)
        lo <- pmin(a, b); hi <- pmax(a, b)
    }
    m <- cbind(fit = fit, lwr = lo, upr = hi)
    rownames(m) <- names(eta)
    if (isTRUE(se.fit)) list(fit = m, se.fit = sef) else m
}

## Quantiles of confidence intervals of the predictions X beta: of t with
## the Satterthwaite df of each row of X for linear models (the normal one
## where the df cannot be had), of the normal distribution otherwise.
prediction_quantile <- function(object, X, conf.level) {
    a <- 1 - (1 - conf.level) / 2
    df <- rep(Inf, nrow(X))
    if (model_kind(object) == "lmm" && nrow(X)) {
        ok <- stats::complete.cases(X)
        df[ok] <- contrast_df1(ddf_setup(object), X[ok, , drop = FALSE])
        df[is.na(df)] <- Inf
    }
    stats::qt(a, df)
}

## Covariance of the fixed effects and which one it is: "full" from the
## Hessian of a generalized model's criterion, "conditional" on the
## covariance parameters (linear models: the usual one).
fixef_vcov <- function(x, full = TRUE) {
    p <- x@dims[["p"]]
    nm <- names(x@fixef)
    if (!p) return(list(V = matrix(numeric(0), 0L, 0L), type = "none"))
    V <- scale_of(x)^2 * chol2inv(x@RX)
    dimnames(V) <- list(nm, nm)
    kind <- model_kind(x)
    type <- if (kind == "lmm") "lmm" else "conditional"
    if (isTRUE(full) && kind == "glmm" && !x@dims[["useScale"]]) {
        check_model(x, "object")
        Vf <- if (rowless(x)) x@db$vcov
              else tryCatch(vcov_full(x), error = function(e) NULL)
        if (is.null(Vf))
            warning("the Hessian of the criterion is not positive definite: standard errors conditional on the covariance parameters",
                    call. = FALSE)
        else {
            V <- Vf
            type <- "full"
        }
    }
    list(V = V, type = type)
}

## The line of the summary that says where the standard errors come from.
vcov_note <- function(s) {
    crit <- if (grepl("quadrature", s$title)) "adaptive quadrature" else "Laplace"
    switch(s$vcov_type,
           full = sprintf("Standard errors from the Hessian of the %s criterion in the covariance parameters and fixed effects.",
                          crit),
           conditional = "Standard errors conditional on the estimated covariance parameters.",
           lmm = switch(s$ddf,
                        Satterthwaite = "Degrees of freedom by Satterthwaite's approximation.",
                        "Kenward-Roger" = "Standard errors and degrees of freedom by Kenward and Roger's method.",
                        NULL),
           NULL)
}

## Arguments of anova() beyond the first model: fitted mixed models only;
## anything else is named in the error.
check_anova_args <- function(dots, exprs, first = "object") {
    if (!length(dots)) return(invisible())
    nm <- names(dots)
    if (is.null(nm)) nm <- rep("", length(dots))
    for (i in seq_along(dots)) {
        m <- dots[[i]]
        if (is(m, "mer")) next
        if (nzchar(nm[i]))
            stop(gettextf("anova() does not take argument '%s'", nm[i]),
                 call. = FALSE)
        stop(gettextf("anova() compares models of class \"mer\" only: '%s' is of class \"mer\", '%s' of class \"%s\"",
                      first, deparse1(exprs[[i]]), class(m)[1L]), call. = FALSE)
    }
    invisible()
}

## Likelihoods compare only for the same values of the same response, as
## stats::anova keeps to models of one response: an error naming the first
## model (of mods, named nms) fitted to another response than the first.
check_same_response <- function(mods, nms) {
    y1 <- as.vector(mods[[1L]]@y)
    for (i in seq_along(mods)[-1L]) {
        if (identical(as.vector(mods[[i]]@y), y1)) next
        r <- vapply(mods[c(1L, i)], function(m) {
            yn <- m@info$yname
            if (is.null(yn)) "?" else yn
        }, "")
        stop(gettextf("models were not all fitted to the same response: '%s' to %s, '%s' to %s%s; a likelihood-ratio test compares models of one response",
                      nms[1L], r[1L], nms[i], r[2L],
                      if (r[1L] == r[2L]) " with other values" else ""),
             call. = FALSE)
    }
    invisible()
}
