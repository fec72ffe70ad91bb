## Tidy summaries (the generics package's tidy, glance and augment), data
## frame views of the random effects and variance components, and the
## model methods that R's modelling functions reach for.

## ------------------------------------------------------- data frame views

## One row per random effect: grouping factor, effect, level, conditional
## mode and conditional standard deviation (NA when the object was made
## without condVar = TRUE).
as.data.frame.ranef.mer <- function(x, row.names = NULL, optional = FALSE,
                                    ...) {
    parts <- lapply(names(x), function(nm) {
        d <- x[[nm]]
        cv <- attr(d, "condVar")
        nl <- nrow(d)
        do.call(rbind, lapply(seq_along(d), function(j)
            data.frame(grpvar = nm, term = names(d)[j],
                       grp = rownames(d),
                       condval = d[[j]],
                       condsd = if (is.null(cv)) rep(NA_real_, nl)
                                else sqrt(cv[j, j, ]),
                       stringsAsFactors = FALSE)))
    })
    out <- do.call(rbind, parts)
    out$grp <- factor(out$grp, levels = unique(out$grp))
    rownames(out) <- row.names
    out
}

## One row per variance, then per covariance of each term, then the
## residual: grp, var1, var2, vcov, sdcor (standard deviation for a
## variance, correlation for a covariance).
as.data.frame.VarCorr.mer <- function(x, row.names = NULL, optional = FALSE,
                                      ...) {
    rows <- list()
    for (k in seq_along(x)) {
        V <- x[[k]]
        sd <- attr(V, "stddev")
        cr <- attr(V, "correlation")
        nm <- rownames(V)
        rows[[length(rows) + 1L]] <-
            data.frame(grp = names(x)[k], var1 = nm, var2 = NA_character_,
                       vcov = diag(V), sdcor = sd, stringsAsFactors = FALSE)
        if (length(nm) > 1L) {
            ij <- which(lower.tri(V), arr.ind = TRUE)
            ij <- ij[order(ij[, 2L], ij[, 1L]), , drop = FALSE]
            rows[[length(rows) + 1L]] <-
                data.frame(grp = names(x)[k], var1 = nm[ij[, 2L]],
                           var2 = nm[ij[, 1L]], vcov = V[ij], sdcor = cr[ij],
                           stringsAsFactors = FALSE)
        }
    }
    sc <- attr(x, "sc")
    if (!is.na(sc))
        rows[[length(rows) + 1L]] <-
            data.frame(grp = "Residual", var1 = NA_character_,
                       var2 = NA_character_, vcov = sc^2, sdcor = sc,
                       stringsAsFactors = FALSE)
    out <- do.call(rbind, rows)
    rownames(out) <- row.names
    out
}

## ---------------------------------------------------------------- tidiers

## The fixed effects' rows are the summary's table (for linear models with
## its df and p-values, by 'ddf'); intervals are confint's, by its default
## method unless conf.method says otherwise.
tidy.mer <- function(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
                     conf.level = 0.95, conf.method = c("profile", "Wald", "boot"),
                     ddf = "Satterthwaite", ...) {
    effects <- match.arg(effects, c("ran_pars", "fixed", "ran_vals",
                                    "ran_coefs"), several.ok = TRUE)
    conf.method <- match.arg(conf.method)
    ddf <- check_ddf(ddf)
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    parts <- list()
    ## intervals of the fixed effects and covariance parameters, one call
    ci <- if (conf.int && any(c("fixed", "ran_pars") %in% effects))
              stats::confint(x, level = conf.level, method = conf.method, ...)
    if ("fixed" %in% effects && x@dims[["p"]] > 0L) {
        tab <- coef_table_ddf(x, coef_table(x, fixef_vcov(x, TRUE)$V), ddf)
        pc <- grep("^Pr", colnames(tab))
        d <- data.frame(effect = "fixed", group = NA_character_,
                        level = NA_character_, term = rownames(tab),
                        estimate = tab[, 1L], std.error = tab[, 2L],
                        statistic = tab[, grep("value$", colnames(tab))],
                        df = if ("df" %in% colnames(tab)) tab[, "df"]
                             else NA_real_,
                        p.value = if (length(pc)) tab[, pc] else NA_real_,
                        stringsAsFactors = FALSE)
        if (conf.int) {
            d$conf.low <- unname(ci[rownames(tab), 1L])
            d$conf.high <- unname(ci[rownames(tab), 2L])
        }
        parts$fixed <- d
    }
    if ("ran_pars" %in% effects) {
        vc <- as.data.frame.VarCorr.mer(VarCorr.mer(x))
        term <- ifelse(vc$grp == "Residual", "sd__Observation",
                       ifelse(is.na(vc$var2), paste0("sd__", vc$var1),
                              paste0("cor__", vc$var1, ".", vc$var2)))
        d <- data.frame(effect = "ran_pars", group = vc$grp,
                        level = NA_character_, term = term,
                        estimate = vc$sdcor, std.error = NA_real_,
                        statistic = NA_real_, df = NA_real_,
                        p.value = NA_real_,
                        stringsAsFactors = FALSE)
        if (conf.int) {
            ## confint's names: "g: sd x", "g: cor x, y", "sigma"
            nm <- ifelse(vc$grp == "Residual", "sigma",
                         ifelse(is.na(vc$var2), paste0(vc$grp, ": sd ", vc$var1),
                                paste0(vc$grp, ": cor ", vc$var1, ", ",
                                       vc$var2)))
            hit <- match(nm, rownames(ci))
            d$conf.low <- unname(ci[hit, 1L])
            d$conf.high <- unname(ci[hit, 2L])
        }
        parts$ran_pars <- d
    }
    if ("ran_vals" %in% effects) {
        re <- as.data.frame.ranef.mer(ranef.mer(x, condVar = TRUE))
        d <- data.frame(effect = "ran_vals", group = re$grpvar,
                        level = as.character(re$grp), term = re$term,
                        estimate = re$condval, std.error = re$condsd,
                        statistic = NA_real_, df = NA_real_,
                        p.value = NA_real_,
                        stringsAsFactors = FALSE)
        if (conf.int) {
            d$conf.low <- d$estimate - z * d$std.error
            d$conf.high <- d$estimate + z * d$std.error
        }
        parts$ran_vals <- d
    }
    if ("ran_coefs" %in% effects) parts$ran_coefs <- tidy_ran_coefs(x, parts)
    out <- do.call(rbind, parts[intersect(c("fixed", "ran_pars", "ran_vals",
                                            "ran_coefs"), effects)])
    if (is.null(out))
        out <- data.frame(effect = character(0), term = character(0),
                          estimate = numeric(0))
    ## columns that say nothing for the effects asked for are left out
    if (!any(c("ran_vals", "ran_coefs") %in% effects)) out$level <- NULL
    if (identical(effects, "ran_coefs")) out$std.error <- out$statistic <- NULL
    if (identical(effects, "fixed")) out$group <- NULL
    if (all(is.na(out$df))) out$df <- NULL
    if (all(is.na(out$p.value))) out$p.value <- NULL
    rownames(out) <- NULL
    out
}

## coef() in long form: per grouping factor, term by term, level by level;
## with NA in the columns that the other parts have (intervals, df).
tidy_ran_coefs <- function(x, parts = list()) {
    cf <- coef.mer(x)
    d <- do.call(rbind, lapply(names(cf), function(g) {
        d <- cf[[g]]
        data.frame(effect = "ran_coefs", group = g,
                   level = rep(rownames(d), ncol(d)),
                   term = rep(names(d), each = nrow(d)),
                   estimate = unlist(d, use.names = FALSE),
                   std.error = NA_real_, statistic = NA_real_,
                   p.value = NA_real_, stringsAsFactors = FALSE)
    }))
    for (nm in setdiff(unlist(lapply(parts, names)), names(d))) d[[nm]] <- NA
    if (length(parts)) d <- d[, names(parts[[1L]]), drop = FALSE]
    d
}

## The summary's statistics; -2 log-likelihood as REMLcrit for a REML fit,
## as deviance otherwise (the summary's "REML criterion" and "deviance").
glance.mer <- function(x, ...) {
    st <- fit_stats(x)
    out <- data.frame(nobs = x@dims[["n"]],
                      sigma = if (x@dims[["useScale"]]) scale_of(x) else NA_real_,
                      logLik = st[["logLik"]], AIC = st[["AIC"]],
                      BIC = st[["BIC"]], dev = st[[4L]],
                      df.residual = df.residual.mer(x), row.names = NULL)
    names(out)[6L] <- if (is_reml(x)) "REMLcrit" else "deviance"
    out
}

## The data with fitted values (.fitted, with the random effects; .fixed,
## population level, both on the response scale) and response residuals.
augment.mer <- function(x, data = NULL, newdata = NULL, ...) {
    kind <- model_kind(x)
    if (!is.null(newdata)) {
        out <- as.data.frame(newdata)
        out$.fitted <- unname(predict.mer(x, newdata = out, type = "response",
                                          ...))
        out$.fixed <- unname(predict.mer(x, newdata = out, level = 0,
                                         type = "response"))
        yv <- all.vars(x@info$formula[[2L]])
        if (kind != "glmm" && all(yv %in% names(out))) {
            y <- eval(x@info$formula[[2L]], out, environment(x@info$formula))
            if (is.numeric(y) && NCOL(y) == 1L) out$.resid <- y - out$.fitted
        }
        return(out)
    }
    fam <- family.mer(x)
    fit <- if (kind == "lmm") linear_predictor(x) else x@mu + 0
    fixed <- if (kind == "nlmm") unname(predict_nlmm(x, NULL, 0))
             else {
                 eta0 <- linear_predictor(x, random = FALSE)
                 if (kind == "glmm") fam$linkinv(eta0) else eta0
             }
    res <- x@y - fit
    if (is.null(data)) out <- x@info$frame
    else {
        ## the data of the fit: rows that na.exclude left out get NA
        out <- as.data.frame(data)
        na <- na_info(x)
        fit <- stats::napredict(na, fit)
        fixed <- stats::napredict(na, fixed)
        res <- stats::naresid(na, res)
        if (nrow(out) != length(fit))
            stop(gettextf("'data' has %d rows, the fit %d: give the data the model was fitted to (with na.action = na.exclude to keep incomplete rows)",
                          nrow(out), length(fit)), call. = FALSE)
    }
    out$.fitted <- unname(fit)
    out$.fixed <- unname(fixed)
    out$.resid <- unname(res)
    out
}

## ----------------------------------------------------------- model methods

## Terms of the fixed-effects part.
terms.mer <- function(x, ...) {
    if (model_kind(x) == "nlmm")
        stop("a nonlinear model has no terms of a linear predictor: see formula() and the parameters' formulas in its call",
             call. = FALSE)
    x@info$terms
}

## Observations less the parameters that the log-likelihood counts.
df.residual.mer <- function(object, ...)
    object@dims[["n"]] - attr(logLik.mer(object), "df")

## Prior weights (ones for an unweighted fit), or the working weights of
## the last iteration for a generalized model.
weights.mer <- function(object, type = c("prior", "working"), ...) {
    type <- match.arg(type)
    w <- prior_weights(object)
    if (type == "working" && model_kind(object) == "glmm")
        w <- w * object@muEta^2 / object@var
    names(w) <- rownames(object@info$frame)
    stats::naresid(na_info(object), w)
}

## The call and formula, which code written for list-based fits reads
## with '$'; everything else is reached through the methods.
setMethod("$", "mer", function(x, name) {
    switch(name,
           call = x@info$call,
           formula = x@info$formula,
           stop(gettextf("'$%s' is not defined for mer objects: use the methods (fixef(), ranef(), VarCorr(), fitted(), residuals(), weights(), formula(), ...)",
                         name), call. = FALSE))
})

setReplaceMethod("$", "mer", function(x, name, value)
    stop("a mer object cannot be changed with '$' (as step() and code written for lm objects do): refit it with update(); drop1() and add1() test fixed-effects terms by likelihood ratios",
         call. = FALSE))

## Likelihood-ratio tests of dropping each fixed-effects term (that keeps
## the formula hierarchical), every model fitted by maximum likelihood.
drop1.mer <- function(object, scope, test = c("Chisq", "none"), k = 2,
                      ...) {
    check_dots(list(...), "drop1")
    test <- match.arg(test)
    if (model_kind(object) == "nlmm")
        stop("drop1() applies to linear and generalized linear mixed models",
             call. = FALSE)
    tl <- attr(object@info$terms, "term.labels")
    if (missing(scope)) scope <- stats::drop.scope(object@info$terms)
    else {
        if (!is.character(scope))
            scope <- attr(stats::terms(stats::update.formula(
                object@info$fixed, scope)), "term.labels")
        if (!all(scope %in% tl))
            stop("'scope' must name terms of the model's fixed part",
                 call. = FALSE)
    }
    lr_table(object, scope, function(lab) paste(". ~ . -", lab),
             "Single term deletions", test, k)
}

## Likelihood-ratio tests of adding each term of 'scope' to the fixed part.
add1.mer <- function(object, scope, test = c("Chisq", "none"), k = 2, ...) {
    check_dots(list(...), "add1")
    test <- match.arg(test)
    if (model_kind(object) == "nlmm")
        stop("add1() applies to linear and generalized linear mixed models",
             call. = FALSE)
    if (missing(scope) || is.null(scope))
        stop("no terms in 'scope' for adding to the model: give a formula such as ~ . + x",
             call. = FALSE)
    if (!is.character(scope))
        scope <- stats::add.scope(object@info$terms,
                                  stats::update.formula(object@info$fixed,
                                                        scope))
    if (!length(scope))
        stop("no terms in 'scope' for adding to the model", call. = FALSE)
    lr_table(object, scope, function(lab) paste(". ~ . +", lab),
             "Single term additions", test, k, add = TRUE)
}

## The table of drop1/add1: the model and its changed fits, by ML.
lr_table <- function(object, scope, change, heading, test, k, add = FALSE) {
    base <- if (is_reml(object)) refit_ML(object) else object
    env <- environment(object@info$formula)
    fits <- lapply(scope, function(lab) {
        f <- stats::update.formula(object@info$formula,
                                   stats::as.formula(change(lab), env = env))
        cl <- if (model_kind(object) == "lmm")
                  update.mer(base, formula. = f, REML = FALSE, evaluate = FALSE)
              else update.mer(base, formula. = f, evaluate = FALSE)
        ## quiet refits, with the fit's limits of the optimizer
        cl$control <- quiet_control(object)
        ## the data are found where the model was made
        suppressMessages(eval(cl, env))
    })
    ll0 <- logLik.mer(base)
    ll <- lapply(fits, logLik.mer)
    df0 <- attr(ll0, "df")
    dfs <- vapply(ll, attr, 1, "df")
    lv <- c(as.numeric(ll0), vapply(ll, as.numeric, 1))
    tab <- data.frame(npar = c(NA, abs(dfs - df0)),
                      AIC = -2 * lv + k * c(df0, dfs),
                      row.names = c("<none>", scope), check.names = FALSE)
    if (test == "Chisq") {
        lrt <- if (add) 2 * (lv[-1L] - lv[1L]) else 2 * (lv[1L] - lv[-1L])
        lrt <- pmax(lrt, 0)
        tab$LRT <- c(NA, lrt)
        tab[["Pr(Chi)"]] <- c(NA, stats::pchisq(lrt, tab$npar[-1L],
                                                lower.tail = FALSE))
    }
    structure(tab, heading = c(paste0(heading, " (likelihood-ratio tests, models fitted by maximum likelihood)\n"),
                               paste("Model:", deparse1(object@info$formula))),
              class = c("anova", "data.frame"))
}

## Covariance matrices in the sense of nlme's getVarCov: of the random
## effects of a term, or of the responses of one level of a grouping
## factor given the random effects ("conditional") or marginally.
getVarCov.mer <- function(obj, individuals, type = c("random.effects",
                                                      "conditional",
                                                      "marginal"), ...) {
    type <- match.arg(type)
    vc <- VarCorr.mer(obj)
    if (type == "random.effects") {
        out <- lapply(vc, function(V) {
            attr(V, "stddev") <- attr(V, "correlation") <- NULL
            V
        })
        return(if (length(out) == 1L) out[[1L]] else out)
    }
    if (model_kind(obj) != "lmm")
        stop("conditional and marginal covariances of the responses are defined here for linear mixed models only",
             call. = FALSE)
    f <- obj@flist[[1L]]
    if (missing(individuals)) individuals <- levels(f)[1L]
    individuals <- as.character(individuals)
    bad <- setdiff(individuals, levels(f))
    if (length(bad))
        stop(gettextf("no level %s of grouping factor '%s'",
                      paste0("'", bad, "'", collapse = ", "),
                      names(obj@flist)[1L]), call. = FALSE)
    s2 <- scale_of(obj)^2
    w <- prior_weights(obj)
    out <- lapply(individuals, function(lev) {
        rows <- which(f == lev)
        V <- diag(s2 / w[rows], length(rows))
        if (type == "marginal") {
            ZL <- Matrix::crossprod(obj@Zt[, rows, drop = FALSE],
                                    block_Lambda(obj))
            V <- V + s2 * as.matrix(Matrix::tcrossprod(ZL))
        }
        dimnames(V) <- list(rows, rows)
        V
    })
    names(out) <- individuals
    out
}

## The relative covariance factor of all random effects, q x q, in the
## order of Zt's rows (term, effect, level).
block_Lambda <- function(x) {
    tt <- term_table(x)
    blocks <- lapply(seq_len(nrow(tt)), function(k)
        Matrix::kronecker(Matrix::Matrix(TS_factor(x@ST[[k]]), sparse = TRUE),
                          Matrix::Diagonal(tt$nlev[k])))
    Matrix::bdiag(blocks)
}
