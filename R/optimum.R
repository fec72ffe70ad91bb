## Fitting a built mer object to a checked optimum: the driver.
##
## The policy of a fit lives on this side: where each run starts, how its
## end point is checked, when and from where it is restarted, in which
## chart.  The library offers what it needs: one PORT run (mer_optimize,
## which feeds PORT the exact gradient and a Hessian where the model has
## them and returns both at the run's end point), and the criterion and
## gradient at a point (mer_update_dev, mer_gradient).  The maps of the
## working parametrization are in optimum-maps.R, the end-point checks and
## the outcome in optimum-checks.R, the starts in optimum-starts.R.
##
## Around the PORT runs:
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

## work_fit's last resort: BOBYQA from the best point of the check chk; its
## end point (evaluated by f last), criterion, evaluations and check, or
## NULL when it fails or ends no lower.
bobyqa_fallback <- function(f, chk, lower, layout) {
    r <- tryCatch(minqa::bobyqa(chk$best, f, lower = lower,
                                control = list(rhobeg = 0.05, rhoend = 1e-8,
                                               maxfun = max(200L, 100L * length(chk$best)))),
                  error = function(e) NULL)
    if (is.null(r) || !is.finite(r$fval) || r$fval > chk$fbest) return(NULL)
    fval <- f(r$par)
    list(par = r$par, fval = fval, evals = as.integer(r$feval),
         chk = check_point(f, r$par, fval, lower, layout))
}

## PORT on a working object, the end-point check and the restarts.
## Returns the best point (working parametrization), its criterion, the
## last PORT code, whether the check held, its reason and the counts.
work_fit <- function(w, lower, layout, restarts, crit_name, first = FALSE) {
    np <- length(layout_pars(w))
    p <- length(lower) - np
    ## a nonlinear model keeps the modes of its best point, from which the
    ## final evaluation of the fit starts (PIRLS is then at its end at once)
    keep_u <- model_kind(w) == "nlmm"
    best <- list(f = Inf)
    note <- function(par, v) {
        if (keep_u && is.finite(v) && v < best$f)
            best <<- list(f = v, par = par, u = w@u + 0)
        v
    }
    f <- function(par) {
        .Call(C_mer_ST_assignPars, w, par[seq_len(np)])
        if (p) w@fixef[] <<- par[np + seq_len(p)]
        note(par, .Call(C_mer_update_dev, w))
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
        note(par, fval)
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
                fb <- bobyqa_fallback(f, chk, lower, layout)
                if (!is.null(fb)) {
                    evals <- evals + fb$evals
                    par <- fb$par
                    fval <- fb$fval
                    chk <- fb$chk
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
         checks = checks, restarts = done,
         u = if (identical(best$par, par)) best$u)
}

layout_pars <- function(w) .Call(C_mer_ST_getPars, w)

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

## PORT on a linear model in runs of at most 'chunk' iterations, each
## from the point the last one reached in the chart whitened there (see
## whitened_maps), within the user's limits on iterations and evaluations
## in all.  Far from the optimum PORT's steps follow a valley curved in the
## scale factors and their T entries (a variance of 1e4 times the
## residual's next to a slope's variance of 1e-2 makes it narrow); in the
## whitened chart that valley is straight where the run starts.  Returns
## the last run's result (work_fit), its maps and its working object.
chunked_fit <- function(x, maps, N, lower, layout, restarts, crit_name,
                        chunk = 50L) {
    iters <- x@dims[["maxIter"]]
    fevals <- x@dims[["maxFunEvals"]]
    np <- x@dims[["np"]]
    th <- NULL
    w <- NULL
    evals <- checks <- 0L
    repeat {
        ## a new working object only for new columns
        if (is.null(w)) w <- work_object(x, maps, N, th)
        else .Call(C_mer_ST_assignPars, w, map_theta(th, x@ST, maps, "work"))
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
        if (!is.null(wm)) {
            maps <- wm
            w <- NULL
        }
    }
    r$evals <- evals
    r$checks <- checks
    ## the working object serves later runs with the fit's own limits
    w@dims <- fresh(x@dims)
    list(r = r, maps = maps, w = w)
}

## Refits of a linear model from points that the end point suggests,
## keeping the best (r as work_fit returns it, in the chart of maps):
##  * small models (n <= small_n): a full run from a start 10 times the
##    builder's, where the criterion has several basins (a few groups, a
##    factor of rank 1 next to a full one) or a valley so flat that a run
##    stops in it (a variance of nested groups 1e4 times the residual's);
##    of the starts 0.1, 10 and 100 times the builder's it is the one that
##    reaches every such optimum of the stress cases;
##  * probes, then a run from the best of them when it is lower than the
##    end point: for terms with a covariate, far along the ray of the
##    builder's start, every scale factor times 10^k (k = 1 ... 5), since
##    with variances 1e4 and more times the residual's the criterion can
##    have a basin there that a start near a ratio of 1 does not reach (the
##    covariates' location puts it there: a variance of intercepts at x =
##    0, far from the data); and the transformed end points of
##    probe_points;
##  * when the end point's check failed, refits in whitened columns (see
##    whitened_maps) while they gain.
## Returns the best r and its maps.
refine_fit <- function(x, r, maps, N, lower, layout, restarts, crit_name,
                       w = NULL, small_n = 500L) {
    np <- x@dims[["np"]]
    tol <- 1e-7 + 1e-12 * abs(r$fval)
    evals <- r$evals
    checks <- r$checks
    ## one working object for the starts, probes and runs (each sets its
    ## parameters): w when given (of the columns of maps), else a new one
    if (is.null(w)) w <- work_object(x, maps, N, NULL)
    st0 <- builder_start(w, x, maps)
    scaled <- function(s) {
        p <- st0
        for (e in layout) p[e$pos] <- p[e$pos] * s
        p
    }
    run_from <- function(p) {
        .Call(C_mer_ST_assignPars, w, p)
        r2 <- work_fit(w, lower, layout, restarts, crit_name)
        evals <<- evals + r2$evals
        checks <<- checks + r2$checks
        r2
    }
    if (x@dims[["n"]] <= small_n) {
        r2 <- run_from(scaled(10))
        if (r2$fval < r$fval - tol && !r2$code %in% 9:10) r <- r2
    }
    f <- function(par) {
        .Call(C_mer_ST_assignPars, w, par)
        v <- .Call(C_mer_update_dev, w)
        if (is.finite(v)) v else Inf
    }
    ## random intercepts only: no covariate's location to move a basin out
    far <- no_rows(x) || !(min(x@Zt@x) == 1 && max(x@Zt@x) == 1)
    for (round in 1:3) {
        pts <- c(if (round == 1L && far) lapply(10^(1:5), scaled),
                 probe_points(r$par, layout))
        vals <- vapply(pts, f, 0)
        evals <- evals + length(vals)
        if (!(min(vals) < r$fval - tol)) break
        r2 <- run_from(pts[[which.min(vals)]])
        if (!(r2$fval < r$fval - tol)) break
        r <- r2
    }
    r$evals <- evals
    r$checks <- checks
    ## a checked end point is a local optimum in any chart: whitened
    ## refits serve the others
    if (!r$ok) return(whitened_refits(x, r, maps, w, N, lower, layout,
                                      restarts, crit_name, tol))
    list(r = r, maps = maps, w = w)
}

## refine_fit's refits of an end point r whose check failed, in whitened
## columns (see whitened_maps) while they gain more than tol; the best r
## (its counts including the refits'), its maps and working object w.
whitened_refits <- function(x, r, maps, w, N, lower, layout, restarts,
                            crit_name, tol) {
    np <- x@dims[["np"]]
    for (it in 1:3) {
        wm <- whitened_maps(maps, r$par[seq_len(np)], x@ST, re_layout_ok(x))
        if (is.null(wm)) break
        th <- map_theta(r$par[seq_len(np)], x@ST, maps, "model")
        w2 <- work_object(x, wm, N, th)
        r2 <- work_fit(w2, lower, layout, restarts, crit_name)
        gain <- r$fval - r2$fval
        evals <- r$evals + r2$evals
        checks <- r$checks + r2$checks
        if (gain > 0 && (r2$ok || !r$ok)) {
            r <- r2
            maps <- wm
            w <- w2
        }
        r$evals <- evals
        r$checks <- checks
        if (gain < tol) break
    }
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

## A fit's end point r (work_fit's, in the chart of maps) refitted in the
## chart alt of permuted_maps, kept when better: r and its maps.
permuted_refit <- function(x, r, maps, alt, N, lower, layout, restarts,
                           crit_name) {
    np <- x@dims[["np"]]
    p <- length(r$par) - np
    th <- map_theta(r$par[seq_len(np)], x@ST, maps, "model")
    w2 <- work_object(x, alt, N, th)
    if (p) w2@fixef[] <- r$par[np + seq_len(p)]
    r2 <- work_fit(w2, lower, layout, restarts, crit_name)
    r$evals <- r$evals + r2$evals
    r$checks <- r$checks + r2$checks
    if (r2$ok && r2$fval < r$fval) {
        r2$evals <- r$evals; r2$checks <- r$checks
        return(list(r = r2, maps = alt))
    }
    list(r = r, maps = maps)
}

## Generalized and nonlinear models with a variance at 0 (the scale factors
## at positions low): a variance raised with the fixed effects held can
## look worse only because the fixed effects (the intercept) must move with
## it, so the check's probes do not settle it; once more from a start off
## the boundary, in the working object w when given (of the columns of
## maps).  Returns the better end point.
boundary_refit <- function(x, r, low, maps, N, lower, layout, crit_name,
                           w = NULL) {
    np <- x@dims[["np"]]
    p <- length(r$par) - np
    st <- r$par
    st[low] <- 0.5
    for (e in layout) if (e$pos %in% low) st[e$tcol] <- 0
    th <- map_theta(st[seq_len(np)], x@ST, maps, "model")
    w3 <- if (!is.null(w)) w else work_object(x, maps, N, th)
    .Call(C_mer_ST_assignPars, w3, st[seq_len(np)])
    if (p) w3@fixef[] <- st[np + seq_len(p)]
    r3 <- work_fit(w3, lower, layout, 1L, crit_name)
    r$evals <- r$evals + r3$evals
    r$checks <- r$checks + r3$checks
    if (r3$ok && r3$fval < r$fval - 1e-6 - 1e-11 * abs(r$fval)) {
        r3$evals <- r$evals; r3$checks <- r$checks
        r <- r3
    }
    r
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
    ## the standardizing maps of the random-effects columns, read once: the
    ## fit starts in their mild form, the singularity check uses them whole
    std_maps <- if (kind == "nlmm") NULL
                else if (no_rows(x)) db_maps(x, mild = FALSE)
                else re_maps(x, mild = FALSE)
    maps <- weight_maps(x, mild_maps(std_maps))
    theta0 <- NULL
    if (kind == "nlmm" && np) {
        st <- nlmm_start(x)
        theta0 <- st$theta
        if (p) x@fixef[] <- st$fixef
        if (length(st$u) == length(x@u)) x@u[] <- st$u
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
        w_maps <- maps
        r <- work_fit(w, lower, layout, restarts, crit_name, first = TRUE)
    }
    ## a singular factor reached in a chart that fixes its direction: once
    ## more with the vanished effects ordered last
    alt <- if (r$ok && np && !r$code %in% 9:10)
               permuted_maps(maps, r$par[seq_len(np)], x@ST)
    if (!is.null(alt)) {
        pr <- permuted_refit(x, r, maps, alt, N, lower, layout, restarts,
                             crit_name)
        r <- pr$r
        maps <- pr$maps
    }
    ## generalized and nonlinear models with a variance at 0 (see
    ## boundary_refit)
    if (kind != "lmm" && np && !r$code %in% 9:10) {
        spos <- vapply(layout, `[[`, 1L, "pos")
        low <- spos[r$par[spos] < 2e-3]
        if (length(low))
            r <- boundary_refit(x, r, low, maps, N, lower, layout, crit_name,
                                if (identical(maps, w_maps)) w)
    }
    w_final <- NULL
    if (kind == "lmm" && np && !r$code %in% 9:10) {
        rf <- refine_fit(x, r, maps, N, lower, layout, restarts, crit_name,
                         if (identical(maps, cf$maps)) cf$w)
        r <- rf$r
        maps <- rf$maps
        w_final <- rf$w
    }
    best <- r$par
    ## singular in the chart of standardized columns, whatever chart the
    ## fit ended in
    if (np) {
        th_model <- map_theta(best[seq_len(np)], x@ST, maps, "model")
        sm <- if (kind == "nlmm") maps else weight_maps(x, std_maps)
        sing <- singular_terms(map_theta(th_model, x@ST, sm, "work"), x@ST,
                               x@cnames)
    } else sing <- character(0)
    ## back to the model's parametrization: every derived slot of x at the
    ## reported optimum (a linear model's in working_criterion, which
    ## installs the parameters itself)
    if (!(kind == "lmm" && np))
        .Call(C_mer_ST_setPars, x, map_theta(best[seq_len(np)], x@ST, maps))
    if (p) {
        beta <- best[np + seq_len(p)]
        x@fixef[] <- if (is.null(N)) beta else drop(N %*% beta)
    }
    if (kind == "lmm" && np)
        x <- working_criterion(x, maps, N, th_model,
                               if (!is.null(w_final)) w_final)
    else {
        if (kind == "nlmm" && length(r$u) == length(x@u)) x@u[] <- r$u
        .Call(C_mer_update_dev, x)
    }
    if (kind != "lmm") .Call(C_mer_update_RX, x)
    .Call(C_mer_update_ranef, x)
    x@dims[["convCode"]] <- as.integer(r$code)
    x@info$optimum <- optimum_status(r$ok, r$code, r$reason, sing,
                                     r$evals + r$checks + 1L, r$restarts,
                                     r$checks, kind == "lmm" && exact_design(x))
    ## the evaluations' work memory and the plan of the factorization, kept
    ## with the factor during the fit, do not stay with the fitted object
    ## (a later evaluation forms them again)
    for (a in c("ruvo.work", "ruvo.tail"))
        if (!is.null(attr(x@L, a))) attr(x@L, a) <- NULL
    ## as glm.fit says it: separated binomial data have no finite optimum
    if (kind == "glmm" && x@dims[["vTyp"]] == variance_codes[["binomial"]]) {
        tiny <- 10 * .Machine$double.eps
        if (any(x@mu < tiny | x@mu > 1 - tiny))
            warning("fitted probabilities numerically 0 or 1 occurred",
                    call. = FALSE)
    }
    x
}
