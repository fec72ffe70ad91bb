## Fitting a built mer object to a checked optimum.
##
## The compiled driver (mer_optimize) runs PORT once.  Around it:
##
##  * a working parametrization: the columns of each random-effects term
##    are centred on the term's constant column and scaled (Z' = Z M), and
##    the fixed-effects columns likewise (X' = X N; linear models profile
##    the fixed effects out, and their criterion is then computed from
##    well-scaled columns).
##    The model is the same (an unstructured covariance per term, a full
##    fixed-effects span), so the fit no longer depends on the units and
##    location of the covariates;
##  * a check of the end point: a scale factor at (or near) its bound 0 is
##    accepted only if no step into the interior lowers the criterion (it is
##    even in each scale factor, so its slope at 0 is 0 whatever the data);
##    in the interior, central differences give slope and curvature of each
##    coordinate and no probe, nor the diagonal Newton step they predict,
##    may lower the criterion;
##  * restarts of PORT from the best point the check found (off the
##    boundary when that is where descent was found), at most
##    'restarts' of them, then a derivative-free fallback (BOBYQA) when
##    there are two or more parameters; the user's limits maxIter and
##    maxFunEvals (codes 9, 10) end the fit unrestarted;
##  * for linear models (chunked_fit, refine_fit): PORT in runs of 50
##    iterations, each from the last run's point in columns whitened there,
##    within the user's limits over all runs; then comparisons of the end
##    point with far points of the start's ray, with each covariance or
##    variance at 0 or rescaled, and (small models) with full runs from
##    other starts, restarting from any point that is better; then refits
##    in whitened columns while they gain.  The criterion reported is the
##    one evaluated on the working columns (working_criterion).  A design
##    whose random effects reproduce the response (exact_design) is
##    reported as not identifiable.
##
## Afterwards the parameters are mapped back and every derived slot of x
## is brought to them.  x@info$optimum records the outcome (see
## optimum_status); dims["convCode"] keeps the code of the last PORT run.

## Linear map of the columns of a model matrix Z (n x nc) to centred and
## scaled ones: Z %*% M.  A constant nonzero column becomes 1 and the other
## columns are centred on it; without one, columns are scaled by their
## root mean square.  Columns that are constant or 0 stay as they are.
std_map <- function(Z) {
    cols <- if (is.list(Z)) Z else lapply(seq_len(ncol(Z)), function(j) Z[, j])
    nc <- length(cols)
    M <- diag(nc)
    if (!nc || !length(cols[[1L]])) return(M)
    ## Z is a matrix or a list of its columns; the columns are read
    ## without temporaries of their length
    first <- vapply(cols, function(z) z[1L], 0)
    const <- which(vapply(seq_len(nc), function(j) {
        r <- range(cols[[j]])
        first[j] != 0 && r[1L] == r[2L]
    }, TRUE))
    c0 <- if (length(const)) const[1L] else 0L
    if (c0) M[c0, c0] <- 1 / first[c0]
    nobs <- length(cols[[1L]])
    for (j in seq_len(nc)) {
        if (j %in% const) next
        z <- cols[[j]]
        if (c0) {
            m <- mean(z)
            s <- if (nobs > 1L) sqrt(stats::var(z) * (nobs - 1) / nobs) else 0
            if (!is.finite(s) || s == 0) next
            M[j, j] <- 1 / s
            M[c0, j] <- -m / (s * first[c0])
        } else {
            s <- sqrt(drop(crossprod(z)) / nobs)
            if (!is.finite(s) || s == 0) next
            M[j, j] <- 1 / s
        }
    }
    M
}

## Per-term column maps of a model whose Zt has the builder's layout
## (every column holds every effect of its level, term by term, effect by
## effect); NULL when the layout is another or no map differs from I.
## With mild = FALSE the maps standardize every term, however little they
## change it.
re_maps <- function(x, mild = TRUE) {
    Zt <- x@Zt
    nc <- vapply(x@ST, nrow, 1L)
    per <- sum(nc)
    n <- ncol(Zt)
    if (!re_layout_ok(x)) return(NULL)
    ## entry e of every column: rows and values, strided (the whole
    ## vectors when a column holds one entry)
    entry <- function(v, e) if (per == 1L) v else v[seq.int(e, by = per, length.out = n)]
    Gp <- x@Gp
    off <- 0L
    maps <- vector("list", length(nc))
    for (k in seq_along(nc)) {
        nlev <- (Gp[k + 1L] - Gp[k]) %/% nc[k]
        for (j in seq_len(nc[k])) {
            r <- range(entry(Zt@i, off + j)) - Gp[k]
            if (r[1L] < (j - 1L) * nlev || r[2L] >= j * nlev) return(NULL)
        }
        maps[[k]] <- std_map(lapply(off + seq_len(nc[k]),
                                    function(e) entry(Zt@x, e)))
        off <- off + nc[k]
    }
    if (!mild) return(maps)
    maps <- lapply(maps, mild_to_identity)
    if (all(vapply(maps, function(M) identical(M, diag(nrow(M))), TRUE)))
        return(NULL)
    maps
}

## Whether Zt has the builder's layout, every column holding every effect
## of its level, term by term.
re_layout_ok <- function(x) {
    Zt <- x@Zt
    per <- sum(vapply(x@ST, nrow, 1L))
    n <- ncol(Zt)
    ## Zt@p compared with the regular sequence: no n-length diff()
    x@dims[["s"]] == 1L && per > 0 && length(Zt@x) == per * n &&
        identical(Zt@p, seq.int(0L, by = as.integer(per), length.out = n + 1L))
}

## The maps of a linear model with prior weights, with every column also
## divided by the square root of the weights' mean (over the positive
## ones): weights c w give sigma sqrt(c) times and relative covariance
## factors 1 / sqrt(c) times those of w, so that in the working columns
## the optimizer, its start and its checks see the same problem whatever
## the weights' units (constant weights: the unweighted problem).
weight_maps <- function(x, maps) {
    k <- weight_unit(x)
    if (model_kind(x) != "lmm" || k == 1) return(maps)
    if (is.null(maps)) maps <- lapply(x@ST, function(S) diag(nrow(S)))
    lapply(maps, function(M) M / sqrt(k))
}

## The unit of the prior weights of a model with a residual scale (linear,
## or nonlinear without a link): the mean of the positive weights; 1 for
## other models, whose weights are counts or precisions of known size.
weight_unit <- function(x) {
    if (rowless(x)) return(x@info$weight_unit)
    if (!length(x@pWt) || length(x@muEta)) return(1)
    k <- mean(x@pWt[x@pWt > 0])
    if (is.finite(k) && k > 0) k else 1
}

## The columns the start of a linear model's scale factors is taken from:
## Zt with each column times the square root of its prior weight.
start_columns <- function(w) {
    if (model_kind(w) != "lmm" || !length(w@pWt)) return(w@Zt)
    Zt <- fresh_sparse(w@Zt)
    Zt@x <- Zt@x * rep.int(sqrt(w@pWt), diff(Zt@p))
    Zt
}

## A column map that changes little (centring by at most one standard
## deviation, scales within a factor of 4) is replaced by the identity:
## the optimizer copes with such columns as they are, and its path from
## the builder's start is then the one of the model's own columns.
mild_to_identity <- function(M) {
    d <- diag(M)
    off <- M[row(M) != col(M)]
    if (all(d >= 0.25 & d <= 4) && all(abs(off) <= 1)) diag(nrow(M)) else M
}

## Relative covariance factor T S of an ST matrix, and back: the ST matrix
## (unit lower triangular T below the diagonal, S on it) of the lower
## triangular factor C of Lam %*% t(Lam), from the QR decomposition of
## t(Lam) (C = R', no squaring); a pivot that is zero to rounding gives
## S = 0 and a zero column of T.
st_lambda <- function(S) {
    nc <- nrow(S)
    T <- diag(nc)
    T[lower.tri(T)] <- S[lower.tri(S)]
    T %*% diag(diag(S), nc)
}
st_from_lambda <- function(Lam) {
    nc <- nrow(Lam)
    if (nc == 1L) return(matrix(abs(Lam[1L, 1L]), 1L, 1L))
    C <- t(qr.R(qr(t(Lam))))
    sg <- sign(diag(C))
    sg[sg == 0] <- 1
    C <- C %*% diag(sg, nc)
    s <- diag(C)
    rn <- sqrt(rowSums(Lam^2))
    out <- matrix(0, nc, nc)
    for (j in seq_len(nc)) {
        if (s[j] <= 1e-14 * rn[j]) next
        out[, j] <- C[, j] / s[j]
        out[j, j] <- s[j]
    }
    out[upper.tri(out)] <- 0
    out
}

## The covariance parameter vector of a list of ST matrices, and the ST
## list of a vector (term by term: diagonal, then the strict lower
## triangle column by column).
st_pars <- function(ST)
    unlist(lapply(ST, function(S) c(diag(S), S[lower.tri(S)])),
           use.names = FALSE)
st_list <- function(pars, ST) {
    pos <- 0L
    for (k in seq_along(ST)) {
        nc <- nrow(ST[[k]])
        S <- matrix(0, nc, nc)
        diag(S) <- pars[pos + seq_len(nc)]
        m <- (nc * (nc - 1L)) %/% 2L
        S[lower.tri(S)] <- pars[pos + nc + seq_len(m)]
        ST[[k]] <- S
        pos <- pos + nc + m
    }
    ST
}

## The relative covariance factors T S of the terms (of nc effects each)
## from a covariance parameter vector, one matrix per term.
theta_lambdas <- function(theta, nc)
    lapply(st_list(theta, lapply(nc, function(m) matrix(0, m, m))), st_lambda)

## Maps covariance parameters between the model's columns and the working
## columns Z M: Lam = M Lam' (to = "model") or Lam' = M^-1 Lam.
map_theta <- function(theta, ST, maps, to = c("model", "work")) {
    to <- match.arg(to)
    if (is.null(maps)) return(theta)
    L <- st_list(theta, ST)
    for (k in seq_along(L)) {
        M <- maps[[k]]
        Lam <- st_lambda(L[[k]])
        L[[k]] <- st_from_lambda(if (to == "model") M %*% Lam
                                 else solve(M, Lam))
    }
    st_pars(L)
}

## Positions in the covariance parameter vector: for each scale factor its
## term, effect and the positions of the T entries of its column.
theta_layout <- function(ST) {
    out <- list()
    pos <- 0L
    for (k in seq_along(ST)) {
        nc <- nrow(ST[[k]])
        tpos <- matrix(0L, nc, nc)
        tpos[lower.tri(tpos)] <- pos + nc + seq_len((nc * (nc - 1L)) %/% 2L)
        for (j in seq_len(nc))
            out[[length(out) + 1L]] <-
                list(pos = pos + j, term = k, effect = j,
                     tcol = tpos[lower.tri(tpos)[, j] & seq_len(nc) > j, j])
        pos <- pos + nc + (nc * (nc - 1L)) %/% 2L
    }
    out
}

interior_reason <- "a direction of descent at the end point"

## Checks that par (criterion fval) is a local minimum of f over the
## parameters with the given lower bounds.  Returns ok, the best point and
## value seen (a point of descent when not ok), a reason and the number of
## evaluations.
check_point <- function(f, par, fval, lower, layout, deriv = NULL) {
    tol <- 1e-6 + 1e-11 * abs(fval)
    best <- par
    fbest <- fval
    evals <- 0L
    reason <- NULL
    try_at <- function(p, why) {
        v <- f(p)
        evals <<- evals + 1L
        if (is.finite(v) && v < fbest - tol) {
            if (is.null(reason)) reason <<- why
            best <<- p
            fbest <<- v
        }
        v
    }
    h <- 1e-3 * pmax(1, abs(par))
    near <- which(is.finite(lower) & par - lower < 2 * h)
    ## scale factors at or near 0: steps into the interior, with the
    ## column of T as it is and set to 0 (it is arbitrary at S = 0)
    for (i in near) {
        tc <- integer(0)
        for (e in layout) if (e$pos == i) tc <- e$tcol
        for (dlt in c(0, 0.01, 0.1, 1, 10)) {
            if (abs(par[i] - dlt) < 1e-12) next
            p <- par
            p[i] <- lower[i] + dlt
            try_at(p, "a variance at its bound 0 that increases the likelihood when raised")
            if (length(tc) && dlt > 0) {
                p[tc] <- 0
                try_at(p, "a variance at its bound 0 that increases the likelihood when raised")
            }
        }
    }
    ## a term whose scale factors all vanish: the criterion is quadratic in
    ## the direction v of a rank-one factor (Sigma = delta^2 v v'); its
    ## matrix from probes along e_i and e_i +- e_j, then a probe along its
    ## most negative direction
    for (k in unique(vapply(layout, `[[`, 1L, "term"))) {
        e <- layout[vapply(layout, `[[`, 1L, "term") == k]
        sp <- vapply(e, `[[`, 1L, "pos")
        nc <- length(sp)
        if (nc < 2L || !all(sp %in% near)) next
        tp <- sort(unique(unlist(lapply(e, `[[`, "tcol"))))
        dlt <- 0.1
        at_dir <- function(v, size) {
            S <- st_from_lambda(cbind(size * v, matrix(0, nc, nc - 1L)))
            pp <- par
            pp[sp] <- diag(S)
            pp[tp] <- S[lower.tri(S)]
            pp
        }
        qv <- function(v) (try_at(at_dir(v, dlt), "a variance at its bound 0 that increases the likelihood when raised") - fval) / dlt^2
        G <- matrix(0, nc, nc)
        I <- diag(nc)
        for (i in seq_len(nc)) G[i, i] <- qv(I[, i])
        for (i in seq_len(nc - 1L)) for (j in (i + 1L):nc)
            G[i, j] <- G[j, i] <- (qv(I[, i] + I[, j]) - qv(I[, i] - I[, j])) / 4
        ev <- eigen(G, symmetric = TRUE)
        dirs <- list(ev$vectors[, nc])
        for (i in seq_len(nc - 1L)) for (j in (i + 1L):nc)
            dirs <- c(dirs, list((I[, i] + I[, j]) / sqrt(2),
                                 (I[, i] - I[, j]) / sqrt(2)))
        ## two effects: the criterion need not be convex in the size, so
        ## that the quadratic form can miss a direction where it falls
        ## farther out; a half circle of directions every 22.5 degrees
        if (nc == 2L)
            dirs <- c(dirs, lapply(c(1, 3, 5, 7) * pi / 8,
                                   function(a) c(cos(a), sin(a))))
        ## and farther out, where the criterion need not be quadratic
        for (size in c(0.03, 0.1, 0.3, 1, 3)) for (v in dirs)
            try_at(at_dir(v, size), "a variance at its bound 0 that increases the likelihood when raised")
    }
    ## interior: the Newton decrease predicted by the exact gradient and
    ## the Hessian of the optimizer's last step, where it has them (and
    ## that Hessian is positive definite there); else central differences
    ## along every other coordinate
    inner <- setdiff(seq_along(par), near)
    newton <- newton_decrease(deriv, inner, length(par))
    if (!is.null(newton)) {
        if (is.null(reason)) {
            s <- newton$step
            if (newton$pred > tol) {
                for (t in c(1, 0.25, 0.0625)) {
                    try_at(pmax(par + t * s, lower), interior_reason)
                    if (!is.null(reason)) break
                }
            } else if (newton$pred > 0.01 * tol) {
                p <- pmax(par + s, lower)
                v <- f(p)
                evals <- evals + 1L
                if (is.finite(v) && v < fbest) { best <- p; fbest <- v }
            }
        }
        return(list(ok = is.null(reason), best = best, fbest = fbest,
                    reason = reason, evals = evals))
    }
    g <- H <- numeric(length(par))
    for (i in inner) {
        p <- par
        p[i] <- par[i] + h[i]
        fp <- try_at(p, interior_reason)
        p[i] <- par[i] - h[i]
        fm <- try_at(p, interior_reason)
        g[i] <- (fp - fm) / (2 * h[i])
        H[i] <- (fp + fm - 2 * fval) / h[i]^2
    }
    if (is.null(reason)) {
        use <- inner[is.finite(g[inner]) & is.finite(H[inner]) & H[inner] > 0]
        pred <- sum(g[use]^2 / (2 * H[use]))
        s <- numeric(length(par))
        s[use] <- -g[use] / H[use]
        if (length(use) && pred > tol) {
            for (t in c(1, 0.25, 0.0625)) {
                p <- pmax(par + t * s, lower)
                try_at(p, interior_reason)
                if (!is.null(reason)) break
            }
        } else if (length(use) && pred > 0.01 * tol) {
            ## within tolerance: the Newton step polishes the end point
            p <- pmax(par + s, lower)
            v <- f(p)
            evals <- evals + 1L
            if (is.finite(v) && v < fbest) { best <- p; fbest <- v }
        }
    }
    list(ok = is.null(reason), best = best, fbest = fbest, reason = reason,
         evals = evals)
}

## The Newton step over the coordinates inner from the derivatives deriv
## (list of gradient and hessian at the point checked) and the decrease it
## predicts; NULL without them or when the Hessian of those coordinates is
## not positive definite.
newton_decrease <- function(deriv, inner, npar) {
    g <- deriv$gradient
    H <- deriv$hessian
    if (is.null(g) || is.null(H) || !length(inner) ||
        !all(is.finite(g[inner])) || !all(is.finite(H[inner, inner])))
        return(NULL)
    R <- tryCatch(chol(H[inner, inner, drop = FALSE]), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    si <- -backsolve(R, backsolve(R, g[inner], transpose = TRUE))
    step <- numeric(npar)
    step[inner] <- si
    list(step = step, pred = -sum(g[inner] * si) / 2)
}

## Names of the terms whose covariance is singular at the parameters theta
## of standardized columns: a scale factor below 1e-4 (a standard deviation
## of 1e-4 residual standard deviations per standard deviation of its
## column, below what the criterion, flat to second order there, resolves),
## or a factor whose smallest singular value is below 1e-4 of its largest
## (a correlation at +-1).
singular_terms <- function(theta, ST, cnames) {
    L <- st_list(theta, ST)
    out <- character(0)
    for (k in seq_along(L)) {
        S <- L[[k]]
        nm <- names(ST)[k]
        cn <- cnames[[k]]
        if (is.null(cn)) cn <- paste0("V", seq_len(nrow(S)))
        zero <- which(diag(S) < 1e-4)
        if (length(zero)) {
            out <- c(out, sprintf("variance of '%s' in term '%s' at 0",
                                  cn[zero], nm))
            next
        }
        if (nrow(S) > 1L) {
            sv <- svd(st_lambda(S), 0L, 0L)$d
            if (min(sv) < 1e-4 * max(sv))
                out <- c(out, sprintf("correlation at +-1 in term '%s'", nm))
        }
    }
    out
}

## Whether the random effects with the fixed effects reproduce the
## response exactly, rank [X Z] = n over the observations of positive
## weight: the residual variance is then not identifiable (the likelihood
## is that of a model without residual, with no maximum where sigma > 0 it
## can attain), whatever the optimizer does.
exact_design <- function(x) {
    n <- x@dims[["n"]]
    use <- if (length(x@pWt)) x@pWt > 0 else rep(TRUE, n)
    m <- sum(use)
    if (x@dims[["p"]] + x@dims[["q"]] < m) return(FALSE)
    ## observations as columns: [X Z]' of (p + q) x m
    tA <- rbind(Matrix::Matrix(t(x@X[use, , drop = FALSE]), sparse = TRUE),
                x@Zt[, use, drop = FALSE])
    rank <- if (m <= 2000L) qr(as.matrix(tA), tol = 1e-9)$rank
            else {
                R <- Matrix::qrR(Matrix::qr(tA), backPermute = FALSE)
                d <- abs(Matrix::diag(R))
                sum(d > 1e-9 * max(d))
            }
    rank >= m
}
exact_reason <- "the random effects reproduce the response exactly (rank of [X Z] equals the number of observations): the residual variance is not identifiable and the likelihood need not have a maximum"
exact_advice <- "fit fewer random effects per group than observations, or simplify the random-effects terms"

## Outcome of a fit: "converged", "singular", "not converged" or "not
## identifiable" (see exact_design), with the
## reason, advice, the singular terms and counts.
optimum_status <- function(ok, code, reason, singular, evals, restarts,
                           checks, exact = FALSE) {
    if (exact)
        return(list(status = "not identifiable", code = as.integer(code),
                    reason = exact_reason, advice = exact_advice,
                    singular = singular, evals = as.integer(evals),
                    restarts = as.integer(restarts),
                    check_evals = as.integer(checks)))
    status <- if (!ok) "not converged"
              else if (length(singular)) "singular" else "converged"
    advice <- if (ok) NULL
              else if (code %in% 9L) "raise maxFunEvals in ruvo_control()"
              else if (code %in% 10L) "raise maxIter in ruvo_control()"
              else "try other starting values, or simplify the random-effects terms"
    if (!ok && (is.null(reason) || code %in% 7:10))
        reason <- paste(c(convergence_message(code), reason), collapse = ", ")
    list(status = status, code = as.integer(code), reason = reason,
         advice = advice, singular = singular, evals = as.integer(evals),
         restarts = as.integer(restarts), check_evals = as.integer(checks))
}

## The working object of x: its own Zt (columns Z M per term), A, ST, X
## (X N) and fixef; the other slots are shared with x.  The covariance
## parameters theta (model's parametrization) are installed.
work_object <- function(x, maps, N, theta) {
    w <- x
    diagonal <- all(vapply(maps, function(M) all(M[row(M) != col(M)] == 0),
                           TRUE))
    if (rowless(x)) {
        ## no rows: the maps act on the crossproducts (below)
    } else if (!is.null(maps) && diagonal) {
        ## a scale per effect: rows of Zt, whatever its layout
        Zt <- fresh_sparse(x@Zt)
        cs <- unlist(lapply(seq_along(maps), function(k)
            rep(diag(maps[[k]]), each = (x@Gp[k + 1L] - x@Gp[k]) %/%
                                           nrow(maps[[k]]))))
        Zt@x <- Zt@x * cs[Zt@i + 1L]
        w@Zt <- Zt
        w@A <- fresh_sparse(Zt)
    } else if (!is.null(maps)) {
        Zt <- fresh_sparse(x@Zt)
        V <- matrix(Zt@x, length(Zt@x) / ncol(Zt))
        off <- 0L
        for (k in seq_along(maps)) {
            r <- off + seq_len(nrow(maps[[k]]))
            V[r, ] <- crossprod(maps[[k]], V[r, , drop = FALSE])
            off <- off + length(r)
        }
        Zt@x <- as.vector(V)
        w@Zt <- Zt
        w@A <- fresh_sparse(Zt)
    }
    w@ST <- lapply(x@ST, fresh)
    w@fixef <- fresh(x@fixef)
    if (!is.null(N)) {
        w@X <- x@X %*% N
        w@fixef[] <- solve(N, x@fixef)
        if (model_kind(x) == "lmm") w@RX <- fresh(x@RX)
        if (model_kind(x) == "lmm") w@RZX <- fresh(x@RZX)
    }
    ## crossproducts of its own columns (shared ones would be formed anew,
    ## in place, at every switch between x and w)
    if (length(xprod_slot(x)) && (!is.null(maps) || !is.null(N)))
        w@xprod <- if (rowless(x)) db_xprod_mapped(x, maps)
                   else .Call(C_mer_create_xprod, w)
    if (is.null(theta)) {
        ## the builder's start, from the working columns (weighted, so
        ## that it follows the weights' units as weight_maps does)
        if (rowless(x)) w@ST <- db_start_ST(x, maps)
        else .Call(C_mer_ST_initialize, w@ST, w@Gp, start_columns(w))
        .Call(C_mer_ST_assignPars, w, st_pars(w@ST))
    } else .Call(C_mer_ST_assignPars, w, map_theta(theta, x@ST, maps, "work"))
    w
}

## PORT on a working object, the end-point check and the restarts.
## Returns the best point (working parametrization), its criterion, the
## last PORT code, whether the check held, its reason and the counts.
work_fit <- function(w, lower, layout, restarts, crit_name, first = FALSE) {
    np <- length(layout_pars(w))
    p <- length(lower) - np
    f <- function(par) {
        .Call(C_mer_ST_assignPars, w, par[seq_len(np)])
        if (p) w@fixef[] <<- par[np + seq_len(p)]
        .Call(C_mer_update_dev, w)
    }
    run_port <- function(start) {
        ## every run after the fit's first is announced
        if (w@dims[["verbose"]] != 0L && (!first || !is.na(code)))
            trace_header(w, np, p, crit_name, restart = TRUE)
        if (ray) {
            st <- ray_start(f, if (is.null(start)) c(layout_pars(w), if (p) w@fixef)
                               else start, layout)
            evals <<- evals + st$evals
            start <- st$par
        }
        if (!is.null(start)) {
            .Call(C_mer_ST_assignPars, w, start[seq_len(np)])
            if (p) w@fixef[] <<- start[np + seq_len(p)]
        }
        ev <- .Call(C_mer_optimize, w)
        deriv <<- attributes(ev)
        evals <<- evals + as.vector(ev)
        code <<- w@dims[["convCode"]]
        par <<- .Call(C_mer_ST_getPars, w)
        if (p) par <<- c(par, w@fixef)
        fval <<- w@deviance[[crit_name]]
    }
    ## generalized models with several covariance parameters: every run
    ## starts on the ray of its start (see ray_start)
    ray <- model_kind(w) == "glmm" && np > 1L
    code <- NA_integer_
    evals <- checks <- done <- polished <- 0L
    par <- fval <- chk <- deriv <- NULL
    run_port(NULL)
    repeat {
        if (!is.finite(fval) || !code %in% 3:10) break
        chk <- check_point(f, par, fval, lower, layout, deriv)
        checks <- checks + chk$evals
        if (chk$ok || code %in% 9:10) break
        ## descent in the interior: first from the better point the check
        ## found (a polished end point keeps PORT's code), then restarts
        if (polished < 2L && identical(chk$reason, interior_reason)) {
            polished <- polished + 1L
            par <- chk$best
            fval <- chk$fbest
            deriv <- NULL
            next
        }
        if (done >= restarts) {
            ## last resort: a derivative-free search from the best point
            if (length(par) >= 2L) {
                r <- tryCatch(minqa::bobyqa(chk$best, f, lower = lower,
                                            control = list(rhobeg = 0.05,
                                                           rhoend = 1e-8,
                                                           maxfun = max(200L, 100L * length(par)))),
                              error = function(e) NULL)
                if (!is.null(r) && is.finite(r$fval) && r$fval <= chk$fbest) {
                    evals <- evals + as.integer(r$feval)
                    par <- r$par
                    fval <- f(par)
                    chk <- check_point(f, par, fval, lower, layout)
                    checks <- checks + chk$evals + 1L
                }
            }
            break
        }
        done <- done + 1L
        run_port(chk$best)
    }
    ok <- !is.null(chk) && chk$ok
    if (!is.null(chk) && chk$fbest < fval) { par <- chk$best; fval <- chk$fbest }
    list(par = par, fval = fval, code = code, ok = ok,
         reason = if (!is.null(chk)) chk$reason, evals = evals,
         checks = checks, restarts = done)
}
layout_pars <- function(w) .Call(C_mer_ST_getPars, w)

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

## The header of the optimizer's trace (printed when dims["verbose"] is not
## 0): the columns of its lines, and with a negative level those of the
## inner iteration's lines of generalized and nonlinear models.  The
## parameters are those of the working parametrization the optimizer sees.
## A restart (from a checked end point or in another chart) is announced.
trace_header <- function(w, np, p, crit_name, restart = FALSE) {
    crit <- if (crit_name == "devREML") "REML crit." else "deviance"
    pars <- sprintf("theta[1..%d] (relative covariance factors)", np)
    if (p) pars <- paste0(pars, sprintf(", beta[1..%d] (fixed effects)", p))
    if (restart) cat("restart from the best point found so far\n")
    cat(sprintf("%3s:%14s: %s\n", "it", crit, pars))
    if (w@dims[["verbose"]] < 0L && model_kind(w) != "lmm")
        cat(sprintf("%2s,%8s,%12s: %15s %15s %15s %15s\n", "it", "step",
                    "convergence", "pwrss", "pwrss before", "u[2]", "u[3]"))
    invisible()
}

## A copy of a fit for the refits and evaluations of a method: the
## optimizer's output level is the method's (quiet by default), not the
## one the fit was made with.
method_copy <- function(x, verbose = 0L) {
    y <- mer_copy(x)
    y@dims[["verbose"]] <- as_verbose(verbose)
    y
}

## The control of a refit by a call: the fit's limits, no output.
quiet_control <- function(x)
    ruvo_control(maxIter = x@dims[["maxIter"]],
                 maxFunEvals = x@dims[["maxFunEvals"]], verbose = 0L)

as_verbose <- function(verbose) {
    if (is.logical(verbose) && length(verbose) == 1L && !is.na(verbose))
        verbose <- as.integer(verbose)
    if (!is.numeric(verbose) || length(verbose) != 1L || !is.finite(verbose) ||
        abs(verbose) > .Machine$integer.max)
        stop("'verbose' must be a single whole number (0: quiet)", call. = FALSE)
    as.integer(verbose)
}

## Column maps that put last, in every term with a singular factor, the
## effects whose scale factor vanished (in the chart where a later pivot
## vanishes the remaining variance may take any direction); NULL when no
## term has a vanished pivot before its last one.
permuted_maps <- function(maps, theta_w, ST) {
    L <- st_list(theta_w, ST)
    hit <- FALSE
    for (k in seq_along(L)) {
        d <- diag(L[[k]])
        nc <- length(d)
        if (nc < 2L || max(d) == 0) next
        zero <- d < 1e-4 * max(d) | d < 2e-3
        if (!any(zero[-nc]) || all(zero)) next
        o <- c(which(!zero), which(zero))
        if (is.null(maps)) maps <- lapply(ST, function(S) diag(nrow(S)))
        maps[[k]] <- maps[[k]][, o, drop = FALSE]
        hit <- TRUE
    }
    if (hit) maps else NULL
}

## PORT on a linear model in runs of at most 'chunk' iterations, each
## from the point the last one reached in the chart whitened there (see
## whitened_maps), within the user's limits on iterations and evaluations
## in all.  Far from the optimum PORT's steps follow a valley curved in the
## scale factors and their T entries (a variance of 1e4 times the
## residual's next to a slope's variance of 1e-2 makes it narrow); in the
## whitened chart that valley is straight where the run starts.  Returns
## the last run's result (work_fit) and its maps.
chunked_fit <- function(x, maps, N, lower, layout, restarts, crit_name,
                        chunk = 50L) {
    iters <- x@dims[["maxIter"]]
    fevals <- x@dims[["maxFunEvals"]]
    np <- x@dims[["np"]]
    th <- NULL
    evals <- checks <- 0L
    repeat {
        w <- work_object(x, maps, N, th)
        run <- min(chunk, iters)
        w@dims[["maxIter"]] <- run
        w@dims[["maxFunEvals"]] <- max(fevals - evals, 1L)
        ## the fit's header is out; later chunks are announced
        r <- work_fit(w, lower, layout, restarts, crit_name,
                      first = is.null(th))
        evals <- evals + r$evals
        checks <- checks + r$checks
        iters <- iters - run
        if (r$code != 10L || iters <= 0L || evals >= fevals || !np) break
        wm <- whitened_maps(maps, r$par[seq_len(np)], x@ST, re_layout_ok(x))
        th <- map_theta(r$par[seq_len(np)], x@ST, maps, "model")
        if (!is.null(wm)) maps <- wm
    }
    r$evals <- evals
    r$checks <- checks
    list(r = r, maps = maps)
}

## Refits of a linear model from points that the end point suggests,
## keeping the best (r as work_fit returns it, in the chart of maps):
##  * small models (n <= small_n): full runs from starts 0.1, 10 and 100
##    times the builder's, where the criterion has several basins (a few
##    groups, a factor of rank 1 next to a full one);
##  * probes, then a run from the best of them when it is lower than the
##    end point: far along the ray of the builder's start, every scale
##    factor times 10^k (k = 1 ... 5), since with variances 1e4 and more
##    times the residual's the criterion can have a basin there that a
##    start near a ratio of 1 does not reach (the covariates' location can
##    put it there: a variance of intercepts at x = 0, far from the data);
##    and the transformed end points of probe_points;
##  * when the end point's check failed, refits in whitened columns (see
##    whitened_maps) while they gain.
## Returns the best r and its maps.
refine_fit <- function(x, r, maps, N, lower, layout, restarts, crit_name,
                       small_n = 500L) {
    np <- x@dims[["np"]]
    tol <- 1e-7 + 1e-12 * abs(r$fval)
    evals <- r$evals
    checks <- r$checks
    ## one working object for the starts, probes and runs (each sets its
    ## parameters); it holds the builder's start first
    w <- work_object(x, maps, N, NULL)
    st0 <- layout_pars(w)
    scaled <- function(s) {
        p <- st0
        for (e in layout) p[e$pos] <- p[e$pos] * s
        p
    }
    run_from <- function(p) {
        .Call(C_mer_ST_setPars, w, p)
        r2 <- work_fit(w, lower, layout, restarts, crit_name)
        evals <<- evals + r2$evals
        checks <<- checks + r2$checks
        r2
    }
    if (x@dims[["n"]] <= small_n)
        for (s in c(0.1, 10, 100)) {
            r2 <- run_from(scaled(s))
            if (r2$fval < r$fval - tol && !r2$code %in% 9:10) r <- r2
        }
    f <- function(par) {
        .Call(C_mer_ST_setPars, w, par)
        v <- .Call(C_mer_update_dev, w)
        if (is.finite(v)) v else Inf
    }
    for (round in 1:3) {
        pts <- c(if (round == 1L) lapply(10^(1:5), scaled),
                 probe_points(r$par, layout))
        vals <- vapply(pts, f, 0)
        evals <- evals + length(vals)
        if (!(min(vals) < r$fval - tol)) break
        r2 <- run_from(pts[[which.min(vals)]])
        if (!(r2$fval < r$fval - tol)) break
        r <- r2
    }
    ## a checked end point is a local optimum in any chart: whitened
    ## refits serve the others
    for (it in seq_len(if (r$ok) 0L else 3L)) {
        wm <- whitened_maps(maps, r$par[seq_len(np)], x@ST, re_layout_ok(x))
        if (is.null(wm)) break
        th <- map_theta(r$par[seq_len(np)], x@ST, maps, "model")
        w2 <- work_object(x, wm, N, th)
        r2 <- work_fit(w2, lower, layout, restarts, crit_name)
        gain <- r$fval - r2$fval
        evals <- evals + r2$evals
        checks <- checks + r2$checks
        if (gain > 0 && (r2$ok || !r$ok)) {
            r <- r2
            maps <- wm
            w <- w2
        }
        if (gain < tol) break
    }
    r$evals <- evals
    r$checks <- checks
    list(r = r, maps = maps, w = w)
}

## Transformed points of the end point par (working chart) at which a
## basin other than the end point's may show: each term's covariance at 0,
## each scale factor (and its column of T) at 0, a scale factor at 0
## raised to 0.3, 3 or 30 (its column of T as it is and at 0), an interior
## one times 0.1 and 10.
probe_points <- function(par, layout) {
    out <- list()
    add <- function(p) out[[length(out) + 1L]] <<- p
    terms <- vapply(layout, `[[`, 1L, "term")
    for (k in unique(terms)) {
        e <- layout[terms == k]
        if (length(e) < 2L) next
        p <- par
        for (ee in e) { p[ee$pos] <- 0; p[ee$tcol] <- 0 }
        add(p)
    }
    for (e in layout) {
        s <- par[e$pos]
        if (s > 1e-3) {
            p <- par; p[e$pos] <- 0; p[e$tcol] <- 0
            add(p)
            for (m in c(0.1, 10)) { p <- par; p[e$pos] <- s * m; add(p) }
        } else for (v in c(0.3, 3, 30)) {
            p <- par; p[e$pos] <- v
            add(p)
            if (length(e$tcol)) { p[e$tcol] <- 0; add(p) }
        }
    }
    unique(out)
}

## The whitening column maps of the point theta_w (chart of maps): for
## each term M G, G = T diag(s) from its factor T S with s the scale
## factors, except that one near 0 (below 1e-3 of the term's largest, or
## 1e-3) keeps its column.  NULL when every G is near I (scales within a
## factor of 2, T entries within 0.5) or a term with two or more effects
## lacks the builder's layout.
whitened_maps <- function(maps, theta_w, ST, layout_ok) {
    L <- st_list(theta_w, ST)
    if (!layout_ok && any(vapply(ST, nrow, 1L) > 1L)) return(NULL)
    if (is.null(maps)) maps <- lapply(ST, function(S) diag(nrow(S)))
    near_I <- TRUE
    for (k in seq_along(L)) {
        S <- L[[k]]
        nc <- nrow(S)
        s <- diag(S)
        keep <- !(s > 1e-3 * max(s) & s > 1e-3)
        s[keep] <- 1
        T <- diag(nc)
        T[lower.tri(T)] <- S[lower.tri(S)]
        T[, keep] <- diag(nc)[, keep]
        G <- T %*% diag(s, nc)
        if (any(s < 0.5 | s > 2) || any(abs(T[lower.tri(T)]) > 0.5))
            near_I <- FALSE
        maps[[k]] <- maps[[k]] %*% G
    }
    if (near_I) NULL else maps
}

## A linear model x at theta (model's parametrization) with its criterion
## from the working columns (maps, N), where it is evaluated to rounding:
## at large variances uncentred columns lose digits (1e-6 and more in the
## log-likelihood).  The same criterion at the same estimates: the REML
## criterion and log det RX^2 shift by the exact constant 2 log |det N| of
## X N.  Maps that only rescale columns are left out (the model's columns
## serve as well).  Where the two evaluations agree to 1e-9 (relative),
## the model's own stands, so that evaluating x again at its parameters
## gives its slots bit for bit.  w, when given, is a working object of
## maps and N to reuse.  The working evaluation runs first, since it rewrites
## the slots it shares with x (u, L, the residuals); x's own evaluation
## then brings them back to x's parametrization.
working_criterion <- function(x, maps, N, theta, w = NULL) {
    if (!is.null(maps) && all(vapply(maps, function(M)
        all(M[row(M) != col(M)] == 0), TRUE))) {
        maps <- NULL
        w <- NULL
    }
    if (!is.null(maps) || !is.null(N)) {
        if (is.null(w)) wf <- work_object(x, maps, N, theta)
        else {
            wf <- w
            .Call(C_mer_ST_setPars, wf, map_theta(theta, x@ST, maps, "work"))
        }
        .Call(C_mer_update_dev, wf)
        d <- fresh(wf@deviance)
        shift <- if (is.null(N)) 0 else 2 * log(abs(det(N)))
        d[["logDetRX2"]] <- d[["logDetRX2"]] - shift
        d[["devREML"]] <- d[["devREML"]] - shift
    }
    .Call(C_mer_ST_setPars, x, theta)
    .Call(C_mer_update_dev, x)
    crit <- if (x@dims[["isREML"]]) "devREML" else "devML"
    if ((!is.null(maps) || !is.null(N)) &&
        abs(d[[crit]] - x@deviance[[crit]]) > 1e-9 * max(1, abs(d[[crit]]))) {
        keep <- c("devML", "devREML", "logDetL2", "logDetRX2", "sigmaML",
                  "sigmaREML", "pwrss", "sumSqU", "wrss")
        dx <- fresh(x@deviance)
        dx[keep] <- d[keep]
        x@deviance <- dx
    }
    x
}

## Fits x (a built mer object) and returns it with every derived slot at
## the optimum found and x@info$optimum set.  The library writes the
## working objects in place; slots that they share with x are rewritten at
## the end.
fit_mer <- function(x, restarts = 3L) {
    kind <- model_kind(x)
    np <- x@dims[["np"]]
    p <- if (kind == "lmm") 0L else x@dims[["p"]]
    crit_name <- if (kind == "lmm" && x@dims[["isREML"]]) "devREML" else "devML"
    ## the trace's header comes before the start's evaluations
    if (x@dims[["verbose"]] != 0L) trace_header(x, np, p, crit_name)
    maps <- if (kind == "nlmm") NULL else if (rowless(x)) db_maps(x) else re_maps(x)
    maps <- weight_maps(x, maps)
    theta0 <- NULL
    if (kind == "nlmm" && np) {
        st <- nlmm_start(x)
        theta0 <- st$theta
        if (p) x@fixef[] <- st$fixef
        maps <- st$maps
    }
    ## several random intercepts (crossed or nested factors): a moment
    ## start, which spares the Newton steps most of their approach there
    if (kind == "glmm" && np > 1L && is.null(theta0))
        theta0 <- glmm_moment_start(x)
    N <- NULL
    pX <- x@dims[["p"]]
    if (kind != "nlmm" && pX) N <- mild_to_identity(std_map(x@X))
    if (kind == "nlmm" && pX && np) N <- nlmm_fixef_map(x, theta0)
    if (!is.null(N) && identical(N, diag(pX))) N <- NULL
    lower <- rep(-Inf, np + p)
    layout <- theta_layout(x@ST)
    for (e in layout) lower[e$pos] <- 0
    if (kind == "lmm") {
        cf <- chunked_fit(x, maps, N, lower, layout, restarts, crit_name)
        r <- cf$r
        maps <- cf$maps
    } else {
        w <- work_object(x, maps, N, theta0)
        r <- work_fit(w, lower, layout, restarts, crit_name, first = TRUE)
    }
    ## a singular factor reached in a chart that fixes its direction: once
    ## more with the vanished effects ordered last
    alt <- if (r$ok && np && !r$code %in% 9:10)
               permuted_maps(maps, r$par[seq_len(np)], x@ST)
    if (!is.null(alt)) {
        th <- map_theta(r$par[seq_len(np)], x@ST, maps, "model")
        w2 <- work_object(x, alt, N, th)
        if (p) w2@fixef[] <- r$par[np + seq_len(p)]
        r2 <- work_fit(w2, lower, layout, restarts, crit_name)
        r$evals <- r$evals + r2$evals
        r$checks <- r$checks + r2$checks
        if (r2$ok && r2$fval < r$fval) {
            r2$evals <- r$evals; r2$checks <- r$checks
            r <- r2
            maps <- alt
        }
    }
    ## generalized and nonlinear models with a variance at 0: a variance
    ## raised with the fixed effects held can look worse only because the
    ## fixed effects (the intercept) must move with it, so the check's
    ## probes do not settle it; once more from a start off the boundary
    if (kind != "lmm" && np && !r$code %in% 9:10) {
        spos <- vapply(layout, `[[`, 1L, "pos")
        low <- spos[r$par[spos] < 2e-3]
        if (length(low)) {
            st <- r$par
            st[low] <- 0.5
            for (e in layout) if (e$pos %in% low) st[e$tcol] <- 0
            th <- map_theta(st[seq_len(np)], x@ST, maps, "model")
            w3 <- work_object(x, maps, N, th)
            if (p) w3@fixef[] <- st[np + seq_len(p)]
            r3 <- work_fit(w3, lower, layout, 1L, crit_name)
            r$evals <- r$evals + r3$evals
            r$checks <- r$checks + r3$checks
            if (r3$ok && r3$fval < r$fval - 1e-6 - 1e-11 * abs(r$fval)) {
                r3$evals <- r$evals; r3$checks <- r$checks
                r <- r3
            }
        }
    }
    w_final <- NULL
    if (kind == "lmm" && np && !r$code %in% 9:10) {
        rf <- refine_fit(x, r, maps, N, lower, layout, restarts, crit_name)
        r <- rf$r
        maps <- rf$maps
        w_final <- rf$w
    }
    best <- r$par
    ## singular in the chart of standardized columns, whatever chart the
    ## fit ended in
    if (np) {
        th_model <- map_theta(best[seq_len(np)], x@ST, maps, "model")
        sm <- if (kind == "nlmm") maps
              else weight_maps(x, if (rowless(x)) db_maps(x, mild = FALSE)
                                  else re_maps(x, mild = FALSE))
        sing <- singular_terms(map_theta(th_model, x@ST, sm, "work"), x@ST,
                               x@cnames)
    } else sing <- character(0)
    ## back to the model's parametrization: every derived slot of x at the
    ## reported optimum
    .Call(C_mer_ST_setPars, x, map_theta(best[seq_len(np)], x@ST, maps))
    if (p) {
        beta <- best[np + seq_len(p)]
        x@fixef[] <- if (is.null(N)) beta else drop(N %*% beta)
    }
    if (kind == "lmm" && np)
        x <- working_criterion(x, maps, N, th_model,
                               if (!is.null(w_final)) w_final)
    else .Call(C_mer_update_dev, x)
    if (kind != "lmm") .Call(C_mer_update_RX, x)
    .Call(C_mer_update_ranef, x)
    x@dims[["convCode"]] <- as.integer(r$code)
    x@info$optimum <- optimum_status(r$ok, r$code, r$reason, sing,
                                     r$evals + r$checks + 1L, r$restarts,
                                     r$checks, kind == "lmm" && exact_design(x))
    ## the evaluations' work memory, kept with the factor during the fit,
    ## does not stay with the fitted object (a later evaluation forms it
    ## again)
    if (!is.null(attr(x@L, "ruvo.work"))) attr(x@L, "ruvo.work") <- NULL
    ## as glm.fit says it: separated binomial data have no finite optimum
    if (kind == "glmm" && x@dims[["vTyp"]] == 2L) {
        tiny <- 10 * .Machine$double.eps
        if (any(x@mu < tiny | x@mu > 1 - tiny))
            warning("fitted probabilities numerically 0 or 1 occurred",
                    call. = FALSE)
    }
    x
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
    n <- ncol(Zt)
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

## Warns, in words, when a fit did not reach a checked optimum.
check_convergence <- function(x) {
    o <- x@info$optimum
    if (is.null(o)) {
        code <- x@dims[["convCode"]]
        if (!converged(code))
            warning(gettextf("the optimizer did not converge: %s",
                             convergence_message(code)), call. = FALSE)
        return(invisible(code))
    }
    if (o$status == "not converged")
        warning(gettextf("the optimizer did not converge: %s; %s",
                         o$reason, o$advice), call. = FALSE)
    if (o$status == "not identifiable")
        warning(gettextf("the model is not identifiable: %s; %s",
                         o$reason, o$advice), call. = FALSE)
    invisible(o$code)
}

## One line for print and summary.
print_convergence <- function(code, o = NULL) {
    if (is.null(o)) {
        cat("Optimizer: ", convergence_message(code),
            if (!converged(code)) "  ** NOT CONVERGED **", "\n", sep = "")
        return(invisible())
    }
    switch(o$status,
           converged = cat("Optimizer: converged (optimum checked)\n"),
           singular = cat("Optimizer: converged with a singular covariance: ",
                          paste(o$singular, collapse = "; "), "\n", sep = ""),
           "not identifiable" = cat("Optimizer: ** NOT IDENTIFIABLE **: ",
                                    o$reason, "; ", o$advice, "\n", sep = ""),
           cat("Optimizer: ** NOT CONVERGED **: ", o$reason, "; ", o$advice,
               "\n", sep = ""))
    invisible()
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
## Returns theta, fixef and the per-term diagonal column maps.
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
    crit <- function(th) {
        .Call(C_mer_ST_setPars, w, th)
        v <- .Call(C_mer_update_dev, w)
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
    list(theta = theta, fixef = beta, maps = maps)
}
