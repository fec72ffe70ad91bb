## Generalized linear models with a sparse model matrix, from a formula.

sparse_glm <- function(formula, data = NULL, family = gaussian, weights,
                       offset, subset, na.action, contrasts = NULL) {
    mc <- match.call()
    env <- parent.frame()
    if (missing(formula) || !inherits(formula, "formula") ||
        length(formula) != 3L)
        stop("'formula' must be a two-sided formula", call. = FALSE)
    if (!is.null(data) && !is.list(data))
        stop("'data' must be a data frame", call. = FALSE)
    if (length(find_bars(formula[[3L]])))
        stop("sparse_glm() fits fixed effects only: for random-effects terms such as '(1 | g)' use glmm(), or write the grouping factor as a fixed-effects term ('+ g')",
             call. = FALSE)
    family <- glmm_family(family)
    check_variables(formula, data)
    mf <- mc[c(1L, match(c("data", "subset", "weights", "na.action",
                           "offset"), names(mc), 0L))]
    fr <- eval_frame(mf, formula, env)
    if (!nrow(fr)) stop("no observations left after removing missing values",
                        call. = FALSE)
    tt <- attr(fr, "terms")
    y <- fr[[attr(tt, "response")]]
    if (is.matrix(y)) rownames(y) <- NULL
    yname <- deparse1(formula[[2L]])
    w <- stats::model.weights(fr)
    if (!is.null(w)) {
        if (any(!is.finite(w))) stop("'weights' must be finite", call. = FALSE)
        if (any(w < 0)) stop("'weights' must not be negative", call. = FALSE)
    }
    for (nm in names(fr)) {
        v <- fr[[nm]]
        if (is.numeric(v) && any(is.infinite(v)))
            stop(gettextf("variable '%s' has infinite values", nm), call. = FALSE)
    }
    check_response(y, family, yname, w)
    check_single_level(fr)
    off <- stats::model.offset(fr)
    X <- Matrix::sparse.model.matrix(tt, fr, contrasts.arg = contrasts)
    npos <- if (is.null(w)) nrow(X) else sum(w > 0)
    if (!npos) stop("all weights are zero: no observation is left to fit",
                    call. = FALSE)
    if (npos < ncol(X))
        stop(gettextf("%d observation(s) with positive weight for %d coefficient(s): the coefficients cannot be estimated; use more data or fewer terms",
                      npos, ncol(X)), call. = FALSE)
    ## aliased columns: dropped with a message, as lm does
    out <- aliased_columns(X)
    if (length(out)) {
        message(gettextf("model matrix is rank deficient: dropping %d column(s): %s",
                         length(out), paste(colnames(X)[out], collapse = ", ")))
        X <- X[, -out, drop = FALSE]
    }
    x <- withCallingHandlers(
        spR_fit(X, y, family = family, weights = w, offset = off),
        error = function(e) {
            if (grepl("Cholesky factorization failed", conditionMessage(e),
                      fixed = TRUE))
                stop("the weighted model matrix is singular (observations with positive weight do not determine every coefficient): drop terms that only observations with zero weight inform, or use more data",
                     call. = FALSE)
        })
    spR_warnings(x, family)
    x@info <- c(x@info, list(call = mc, formula = formula, terms = tt,
                             xlevels = stats::.getXlevels(tt, fr),
                             contrasts = attr(X, "contrasts"), frame = fr,
                             na.action = attr(fr, "na.action"),
                             colnames = colnames(X), X = X))
    x
}

## The warnings of a finished fit, as glm.fit gives them: the iteration
## stopped short of convergence (dims["convCode"], written by the library:
## 0 converged, 1 no step lowered the weighted residual sum of squares, 2
## the iteration limit), and means at the edge of the family's range (the
## likelihood of separated data has no finite maximum).
spR_warnings <- function(x, family) {
    ## a response the coefficients fit exactly leaves residuals of rounding
    ## size, which no step can lower: that is no failure to converge
    exact <- x@deviance[["wrss"]] <=
        (1e4 * .Machine$double.eps)^2 * sum(spR_weights(x) * x@y^2)
    if (x@dims[["convCode"]] != 0L && !exact)
        warning("algorithm did not converge", call. = FALSE)
    eps <- 10 * .Machine$double.eps
    if (family$family == "binomial" && any(x@mu > 1 - eps | x@mu < eps))
        warning("fitted probabilities numerically 0 or 1 occurred",
                call. = FALSE)
    if (family$family == "poisson" && any(x@mu < eps))
        warning("fitted rates numerically 0 occurred", call. = FALSE)
    invisible(x)
}

## ------------------------------------------------------------ aliasing

## The columns of a sparse model matrix X that glm() would drop as aliased:
## column j goes when it lies in the span of the kept columns before it
## (its residual on them below tol times its norm).  Found without a dense
## copy of X: the sparse QR of X (in its fill-reducing column order) gives
## the rank and, for each column whose diagonal entry of R falls below the
## tolerance, a null vector of X from the kept part of R; among the
## columns these vectors involve, the last ones in X's order that the
## vectors can eliminate are those glm drops (limited pivoting of the
## small matrix of the vectors' entries, columns in reverse order).
## Returns their positions in X, increasing.
aliased_columns <- function(X, tol = 1e-7) {
    p <- ncol(X)
    if (!p) return(integer(0))
    cn <- sqrt(Matrix::colSums(X^2))
    ## a column of zeros makes X structurally deficient: the QR then works
    ## on X with rows added, with the same R for the other columns
    qX <- suppressWarnings(Matrix::qr(X))
    R <- qX@R[seq_len(p), , drop = FALSE]
    ord <- qX@q + 1L                       # X's column at each position
    d <- abs(Matrix::diag(R))
    dead <- which(!(d > tol * cn[ord]))
    if (!length(dead)) return(integer(0))
    keep <- setdiff(seq_len(p), dead)
    ## null vectors, one per dead position: X[, ord[keep]] c = X[, ord[k]],
    ## held as the triplets of a sparse p x length(dead) matrix
    k <- length(dead)
    ii <- ord[dead]; jj <- seq_len(k); xx <- rep(-1, k)
    if (length(keep)) {
        C <- methods::as(Matrix::solve(Matrix::triu(R[keep, keep, drop = FALSE]),
                                       R[keep, dead, drop = FALSE]),
                         "TsparseMatrix")
        ii <- c(ii, ord[keep][C@i + 1L]); jj <- c(jj, C@j + 1L); xx <- c(xx, C@x)
    }
    ## entries in units of the columns' norms; rounding noise left out
    xx <- xx * ifelse(cn[ii] > 0, cn[ii], 1)
    big <- abs(xx) >= 1e-9 * tapply(abs(xx), factor(jj, seq_len(k)), max)[jj]
    ii <- ii[big]; jj <- jj[big]; xx <- xx[big]
    rows <- sort(unique(ii), decreasing = TRUE)
    M <- matrix(0, k, length(rows))
    M[cbind(jj, match(ii, rows))] <- xx
    pr <- qr(M, tol = tol)
    sort(rows[pr$pivot[seq_len(pr$rank)]])
}

## ---------------------------------------------------------------- methods

coef.spR <- function(object, ...) object@fixef + 0

fitted.spR <- function(object, ...) {
    v <- object@mu + 0
    names(v) <- rownames(object@info$frame)
    stats::napredict(object@info$na.action, v)
}

family.spR <- function(object, ...) object@info$family

formula.spR <- function(x, ...) x@info$formula

nobs.spR <- function(object, ...) object@dims[["n"]]

spR_weights <- function(object)
    if (length(object@pWt)) object@pWt else rep.int(1, object@dims[["n"]])

deviance.spR <- function(object, ...) {
    sum(object@info$family$dev.resids(object@y, object@mu,
                                      spR_weights(object)))
}

## The family's 'n' of glm.fit (binomial: the numbers of trials of a
## two-column response, else ones), from the response and prior weights
## of the frame; objects built without a frame: the prior weights.
spR_family_n <- function(object) {
    fr <- object@info$frame
    nn <- object@dims[["n"]]
    if (is.null(fr)) return(if (length(object@pWt)) object@pWt else rep(1, nn))
    y <- stats::model.response(fr)
    weights <- stats::model.weights(fr)
    if (is.null(weights)) weights <- rep(1, nn)
    nobs <- NROW(y)
    etastart <- mustart <- start <- n <- NULL
    family <- object@info$family
    eval(family$initialize)
    n
}

## Whether the model matrix has an intercept column.
spR_intercept <- function(object) {
    tt <- object@info$terms
    if (!is.null(tt)) return(attr(tt, "intercept") == 1L)
    "(Intercept)" %in% names(object@fixef)
}

## Log-likelihood as glm's: from the family's AIC function, with the
## dispersion counted as a parameter of the families that estimate it.
logLik.spR <- function(object, ...) {
    check_dots(list(...), "logLik")
    fam <- object@info$family
    disp <- fam$family %in% c("gaussian", "Gamma", "inverse.gaussian")
    aic <- fam$aic(object@y, spR_family_n(object), object@mu,
                   spR_weights(object), deviance.spR(object))
    structure(as.numeric(disp) - aic / 2, nobs = object@dims[["n"]],
              df = object@dims[["p"]] + as.numeric(disp), class = "logLik")
}

## Deviance of the model with an intercept only (with the offset), or of
## the offset alone without an intercept, and its degrees of freedom, as
## glm computes them.
spR_null <- function(object) {
    fam <- object@info$family
    y <- object@y
    w <- spR_weights(object)
    n <- object@dims[["n"]]
    off <- if (length(object@offset)) object@offset else numeric(n)
    int <- spR_intercept(object)
    mu0 <- if (!int) fam$linkinv(off)
           else if (all(off == 0)) rep(sum(w * y) / sum(w), n)
           else stats::glm.fit(matrix(1, n, 1L), y, weights = w, offset = off,
                               family = fam, mustart = object@mu)$fitted.values
    c(deviance = sum(fam$dev.resids(y, mu0, w)),
      df = sum(w != 0) - as.integer(int))
}

## Dispersion: 1 for binomial and Poisson, else the Pearson statistic over
## the residual degrees of freedom.
spR_dispersion <- function(object) {
    fam <- object@info$family$family
    if (fam %in% c("binomial", "poisson")) return(1)
    w <- spR_weights(object)
    r <- (object@y - object@mu) * sqrt(w / object@var)
    sum(r^2) / (object@dims[["n"]] - object@dims[["p"]])
}

vcov.spR <- function(object, ...) {
    X <- object@info$X
    ww <- spR_weights(object) * object@muEta^2 / object@var
    XtWX <- Matrix::crossprod(X, Matrix::Diagonal(x = ww) %*% X)
    V <- spR_dispersion(object) * as.matrix(Matrix::solve(XtWX))
    dimnames(V) <- list(names(object@fixef), names(object@fixef))
    V
}

residuals.spR <- function(object, type = c("deviance", "pearson", "response",
                                           "working"), ...) {
    type <- match.arg(type)
    y <- object@y; mu <- object@mu; w <- spR_weights(object)
    r <- switch(type,
                response = y - mu,
                working = (y - mu) / object@muEta,
                pearson = (y - mu) * sqrt(w / object@var),
                deviance = sign(y - mu) *
                    sqrt(pmax(object@info$family$dev.resids(y, mu, w), 0)))
    names(r) <- rownames(object@info$frame)
    stats::naresid(object@info$na.action, r)
}

predict.spR <- function(object, newdata = NULL, type = c("link", "response"),
                        ...) {
    type <- match.arg(type)
    fam <- object@info$family
    if (is.null(newdata)) {
        eta <- fam$linkfun(object@mu)
        names(eta) <- rownames(object@info$frame)
    } else {
        tt <- stats::delete.response(object@info$terms)
        mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                 xlev = object@info$xlevels)
        X <- Matrix::sparse.model.matrix(tt, mf,
                                         contrasts.arg = object@info$contrasts)
        X <- X[, object@info$colnames, drop = FALSE]
        eta <- as.vector(X %*% object@fixef)
        off <- stats::model.offset(mf)
        if (!is.null(off)) eta <- eta + off
        names(eta) <- rownames(mf)
    }
    if (type == "response") fam$linkinv(eta) else eta
}

summary.spR <- function(object, ...) {
    cf <- object@fixef
    se <- sqrt(diag(vcov.spR(object)))
    disp <- spR_dispersion(object)
    est <- !object@info$family$family %in% c("binomial", "poisson")
    tab <- cbind(Estimate = cf, "Std. Error" = se, cf / se,
                 if (est) 2 * stats::pt(-abs(cf / se),
                                        object@dims[["n"]] - object@dims[["p"]])
                 else 2 * stats::pnorm(-abs(cf / se)))
    colnames(tab)[3:4] <- if (est) c("t value", "Pr(>|t|)")
                          else c("z value", "Pr(>|z|)")
    nd <- spR_null(object)
    structure(list(formula = object@info$formula,
                   family = object@info$family, coefficients = tab,
                   dispersion = disp, deviance = deviance.spR(object),
                   df.residual = object@dims[["n"]] - object@dims[["p"]],
                   null.deviance = nd[["deviance"]],
                   df.null = as.integer(nd[["df"]]),
                   aic = stats::AIC(logLik.spR(object)),
                   nobs = object@dims[["n"]]),
              class = "summary.spR")
}

print.summary.spR <- function(x, digits = max(3, getOption("digits") - 3),
                              ...) {
    cat("Generalized linear model with a sparse model matrix\n")
    cat(sprintf(" Family: %s (link %s)\n", x$family$family, x$family$link))
    cat(" Formula: ", deparse1(x$formula), "\n\n", sep = "")
    stats::printCoefmat(x$coefficients, digits = digits, ...)
    cat(sprintf("\nDispersion: %s;  deviance %s on %d degrees of freedom; %d observations\n",
                format(x$dispersion, digits = digits),
                format(x$deviance, digits = digits + 2), x$df.residual,
                x$nobs))
    cat(sprintf("Null deviance: %s on %d degrees of freedom;  AIC: %s\n",
                format(x$null.deviance, digits = digits + 2), x$df.null,
                format(x$aic, digits = digits + 2)))
    invisible(x)
}

print.spR <- function(x, digits = max(3, getOption("digits") - 3), ...) {
    cat("Generalized linear model with a sparse model matrix\n")
    if (!is.null(x@info$formula))
        cat(" Formula: ", deparse1(x@info$formula), "\n", sep = "")
    if (!is.null(x@info$family))
        cat(sprintf(" Family: %s (link %s)\n", x@info$family$family,
                    x@info$family$link))
    cat("Coefficients:\n")
    print(x@fixef, digits = digits)
    if (!is.null(x@info$family))
        cat(sprintf("Deviance: %s\n", format(deviance.spR(x), digits = digits + 2)))
    invisible(x)
}

setMethod("show", "spR", function(object) print.spR(object))
