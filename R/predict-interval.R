## Prediction intervals of new observations of linear mixed models.

## The random-effects rows of new data, term by term: the n_new x nc matrix
## Z of the term's covariates, the index of each row's level among the
## fit's levels (NA for a new level or a missing group) and which rows have
## a new level.  groups = FALSE: the grouping variables are not read (all
## levels NA, none new).
newdata_re <- function(object, newdata, na.action, allow.new.levels,
                       groups = TRUE) {
    lapply(object@info$random, function(t) {
        mZ <- stats::model.frame(stats::terms(t$lhs), newdata,
                                 na.action = na.action, xlev = t$xlev)
        Z <- stats::model.matrix(stats::terms(t$lhs), mZ)
        if (!groups)
            return(list(Z = Z, idx = rep(NA_integer_, nrow(Z)),
                        new = rep(FALSE, nrow(Z))))
        f <- group_factor(t$group, newdata, environment(t$lhs))
        idx <- match(as.character(f), t$levels)
        new <- is.na(idx) & !is.na(f)
        if (any(new) && !allow.new.levels)
            stop(gettextf("new levels of grouping factor '%s' in 'newdata': %s; use allow.new.levels = TRUE to predict them at 0",
                          t$name,
                          paste(utils::head(unique(as.character(f)[new]), 5),
                                collapse = ", ")), call. = FALSE)
        list(Z = Z, idx = idx, new = new)
    })
}

## The same rows for the observations of the fit, from Zt.
observed_re <- function(object) {
    tt <- term_table(object)
    Zt <- object@Zt
    n <- ncol(Zt)
    lapply(seq_len(nrow(tt)), function(k) {
        nl <- tt$nlev[k]
        ## each column holds one level's entries of every effect
        Z <- vapply(seq_len(tt$nc[k]), function(j) {
            rows <- object@Gp[k] + (j - 1L) * nl + seq_len(nl)
            Matrix::colSums(Zt[rows, , drop = FALSE])
        }, numeric(n))
        list(Z = matrix(Z, n, tt$nc[k]),
             idx = as.integer(object@flist[[tt$factor[k]]]),
             new = rep(FALSE, n))
    })
}

## Rows of Zt (q x m, sparse) for rows of the terms' matrices whose levels
## are known; the other rows of a term contribute nothing.
re_columns <- function(object, re) {
    tt <- term_table(object)
    m <- nrow(re[[1L]]$Z)
    i <- j <- integer(0)
    x <- numeric(0)
    for (k in seq_along(re)) {
        ok <- which(!is.na(re[[k]]$idx))
        for (e in seq_len(tt$nc[k])) {
            i <- c(i, object@Gp[k] + (e - 1L) * tt$nlev[k] + re[[k]]$idx[ok])
            j <- c(j, ok)
            x <- c(x, re[[k]]$Z[ok, e])
        }
    }
    Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(object@dims[["q"]], m))
}

## Variance of new observations about their predictions, each with a new
## residual of variance sigma^2 (prior weight 1):
##  level 0: Var(x' beta-hat) + z' Sigma z + sigma^2, with Sigma the
##    covariance of the random effects of the row's terms (a new draw of
##    its groups);
##  level 1: the prediction error variance of x' beta-hat + z' b-hat given
##    the covariance parameters, sigma^2 c' P^-1 c with P the joint
##    precision (over sigma^2) of the spherical random effects and the
##    fixed effects and c = (Lambda' z, x), from the blocks L, RZX and RX of
##    the fit's factor; terms at a new level add z' Sigma z as at level 0.
## The quantile is that of t with the Satterthwaite df of this variance as
## a function of the covariance parameters (the normal one where the df
## cannot be had), as for the t tests of the fixed effects.
prediction_interval <- function(object, newdata, level, allow.new.levels,
                                na.action, se.fit, conf.level) {
    if (model_kind(object) != "lmm")
        stop("interval = \"prediction\" is available for linear mixed models only",
             call. = FALSE)
    if (!is.numeric(conf.level) || length(conf.level) != 1L ||
        !(conf.level > 0 && conf.level < 1))
        stop("'conf.level' must be a single number between 0 and 1",
             call. = FALSE)
    fit <- predict.mer(object, newdata, level = level,
                       allow.new.levels = allow.new.levels,
                       na.action = na.action)
    if (is.null(newdata)) {
        X <- object@X
        re <- observed_re(object)
    } else {
        info <- object@info
        tX <- stats::delete.response(info$terms)
        vars <- all.vars(tX)
        for (t in info$random)
            vars <- c(vars, all.vars(t$lhs), if (level == 1) all.vars(t$group))
        newdata <- check_newdata(newdata, unique(vars), environment(info$formula))
        mf <- stats::model.frame(tX, newdata, na.action = na.action,
                                 xlev = info$xlevels)
        X <- stats::model.matrix(tX, mf, contrasts.arg = info$contrasts)
        X <- X[, names(object@fixef), drop = FALSE]
        re <- newdata_re(object, newdata, na.action, allow.new.levels,
                         groups = level == 1)
    }
    s2 <- scale_of(object)^2
    u <- unit_pred_var(object, X, re, level)
    vmean <- s2 * u$mean
    v <- s2 * (u$mean + u$re + 1)
    df <- prediction_df(object, X, re, level, u, v)
    if (is.null(newdata)) {
        vmean <- stats::napredict(na_info(object), vmean)
        v <- stats::napredict(na_info(object), v)
        df <- stats::napredict(na_info(object), df)
    }
    q <- stats::qt(1 - (1 - conf.level) / 2, ifelse(is.na(df), Inf, df))
    sd <- sqrt(v)
    m <- cbind(fit = fit, lwr = fit - q * sd, upr = fit + q * sd)
    rownames(m) <- names(fit)
    if (!isTRUE(se.fit)) return(m)
    se <- sqrt(vmean)
    names(se) <- names(df) <- names(fit)
    list(fit = m, se.fit = se, df = df, residual.scale = sqrt(s2))
}

## The parts of the prediction variance over sigma^2 at the current state
## of x (its covariance factors and the blocks of its factor): 'mean', the
## variance of the predicted mean, and 're', z' Sigma z / sigma^2 of the
## terms that are a new draw in each row.
unit_pred_var <- function(x, X, re, level) {
    new_draws <- numeric(nrow(X))
    for (k in seq_along(re)) {
        r <- if (level == 0) rep(TRUE, nrow(X)) else re[[k]]$new
        if (!any(r)) next
        ZT <- re[[k]]$Z[r, , drop = FALSE] %*% TS_factor(x@ST[[k]])
        new_draws[r] <- new_draws[r] + rowSums(ZT^2)
    }
    mean <- if (level == 0) rowSums((X %*% chol2inv(x@RX)) * X)
            else pev_level1(x, X, re)
    list(mean = pmax(mean, 0), re = new_draws)
}

## Satterthwaite df of the prediction variance v(theta, sigma) =
## sigma^2 (u(theta) + 1): 2 v^2 / (g' A g), g its gradient in the free
## covariance parameters (central differences of u, the fit's steps) and
## sigma, A their asymptotic covariance (as for the fixed effects' df).
prediction_df <- function(object, X, re, level, u0, v) {
    s <- ddf_setup(object)
    if (!s$ok) return(rep(Inf, nrow(X)))
    sig <- scale_of(object)
    k <- length(s$free)
    G <- matrix(0, nrow(X), k + 1L)
    w <- method_copy(object)
    for (i in seq_len(k)) {
        e <- replace(numeric(length(s$theta)), s$free[i], s$h[i])
        uu <- lapply(c(1, -1), function(sgn) {
            .Call(C_mer_ST_setPars, w, s$theta + sgn * e)
            .Call(C_mer_update_dev, w)
            r <- unit_pred_var(w, X, re, level)
            r$mean + r$re
        })
        G[, i] <- sig^2 * (uu[[1L]] - uu[[2L]]) / (2 * s$h[i])
    }
    G[, k + 1L] <- 2 * sig * (u0$mean + u0$re + 1)
    den <- rowSums((G %*% s$A) * G)
    ifelse(!is.na(den) & den > 0, 2 * v^2 / den, Inf)
}

## c' P^-1 c (over sigma^2) for the rows c = (Lambda' z, x), sparse, in
## chunks of rows: with P = K K', K = [P'L 0; RZX' RX'], K^-1 c = (w1, w2),
## w1 = L^-1 P Lambda' z and w2 = RX'^-1 (x - RZX' w1).
pev_level1 <- function(object, X, re) {
    Zt <- re_columns(object, re)
    Lt <- Matrix::t(block_Lambda(object))
    m <- nrow(X)
    out <- numeric(m)
    if (!m) return(out)
    perm <- object@L@perm + 1L
    for (st in seq(1L, m, by = 10000L)) {
        r <- st:min(m, st + 9999L)
        a <- (Lt %*% Zt[, r, drop = FALSE])[perm, , drop = FALSE]
        w1 <- Matrix::solve(object@L, a, system = "L")
        rhs <- t(X[r, , drop = FALSE]) -
            as.matrix(Matrix::crossprod(object@RZX, w1))
        w2 <- backsolve(object@RX, rhs, transpose = TRUE)
        out[r] <- Matrix::colSums(w1^2) + colSums(w2^2)
    }
    out
}
