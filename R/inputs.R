## The model frame and matrices of a formula: the input parser that lmm()
## and glmm() share, with its checks.

## The builder's inputs from a model formula and data: response, fixed and
## random-effects model matrices, weights and offset, with what the methods
## need to evaluate the model on new data.  'mc' is the matched call of the
## fitting function (its data, subset, weights, offset and na.action are
## evaluated here in 'env').  'scale' says whether the model has a free
## residual scale, so that a grouping factor with a level per observation
## cannot be told from the residual.
mixed_inputs <- function(mc, formula, data, contrasts, env,
                         scale = TRUE, response = "numeric") {
    if (missing(formula) || is.null(formula))
        stop("argument 'formula' is missing", call. = FALSE)
    if (is.character(formula)) formula <- stats::as.formula(formula, env = env)
    if (!inherits(formula, "formula"))
        stop("'formula' must be a formula", call. = FALSE)
    if (!is.null(data) && !is.list(data))
        stop("'data' must be a data frame", call. = FALSE)
    if (has_dot(formula)) formula <- expand_dot(formula, data)
    parsed <- parse_mixed_formula(formula)
    check_variables(formula, data)
    ff <- frame_formula(formula, parsed, data)
    mf <- mc[c(1L, match(c("data", "subset", "weights", "na.action",
                           "offset"), names(mc), 0L))]
    fr <- eval_frame(mf, ff, env)
    if (!nrow(fr)) stop("no observations left after removing missing values",
                        call. = FALSE)
    w <- fr[["(weights)"]]
    if (!is.null(w)) w <- checked_weights(w)
    for (nm in names(fr)) {
        v <- fr[[nm]]
        if (has_infinite(v))
            stop(gettextf("%s has infinite values",
                          if (nm == "(offset)") "'offset'"
                          else sprintf("variable '%s'", nm)), call. = FALSE)
    }
    off <- fr[["(offset)"]]
    if (!is.null(off)) off <- checked_offset(off)
    na_action <- attr(fr, "na.action")
    if (!is.null(w) && any(w == 0)) {
        kept <- without_zero_weights(fr, w, off)
        fr <- kept$fr
        w <- kept$w
        off <- kept$off
    }
    n <- nrow(fr)

    ## fixed effects
    mfX <- stats::model.frame(parsed$fixed, fr, drop.unused.levels = TRUE,
                             na.action = stats::na.pass)
    tX <- attr(mfX, "terms")
    ## the response column as it is (model.response would name it by the
    ## row names, a costly string vector)
    y <- if (attr(tX, "response") > 0L) mfX[[attr(tX, "response")]] else NULL
    yname <- expr_text(formula[[2L]])
    if (response == "numeric") {
        if (is.null(y) || !is.numeric(y) || NCOL(y) != 1L)
            stop(gettextf("response '%s' must be a numeric vector for a linear mixed model",
                          yname), call. = FALSE)
        y <- as.vector(y)
    } else if (is.matrix(y)) rownames(y) <- NULL
    fixoff <- stats::model.offset(mfX)
    check_single_level(mfX)
    X <- stats::model.matrix(tX, mfX, contrasts.arg = contrasts)
    ## the fit does not use n row names (methods take them from the frame);
    ## dropped in place (rownames<-, a closure, copies the matrix)
    if (!is.null(rownames(X))) dimnames(X) <- list(NULL, colnames(X))
    assign <- attr(X, "assign")
    ctr <- attr(X, "contrasts")
    dropped <- character(0)
    X0 <- X
    qX <- NULL
    if (ncol(X) > 0L && !clearly_full_rank(X)) {
        fr_X <- aliased_dropped(X, assign, ctr)
        X <- fr_X$X
        assign <- fr_X$assign
        dropped <- fr_X$dropped
        qX <- fr_X$qX
    }

    ## random effects
    terms <- vector("list", length(parsed$random))
    rspec <- parsed$random
    for (k in seq_along(rspec)) {
        t <- rspec[[k]]
        check_variables(t$lhs, fr, "random-effects term")
        ## a random intercept: no model matrix (its column of ones is the
        ## builder's default)
        tl <- stats::terms(t$lhs)
        intercept_only <- !length(attr(tl, "term.labels")) &&
            attr(tl, "intercept") == 1L
        Z <- NULL
        if (!intercept_only) {
            zt <- re_model_matrix(t, fr)
            Z <- zt$Z
            rspec[[k]]$xlev <- zt$xlev
        }
        f <- group_factor(t$group, fr, environment(formula))
        ## (anyNA() of a factor makes a logical vector of its length)
        if (sum(tabulate(f, nlevels(f))) < length(f))
            stop(gettextf("grouping factor '%s' has missing values", t$name),
                 call. = FALSE)
        if (nlevels(f) < 2L) one_level_error(t$name, t$nested)
        if (scale && nlevels(f) >= n)
            stop(gettextf("grouping factor '%s' has as many levels as observations (%d): its random effects cannot be told from the residual",
                          t$name, n), call. = FALSE)
        rspec[[k]]$levels <- levels(f)
        terms[[k]] <- list(f = f, Z = Z, name = t$name)
    }
    ## qX is NULL when X clearly has full rank: the check makes it when
    ## it needs it
    ## (only a term whose grouping variables are among the fixed terms' can
    ## be spanned by them: the check, a large function, is left unloaded
    ## for the others)
    fixed_vars <- all.vars(parsed$fixed[[3L]])
    if (ncol(X0) > 0L && any(vapply(terms, function(t)
            all(all.vars(str2lang(t$name)) %in% fixed_vars), NA)))
        check_confounded_terms(qX, X0, terms, attr(tX, "term.labels"))
    if (!is.null(fixoff)) off <- if (is.null(off)) fixoff else off + fixoff
    info <- list(formula = formula, fixed = parsed$fixed, terms = tX,
                 xlevels = term_xlevels(tX, mfX), contrasts = ctr,
                 dropped = dropped, random = rspec, frame = fr,
                 na.action = na_action, yname = yname, assign = assign,
                 has_offset = !is.null(off))
    list(y = y, X = X, terms = terms, weights = w, offset = off, info = info,
         frame = fr, mfX = mfX)
}

## Prior weights from the model frame, checked, as a plain vector.
checked_weights <- function(w) {
    if (!is.numeric(w) || NCOL(w) != 1L)
        stop("'weights' must be a numeric vector", call. = FALSE)
    if (any(!is.finite(w)))
        stop("'weights' must be finite", call. = FALSE)
    if (any(w < 0))
        stop("'weights' must not be negative", call. = FALSE)
    as.vector(w)
}

## An offset from the model frame, checked, as a plain vector.
checked_offset <- function(off) {
    if (!is.numeric(off) || NCOL(off) != 1L)
        stop("'offset' must be a numeric vector", call. = FALSE)
    as.vector(off)
}

## The frame, weights and offset without the observations of zero weight
## (with a message saying how many were left out).
without_zero_weights <- function(fr, w, off) {
    keep <- w > 0
    message(gettextf("%d observation(s) with zero weight left out of the fit",
                     sum(!keep)))
    fr <- fr[keep, , drop = FALSE]
    if (!nrow(fr)) stop("all weights are zero", call. = FALSE)
    list(fr = fr, w = w[keep], off = if (!is.null(off)) off[keep])
}

## X without the columns that qr() finds aliased (with a message naming
## them): the matrix, its "assign", the names dropped and the QR
## decomposition of the whole X.
aliased_dropped <- function(X, assign, ctr) {
    qX <- qr(X)
    dropped <- character(0)
    if (qX$rank < ncol(X)) {
        out <- sort(qX$pivot[(qX$rank + 1L):ncol(X)])
        dropped <- colnames(X)[out]
        message(gettextf("fixed-effects model matrix is rank deficient: dropping %d column(s): %s",
                         length(out), paste(dropped, collapse = ", ")))
        X <- X[, -out, drop = FALSE]
        assign <- assign[-out]
        attr(X, "assign") <- assign
        attr(X, "contrasts") <- ctr
    }
    list(X = X, assign = assign, dropped = dropped, qX = qX)
}

## The model matrix of the left side of random-effects term t (one with
## covariates) on the frame, checked, without row names, and the levels of
## its factors.
re_model_matrix <- function(t, fr) {
    mfZ <- stats::model.frame(t$lhs, fr, drop.unused.levels = TRUE,
                              na.action = stats::na.pass)
    check_single_level(mfZ, "random-effects covariate")
    Z <- stats::model.matrix(attr(mfZ, "terms"), mfZ)
    if (!ncol(Z))
        stop(gettextf("random-effects term for '%s' has no effects",
                      t$name), call. = FALSE)
    check_zero_columns(Z, sprintf("(%s | %s)", deparse1(t$lhs[[2L]]),
                                  t$name))
    attr(Z, "assign") <- NULL
    attr(Z, "contrasts") <- NULL
    if (!is.null(rownames(Z))) dimnames(Z) <- list(NULL, colnames(Z))
    list(Z = Z, xlev = term_xlevels(attr(mfZ, "terms"), mfZ))
}

## stats::.getXlevels(Terms, m), the same list, with the frame's columns
## taken one at a time: its m[xvars] runs `[.data.frame`, which costs more
## than the rest of a small model's frame.
term_xlevels <- function(Terms, m) {
    deparse2 <- function(x)
        if (is.symbol(x)) as.character(x)
        else paste(deparse(x, width.cutoff = 500L,
                           backtick = is.language(x)), collapse = " ")
    xvars <- vapply(attr(Terms, "variables"), deparse2, "")[-1L]
    if ((yvar <- attr(Terms, "response")) > 0) xvars <- xvars[-yvar]
    if (!length(xvars)) return(NULL)
    if (!all(xvars %in% names(m))) return(stats::.getXlevels(Terms, m))
    xlev <- lapply(xvars, function(v) {
        x <- .subset2(m, v)
        if (is.factor(x)) levels(x) else if (is.character(x)) levels(as.factor(x))
    })
    names(xlev) <- xvars
    xlev[!vapply(xlev, is.null, NA)]
}

## Whether a numeric variable holds an infinite value; its extremes say
## no without a vector of its length.
has_infinite <- function(v) {
    if (!is.numeric(v) || !length(v)) return(FALSE)
    r <- suppressWarnings(c(min(v, na.rm = TRUE), max(v, na.rm = TRUE)))
    (r[1L] == -Inf || r[2L] == Inf) && any(is.infinite(v))
}

## TRUE when X has full column rank by a margin that leaves no doubt for
## qr()'s rank decision (tolerance 1e-7): the Cholesky factor of the
## column-scaled crossproduct has no pivot below 1e-4 of 1, so its
## condition number is below 1e8 and the smallest diagonal element of qr's
## R is far above 1e-7 of the largest.  O(n p^2) flops once, without qr's
## copy of X; FALSE sends the decision to qr().
clearly_full_rank <- function(X) {
    ## base's crossprod: the generic's first dispatch in a session copies X
    XtX <- base::crossprod(X)
    sc <- sqrt(XtX[seq.int(1L, length(XtX), ncol(XtX) + 1L)])
    if (!all(is.finite(sc)) || any(sc == 0)) return(FALSE)
    ## chol()'s factor (NULL: not positive definite)
    R <- .Call(C_ruvo_chol, XtX / base::tcrossprod(sc), FALSE, 0)
    !is.null(R) && min(R[seq.int(1L, length(R), ncol(R) + 1L)]) > 1e-4
}

## A linear model's penalized residual sum of squares is formed from its
## residuals, so that it keeps its digits whatever the response's mean.  A
## response that the fixed effects fit exactly leaves only rounding error,
## of the order of (eps |y|)^2 per observation; the fit stops when pwrss is
## below (1e4 eps)^2 times the response's sum of squares (a response whose
## spread is still 1e-11 of its size fits).
check_residual <- function(x) {
    y <- x@y
    if (length(x@offset)) y <- y - x@offset
    if (length(x@pWt)) y <- y * sqrt(x@pWt)
    if (!(x@deviance[["pwrss"]] > (1e4 * .Machine$double.eps)^2 * drop(base::crossprod(y))))
        stop("the fixed effects fit the response exactly (residual sum of squares at the rounding error of the response's): nothing is left to estimate the variances from",
             call. = FALSE)
    invisible(x)
}

## The model frame of a matched call 'mf' (data, subset, weights, offset,
## na.action) for formula ff.  The missing-value action runs only when some
## row is incomplete, and unused levels are dropped afterwards: both as
## model.frame would do them, without its copies of complete data.
eval_frame <- function(mf, ff, env) {
    na_act <- mf$na.action
    mf[[1L]] <- quote(stats::model.frame)
    mf$formula <- ff
    mf$na.action <- quote(stats::na.pass)
    mf$drop.unused.levels <- FALSE
    fr <- eval(mf, env)
    ## (complete.cases() makes a logical vector of n; anyNA() of a column
    ## none)
    if (any(vapply(fr, anyNA, NA, recursive = FALSE)) &&
        !all(stats::complete.cases(fr))) {
        act <- if (is.null(na_act)) getOption("na.action", "na.omit")
               else eval(na_act, env)
        if (is.character(act)) act <- get(act, mode = "function")
        tt <- attr(fr, "terms")
        fr <- act(fr)
        attr(fr, "terms") <- tt
    }
    ## (replacing a column of a data frame runs `[[<-.data.frame`: only for
    ## a factor that had unused levels)
    for (nm in names(fr)) {
        v <- fr[[nm]]
        if (is.factor(v)) {
            f <- drop_unused(v)
            if (nlevels(f) != nlevels(v)) fr[[nm]] <- f
        }
    }
    fr
}

## Records the interface's information in a built object.
set_info <- function(x, info, call, control, ...) {
    keep <- x@info
    x@info <- c(keep, info, list(call = call, control = control), list(...))
    x
}

