## Starting points of the optimizer: the ray of a generalized model's
## start, the moment start of several random intercepts, and the starts and
## fixed-effect columns of nonlinear models.

## The start par (covariance parameters, then any fixed effects) with its
## scale factors doubled while the criterion f falls, at most 6 times; the
## best point and the evaluations made.  Newton steps from scale factors far
## below the optimum (the builder's start for generalized models, whose
## criterion flattens as a variance grows) lengthen only slowly; the ray
## brings the start into their reach in a few evaluations.
ray_start <- function(f, par, layout, doublings = 6L) {
    best <- f(par)
    evals <- 1L
    if (!is.finite(best)) return(list(par = par, evals = evals))
    spos <- vapply(layout, `[[`, 1L, "pos")
    s <- par[spos]
    for (it in seq_len(doublings)) {
        s <- 2 * s
        p1 <- par
        p1[spos] <- s
        v <- f(p1)
        evals <- evals + 1L
        if (!(v < best)) break
        best <- v
        par <- p1
    }
    list(par = par, evals = evals)
}

## Starting scale factors of a generalized model whose terms are scalar
## random intercepts: for each term, the variance of its levels' weighted
## mean working residuals at the starting fixed effects less their
## sampling variance (a moment estimate, at least 0.1^2); NULL for other
## models (the builder's start is kept).  It overstates large variances
## under the log link (the mean is convex in the effect), so it serves
## models with several terms, where the Newton steps' approach from the
## builder's start is slowest.
glmm_moment_start <- function(x) {
    ST <- x@ST
    if (!all(vapply(ST, nrow, 1L) == 1L)) return(NULL)
    Zt <- x@Zt
    n <- Zt@Dim[[2L]]
    if (length(Zt@x) != length(ST) * n || any(Zt@x != 1)) return(NULL)
    fam <- x@info$family
    if (is.null(fam)) return(NULL)
    eta <- drop(x@X %*% x@fixef) + if (length(x@offset)) x@offset else 0
    mu <- fam$linkinv(eta)
    me <- fam$mu.eta(eta)
    w <- (if (length(x@pWt)) x@pWt else 1) * me^2 / fam$variance(mu)
    z <- (x@y - mu) / me
    rows <- matrix(Zt@i, length(ST), n)
    th <- vapply(seq_along(ST), function(k) {
        lev <- rows[k, ] - x@Gp[k]
        sw <- rowsum(w, lev)[, 1]
        swz <- rowsum(w * z, lev)[, 1]
        v <- mean((swz / sw)^2 - 1 / sw)
        sqrt(max(v, 0.01))
    }, 0)
    th
}

## Working columns of a nonlinear model's fixed effects: beta = N z with
## N = RX^-1 at the start (theta, x's fixef), in which the Gauss-Newton
## block of the criterion's Hessian is a multiple of the identity, so that
## the quasi-Newton steps need not learn the correlations of the fixed
## effects (the parameters of a logistic curve, say).  NULL when RX is not
## a usable factor there.
nlmm_fixef_map <- function(x, theta) {
    w <- mer_copy(x)
    .Call(C_mer_ST_setPars, w, theta)
    if (!is.finite(.Call(C_mer_update_dev, w))) return(NULL)
    .Call(C_mer_update_RX, w)
    RX <- w@RX
    d <- diag(RX)
    if (!all(is.finite(RX)) || any(!(abs(d) > 0))) return(NULL)
    backsolve(RX, diag(nrow(RX)))
}

## Starting values of a nonlinear model from the data: the fixed effects
## of a fit without random effects (Gauss-Newton steps with the model's
## gradient from the given start, kept when it fails or is worse), then
## the scale factor of each effect by a search over a grid of 11 values
## from 1e-2 to 1e3 times the weights' unit (one effect at a time, the
## others at their best so far; T = I; the grid walked from its unit in
## the direction in which the criterion falls, to the lowest point of its
## valley), evaluated with the model's own criterion.  The scale factors
## found also scale the working columns.
## Returns theta, fixef, the per-term diagonal column maps and the modes
## at the best point of the search (a start for PIRLS).
nlmm_start <- function(x) {
    np <- x@dims[["np"]]
    p <- x@dims[["p"]]
    n <- x@dims[["n"]]
    s <- x@dims[["s"]]
    y <- x@y
    w <- mer_copy(x)
    env <- w@env
    pn <- colnames(w@V)
    X <- w@X
    ## an error of the model itself is the user's and passes on; only a
    ## failure of the fit without random effects is absorbed
    model_err <- NULL
    ## the model's values and their gradient in the fixed effects (the
    ## model's gradient in its parameters times each parameter's model
    ## matrix)
    model_at <- function(b) {
        phi <- matrix(drop(X %*% b), n, s)
        for (j in seq_len(s)) assign(pn[j], phi[, j], envir = env)
        v <- tryCatch(eval(w@nlmodel, env), error = function(e) {
            model_err <<- e
            stop(e)
        })
        G <- attr(v, "gradient")
        if (!is.null(colnames(G)) && all(pn %in% colnames(G)))
            G <- G[, pn, drop = FALSE]
        J <- 0
        for (j in seq_len(s))
            J <- J + G[, j] * X[(j - 1L) * n + seq_len(n), , drop = FALSE]
        list(v = as.vector(v), J = J)
    }
    wt <- if (length(x@pWt)) x@pWt else rep(1, n)
    sw <- sqrt(wt)
    rss <- function(m) sum(wt * (y - m$v)^2)
    ## the fit without random effects: Gauss-Newton steps on the weighted
    ## residual sum of squares, a step halved until it lowers it; ends when
    ## the sum falls by less than 1e-10 of itself, or no step lowers it
    gauss_newton <- function(b) {
        m <- model_at(b)
        f0 <- rss(m)
        if (!is.finite(f0) || !all(is.finite(m$J))) return(NULL)
        for (it in seq_len(100L)) {
            step <- qr.coef(qr(sw * m$J), sw * (y - m$v))
            if (anyNA(step)) break
            t <- 1
            repeat {
                m1 <- model_at(b + t * step)
                f1 <- rss(m1)
                if (is.finite(f1) && f1 < f0 && all(is.finite(m1$J))) break
                t <- t / 2
                if (t < 1e-4) return(b)
            }
            b <- b + t * step
            m <- m1
            small <- f0 - f1 <= 1e-10 * f0
            f0 <- f1
            if (small) break
        }
        b
    }
    b0 <- x@fixef
    beta <- b0
    ## a model with a link gives the linear predictor, not the mean: its
    ## fixed effects start where the user put them
    bb <- if (length(x@muEta)) NULL
          else tryCatch(gauss_newton(unname(b0)), error = function(e) NULL)
    if (!is.null(model_err)) stop(model_err)
    if (!is.null(bb) && all(is.finite(bb)) &&
        rss(model_at(bb)) <= rss(model_at(b0)))
        beta <- bb
    names(beta) <- names(x@fixef)
    w@fixef[] <- beta
    ## scale factors in units of the weights' (weights c w: 1 / sqrt(c)
    ## times those of w)
    unit <- 1 / sqrt(weight_unit(x))
    theta <- numeric(np)
    layout <- theta_layout(x@ST)
    spos <- vapply(layout, `[[`, 1L, "pos")
    theta[spos] <- unit
    u_best <- NULL
    f_best <- Inf
    crit <- function(th) {
        .Call(C_mer_ST_setPars, w, th)
        v <- .Call(C_mer_update_dev, w)
        if (is.finite(v) && v < f_best) {
            f_best <<- v
            u_best <<- w@u + 0
        }
        if (is.finite(v)) v else Inf
    }
    ## along the grid from its unit (the start), up while the criterion
    ## falls, else down while it falls: the criterion along a scale factor
    ## has one valley, and its large values cost the most PIRLS steps
    expo <- seq(-2, 3, by = 0.5)
    grid <- 10^expo * unit
    k0 <- which(expo == 0)
    for (i in spos) {
        vals <- rep(NA_real_, length(grid))
        at <- function(k) {
            if (is.na(vals[k])) {
                th <- theta
                th[i] <- grid[k]
                vals[k] <<- crit(th)
            }
            vals[k]
        }
        walk <- function(dir) {
            k <- k0
            while (k + dir >= 1L && k + dir <= length(grid) &&
                   at(k + dir) < at(k)) k <- k + dir
            k
        }
        best <- walk(1L)
        if (best == k0) best <- walk(-1L)
        if (is.finite(at(best))) theta[i] <- grid[best]
    }
    ## a start off the boundary, and working columns in which a step of 1
    ## is at least the grid's unit
    theta[spos] <- pmax(theta[spos], 0.1 * unit)
    maps <- lapply(seq_along(x@ST), function(k) {
        e <- layout[vapply(layout, `[[`, 1L, "term") == k]
        diag(pmax(unit, theta[vapply(e, `[[`, 1L, "pos")]), length(e))
    })
    list(theta = theta, fixef = beta, maps = maps, u = u_best)
}
