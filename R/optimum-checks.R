## Checks of a fit's end point (local minimum, singular terms, designs the
## random effects reproduce exactly) and the outcome reported to the user.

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
    h <- 1e-3 * at_least(abs(par), 1)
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
    ## a term of several effects whose scale factors all vanish (probes of
    ## its own, apart: most models have none)
    terms <- vapply(layout, `[[`, 1L, "term")
    for (k in unique(terms)) {
        e <- layout[terms == k]
        sp <- vapply(e, `[[`, 1L, "pos")
        if (length(sp) >= 2L && all(sp %in% near))
            vanished_term_probes(par, fval, e, try_at)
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
                    try_at(at_least(par + t * s, lower), interior_reason)
                    if (!is.null(reason)) break
                }
            } else if (newton$pred > 0.01 * tol) {
                p <- at_least(par + s, lower)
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
                p <- at_least(par + t * s, lower)
                try_at(p, interior_reason)
                if (!is.null(reason)) break
            }
        } else if (length(use) && pred > 0.01 * tol) {
            ## within tolerance: the Newton step polishes the end point
            p <- at_least(par + s, lower)
            v <- f(p)
            evals <- evals + 1L
            if (is.finite(v) && v < fbest) { best <- p; fbest <- v }
        }
    }
    list(ok = is.null(reason), best = best, fbest = fbest, reason = reason,
         evals = evals)
}

## Probes of check_point for a term (layout entries e) whose scale factors
## all vanish at par: the criterion is quadratic in the direction v of a
## rank-one factor (Sigma = delta^2 v v'); its matrix from probes along e_i
## and e_i +- e_j, then probes along its most negative direction and
## others; try_at(p, why) evaluates and records each.
vanished_term_probes <- function(par, fval, e, try_at) {
    sp <- vapply(e, `[[`, 1L, "pos")
    nc <- length(sp)
    tp <- sort(unique(unlist(lapply(e, `[[`, "tcol"))))
    why <- "a variance at its bound 0 that increases the likelihood when raised"
    dlt <- 0.1
    at_dir <- function(v, size) {
        S <- st_from_lambda(cbind(size * v, matrix(0, nc, nc - 1L)))
        pp <- par
        pp[sp] <- diag(S)
        pp[tp] <- S[lower.tri(S)]
        pp
    }
    qv <- function(v) (try_at(at_dir(v, dlt), why) - fval) / dlt^2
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
        try_at(at_dir(v, size), why)
    invisible()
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
    ## (chol()'s factor, NULL when not positive definite)
    R <- .Call(C_ruvo_chol, H[inner, inner, drop = FALSE], FALSE, 0)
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
            sv <- svd(TS_factor(S), 0L, 0L)$d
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
    pq <- x@dims[["p"]] + x@dims[["q"]]
    ## without prior weights every observation counts: no vector of n
    if (!length(x@pWt) && pq < n) return(FALSE)
    use <- if (length(x@pWt)) x@pWt > 0 else rep(TRUE, n)
    m <- sum(use)
    if (pq < m) return(FALSE)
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

## pmax(v, lo) for a vector v and a bound lo (a number or a vector of v's
## length; NA stays NA): base's pmax, with the function it calls, is loaded
## on a session's first fit at a cost of the order of a small model's check
at_least <- function(v, lo) {
    lo <- rep_len(lo, length(v))
    i <- which(v < lo)
    v[i] <- lo[i]
    v
}
