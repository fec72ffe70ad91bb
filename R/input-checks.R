## Checks of user input that turn failures deep inside the fitting code
## into messages that say what is wrong and what to do.

## A factor, character or logical covariate with a single value in the
## observations used cannot get contrasts; stops naming it.  'mf' is a
## model frame, 'what' names the part of the model.
check_single_level <- function(mf, what = "covariate") {
    tt <- attr(mf, "terms")
    resp <- if (!is.null(tt) && attr(tt, "response") > 0L)
                attr(tt, "response") else 0L
    for (j in seq_along(mf)) {
        if (j == resp) next
        nm <- names(mf)[j]
        if (startsWith(nm, "(")) next            # (weights), (offset)
        v <- mf[[j]]
        if (!(is.factor(v) || is.character(v) || is.logical(v))) next
        nu <- length(unique(v[!is.na(v)]))
        if (nu < 2L)
            stop(gettextf("%s '%s' has a single value (%s) in the observations used: a factor needs at least two levels for its contrasts; remove it from the formula or use data with more than one level",
                          what, nm,
                          if (nu) sQuote(as.character(v[!is.na(v)][1L]), FALSE)
                          else "all missing"),
                 call. = FALSE)
    }
    invisible(mf)
}

## Stops when a random-effects term appears twice (same effects and
## grouping factor): its variance could not be told from its copy's.
check_duplicate_terms <- function(random) {
    key <- vapply(random, function(t)
        paste(deparse1(t$lhs[[2L]]), "|", t$name), "")
    dup <- duplicated(key)
    if (any(dup))
        stop(gettextf("random-effects term '(%s)' appears more than once: the variances of its copies cannot be told apart; remove the repeated term",
                      key[dup][1L]), call. = FALSE)
    invisible(random)
}

## TRUE when '.' stands on the right side of a two-sided formula (the
## fitting functions ask before calling expand_dot, so that a session's
## first fit does not load it for nothing).
has_dot <- function(formula)
    length(formula) == 3L && "." %in% all.vars(formula[[3L]])

## The formula with '.' on its right side replaced by the columns of 'data'
## that are neither the response nor a grouping variable of a bar term (as
## lm() reads '.': every other column of the data).
expand_dot <- function(formula, data) {
    if (!has_dot(formula)) return(formula)
    if (is.null(data))
        stop("'.' in the formula stands for the columns of 'data', but no 'data' was given: name the covariates",
             call. = FALSE)
    bars <- find_bars(formula[[3L]])
    if (any(vapply(bars, function(b) "." %in% all.vars(b), TRUE)))
        stop("'.' cannot be used inside a random-effects term: name its effects and grouping factor",
             call. = FALSE)
    grp <- unique(unlist(lapply(bars, function(b) all.vars(b[[3L]]))))
    cols <- setdiff(names(data), c(all.vars(formula[[2L]]), grp))
    dot <- if (length(cols))
               Reduce(function(a, b) call("+", a, b), lapply(cols, as.name))
           else 1
    subst <- function(e) {
        if (identical(e, as.name("."))) return(call("(", dot))
        if (is.call(e) && !is_bar(e))
            for (i in seq_along(e)[-1L]) if (!is.null(e[[i]])) e[[i]] <- subst(e[[i]])
        e
    }
    out <- formula
    out[[3L]] <- subst(formula[[3L]])
    out
}

## Variables of the model that 'newdata' must provide for prediction.
check_newdata <- function(newdata, vars, env) {
    if (!is.data.frame(newdata)) {
        if (!is.list(newdata))
            stop("'newdata' must be a data frame", call. = FALSE)
        lens <- unique(vapply(newdata, NROW, 1L))
        if (length(lens) > 1L)
            stop("'newdata' is a list whose elements have different lengths: give a data frame with one row per prediction",
                 call. = FALSE)
        newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
    }
    miss <- setdiff(vars, names(newdata))
    ## a variable outside newdata is taken from the model's environment
    ## only when it is not a data column (a constant, a function)
    miss <- miss[!vapply(miss, function(v) {
        val <- get0(v, envir = env, inherits = TRUE)
        !is.null(val) && (is.function(val) || NROW(val) == 1L)
    }, TRUE)]
    if (length(miss))
        stop(gettextf("variable(s) %s of the model missing from 'newdata': add them as columns",
                      paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
    newdata
}

## A family object must carry the functions that the fitting code calls.
check_family_functions <- function(family) {
    need <- c("linkfun", "linkinv", "variance", "dev.resids", "aic",
              "mu.eta", "validmu", "valideta")
    bad <- need[!vapply(need, function(f) is.function(family[[f]]), TRUE)]
    if (length(bad))
        stop(gettextf("family object '%s' lacks the function(s) %s: make it with %s(link = \"%s\")",
                      family$family, paste(bad, collapse = ", "),
                      family$family, family$link), call. = FALSE)
    invisible(family)
}

## Runs a fitting step and turns errors of the numerical core whose cause
## lies in the data or the model into messages that name the cause.
with_fit_messages <- function(expr, family = NULL) {
    withCallingHandlers(expr, error = function(e) {
        msg <- conditionMessage(e)
        if (grepl("Downdated X'X is not positive definite", msg, fixed = TRUE))
            stop("the fixed-effects model matrix is numerically singular once the random effects are accounted for: covariates on very different scales, or a fixed effect that repeats a random effect; rescale the covariates (for example with scale()) or remove the repeated term",
                 call. = FALSE)
        if (grepl("please supply starting values", msg, fixed = TRUE) &&
            !is.null(family))
            stop(gettextf("no valid starting values for the fixed effects were found for link '%s' of family '%s': give them with 'start' (one value per fixed effect), or use the family's default link",
                          family$link, family$family), call. = FALSE)
        if (grepl("^mu\\[i\\] must be", msg) && !is.null(family))
            stop(gettextf("a fitted mean left the range of family '%s' under link '%s' during the fit (%s): use the family's default link, or give 'start' values well inside the range",
                          family$family, family$link, msg), call. = FALSE)
    })
}

## Evaluates expr and gives each distinct warning once; warnings matching
## 'drop' (a regular expression) not at all.
warn_once <- function(expr, drop = NULL) {
    seen <- character(0)
    withCallingHandlers(expr, warning = function(w) {
        msg <- conditionMessage(w)
        if (msg %in% seen || (!is.null(drop) && grepl(drop, msg)))
            invokeRestart("muffleWarning")
        seen <<- c(seen, msg)
    })
}

## The density functions' warnings about non-integer counts, which the
## check of the response has given once already.
noninteger_warning <- "^non-integer (x|#successes)"

## Starting values of the fixed effects given by the user: a numeric vector
## with one finite value per column of X (names, when given, must match).
check_start <- function(start, X) {
    if (is.null(start)) return(NULL)
    if (is.list(start) && !is.null(start$fixef)) start <- start$fixef
    cn <- colnames(X)
    if (!is.numeric(start) || any(!is.finite(start)) ||
        length(start) != length(cn))
        stop(gettextf("'start' must hold %d finite number(s), one per fixed effect (%s)",
                      length(cn), paste(cn, collapse = ", ")), call. = FALSE)
    if (!is.null(names(start))) {
        if (!setequal(names(start), cn))
            stop(gettextf("names of 'start' must be those of the fixed effects: %s",
                          paste(cn, collapse = ", ")), call. = FALSE)
        start <- start[cn]
    }
    as.vector(start)
}

## Variables that predictions at 'level' read from new data.
predict_vars <- function(object, level) {
    info <- object@info
    v <- all.vars(stats::delete.response(info$terms))
    if (level == 1)
        for (t in info$random) v <- c(v, all.vars(t$lhs), all.vars(t$group))
    unique(v)
}

## Arguments of a fitting function that reached its '...': nlme's habits
## (correlation structures, variance functions, a separate random formula,
## method = "ML") get what to write instead; anything else is named.
## 'dots' holds the unevaluated arguments.
check_fit_dots <- function(dots, fun) {
    if (!length(dots)) return(invisible())
    nm <- names(dots)
    if (is.null(nm)) nm <- rep("", length(dots))
    for (a in nm) {
        switch(a,
               correlation = stop(gettextf("%s() does not fit correlation structures of the residuals (such as nlme's corAR1()): the residuals are independent given the random effects; leave out 'correlation' (a random intercept per group, %s, gives equal correlations within a group)",
                                           fun, if (fun == "nlmm") "as in random = Asym ~ 1 | g"
                                                else "as in (1 | g)"),
                                  call. = FALSE),
               random = stop(gettextf("%s() takes its random-effects terms in the formula, not in 'random': write y ~ x + (1 | g) for nlme's random = ~ 1 | g",
                                      fun), call. = FALSE),
               method = stop(gettextf("%s() does not take 'method': %s",
                                      fun, if (fun == "lmm")
                                               "use REML = FALSE for maximum likelihood and REML = TRUE (the default) for REML"
                                           else "use nAGQ = 1 (the default) for the Laplace approximation and nAGQ > 1 for adaptive Gauss-Hermite quadrature"),
                             call. = FALSE))
    }
    lab <- ifelse(nzchar(nm), sprintf("argument '%s'", nm),
                  sprintf("an unnamed argument (position %d after the named ones)",
                          seq_along(dots)))
    stop(gettextf("%s() does not take %s", fun, paste(lab, collapse = ", ")),
         call. = FALSE)
}

## 'weights' given as an nlme variance function (varPower(), varIdent(),
## or its one-sided formula shorthand) instead of numbers: the expression
## is evaluated in the data; anything that fails there is left to the
## model frame to report.
check_weights_arg <- function(expr, data, env, fun) {
    if (is.null(expr)) return(invisible())
    ## a call of one of nlme's constructors, whether nlme is attached or not
    head <- if (is.call(expr)) expr[[1L]]
    if (is.call(head) && length(head) == 3L &&
        identical(head[[1L]], as.name("::"))) head <- head[[3L]]
    vf <- is.name(head) &&
        as.character(head) %in% c("varPower", "varIdent", "varExp",
                                  "varConstPower", "varConstProp", "varFixed",
                                  "varComb")
    val <- if (!vf) tryCatch(eval(expr, if (is.list(data)) data, env),
                             error = function(e) NULL)
    if (vf || inherits(val, "varFunc") || inherits(val, "formula"))
        stop(gettextf("'weights' of %s() are prior weights, one number per observation (%s), not a variance function: nlme's variance functions (here %s) are not supported; give a numeric vector or a column of 'data', or leave 'weights' out",
                      fun, if (fun == "glmm") "for binomial models the numbers of trials"
                           else "the residual variance is sigma^2 / weights",
                      deparse1(expr)), call. = FALSE)
    invisible()
}

## A column of a random-effects term's model matrix that is zero in every
## observation gives an effect without information (its variance has no
## scale): stops naming the covariate and the term.
check_zero_columns <- function(Z, term) {
    zero <- colSums(Z != 0) == 0L
    if (any(zero))
        stop(gettextf("random-effects covariate %s of term '%s' is zero in every observation used: its random effects have no data to be estimated from; check the covariate's values or remove it from the term",
                      paste0("'", colnames(Z)[zero], "'", collapse = ", "),
                      term), call. = FALSE)
    invisible(Z)
}

## Warns about a random-effects term with an effect that lies in the span
## of the fixed effects (as a random intercept on a grouping factor that is
## also a fixed effect): the data cannot tell its variance from the fixed
## effects.  For an effect z of a term on factor f the columns are z times
## the indicators of f; with X0[, kept] = Q R (qX, the QR of the full
## fixed-effects matrix X0, or NULL: made here when a term needs it) the
## part of column j in the span is
## |R^-T X0' (z 1_j)|^2, of its squared length sum_{f = j} z^2.  Sums by
## level, O(n p), per effect, for the terms whose grouping variables
## all appear in one fixed-effects term (the others cannot be spanned but
## by a copy of the factor under another name, which is not looked for).
check_confounded_terms <- function(qX, X0, terms, fixed_labels) {
    if (!length(fixed_labels)) return(invisible())
    fvars <- lapply(fixed_labels, function(l) all.vars(str2lang(l)))
    R <- NULL
    for (t in terms) {
        gv <- all.vars(str2lang(t$name))
        if (!any(vapply(fvars, function(v) all(gv %in% v), TRUE))) next
        ## the QR decomposition of X0 (given, or made here once)
        if (is.null(R)) {
            if (is.null(qX)) qX <- qr(X0)
            r <- qX$rank
            if (!r) return(invisible())
            kept <- qX$pivot[seq_len(r)]
            R <- qr.R(qX)[seq_len(r), seq_len(r), drop = FALSE]
        }
        Z <- if (is.null(t$Z)) matrix(1, length(t$f), 1L,
                                      dimnames = list(NULL, "(Intercept)"))
             else as.matrix(t$Z)
        codes <- as.integer(t$f)
        spanned <- vapply(seq_len(ncol(Z)), function(j) {
            z <- Z[, j]
            tot <- drop(rowsum(z^2, codes, reorder = TRUE))
            A <- rowsum(if (all(z == 1)) X0[, kept, drop = FALSE]
                        else X0[, kept, drop = FALSE] * z, codes, reorder = TRUE)
            inside <- colSums(backsolve(R, t(A), transpose = TRUE)^2)
            use <- tot > 0
            any(use) && all(tot[use] - inside[use] <= 1e-8 * tot[use])
        }, TRUE)
        if (any(spanned)) {
            ## the fixed terms that repeat them: of the grouping variables
            ## and the effect's own
            also <- unique(unlist(lapply(colnames(Z)[spanned], function(e) {
                ev <- if (e == "(Intercept)") character(0)
                      else tryCatch(all.vars(str2lang(e)),
                                    error = function(err) character(0))
                fixed_labels[vapply(fvars, setequal, TRUE, union(gv, ev))]
            })))
            eff <- paste0("'", colnames(Z)[spanned], "'", collapse = ", ")
            rep <- paste0("'", also, "'", collapse = ", ")
            warning(gettextf("random-effects term for '%s' is not identifiable: its effect(s) %s are combinations of the fixed effects%s, so the variance(s) cannot be told from them and the estimates are arbitrary; remove %s or the effect(s) from the random-effects term",
                             t$name, eff,
                             if (length(also)) sprintf(" (%s also among the fixed-effects terms)", rep) else "",
                             if (length(also)) sprintf("%s from the fixed part", rep)
                             else "the fixed effects that repeat them"),
                    call. = FALSE)
        }
    }
    invisible()
}
