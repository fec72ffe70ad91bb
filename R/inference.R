## Inference on the parameters of fitted mixed models: the covariance
## parameters on the scale users read (standard deviations and correlations
## of each term, and sigma), the criterion as a function of them, its
## finite-difference Hessian, profiles of the criterion and the intervals
## drawn from them.  Every evaluation runs on a deep copy of the fit
## (mer_copy), through the library's own parameter installation and
## deviance evaluation, so the user's object never changes.

## ------------------------------------------------------- parameter layout

## Rows of the covariance parameters on the user's scale: for each term the
## standard deviations of its effects, then the correlations (row j > column
## l, column by column), then sigma for models with a free scale.
cov_layout <- function(x) {
    tt <- term_table(x)
    rows <- list()
    for (k in seq_len(nrow(tt))) {
        cn <- x@cnames[[k]]
        g <- tt$name[k]
        for (j in seq_len(tt$nc[k]))
            rows[[length(rows) + 1L]] <-
                data.frame(term = k, type = "sd", j = j, l = 0L,
                           name = sprintf("%s: sd %s", g, cn[j]))
        if (tt$nc[k] > 1L) for (l in seq_len(tt$nc[k] - 1L))
            for (j in (l + 1L):tt$nc[k])
                rows[[length(rows) + 1L]] <-
                    data.frame(term = k, type = "cor", j = j, l = l,
                               name = sprintf("%s: cor %s, %s", g, cn[l], cn[j]))
    }
    if (x@dims[["useScale"]])
        rows[[length(rows) + 1L]] <- data.frame(term = 0L, type = "sigma",
                                                j = 0L, l = 0L, name = "sigma")
    out <- do.call(rbind, rows)
    out$stringsAsFactors <- NULL
    out
}

## Lower and upper bounds of the covariance parameters.
cov_bounds <- function(lay) {
    list(lower = ifelse(lay$type == "cor", -1, 0),
         upper = ifelse(lay$type == "cor", 1, Inf))
}

## Covariance parameters on the user's scale from the library's parameter
## vector theta (per term the scale factors S, then the strict lower
## triangle of T by column) and sigma.
phi_from_theta <- function(theta, sigma, nc, useScale) {
    out <- numeric(0)
    for (TS in theta_lambdas(theta, nc)) {
        V <- tcrossprod(TS)
        sd <- sqrt(pmax(diag(V), 0))
        cr <- V / outer(sd, sd)
        cr[!is.finite(cr)] <- 0
        out <- c(out, sigma * sd, pmin(pmax(cr[lower.tri(cr)], -1), 1))
    }
    if (useScale) out <- c(out, sigma)
    out
}

## The library's parameter vector for covariance parameters on the user's
## scale: each term's relative covariance D R D / sigma^2 as T S^2 T' by a
## decomposition that allows zero pivots (a standard deviation of 0 or a
## correlation of +-1); NULL when a correlation matrix is not positive
## semi-definite.
theta_from_phi <- function(phi, nc, useScale) {
    if (!all(is.finite(phi))) return(NULL)
    sigma <- if (useScale) phi[length(phi)] else 1
    theta <- numeric(0)
    pos <- 0L
    for (m in nc) {
        d <- phi[pos + seq_len(m)] / sigma
        R <- diag(m)
        if (m > 1L) {
            R[lower.tri(R)] <- phi[pos + m + seq_len((m * (m - 1L)) %/% 2L)]
            R[upper.tri(R)] <- t(R)[upper.tri(R)]
        }
        pos <- pos + (m * (m + 1L)) %/% 2L
        A <- R * outer(d, d)
        L <- diag(m)
        D <- numeric(m)
        tol <- 1e-10 * max(diag(A), 1e-300)
        for (k in seq_len(m)) {
            prev <- seq_len(k - 1L)
            D[k] <- A[k, k] - sum(L[k, prev]^2 * D[prev])
            if (D[k] < -tol) return(NULL)
            if (D[k] <= tol) {
                D[k] <- 0
                if (k < m) for (i in (k + 1L):m) {
                    r <- A[i, k] - sum(L[i, prev] * L[k, prev] * D[prev])
                    if (abs(r) > 1e-6 * sqrt(max(A[i, i] * A[k, k], 1e-300)))
                        return(NULL)
                }
            } else if (k < m) for (i in (k + 1L):m)
                L[i, k] <- (A[i, k] - sum(L[i, prev] * L[k, prev] * D[prev])) / D[k]
        }
        theta <- c(theta, sqrt(D), L[lower.tri(L)])
    }
    theta
}

## Models whose criterion the inference functions can re-evaluate.
check_inference_model <- function(x, what) {
    check_model(x, "fitted")
    kind <- model_kind(x)
    if (kind == "nlmm")
        stop(gettextf("%s is not available for nonlinear models", what),
             call. = FALSE)
    if (kind == "glmm" && x@dims[["useScale"]])
        stop(gettextf("%s is available for binomial and Poisson models among the generalized models",
                      what), call. = FALSE)
    invisible(kind)
}

## ----------------------------------------------------------- the criterion

## The criterion of a fit as a function of the covariance parameters on the
## user's scale (and, for generalized models, of the fixed effects), on a
## deep copy of the fit.  For linear models the fixed effects are profiled
## out (ML) or integrated out (REML) and sigma is explicit:
##   ML:   log|L|^2 + n log(2 pi sigma^2) + pwrss / sigma^2
##   REML: log|L|^2 + log|RX|^2 + (n - p) log(2 pi sigma^2) + pwrss / sigma^2.
## For generalized models the value is the Laplace or quadrature deviance,
## with the inner iteration started from the fit's modes every time so that
## the value depends on the parameters only.  Returns a list with the
## function dev(phi, beta), the estimates, and the layout.
criterion <- function(fit, REML = is_reml(fit), verbose = 0L) {
    kind <- model_kind(fit)
    e <- new.env(parent = emptyenv())
    e$x <- method_copy(fit, verbose)
    if (kind == "lmm") e$x@dims[["isREML"]] <- as.integer(REML)
    nc <- vapply(fit@ST, nrow, 1L)
    useScale <- fit@dims[["useScale"]] != 0L
    n <- fit@dims[["n"]]
    p <- fit@dims[["p"]]
    u0 <- fit@u + 0
    lay <- cov_layout(fit)
    sigma <- if (kind == "lmm") sqrt(fit@deviance[["pwrss"]] /
                                     (n - if (REML) p else 0L)) else 1
    theta0 <- .Call(C_mer_ST_getPars, fit)
    phi0 <- phi_from_theta(theta0, sigma, nc, useScale)
    names(phi0) <- lay$name
    ## far from the estimates (relative covariance factors so large that
    ## the random effects absorb fixed effects) the factorizations can
    ## fail: the criterion is then taken as infinite
    install <- function(phi, beta) {
        th <- theta_from_phi(phi, nc, useScale)
        if (is.null(th)) return(FALSE)
        .Call(C_mer_ST_assignPars, e$x, th)
        if (kind != "lmm") {
            e$x@fixef <- as.double(beta) + 0
            names(e$x@fixef) <- names(fit@fixef)
            e$x@u <- u0 + 0
        }
        v <- tryCatch(.Call(C_mer_update_dev, e$x), error = function(err) NA)
        is.finite(v)
    }
    dev <- function(phi, beta = NULL) {
        if (!install(phi, beta)) return(Inf)
        d <- e$x@deviance
        if (kind != "lmm") return(d[["devML"]])
        s2 <- phi[length(phi)]^2
        if (!(s2 > 0)) return(Inf)
        nn <- n - if (REML) p else 0L
        d[["logDetL2"]] + (if (REML) d[["logDetRX2"]] else 0) +
            nn * log(2 * pi * s2) + d[["pwrss"]] / s2
    }
    ## covariance of the fixed-effects estimates at phi (linear models)
    vbeta <- function(phi) {
        if (!install(phi, NULL)) return(NULL)
        phi[length(phi)]^2 * chol2inv(e$x@RX)
    }
    list(dev = dev, vbeta = vbeta, phi = phi0, beta = fit@fixef + 0,
         layout = lay, kind = kind, REML = REML, nc = nc,
         useScale = useScale, env = e)
}

## Which covariance parameters lie on (or within rounding of) a bound: a
## standard deviation of 0 (and every correlation of its term), or a
## correlation of +-1.
on_boundary <- function(phi, lay) {
    sdscale <- max(abs(phi[lay$type %in% c("sd", "sigma")]), 1e-8)
    b <- (lay$type == "sd" & phi < 1e-5 * sdscale) |
        (lay$type == "cor" & abs(phi) > 1 - 1e-6)
    for (i in which(lay$type == "cor")) {
        k <- lay$term[i]
        zero <- which(lay$term == k & lay$type == "sd" & b)
        if (any(lay$j[zero] %in% c(lay$j[i], lay$l[i]))) b[i] <- TRUE
    }
    b
}

## --------------------------------------------------- finite differences

## Hessian of f at x by central differences on steps h, improved by one
## Richardson extrapolation (steps h and h/2): error of order h^4.
fd_hessian <- function(f, x, h, extrapolate = TRUE) {
    k <- length(x)
    one <- function(h) {
        f0 <- f(x)
        H <- matrix(0, k, k)
        fp <- fm <- numeric(k)
        for (i in seq_len(k)) {
            ei <- replace(numeric(k), i, h[i])
            fp[i] <- f(x + ei)
            fm[i] <- f(x - ei)
            H[i, i] <- (fp[i] - 2 * f0 + fm[i]) / h[i]^2
        }
        if (k > 1L) for (i in 1:(k - 1L)) for (j in (i + 1L):k) {
            ei <- replace(numeric(k), i, h[i])
            ej <- replace(numeric(k), j, h[j])
            H[i, j] <- H[j, i] <- (f(x + ei + ej) - f(x + ei - ej) -
                                   f(x - ei + ej) + f(x - ei - ej)) /
                (4 * h[i] * h[j])
        }
        H
    }
    if (!extrapolate) return(one(h))
    (4 * one(h / 2) - one(h)) / 3
}

## Steps for the free covariance parameters: relative to their size (and
## to the residual scale for standard deviations near 0), kept inside the
## bounds.
fd_steps <- function(phi, lay, rel) {
    sdscale <- max(abs(phi[lay$type %in% c("sd", "sigma")]), 1e-3)
    h <- ifelse(lay$type == "cor", rel,
                rel * pmax(abs(phi), 0.1 * sdscale))
    lo <- cov_bounds(lay)$lower
    up <- cov_bounds(lay)$upper
    pmin(h, (phi - lo) / 2.5, (up - phi) / 2.5)
}

## Hessian of the criterion in the free covariance parameters (those off
## their bounds) and, for generalized models, the fixed effects.  Returns
## the matrix with the indices of the free parameters.  With extrapolate =
## FALSE, central differences without the Richardson step (half the
## evaluations; errors of order h^2, enough for step sizes and a Newton
## start).
criterion_hessian <- function(cr, extrapolate = TRUE) {
    phi <- cr$phi
    free <- !on_boundary(phi, cr$layout)
    glmm <- cr$kind != "lmm"
    rel <- if (glmm) 2e-3 else 1e-3
    hp <- fd_steps(phi, cr$layout, rel)[free]
    beta <- cr$beta
    if (glmm) {
        hb <- rel * pmax(abs(beta), 0.1)
        nf <- sum(free)
        f <- function(z) {
            ph <- phi
            ph[free] <- z[seq_len(nf)]
            cr$dev(ph, z[nf + seq_along(beta)])
        }
        H <- fd_hessian(f, c(phi[free], beta), c(hp, hb), extrapolate)
        nm <- c(names(phi)[free], names(beta))
    } else {
        f <- function(z) {
            ph <- phi
            ph[free] <- z
            cr$dev(ph)
        }
        H <- fd_hessian(f, phi[free], hp, extrapolate)
        nm <- names(phi)[free]
    }
    dimnames(H) <- list(nm, nm)
    ## kept with the criterion for the profiles' optimizations
    cr$env$hessian <- list(H = H, free = free)
    list(H = H, free = free)
}

## Inverse of a Hessian of a deviance as a covariance matrix (2 H^-1), or
## NULL when it is not positive definite.
hessian_cov <- function(H) {
    ch <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(ch)) return(NULL)
    V <- 2 * chol2inv(ch)
    dimnames(V) <- dimnames(H)
    V
}

## Covariance of the fixed effects of a generalized model from the Hessian
## of its criterion in (covariance parameters, fixed effects); NULL when
## that Hessian is not positive definite.
vcov_full <- function(x) {
    if (model_kind(x) != "glmm" || x@dims[["useScale"]] ||
        !x@dims[["p"]]) return(NULL)
    cr <- criterion(x)
    h <- criterion_hessian(cr)
    V <- hessian_cov(h$H)
    if (is.null(V)) return(NULL)
    nb <- names(x@fixef)
    idx <- sum(h$free) + seq_along(nb)
    V <- V[idx, idx, drop = FALSE]
    dimnames(V) <- list(nb, nb)
    V
}

## Standard errors of the covariance parameters from the Hessian (NA for
## those on a bound or when the Hessian is not positive definite).
cov_se <- function(cr, extrapolate = TRUE) {
    h <- criterion_hessian(cr, extrapolate)
    se <- rep(NA_real_, length(cr$phi))
    names(se) <- names(cr$phi)
    V <- hessian_cov(h$H)
    if (!is.null(V)) se[h$free] <- sqrt(diag(V))[seq_len(sum(h$free))]
    se
}

## ------------------------------------------------------------- profiles

## Full parameter list of a fit on the user's scale: covariance parameters
## then fixed effects.
all_par_names <- function(x) c(cov_layout(x)$name, names(x@fixef))

## Resolves 'parm' (names or positions in all_par_names) to names.
resolve_parm <- function(x, parm) {
    all <- all_par_names(x)
    if (missing(parm) || is.null(parm)) return(all)
    if (is.numeric(parm)) {
        bad <- parm[parm < 1 | parm > length(all) | parm != round(parm)]
        if (length(bad))
            stop(gettextf("'parm' has positions outside 1..%d: %s", length(all),
                          paste(bad, collapse = ", ")), call. = FALSE)
        return(all[parm])
    }
    if (!is.character(parm))
        stop("'parm' must give parameter names or positions", call. = FALSE)
    bad <- setdiff(parm, all)
    if (length(bad))
        stop(gettextf("no parameter named %s; the parameters are: %s",
                      paste0("'", bad, "'", collapse = ", "),
                      paste0("'", all, "'", collapse = ", ")), call. = FALSE)
    parm
}

## The standard deviations (where vs) among covariance parameters z as
## variances, and back: profiles optimize over variances, since at a
## standard deviation of 0 the criterion is even in it, so that its slope
## there is 0 whatever the data say, while its slope in the variance is not.
sds_to_variances <- function(z, vs) {
    z[vs] <- z[vs]^2
    z
}
variances_to_sds <- function(z, vs) {
    z[vs] <- sqrt(pmax(z[vs], 0))
    z
}

## Optimizes the criterion over the covariance parameters other than
## phi[i] (fixed at 'value') and, for generalized models, the fixed effects.
## Starts from 'start' (phi and beta); returns the minimum and the point.
profile_cov_point <- function(cr, i, value, start) {
    lay <- cr$layout
    b <- cov_bounds(lay)
    k <- length(cr$phi)
    glmm <- cr$kind != "lmm"
    nb <- length(cr$beta)
    others <- setdiff(seq_len(k), i)
    sdscale <- max(abs(cr$phi[lay$type %in% c("sd", "sigma")]), 1e-3)
    sc <- 1 / ifelse(lay$type == "cor", 1, pmax(abs(cr$phi), 0.1 * sdscale))
    lower <- b$lower[others]
    upper <- b$upper[others]
    ## sigma stays positive
    lower[lay$type[others] == "sigma"] <- 1e-8 * sdscale
    scale <- sc[others]
    vs <- lay$type[others] == "sd"
    z0 <- sds_to_variances(start$phi[others], vs)
    scale <- sds_to_variances(scale, vs)
    to_phi <- function(z) variances_to_sds(z, vs)
    if (glmm) {
        lower <- c(lower, rep(-Inf, nb))
        upper <- c(upper, rep(Inf, nb))
        scale <- c(scale, 1 / pmax(abs(cr$beta), 0.1))
        z0 <- c(z0, start$beta)
    }
    ## the fixed effects of a linear model at the last evaluations, for the
    ## point the optimizer returns (no evaluation more to find them)
    memo <- fixef_memo(2L * length(z0) + 4L)
    f <- function(z) {
        if (!all(is.finite(z))) return(Inf)
        ph <- cr$phi
        ph[i] <- value
        ph[others] <- to_phi(z[seq_along(others)])
        d <- cr$dev(ph, if (glmm) z[length(others) + seq_len(nb)] else NULL)
        if (!glmm && is.finite(d)) memo$put(z, cr$env$x@fixef)
        d
    }
    z0 <- pmin(pmax(z0, lower), upper)
    if (!length(z0)) {
        ph <- cr$phi; ph[i] <- value
        return(list(dev = f(numeric(0)), phi = ph, beta = cr$beta))
    }
    run <- function(z) suppressWarnings(
        stats::nlminb(z, f, lower = lower, upper = upper, scale = scale,
                      control = list(eval.max = 2000, iter.max = 500,
                                     rel.tol = 1e-12)))
    ## linear models: Newton steps along the walk from its extrapolated
    ## path (walk_start, walk_newton), first with the criterion's Hessian at
    ## the estimate (cov_se) when every parameter is off its bounds, taken
    ## to the variances (d sd / d var = 1 / (2 sd)); nlminb otherwise
    z_est <- c(cr$phi[others], if (glmm) cr$beta)
    z_est[vs] <- z_est[vs]^2
    H <- cr$env$hessian
    H <- if (!glmm && !is.null(H) && all(H$free)) {
        dv <- ifelse(vs, 1 / (2 * cr$phi[others]), 1)
        H$H[others, others, drop = FALSE] * tcrossprod(dv)
    }
    z0 <- walk_start(cr$env, i, value, z0, f, lower, upper, z_est,
                     cr$phi[i], check = glmm, hessian = H)
    o <- if (!glmm) walk_newton(cr$env, i, f, z0, lower, upper, 1e-4 / scale)
    if (is.null(o)) o <- run(z0)
    ## a variance that ends at (or near) 0 is checked from a start off it
    zero <- which(vs & o$par[seq_along(others)] < (1e-3 * sdscale)^2)
    if (length(zero)) {
        z1 <- o$par
        z1[zero] <- (0.2 * sdscale)^2
        o1 <- run(z1)
        if (o1$objective < o$objective) o <- o1
    }
    walk_record(cr$env, i, value, o$par)
    ph <- cr$phi
    ph[i] <- value
    ph[others] <- to_phi(o$par[seq_along(others)])
    list(dev = o$objective, phi = ph,
         beta = if (glmm) o$par[length(others) + seq_len(nb)] else memo$get(o$par))
}

## The values v (fixed effects, results) kept with the last 'size' points z put, and
## the one of a point (NULL when it is not among them).
fixef_memo <- function(size) {
    zs <- list()
    vs <- list()
    list(put = function(z, v) {
             zs <<- c(list(z + 0), zs)[seq_len(min(size, length(zs) + 1L))]
             ## a slot's vector is written in place by later evaluations
             if (is.numeric(v)) v <- v + 0
             vs <<- c(list(v), vs)[seq_len(min(size, length(vs) + 1L))]
         },
         get = function(z) {
             for (k in seq_along(zs)) if (identical(zs[[k]], z)) return(vs[[k]])
             NULL
         })
}

## Starting points of the optimizations along a profile.  The optima found
## for the profiled parameter are kept in env under its key (walk_record,
## the estimate first).  An optimization that starts from one of them
## starts instead from the line through it and the kept optimum nearest to
## the new value, at that value (an extrapolation along a walk, an
## interpolation between the bracketing points of a root search): the
## optimum moves smoothly with the value, and the optimizer then needs a
## few steps instead of the way from the kept optimum.  With check, that
## point is taken only where the criterion is lower than at start.  A walk
## from the estimate also replaces the Hessian that walk_newton keeps by
## the one given (the criterion's at the estimate, when known).
walk_start <- function(env, key, value, start, f, lower, upper, z_est, v_est,
                       check = TRUE, hessian = NULL) {
    wkey <- paste0("walk.", key)
    ## the same point up to the rounding of a change of variables
    same <- function(a, b) length(a) == length(b) &&
        isTRUE(all.equal(unname(a), unname(b), tolerance = 1e-12))
    w <- env[[wkey]]
    if (same(z_est, start)) {
        env[[paste0("hess.", key)]] <- hessian
        if (is.null(w)) env[[wkey]] <- w <- list(v = v_est, z = list(z_est))
    }
    j <- which(vapply(w$z, same, NA, start))
    if (!length(j) || length(w$v) < 2L) return(start)
    j <- j[length(j)]
    d <- abs(w$v - value)
    d[w$v == w$v[j]] <- Inf
    if (!any(is.finite(d))) return(start)
    k <- which.min(d)
    pred <- w$z[[j]] + (w$z[[j]] - w$z[[k]]) * (value - w$v[j]) / (w$v[j] - w$v[k])
    pred <- pmin(pmax(pred, lower), upper)
    if (!check) return(pred)
    fp <- f(pred)
    if (is.finite(fp) && fp < f(start)) pred else start
}
walk_record <- function(env, key, value, z) {
    wkey <- paste0("walk.", key)
    w <- env[[wkey]]
    env[[wkey]] <- list(v = c(w$v, value), z = c(w$z, list(z)))
}

## Newton steps for the optimizations along a profile of a linear model:
## the Hessian by central differences (steps h) at the walk's first point
## where it is positive definite, kept in env for the points that follow
## (the optimum moves little from point to point, and neither does the
## Hessian); the gradient at every step by forward differences, less the
## bias (h / 2) H_ii that the kept Hessian gives them; steps shortened
## until the criterion falls; converged when the decrease the step
## predicts is below tol.  NULL, for the caller's general optimizer, when a
## step or a difference would reach a bound, the Hessian is not positive
## definite or the steps have not converged after maxit (the kept Hessian
## is then formed anew at the next point).
walk_newton <- function(env, key, f, z0, lower, upper, h, tol = 1e-6,
                        maxit = 5L) {
    hkey <- paste0("hess.", key)
    k <- length(z0)
    inside <- function(z) all(z - 2 * h > lower & z + 2 * h < upper)
    if (!k || !inside(z0)) return(NULL)
    fz <- f(z0)
    if (!is.finite(fz)) return(NULL)
    E <- diag(h, k)
    z <- z0
    H <- env[[hkey]]
    R <- if (!is.null(H)) tryCatch(chol(H), error = function(e) NULL)
    for (it in seq_len(maxit)) {
        fp <- vapply(seq_len(k), function(a) f(z + E[, a]), 0)
        if (!all(is.finite(fp))) return(NULL)
        if (is.null(R)) {
            fm <- vapply(seq_len(k), function(a) f(z - E[, a]), 0)
            if (!all(is.finite(fm))) return(NULL)
            H <- diag((fp + fm - 2 * fz) / h^2, k)
            for (a in seq_len(k - 1L)) for (b in (a + 1L):k) {
                H[a, b] <- H[b, a] <-
                    (f(z + E[, a] + E[, b]) - f(z + E[, a] - E[, b]) -
                     f(z - E[, a] + E[, b]) + f(z - E[, a] - E[, b])) /
                    (4 * h[a] * h[b])
            }
            R <- if (all(is.finite(H))) tryCatch(chol(H), error = function(e) NULL)
            if (is.null(R)) return(NULL)
            env[[hkey]] <- H
            g <- (fp - fm) / (2 * h)
        } else g <- (fp - fz) / h - h / 2 * diag(H)
        s <- -backsolve(R, backsolve(R, g, transpose = TRUE))
        if (-sum(g * s) / 2 < tol) return(list(par = z, objective = fz))
        t <- 1
        repeat {
            zn <- z + t * s
            fn <- if (inside(zn)) f(zn) else NA
            if (is.finite(fn) && fn < fz) break
            t <- t / 4
            if (t < 1e-3) {
                env[[hkey]] <- NULL
                return(NULL)
            }
        }
        z <- zn
        fz <- fn
    }
    env[[hkey]] <- NULL
    NULL
}

## A copy of a fit with fixed effect j held at a value: its column leaves X
## and enters the offset.  Fitted by maximum likelihood (generalized models
## by their own criterion) from the given starting parameters; returns the
## criterion and the other estimates.
reduced_fit <- function(fit, j, verbose = 0L) {
    if (model_kind(fit) == "lmm") return(reduced_fit_lmm(fit, j))
    x <- method_copy(fit, verbose)
    Xj <- fit@X[, j]
    x@X <- fit@X[, -j, drop = FALSE] * 1
    x@fixef <- fit@fixef[-j] + 0
    p1 <- ncol(x@X)
    x@RZX <- matrix(0, fit@dims[["q"]], p1)
    x@RX <- matrix(0, p1, p1)
    x@dims[["p"]] <- p1
    x@dims[["isREML"]] <- 0L
    off0 <- if (length(fit@offset)) fit@offset else numeric(fit@dims[["n"]])
    e <- new.env(parent = emptyenv())
    e$x <- x
    kind <- model_kind(fit)
    function(value, theta, beta) {
        e$x@offset <- off0 + value * Xj
        .Call(C_mer_ST_assignPars, e$x, theta)
        if (kind != "lmm") {
            e$x@fixef <- beta + 0
            names(e$x@fixef) <- names(fit@fixef)[-j]
            e$x@u <- fit@u + 0
        }
        ok <- tryCatch({ fit_mer(e$x); TRUE }, error = function(err) FALSE)
        if (!ok) return(list(dev = Inf))
        d <- e$x@deviance
        list(dev = d[["devML"]], theta = .Call(C_mer_ST_getPars, e$x),
             beta = e$x@fixef + 0,
             sigma = if (kind == "lmm") sqrt(d[["pwrss"]] / fit@dims[["n"]])
                     else 1)
    }
}

## reduced_fit of a linear model, without a model of its own: at given
## covariance parameters the penalized residual sum of squares with fixed
## effect j held at v exceeds the full model's by (v - b_j)^2 / V_jj, V =
## (RX'RX)^-1, and the other fixed effects move by V[, j] / V_jj (v - b_j),
## so the reduced ML criterion logDetL2 + n (1 + log(2 pi pwrss / n)) is
## evaluated on a copy of the full fit (from its crossproducts when it has
## them: no pass over the observations) and minimized over the covariance
## parameters alone.
reduced_fit_lmm <- function(fit, j) {
    e <- new.env(parent = emptyenv())
    e$x <- mer_copy(fit)
    e$x@dims[["isREML"]] <- 0L
    n <- fit@dims[["n"]]
    lower <- rep(-Inf, fit@dims[["np"]])
    for (l in theta_layout(fit@ST)) lower[l$pos] <- 0
    at <- function(theta, v) {
        .Call(C_mer_ST_assignPars, e$x, theta)
        dv <- tryCatch(.Call(C_mer_update_dev, e$x), error = function(err) NA)
        if (!is.finite(dv)) return(NULL)
        d <- e$x@deviance
        Vj <- backsolve(e$x@RX, backsolve(e$x@RX, diag(ncol(e$x@RX))[, j],
                                          transpose = TRUE))
        b <- e$x@fixef
        pw <- d[["pwrss"]] + (v - b[j])^2 / Vj[j]
        list(dev = d[["logDetL2"]] + n * (1 + log(2 * pi * pw / n)),
             beta = (b + Vj / Vj[j] * (v - b[j]))[-j], pwrss = pw)
    }
    th0 <- .Call(C_mer_ST_getPars, fit)
    bj <- fit@fixef[[j]]
    function(value, theta, beta) {
        ## the results at the last evaluations, for the point the optimizer
        ## returns
        memo <- fixef_memo(2L * length(theta) + 4L)
        f <- function(th) {
            r <- at(th, value)
            if (is.null(r)) return(Inf)
            memo$put(th, r)
            r$dev
        }
        ## both walks start near the estimate: the Hessian the first one
        ## formed there starts the second
        start <- walk_start(e, j, value, pmax(theta, lower), f, lower,
                            rep(Inf, length(lower)), th0, bj, check = FALSE,
                            hessian = e$hessian0)
        o <- walk_newton(e, j, f, start, lower, rep(Inf, length(lower)),
                         1e-4 * pmax(abs(th0), 0.1))
        if (is.null(e$hessian0)) e$hessian0 <- e[[paste0("hess.", j)]]
        if (is.null(o))
            o <- tryCatch(suppressWarnings(stats::nlminb(
                     start, f, lower = lower,
                     control = list(eval.max = 2000, iter.max = 500,
                                    rel.tol = 1e-10))),
                          error = function(err) NULL)
        if (is.null(o) || !is.finite(o$objective)) return(list(dev = Inf))
        walk_record(e, j, value, o$par)
        r <- memo$get(o$par)
        if (is.null(r)) r <- at(o$par, value)
        if (is.null(r)) return(list(dev = Inf))
        list(dev = r$dev, theta = o$par, beta = unname(r$beta),
             sigma = sqrt(r$pwrss / n))
    }
}

## Profile of one parameter in one direction (dir = -1, 1): points whose
## signed root of the criterion's increase reaches 'cutoff' or the bound.
## 'eval' gives the minimum and the nuisance point at a value; 'step0' the
## first step.  Returns a data frame of value, deviance and the trace.
## With aim = TRUE the points after the first aim at a zeta just beyond
## the cutoff (the quantile of an interval's end, which a root search then
## finds between the last two points) instead of rising by a third of it.
profile_walk <- function(est, dir, step0, cutoff, dev0, eval, bound,
                         max_points = 40L, aim = FALSE) {
    out <- list()
    step <- step0
    prev_v <- est
    prev_z <- 0
    state <- NULL
    k <- 0L
    tries <- 0L
    while (k < max_points && tries < 4L * max_points) {
        tries <- tries + 1L
        v <- prev_v + dir * step
        at_bound <- FALSE
        if (is.finite(bound) && dir * (v - bound) >= 0) {
            v <- bound
            at_bound <- TRUE
        }
        r <- eval(v, state)
        if (!is.finite(r$dev)) {
            ## the criterion cannot be evaluated there: a shorter step
            step <- step / 4
            if (step < 1e-8 * max(1, abs(prev_v))) break
            next
        }
        k <- k + 1L
        state <- r
        z <- sqrt(max(r$dev - dev0, 0))
        out[[k]] <- list(value = v, dev = r$dev, point = r$point,
                         bound = at_bound)
        if (z >= cutoff || at_bound) break
        ## aim the next point at a rise of about a third of the cutoff, or
        ## just beyond it
        slope <- (z - prev_z) / step
        rise <- if (aim) cutoff + 0.02 - z else cutoff / 3
        step <- if (slope > 0)
                    min(max(rise / slope, step / if (aim) 20 else 2), 4 * step)
                else 2 * step
        prev_v <- v
        prev_z <- z
    }
    out
}

## The signed root of a profile point.
point_zeta <- function(pt, est, dev0)
    sign(pt$value - est) * sqrt(max(pt$dev - dev0, 0))

## The point of one side of a profile (dir = -1, 1) where |zeta| reaches z:
## a safeguarded secant search (Illinois) on |zeta(v)| - z between the
## bracketing points a (inside) and b (at or beyond z), each evaluation a
## constrained refit started from the bracket end nearer to the value.
## Stops when |zeta| is within tol of z, the bracket is at rounding width,
## or an evaluation fails; returns the last point evaluated inside the
## bracket, or NULL when none was.
profile_root <- function(a, b, z, est, dev0, eval, guess = NA, tol = 1e-4,
                         maxit = 40L) {
    f <- function(pt) abs(point_zeta(pt, est, dev0)) - z
    fa <- f(a); fb <- f(b)
    best <- NULL
    side <- 0L
    for (it in seq_len(maxit)) {
        v <- if (it == 1L && is.finite(guess)) guess
             else (a$value * fb - b$value * fa) / (fb - fa)
        width <- abs(b$value - a$value)
        ## a step that lands on (or outside) an end: bisect
        if (!is.finite(v) || abs(v - a$value) < 1e-3 * width ||
            abs(v - b$value) < 1e-3 * width)
            v <- (a$value + b$value) / 2
        near <- if (abs(v - a$value) <= abs(v - b$value)) a else b
        r <- eval(v, if (is.null(near$point)) NULL else list(point = near$point))
        if (!is.finite(r$dev)) break
        pt <- list(value = v, dev = r$dev, point = r$point, bound = FALSE)
        fv <- f(pt)
        best <- pt
        if (abs(fv) <= tol) break
        if (fv < 0) {
            a <- pt; fa <- fv
            if (side == -1L) fb <- fb / 2
            side <- -1L
        } else {
            b <- pt; fb <- fv
            if (side == 1L) fa <- fa / 2
            side <- 1L
        }
        if (abs(b$value - a$value) <= 1e-10 * max(1, abs(v))) break
    }
    best
}

## Adds to the points of one side of a profile (in walk order, away from
## the estimate) the point where |zeta| reaches each of the quantiles zs,
## found by profile_root between the walk's bracketing points, its first
## trial the monotone interpolation of the value against |zeta| through
## the points; a side that ends on a bound before reaching a quantile gets
## no point for it.
refine_side <- function(side, zs, est, dev0, eval) {
    start <- list(value = est, dev = dev0, point = NULL, bound = FALSE)
    for (z in sort(zs)) {
        az <- vapply(side, function(pt) abs(point_zeta(pt, est, dev0)), 1)
        k <- which(az >= z)[1L]
        if (is.na(k) || abs(az[k] - z) <= 1e-4) next
        inner <- if (k == 1L) start else side[[k - 1L]]
        if (k > 1L && abs(az[k - 1L] - z) <= 1e-4) next
        pts <- c(list(start), side)
        ap <- c(0, az)
        vp <- vapply(pts, `[[`, 1, "value")
        up <- c(TRUE, diff(cummax(ap)) > 0) & ap >= cummax(ap)
        guess <- if (sum(up) >= 2L)
            stats::splinefun(ap[up], vp[up], method = "monoH.FC")(z) else NA
        lo <- min(inner$value, side[[k]]$value)
        hi <- max(inner$value, side[[k]]$value)
        if (!is.finite(guess) || guess <= lo || guess >= hi) guess <- NA
        r <- profile_root(inner, side[[k]], z, est, dev0, eval, guess)
        if (!is.null(r))
            side <- append(side, list(r), after = k - 1L)
    }
    side
}

profile.mer <- function(fitted, which = NULL, level = 0.99, points = 40L,
                        verbose = 0L, ...) {
    check_dots(list(...), "profile")
    verbose <- as_verbose(verbose)
    check_inference_model(fitted, "profile()")
    if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
        stop("'level' must be a single number between 0 and 1", call. = FALSE)
    profile_fit(fitted, which, level, points, ends = c(0.95, level),
                verbose = verbose)
}

## The profiles of profile.mer, each side refined by a root search at the
## interval ends of the levels 'ends' that the profile's level reaches.
## With aim = TRUE (the intervals of one level, without the profile's
## display) each side walks only to where zeta brackets the interval's
## end (profile_walk).
profile_fit <- function(fitted, which, level, points, ends, verbose = 0L,
                        aim = FALSE) {
    fit <- fitted
    which <- resolve_parm(fit, which)
    cutoff <- stats::qnorm(1 - (1 - level) / 2) + if (aim) 0 else 0.2
    ends <- unique(ends[ends <= level])
    zs <- stats::qnorm(1 - (1 - ends) / 2)
    kind <- model_kind(fit)
    crc <- criterion(fit, verbose = verbose)
    lay <- crc$layout
    dev0_cov <- crc$dev(crc$phi, crc$beta)
    se_cov <- tryCatch(cov_se(crc, extrapolate = FALSE), error = function(e)
        rep(NA_real_, length(crc$phi)))
    nbeta <- names(fit@fixef)
    ## the fixed effects of linear models are profiled by ML
    fml <- if (kind == "lmm" && is_reml(fit) && any(which %in% nbeta))
               refit_ML(fit, verbose) else fit
    dev0_beta <- if (kind == "lmm") fml@deviance[["devML"]] else dev0_cov
    se_beta <- sqrt(diag(vcov.mer(fml, full = FALSE)))
    res <- list()
    better <- 0
    for (nm in which) {
        i <- match(nm, lay$name)
        if (!is.na(i)) {
            est <- crc$phi[[i]]
            b <- cov_bounds(lay)
            sdscale <- max(abs(crc$phi[lay$type %in% c("sd", "sigma")]), 1e-3)
            st <- se_cov[[i]]
            if (!is.finite(st) || st <= 0)
                st <- if (lay$type[i] == "cor") 0.1 else 0.2 * max(abs(est), 0.1 * sdscale)
            st <- st / 2
            eval <- function(v, state) {
                start <- if (is.null(state)) list(phi = crc$phi, beta = crc$beta)
                         else state$point
                r <- profile_cov_point(crc, i, v, start)
                list(dev = r$dev, point = list(phi = r$phi, beta = r$beta))
            }
            dev0 <- dev0_cov
            bnds <- c(b$lower[i], if (lay$type[i] == "sigma") NA else b$upper[i])
        } else {
            j <- match(nm, nbeta)
            est <- fml@fixef[[j]]
            st <- se_beta[[j]] / 2
            rf <- reduced_fit(fml, j, verbose)
            th0 <- .Call(C_mer_ST_getPars, fml)
            eval <- function(v, state) {
                th <- if (is.null(state)) th0 else state$point$theta
                bb <- if (is.null(state)) fml@fixef[-j] else state$point$beta
                r <- rf(v, th, bb)
                list(dev = r$dev, point = list(theta = r$theta, beta = r$beta,
                                               sigma = r$sigma))
            }
            dev0 <- dev0_beta
            bnds <- c(-Inf, Inf)
        }
        sides <- list()
        for (dir in c(-1, 1)) {
            bound <- if (dir < 0) bnds[1L] else bnds[2L]
            if (is.na(bound)) bound <- Inf
            if (is.finite(bound) && abs(est - bound) < 1e-8 * max(1, abs(est)))
                sides[[length(sides) + 1L]] <- list()
            else sides[[length(sides) + 1L]] <-
                refine_side(profile_walk(est, dir, st, cutoff, dev0, eval,
                                         bound, points, aim),
                            zs, est, dev0, eval)
        }
        pts <- c(rev(sides[[1L]]), list(list(value = est, dev = dev0,
                                             point = NULL, bound = FALSE)),
                 sides[[2L]])
        devs <- vapply(pts, `[[`, 1, "dev")
        better <- max(better, dev0 - min(devs))
        vals <- vapply(pts, `[[`, 1, "value")
        tr <- trace_frame(fit, fml, crc, nm, pts, kind)
        zeta <- sign(vals - est) * sqrt(pmax(devs - dev0, 0))
        d <- data.frame(zeta = zeta, tr, check.names = FALSE)
        attr(d, "par") <- nm
        attr(d, "estimate") <- est
        ends_on_bound <- function(side, bound)
            if (!length(side)) is.finite(bound) else isTRUE(side[[length(side)]]$bound)
        attr(d, "bound") <- c(lower = ends_on_bound(sides[[1L]], bnds[1L]),
                              upper = ends_on_bound(sides[[2L]],
                                                    if (is.na(bnds[2L])) Inf else bnds[2L]))
        res[[nm]] <- d
    }
    if (better > 1e-3)
        warning(gettextf("the profile found parameters whose criterion is lower than the fit's by %.3g: the fit did not reach its optimum; the intervals are measured from the fitted value",
                         better), call. = FALSE)
    structure(res, class = "profile.mer", level = level,
              criterion = if (!is_reml(fit)) "ML"
                          else if (any(which %in% nbeta))
                              "REML; ML for the fixed effects"
                          else "REML")
}

## The trace of a profile: the parameter and the other parameters at each
## point, on the user's scale.
trace_frame <- function(fit, fml, crc, nm, pts, kind) {
    lay <- crc$layout
    all <- c(lay$name, names(fit@fixef))
    nc <- crc$nc
    rows <- lapply(pts, function(pt) {
        if (is.null(pt$point)) {
            if (nm %in% lay$name) return(c(crc$phi, crc$beta))
            s <- scale_of(fml)
            return(c(phi_from_theta(.Call(C_mer_ST_getPars, fml), s, nc,
                                    crc$useScale), fml@fixef))
        }
        p <- pt$point
        if (!is.null(p$phi)) {
            beta <- p$beta
            if (is.null(beta)) {
                crc$vbeta(p$phi)
                beta <- crc$env$x@fixef + 0
            }
            return(c(p$phi, beta))
        }
        ## a fixed-effect point: the others from the reduced fit
        j <- match(nm, names(fit@fixef))
        beta <- numeric(length(fit@fixef))
        beta[j] <- pt$value
        beta[-j] <- p$beta
        c(phi_from_theta(p$theta, p$sigma, nc, crc$useScale), beta)
    })
    m <- do.call(rbind, rows)
    colnames(m) <- all
    m <- m[, c(nm, setdiff(all, nm)), drop = FALSE]
    as.data.frame(m, check.names = FALSE)
}

## Interval end points of a profile: where the signed root crosses
## -z and z, by monotone interpolation of the value against zeta; an end
## beyond the last point of a side on a bound is that bound.
profile_limits <- function(d, level) {
    z <- stats::qnorm(1 - (1 - level) / 2)
    zeta <- d$zeta
    v <- d[[2L]]
    o <- order(v)
    zeta <- zeta[o]; v <- v[o]
    ## keep the points where zeta increases with the value
    keep <- c(TRUE, diff(zeta) > 0)
    zeta <- cummax(zeta)[keep]; v <- v[keep]
    bnd <- attr(d, "bound")
    lim <- c(NA_real_, NA_real_)
    onb <- c(FALSE, FALSE)
    if (length(v) < 2L) {
        if (bnd[["lower"]]) { lim[1L] <- v[1L]; onb[1L] <- TRUE }
        if (bnd[["upper"]]) { lim[2L] <- v[length(v)]; onb[2L] <- TRUE }
        return(list(lim = lim, bound = onb))
    }
    sp <- stats::splinefun(zeta, v, method = "monoH.FC")
    if (min(zeta) <= -z) lim[1L] <- sp(-z)
    else if (bnd[["lower"]]) { lim[1L] <- v[1L]; onb[1L] <- TRUE }
    if (max(zeta) >= z) lim[2L] <- sp(z)
    else if (bnd[["upper"]]) { lim[2L] <- v[length(v)]; onb[2L] <- TRUE }
    list(lim = lim, bound = onb)
}

confint.profile.mer <- function(object, parm, level = 0.95, ...) {
    check_dots(list(...), "confint")
    nms <- names(object)
    if (!missing(parm)) {
        if (is.numeric(parm)) parm <- nms[parm]
        bad <- setdiff(parm, nms)
        if (length(bad))
            stop(gettextf("no profile of %s", paste0("'", bad, "'", collapse = ", ")),
                 call. = FALSE)
        nms <- parm
    }
    ci <- matrix(NA_real_, length(nms), 2L)
    bd <- matrix(FALSE, length(nms), 2L)
    for (k in seq_along(nms)) {
        r <- profile_limits(object[[nms[k]]], level)
        ci[k, ] <- r$lim
        bd[k, ] <- r$bound
    }
    ci_matrix(ci, nms, level, bd, "profile")
}

ci_matrix <- function(ci, nms, level, bd, method) {
    a <- (1 - level) / 2
    dimnames(ci) <- list(nms, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                           scientific = FALSE, digits = 3),
                                    "%"))
    dimnames(bd) <- dimnames(ci)
    attr(ci, "boundary") <- bd
    attr(ci, "method") <- method
    class(ci) <- c("ruvo_ci", "matrix", "array")
    ci
}

## Prints the intervals, then which ends lie on a bound of the parameter
## space (a standard deviation of 0, a correlation of -1 or 1).
print.ruvo_ci <- function(x, digits = max(3, getOption("digits") - 3), ...) {
    bd <- attr(x, "boundary")
    m <- unclass(x)
    attr(m, "boundary") <- NULL
    attr(m, "method") <- NULL
    print(m, digits = digits, ...)
    if (!is.null(bd) && any(bd)) {
        w <- which(bd, arr.ind = TRUE)
        cat(gettextf("On the boundary of the parameter space: %s\n",
                     paste(sprintf("%s (%s end)", rownames(m)[w[, 1L]],
                                   c("lower", "upper")[w[, 2L]]),
                           collapse = "; ")))
    }
    invisible(x)
}

## Wald intervals: fixed effects from vcov() (for generalized models the
## full Hessian), covariance parameters from the Hessian of the criterion
## in them, cut at their bounds.
wald_intervals <- function(x, parm, level) {
    z <- stats::qnorm(1 - (1 - level) / 2)
    lay <- cov_layout(x)
    covp <- intersect(parm, lay$name)
    est <- se <- numeric(0)
    lo_b <- up_b <- numeric(0)
    if (length(covp)) {
        check_inference_model(x, "a Wald interval of a covariance parameter")
        cr <- criterion(x)
        s <- cov_se(cr)
        est <- cr$phi
        se <- s
        b <- cov_bounds(lay)
        lo_b <- b$lower; up_b <- b$upper
        names(lo_b) <- names(up_b) <- lay$name
    }
    fe <- x@fixef
    sb <- sqrt(diag(vcov.mer(x)))
    est <- c(est, fe); se <- c(se, sb)
    lo_b <- c(lo_b, rep(-Inf, length(fe))); up_b <- c(up_b, rep(Inf, length(fe)))
    names(lo_b) <- names(up_b) <- names(est)
    ci <- cbind(pmax(est[parm] - z * se[parm], lo_b[parm]),
                pmin(est[parm] + z * se[parm], up_b[parm]))
    bd <- cbind(ci[, 1L] <= lo_b[parm], ci[, 2L] >= up_b[parm])
    bd[is.na(bd)] <- FALSE
    ci_matrix(ci, parm, level, bd, "Wald")
}

confint.mer <- function(object, parm, level = 0.95,
                        method = c("profile", "Wald", "boot"), nsim = 500L,
                        boot = NULL, seed = NULL, verbose = 0L, ...) {
    method <- match.arg(method)
    verbose <- as_verbose(verbose)
    dots <- list(...)
    if (method != "boot") check_dots(dots, "confint")
    if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
        stop("'level' must be a single number between 0 and 1", call. = FALSE)
    parm <- resolve_parm(object, if (missing(parm)) NULL else parm)
    if (method == "profile" && model_kind(object) == "nlmm") {
        message("profiles are not available for nonlinear models: Wald intervals of the fixed effects")
        method <- "Wald"
    }
    switch(method,
           Wald = {
               if (model_kind(object) == "nlmm")
                   parm <- intersect(parm, names(object@fixef))
               wald_intervals(object, parm, level)
           },
           profile = {
               check_inference_model(object, "profile()")
               pr <- profile_fit(object, parm, level, 40L, ends = level,
                                 verbose = verbose, aim = TRUE)
               confint.profile.mer(pr, level = level)
           },
           boot = {
               if (is.null(boot))
                   boot <- do.call(bootstrap, c(list(object, nsim = nsim,
                                                     seed = seed,
                                                     verbose = verbose), dots))
               confint.ruvo_boot(boot, parm, level)
           })
}

## ---------------------------------------------------------- plot of zeta

plot.profile.mer <- function(x, which = names(x), level = c(0.5, 0.8, 0.9,
                                                           0.95, 0.99),
                             ...) {
    if (is.numeric(which)) which <- names(x)[which]
    nw <- length(which)
    nr <- ceiling(sqrt(nw))
    op <- graphics::par(mfrow = c(ceiling(nw / nr), nr),
                        mar = c(4, 4, 1.5, 1))
    on.exit(graphics::par(op))
    zl <- stats::qnorm(1 - (1 - level) / 2)
    for (nm in which) {
        d <- x[[nm]]
        o <- order(d[[2L]])
        graphics::plot(d[[2L]][o], d$zeta[o], type = "b", pch = 19,
                       cex = 0.6, xlab = nm, ylab = expression(zeta),
                       main = "", ...)
        graphics::abline(h = c(-zl, 0, zl), lty = c(rep(3, length(zl)), 1,
                                                   rep(3, length(zl))),
                         col = "grey50")
        graphics::abline(v = attr(d, "estimate"), lty = 2, col = "grey50")
    }
    invisible(x)
}

print.profile.mer <- function(x, ...) {
    cat(sprintf("Profiles of %d parameter(s) of a mixed model (criterion %s):\n",
                length(x), attr(x, "criterion")))
    for (nm in names(x))
        cat(sprintf("  %-40s %3d points, zeta from %.2f to %.2f\n", nm,
                    nrow(x[[nm]]), min(x[[nm]]$zeta), max(x[[nm]]$zeta)))
    invisible(x)
}

as.data.frame.profile.mer <- function(x, ...) {
    do.call(rbind, lapply(names(x), function(nm) {
        d <- x[[nm]]
        data.frame(parameter = nm, zeta = d$zeta, value = d[[2L]],
                   stringsAsFactors = FALSE)
    }))
}

## ---------------------------------------------------- nlme's intervals()

## The intervals of nlme's intervals() for a fit: fixed effects, the
## random-effects standard deviations and correlations by grouping factor,
## and sigma, each with lower, estimate and upper.
intervals.mer <- function(object, level = 0.95, which = c("all", "var-cov",
                                                          "fixed"),
                          method = c("profile", "Wald", "boot"), ...) {
    which <- match.arg(which)
    method <- match.arg(method)
    lay <- cov_layout(object)
    parm <- switch(which, all = all_par_names(object),
                   "var-cov" = lay$name, fixed = names(object@fixef))
    ci <- confint.mer(object, parm, level = level, method = method, ...)
    est <- c(stats::setNames(criterion_estimates(object), lay$name),
             object@fixef)
    tab <- function(nms, rn = nms) {
        m <- cbind(lower = ci[nms, 1L], "est." = est[nms], upper = ci[nms, 2L])
        rownames(m) <- rn
        m
    }
    out <- list()
    if (which != "var-cov") {
        out$fixed <- tab(names(object@fixef))
        attr(out$fixed, "label") <- "Fixed effects:"
    }
    if (which != "fixed") {
        tt <- term_table(object)
        re <- list()
        for (g in unique(tt$name)) {
            ks <- which(tt$name == g)
            sel <- lay$term %in% ks
            nms <- lay$name[sel]
            rn <- sub(paste0("^", g, ": "), "", nms)
            re[[g]] <- as.data.frame(tab(nms, rn))
        }
        attr(re, "label") <- "Random Effects:"
        out$reStruct <- re
        if (object@dims[["useScale"]]) {
            out$sigma <- c(lower = ci["sigma", 1L], "est." = est[["sigma"]],
                           upper = ci["sigma", 2L])
            attr(out$sigma, "label") <- "Within-group standard error:"
        }
    }
    structure(out, level = level, class = "intervals.lme")
}

## Covariance parameters of a fit on the user's scale.
criterion_estimates <- function(x) {
    nc <- vapply(x@ST, nrow, 1L)
    phi_from_theta(.Call(C_mer_ST_getPars, x), scale_of(x), nc,
                   x@dims[["useScale"]] != 0L)
}

## ------------------------------------------------------------ arguments

## Stops with a message naming the arguments that a method does not take
## (those that reach it through '...').
check_dots <- function(dots, fun) {
    if (!length(dots)) return(invisible())
    nm <- names(dots)
    if (is.null(nm)) nm <- rep("", length(dots))
    lab <- ifelse(nzchar(nm), sprintf("argument '%s'", nm),
                  sprintf("an unnamed argument (position %d)", seq_along(dots)))
    stop(gettextf("%s() does not take %s", fun, paste(lab, collapse = ", ")),
         call. = FALSE)
}
