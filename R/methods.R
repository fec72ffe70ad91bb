## Methods for fitted mer objects.  None of them changes its argument: the
## ones that run in-place routines work on a deep copy (mer_copy).

## ---------------------------------------------------------------- helpers

model_kind <- function(x) {
    if (length(x@V)) "nlmm"
    else if (length(x@muEta) || (no_rows(x) && db_generalized(x))) "glmm"
    else "lmm"
}

## rowless(x), told by Zt's columns first: the class test in it, is(),
## costs more than an evaluation of a small model, and the fit asks often
no_rows <- function(x) !x@Zt@Dim[[2L]] && rowless(x)

is_reml <- function(x) model_kind(x) == "lmm" && x@dims[["isREML"]] != 0L

prior_weights <- function(x)
    if (length(x@pWt)) x@pWt else rep.int(1, x@dims[["n"]])

## Sizes and names of the random-effects terms.
term_table <- function(x) {
    nt <- length(x@ST)
    nc <- vapply(x@ST, nrow, 1L)
    nlev <- diff(x@Gp) %/% nc
    asgn <- attr(x@flist, "assign")
    data.frame(nc = nc, nlev = nlev, factor = asgn,
               name = names(x@flist)[asgn], stringsAsFactors = FALSE)
}

## Random effects of each term as a levels x effects matrix.
ranef_blocks <- function(x) {
    tt <- term_table(x)
    lapply(seq_len(nrow(tt)), function(k) {
        B <- matrix(x@ranef[(x@Gp[k] + 1L):x@Gp[k + 1L]], tt$nlev[k],
                    tt$nc[k])
        dimnames(B) <- list(levels(x@flist[[tt$factor[k]]]), x@cnames[[k]])
        B
    })
}

## Residual scale as the library computes it with the criterion:
## sqrt(pwrss/n) for ML, sqrt(pwrss/(n - p)) for REML; 1 for families
## without scale.
scale_of <- function(x) {
    if (!x@dims[["useScale"]]) return(1)
    x@deviance[[if (is_reml(x)) "sigmaREML" else "sigmaML"]]
}

## Linear predictor with or without the random effects, on the observations.
linear_predictor <- function(x, random = TRUE) {
    eta <- drop(x@X %*% x@fixef)
    if (length(x@offset)) eta <- eta + x@offset
    if (random) eta <- eta + as.vector(Matrix::crossprod(x@Zt, x@ranef))
    eta
}

na_info <- function(x) x@info$na.action

## ------------------------------------------------------------ accessors

fixef.mer <- function(object, ...) {
    check_dots(list(...), "fixef")
    object@fixef + 0
}

## postVar is the older name of condVar.
ranef.mer <- function(object, condVar = FALSE, postVar = FALSE, ...) {
    check_dots(list(...), "ranef")
    condVar <- isTRUE(condVar) || isTRUE(postVar)
    if (condVar) check_model(object, "object")
    B <- ranef_blocks(object)
    tt <- term_table(object)
    cv <- if (condVar) cond_var(object) else NULL
    out <- lapply(seq_along(object@flist), function(i) {
        ks <- which(tt$factor == i)
        df <- as.data.frame(do.call(cbind, B[ks]), check.names = FALSE)
        if (condVar) attr(df, "condVar") <- cv[[i]]
        df
    })
    names(out) <- names(object@flist)
    class(out) <- "ranef.mer"
    out
}

print.ranef.mer <- function(x, ...) {
    for (nm in names(x)) {
        cat("$", nm, "\n", sep = "")
        d <- x[[nm]]
        attr(d, "condVar") <- NULL
        print(d, ...)
        cat("\n")
    }
    invisible(x)
}

## Conditional variance-covariance matrices of the random effects: for each
## grouping factor an nc x nc x nlev array over all effects of the terms on
## that factor (in the order of ranef's columns), scaled by the residual
## variance of scale_of().
cond_var <- function(x) {
    check_model(x)
    nf <- length(x@flist)
    cv <- .Call(C_mer_postVar, x, rep(TRUE, nf))
    ## one term per factor: the routine's arrays are those of the terms
    if (nf == length(x@ST)) cv <- cv[match(seq_len(nf), attr(x@flist, "assign"))]
    cv
}

coef.mer <- function(object, ...) {
    check_dots(list(...), "coef")
    fe <- object@fixef
    re <- ranef.mer(object)
    out <- lapply(re, function(r) {
        m <- matrix(fe, nrow(r), length(fe), byrow = TRUE,
                    dimnames = list(rownames(r), names(fe)))
        m <- as.data.frame(m, check.names = FALSE)
        for (nm in names(r)) {
            if (nm %in% names(m)) m[[nm]] <- m[[nm]] + r[[nm]]
            else m[[nm]] <- r[[nm]]
        }
        m
    })
    class(out) <- "coef.mer"
    out
}

print.coef.mer <- function(x, ...) {
    print(unclass(x), ...)
    invisible(x)
}

VarCorr.mer <- function(x, sigma = 1, ...) {
    check_dots(list(...), "VarCorr")
    sc <- scale_of(x)
    tt <- term_table(x)
    out <- lapply(seq_len(nrow(tt)), function(k) {
        TS <- TS_factor(x@ST[[k]])
        V <- sc^2 * TS %*% t(TS)
        dimnames(V) <- list(x@cnames[[k]], x@cnames[[k]])
        sd <- sqrt(diag(V))
        cr <- V / outer(sd, sd)
        cr[!is.finite(cr)] <- 0
        diag(cr) <- 1
        attr(V, "stddev") <- sd
        attr(V, "correlation") <- cr
        V
    })
    names(out) <- tt$name
    attr(out, "sc") <- if (x@dims[["useScale"]]) sc else NA
    class(out) <- "VarCorr.mer"
    out
}

## The random-effects table: one row per effect, then the residual.
format_VarCorr <- function(vc, digits = 4) {
    maxnc <- max(vapply(vc, nrow, 1L))
    ncor <- max(maxnc - 1L, 0L)
    rows <- list()
    for (k in seq_along(vc)) {
        V <- vc[[k]]
        sd <- attr(V, "stddev")
        cr <- attr(V, "correlation")
        for (j in seq_len(nrow(V))) {
            corr <- if (j > 1L) formatC(cr[j, seq_len(j - 1L)], digits = 2,
                                       format = "f") else character(0)
            rows[[length(rows) + 1L]] <-
                c(if (j == 1L) names(vc)[k] else "", rownames(V)[j],
                  format(V[j, j], digits = digits),
                  format(sd[j], digits = digits),
                  c(corr, rep("", ncor - length(corr))))
        }
    }
    sc <- attr(vc, "sc")
    if (!is.na(sc))
        rows[[length(rows) + 1L]] <-
            c("Residual", "", format(sc^2, digits = digits),
              format(sc, digits = digits), rep("", ncor))
    m <- do.call(rbind, rows)
    colnames(m) <- c("Group", "Effect", "Variance", "Std.Dev.",
                     if (ncor) c("Corr", rep("", ncor - 1L)))
    rownames(m) <- rep("", nrow(m))
    m
}

print.VarCorr.mer <- function(x, digits = 4, ...) {
    print(format_VarCorr(x, digits), quote = FALSE, right = FALSE)
    invisible(x)
}

sigma.mer <- function(object, ...) {
    check_dots(list(...), "sigma")
    scale_of(object)
}

nobs.mer <- function(object, ...) {
    check_dots(list(...), "nobs")
    object@dims[["n"]]
}

## Log-likelihood (or the REML criterion's log) from the library's
## criterion.  Models with normal residuals: the criterion leaves out the
## term sum(log w) of the weighted normal density (variance sigma^2 / w).
logLik.mer <- function(object, REML = NULL, ...) {
    check_dots(list(...), "logLik")
    kind <- model_kind(object)
    if (is.null(REML)) REML <- is_reml(object)
    if (REML && kind != "lmm")
        stop("the REML criterion exists only for linear mixed models")
    d <- object@deviance
    wll <- if (length(object@pWt)) sum(log(object@pWt)) / 2
           else if (rowless(object)) object@db$sumlogw / 2 else 0
    val <- if (kind == "lmm") {
        ## the solution step stores both criteria at the current parameters
        -(if (REML) d[["devREML"]] else d[["devML"]]) / 2 + wll
    } else if (length(object@muEta) || db_generalized(object)) {
        ## the Laplace (or quadrature) deviance counts deviance residuals;
        ## the saturated log-likelihood turns it into -2 log-likelihood
        sat <- if (rowless(object)) object@db$saturated
               else saturated_loglik(family.mer(object), object@y,
                                     prior_weights(object))
        -d[["devML"]] / 2 + if (is.na(sat)) 0 else sat
    } else -d[["devML"]] / 2 + wll
    ## as in nlme, a REML criterion counts n - p observations (for BIC)
    structure(val, nobs = object@dims[["n"]] -
                       if (REML) object@dims[["p"]] else 0L,
              df = as.numeric(object@dims[["p"]] + object@dims[["np"]] +
                              (object@dims[["useScale"]] != 0L)),
              REML = REML, class = "logLik")
}

deviance.mer <- function(object, REML = FALSE, ...) {
    check_dots(list(...), "deviance")
    -2 * as.numeric(logLik.mer(object, REML = REML))
}

## level 0: the population level (fixed effects only), level 1: with the
## random effects.
fitted.mer <- function(object, level = 1, ...) {
    check_dots(list(...), "fitted")
    if (is.numeric(level) && length(level) > 1L)
        return(fitted_levels(object, level))
    v <- fitted_values(object, check_level(level))
    names(v) <- rownames(object@info$frame)
    stats::napredict(na_info(object), v)
}

## Several levels (level = 0:1): a matrix with one column per level, as
## nlme gives, named "fixed" and by the grouping factor (the factors joined
## by " + " when there are several: level 1 has all their effects).
fitted_levels <- function(object, level) {
    if (anyNA(level) || anyDuplicated(level) || !all(level %in% c(0, 1)))
        stop("'level' must be 0, 1 or 0:1 (population, with the random effects, or both)",
             call. = FALSE)
    m <- vapply(level, function(l) fitted_values(object, l),
                numeric(object@dims[["n"]]))
    m <- matrix(m, ncol = length(level))
    dimnames(m) <- list(rownames(object@info$frame),
                        ifelse(level == 0, "fixed",
                               paste(names(object@flist), collapse = " + ")))
    stats::napredict(na_info(object), m)
}

residuals.mer <- function(object, type = c("response", "pearson", "working",
                                           "deviance"), level = 1, ...) {
    check_dots(list(...), "residuals")
    type <- match.arg(type)
    level <- check_level(level)
    kind <- model_kind(object)
    mu <- fitted_values(object, level)
    r <- object@y - mu
    w <- prior_weights(object)
    r <- switch(type,
                response = r,
                working = if (has_link(object)) r / mu_eta(object, level) else r,
                pearson = if (has_link(object))
                              r * sqrt(w / family.mer(object)$variance(mu))
                          else r * sqrt(w) / scale_of(object),
                deviance = if (has_link(object)) {
                    fam <- object@info$family
                    sign(r) * sqrt(pmax(fam$dev.resids(object@y, mu, w), 0))
                } else r * sqrt(w))
    names(r) <- rownames(object@info$frame)
    stats::naresid(na_info(object), r)
}

## For generalized models by default from the Hessian of the criterion in
## (covariance parameters, fixed effects); full = FALSE gives the one
## conditional on the covariance parameters (the only one for the others).
vcov.mer <- function(object, full = TRUE, ...) {
    check_dots(list(...), "vcov")
    fixef_vcov(object, full)$V
}

formula.mer <- function(x, ...) x@info$formula

getCall.mer <- function(x, ...) x@info$call

family.mer <- function(object, ...) {
    f <- object@info$family
    if (is.null(f)) stats::gaussian() else f
}

model.frame.mer <- function(formula, ...) formula@info$frame

model.matrix.mer <- function(object, type = c("fixed", "random"), ...) {
    type <- match.arg(type)
    if (type == "random") return(Matrix::t(object@Zt))
    ## the rows named as the model frame's (the fitted object keeps X
    ## without its n names)
    X <- object@X + 0
    rn <- rownames(object@info$frame)
    if (!is.null(rn) && length(rn) == nrow(X)) rownames(X) <- rn
    X
}

## ------------------------------------------------------------ prediction

predict.mer <- function(object, newdata = NULL, level = 1,
                        allow.new.levels = FALSE,
                        type = c("link", "response"), na.action = stats::na.pass,
                        se.fit = FALSE,
                        interval = c("none", "confidence", "prediction"),
                        conf.level = 0.95, ...) {
    check_dots(list(...), "predict")
    type <- match.arg(type)
    interval <- match.arg(interval)
    level <- check_level(level)
    kind <- model_kind(object)
    if (interval == "prediction")
        return(prediction_interval(object, newdata, level, allow.new.levels,
                                   na.action, se.fit, conf.level))
    want_se <- isTRUE(se.fit) || interval == "confidence"
    if (want_se && level != 0)
        stop("'se.fit' and interval = \"confidence\" are available at the population level only: use level = 0",
             call. = FALSE)
    if (want_se && kind == "nlmm")
        stop("'se.fit' and 'interval' are not available for nonlinear models",
             call. = FALSE)
    fam <- family.mer(object)
    if (kind == "nlmm") {
        eta <- predict_nlmm(object, newdata, level, allow.new.levels)
        return(if (type == "response" && has_link(object)) fam$linkinv(eta)
               else eta)
    }
    X <- object@X
    if (is.null(newdata)) {
        eta <- linear_predictor(object, random = level == 1)
        names(eta) <- rownames(object@info$frame)
        eta <- stats::napredict(na_info(object), eta)
    } else {
        info <- object@info
        tX <- stats::delete.response(info$terms)
        newdata <- check_newdata(newdata, predict_vars(object, level),
                                 environment(info$formula))
        mf <- stats::model.frame(tX, newdata, na.action = na.action,
                                 xlev = info$xlevels)
        X <- stats::model.matrix(tX, mf, contrasts.arg = info$contrasts)
        X <- X[, names(object@fixef), drop = FALSE]
        eta <- drop(X %*% object@fixef)
        off <- stats::model.offset(mf)
        if (!is.null(off)) eta <- eta + off
        eta <- eta + call_offset(object, newdata, mf)
        if (level == 1) {
            B <- ranef_blocks(object)
            re <- newdata_re(object, newdata, na.action, allow.new.levels)
            for (k in seq_along(re)) {
                Bk <- B[[k]][re[[k]]$idx, , drop = FALSE]
                Bk[re[[k]]$new, ] <- 0
                eta <- eta + rowSums(re[[k]]$Z * Bk)
            }
        }
        names(eta) <- rownames(mf)
    }
    resp <- type == "response" && kind == "glmm"
    if (!want_se) return(if (resp) fam$linkinv(eta) else eta)
    prediction_se(object, X, eta, newdata, fam, resp, se.fit, interval,
                  conf.level)
}

## ------------------------------------------------------------ simulation

## use.u = TRUE: conditional on the fitted random effects (new residuals
## or family responses only).
simulate.mer <- function(object, nsim = 1, seed = NULL, use.u = FALSE, ...) {
    check_dots(list(...), "simulate")
    if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) ||
        nsim < 1 || nsim != round(nsim))
        stop("'nsim' must be a positive whole number (the number of simulated responses)",
             call. = FALSE)
    if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE))
        stats::runif(1)
    if (is.null(seed)) RNGstate <- get(".Random.seed", envir = .GlobalEnv)
    else {
        R.seed <- get(".Random.seed", envir = .GlobalEnv)
        set.seed(seed)
        RNGstate <- structure(seed, kind = as.list(RNGkind()))
        on.exit(assign(".Random.seed", R.seed, envir = .GlobalEnv))
    }
    kind <- model_kind(object)
    n <- object@dims[["n"]]
    tt <- term_table(object)
    eta0 <- linear_predictor(object, random = FALSE)
    sc <- scale_of(object)
    w <- prior_weights(object)
    fam <- family.mer(object)
    if (kind == "nlmm" && isTRUE(use.u))
        stop("'use.u = TRUE' is not available for nonlinear models", call. = FALSE)
    sims <- if (kind == "nlmm") simulate_nlmm(object, nsim)
            else vector("list", nsim)
    if (kind != "nlmm") for (i in seq_len(nsim)) {
        b <- if (isTRUE(use.u)) object@ranef else numeric(object@dims[["q"]])
        if (!isTRUE(use.u)) for (k in seq_len(nrow(tt))) {
            U <- matrix(stats::rnorm(tt$nlev[k] * tt$nc[k]), tt$nlev[k],
                        tt$nc[k])
            b[(object@Gp[k] + 1L):object@Gp[k + 1L]] <-
                sc * U %*% t(TS_factor(object@ST[[k]]))
        }
        eta <- eta0 + as.vector(Matrix::crossprod(object@Zt, b))
        sims[[i]] <- if (kind == "lmm")
            eta + sc * stats::rnorm(n) / sqrt(w)
        else simulate_family(fam, fam$linkinv(eta), w, sc)
    }
    out <- as.data.frame(sims)
    names(out) <- paste0("sim_", seq_len(nsim))
    rownames(out) <- rownames(object@info$frame)
    attr(out, "seed") <- RNGstate
    out
}

## Responses of the family about means mu with prior weights w; sigma is
## the residual scale of the families that have one (variance sigma^2 / w).
simulate_family <- function(fam, mu, w, sigma = 1) {
    n <- length(mu)
    switch(fam$family,
           binomial = stats::rbinom(n, round(w), mu) / pmax(round(w), 1),
           poisson = stats::rpois(n, mu),
           gaussian = mu + sigma * stats::rnorm(n) / sqrt(w),
           stop(gettextf("simulate() is not available for family '%s'",
                         fam$family)))
}

## ------------------------------------------------------------ printing

model_title <- function(x) {
    switch(model_kind(x),
           lmm = sprintf("Linear mixed model fitted by %s",
                         if (is_reml(x)) "REML" else "maximum likelihood"),
           glmm = sprintf("Generalized linear mixed model fitted by %s",
                          if (x@dims[["nAGQ"]] > 1L)
                              sprintf("adaptive Gauss-Hermite quadrature (%d points)",
                                      x@dims[["nAGQ"]])
                          else "the Laplace approximation"),
           nlmm = sprintf("%s fitted by %s",
                          if (has_link(x)) "Generalized nonlinear mixed model"
                          else "Nonlinear mixed model",
                          if (x@dims[["nAGQ"]] > 1L)
                              sprintf("adaptive Gauss-Hermite quadrature (%d points)",
                                      x@dims[["nAGQ"]])
                          else "the Laplace approximation"))
}

## AIC, BIC and log-likelihood as AIC(), BIC() and logLik() give them (BIC
## of a REML fit with n - p observations), then -2 log-likelihood under
## one name per quantity: "REML criterion" for a REML fit (what
## deviance(REML = TRUE) returns), "deviance" otherwise (what deviance()
## and anova() give).
fit_stats <- function(x) {
    ll <- logLik.mer(x)
    c(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = as.numeric(ll),
      stats::setNames(-2 * as.numeric(ll),
                      if (is_reml(x)) "REML criterion" else "deviance"))
}

coef_table <- function(x, V = vcov.mer(x)) {
    cf <- x@fixef
    se <- sqrt(diag(V))
    tab <- cbind(Estimate = cf, "Std. Error" = se, cf / se)
    if (x@dims[["useScale"]]) colnames(tab)[3L] <- "t value"
    else {
        colnames(tab)[3L] <- "z value"
        tab <- cbind(tab, "Pr(>|z|)" = 2 * stats::pnorm(-abs(cf / se)))
    }
    tab
}

## ddf: denominator df of the t tests of linear models ("none": none);
## correlation: whether print shows the correlation of the fixed effects.
summary.mer <- function(object, correlation = TRUE, ddf = "Satterthwaite",
                        ...) {
    check_dots(list(...), "summary")
    ddf <- check_ddf(ddf)
    fam <- object@info$family
    vc <- fixef_vcov(object, TRUE)
    structure(list(title = model_title(object),
                   formula = object@info$formula,
                   call = object@info$call,
                   family = if (has_link(object)) fam else NULL,
                   REML = is_reml(object),
                   criterion = if (is_reml(object))
                                   object@deviance[["devREML"]]
                               else object@deviance[["devML"]],
                   stats = fit_stats(object),
                   residuals = scaled_residual_quantiles(object),
                   varcor = VarCorr.mer(object),
                   coefficients = coef_table_ddf(object,
                                                 coef_table(object, vc$V), ddf),
                   vcov = vc$V, vcov_type = vc$type,
                   correlation = isTRUE(correlation), ddf = ddf,
                   sigma = scale_of(object),
                   useScale = object@dims[["useScale"]] != 0L,
                   nobs = object@dims[["n"]],
                   ngrps = vapply(object@flist, nlevels, 1L),
                   convCode = object@dims[["convCode"]],
                   optimum = object@info$optimum,
                   dropped = object@info$dropped),
              class = "summary.mer")
}

## Quantiles of the scaled (Pearson) residuals, as summary.lm shows them.
scaled_residual_quantiles <- function(x) {
    r <- residuals.mer(x, type = "pearson")
    q <- stats::quantile(r, na.rm = TRUE, names = FALSE)
    names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
    q
}

print_residual_quantiles <- function(q, digits) {
    if (is.null(q)) return(invisible())
    cat("\nScaled residuals:\n")
    print(zapsmall(q, digits + 1L), digits = digits)
    invisible()
}

print_header <- function(title, formula, call, family) {
    cat(title, "\n", sep = "")
    if (!is.null(family))
        cat(sprintf(" Family: %s (link %s)\n", family$family, family$link))
    cat(" Formula: ", deparse1(formula), "\n", sep = "")
    if (!is.null(call$data)) cat("    Data: ", deparse1(call$data), "\n", sep = "")
}

print_groups <- function(nobs, ngrps) {
    cat(sprintf("Observations: %d;  levels of grouping factors: %s\n", nobs,
                paste(sprintf("%s %d", names(ngrps), ngrps), collapse = ", ")))
}

print.summary.mer <- function(x, digits = max(3, getOption("digits") - 3),
                              correlation = x$correlation, ...) {
    print_header(x$title, x$formula, x$call, x$family)
    cat("\n")
    print(as.data.frame(t(round(x$stats, 2)), check.names = FALSE),
          row.names = FALSE)
    print_residual_quantiles(x$residuals, digits)
    cat("\nRandom effects:\n")
    print(format_VarCorr(x$varcor, digits), quote = FALSE, right = FALSE)
    print_groups(x$nobs, x$ngrps)
    if (nrow(x$coefficients)) {
        cat("\nFixed effects:\n")
        stats::printCoefmat(x$coefficients, digits = digits,
                            has.Pvalue = any(grepl("^Pr", colnames(x$coefficients))),
                            ...)
        note <- vcov_note(x)
        if (length(note)) cat(note, "\n", sep = "")
        p <- nrow(x$coefficients)
        if (p > 1L && isTRUE(correlation)) {
            cr <- stats::cov2cor(x$vcov)
            cr <- format(round(cr, 3), nsmall = 3)
            cr[upper.tri(cr, diag = TRUE)] <- ""
            cat("\nCorrelation of fixed effects:\n")
            print(cr[-1L, -p, drop = FALSE], quote = FALSE, right = TRUE)
        }
    }
    if (length(x$dropped))
        cat("\nColumns dropped as aliased:", paste(x$dropped, collapse = ", "),
            "\n")
    print_convergence(x$convCode, x$optimum)
    invisible(x)
}

print.mer <- function(x, digits = max(3, getOption("digits") - 3), ...) {
    fam <- x@info$family
    print_header(model_title(x), x@info$formula, x@info$call,
                 if (has_link(x)) fam else NULL)
    st <- fit_stats(x)
    cat(sprintf(" %s: %s   logLik: %s\n", names(st)[4L],
                format(st[[4L]], digits = digits + 3),
                format(st[["logLik"]], digits = digits + 3)))
    cat("Random effects:\n")
    print(format_VarCorr(VarCorr.mer(x), digits), quote = FALSE, right = FALSE)
    print_groups(x@dims[["n"]], vapply(x@flist, nlevels, 1L))
    cat("Fixed effects:\n")
    print(x@fixef, digits = digits)
    print_convergence(x@dims[["convCode"]], x@info$optimum)
    invisible(x)
}

setMethod("show", "mer", function(object) print.mer(object))

## ------------------------------------------------------------ anova

anova.mer <- function(object, ..., ddf = "Satterthwaite", type = "I") {
    dots <- list(...)
    ddf <- check_ddf(ddf)
    type_given <- !missing(type)
    type <- check_anova_type(type)
    check_anova_args(dots, as.list(substitute(list(...)))[-1L],
                     deparse1(substitute(object)))
    mods <- c(list(object), dots)
    if (length(mods) == 1L) return(anova_terms(object, ddf, type))
    if (type_given)
        stop("'type' applies to the tests of the terms of one model, not to comparisons of models",
             call. = FALSE)
    nms <- c(deparse1(substitute(object)),
             vapply(as.list(substitute(list(...)))[-1L], deparse1, ""))
    nms <- make.unique(nms[seq_along(mods)])
    ns <- vapply(mods, function(m) m@dims[["n"]], 1L)
    if (any(ns != ns[1L]))
        stop("models were not all fitted to the same number of observations")
    check_same_response(mods, nms)
    refit <- vapply(mods, is_reml, TRUE)
    if (any(refit)) {
        message("refitting model(s) with ML (instead of REML)")
        mods[refit] <- lapply(mods[refit], refit_ML)
    }
    ll <- lapply(mods, logLik.mer)
    df <- vapply(ll, attr, 1, "df")
    o <- order(df)
    mods <- mods[o]; ll <- ll[o]; df <- df[o]; nms <- nms[o]
    lv <- vapply(ll, as.numeric, 1)
    n <- ns[1L]
    dev <- -2 * lv
    chisq <- c(NA, pmax(-diff(dev), 0))
    ddf <- c(NA, diff(df))
    ## models with equal numbers of parameters and different likelihoods
    ## are not nested: no test (a model against itself gives 0)
    same <- which(ddf == 0 & abs(c(NA, diff(dev))) > 1e-8 * (1 + abs(dev)))
    if (length(same)) {
        chisq[same] <- NA
        warning(gettextf("%s: the same number of parameters, so these models are not nested and no likelihood-ratio test applies; compare them by AIC or BIC",
                         paste(sprintf("'%s' and '%s'", nms[same - 1L], nms[same]),
                               collapse = ", ")), call. = FALSE)
    }
    tab <- data.frame(Df = df, AIC = dev + 2 * df, BIC = dev + log(n) * df,
                      logLik = lv, deviance = dev, Chisq = chisq,
                      "Chi Df" = ddf,
                      "Pr(>Chisq)" = ifelse(ddf > 0,
                                            stats::pchisq(chisq, ddf,
                                                          lower.tail = FALSE),
                                            NA),
                      row.names = nms, check.names = FALSE)
    structure(tab, heading = c("Likelihood-ratio tests of nested models\n",
                               paste0(nms, ": ", vapply(mods, model_label, ""),
                                   collapse = "\n")),
              class = c("anova", "data.frame"))
}

## The model refitted by maximum likelihood (same data and terms).
refit_ML <- function(x, verbose = 0L) {
    check_model(x)
    y <- method_copy(x, verbose)
    y@dims[["isREML"]] <- 0L
    y <- fit_mer(y)
    y@info$REML <- FALSE
    check_convergence(y)
    y
}

## ------------------------------------------------------------ update

update.mer <- function(object, formula., ..., evaluate = TRUE) {
    call <- object@info$call
    if (is.null(call)) stop("the model has no call to update")
    extras <- match.call(expand.dots = FALSE)$...
    if (!missing(formula.))
        call[[formula_arg(object)]] <-
            stats::update.formula(formula.mer(object), formula.)
    if (length(extras)) {
        existing <- !is.na(match(names(extras), names(call)))
        for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
        if (any(!existing)) {
            call <- c(as.list(call), extras[!existing])
            call <- as.call(call)
        }
    }
    if (evaluate) eval(call, parent.frame()) else call
}
