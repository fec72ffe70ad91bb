## MCMC samples of a fitted linear mixed model.

## An merMCMC object for nsamp samples of the model x whose sample 0 is x's
## state: fixed effects, covariance parameters, ML deviance, the residual
## standard deviation (only when x has a free scale) and, with
## ranef = TRUE, the random effects.  Every slot has storage of its own;
## samples 1 .. nsamp-1 are zero until the sampler fills them.  This is
## the object the compiled sampler fills, one run at a time.
mcmc_object <- function(x, nsamp, ranef = FALSE) {
    d <- x@dims
    np <- d[["np"]]
    p <- d[["p"]]
    q <- d[["q"]]
    ST <- matrix(0, np, nsamp)
    ST[, 1L] <- .Call(C_mer_ST_getPars, x)
    fixef <- matrix(0, p, nsamp, dimnames = list(names(x@fixef), NULL))
    fixef[, 1L] <- x@fixef
    rf <- if (ranef) {
        m <- matrix(0, q, nsamp)
        m[, 1L] <- x@ranef
        m
    } else matrix(numeric(0), 0L, 0L)
    sigma <- if (d[["useScale"]] != 0L) {
        s <- numeric(nsamp)
        s[1L] <- x@deviance[[if (d[["isREML"]] != 0L) "sigmaREML"
                             else "sigmaML"]]
        s
    } else numeric(0)
    dev <- numeric(nsamp)
    dev[1L] <- x@deviance[["devML"]]
    new("merMCMC", dims = d + 0L, deviance = dev, ST = ST, fixef = fixef,
        ranef = rf, sigma = sigma, Gp = x@Gp + 0L,
        nc = vapply(x@ST, nrow, 1L), cnames = x@cnames, info = x@info,
        chains = 1L)
}

## Generator states of the chains: one L'Ecuyer-CMRG stream per chain,
## the first seeded from one draw of the user's generator, each next one
## the stream after it.  The user's generator advances by that one draw
## and keeps its kind.
chain_streams <- function(chains) {
    genv <- globalenv()
    if (!exists(".Random.seed", envir = genv, inherits = FALSE))
        stats::runif(1L)
    base <- sample.int(.Machine$integer.max, 1L)
    user <- get(".Random.seed", envir = genv, inherits = FALSE)
    on.exit(assign(".Random.seed", user, envir = genv))
    set.seed(base, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
             sample.kind = "Rejection")
    s <- vector("list", chains)
    s[[1L]] <- get(".Random.seed", envir = genv, inherits = FALSE)
    for (k in seq_len(chains - 1L))
        s[[k + 1L]] <- parallel::nextRNGStream(s[[k]])
    s
}

## The first term (its index, with the rank d below) whose random effects
## leave the posterior of the sampler improper, or NULL.  Scaling the first
## column of a term's factor Lambda_k (its m free entries) by t, the
## likelihood falls like t^-d, d the rank that the term's effects in a
## generic direction of its m effects add to the columns of X (for a
## random intercept beside a fixed intercept: its levels less one), while
## the flat prior's mass grows like t^(m - 1) dt: the posterior is improper
## when d <= m.  The rank is formed densely only for terms with few
## levels: d is at least the number of levels with an effect less p.
improper_term <- function(x) {
    nc <- vapply(x@ST, nrow, 1L)
    nlev <- diff(x@Gp) %/% nc
    p <- ncol(x@X)
    nonzero <- Matrix::rowSums(abs(x@Zt)) > 0
    qx <- NULL
    for (k in seq_along(nc)) {
        m <- nc[k]
        J <- nlev[k]
        rows <- function(a) x@Gp[k] + (a - 1L) * J + seq_len(J)
        used <- sum(Reduce(`|`, lapply(seq_len(m), function(a) nonzero[rows(a)])))
        if (used - p > m) next
        v <- sqrt(seq_len(m) + 1)              # a generic direction
        Zv <- Reduce(`+`, lapply(seq_len(m), function(a)
            v[a] * x@Zt[rows(a), , drop = FALSE]))
        if (is.null(qx)) qx <- qr(x@X)
        R <- qr.resid(qx, as.matrix(Matrix::t(Zv)))
        d <- if (used) qr(R, tol = 1e-7 * max(1, max(abs(R))))$rank else 0L
        if (d <= m) return(list(term = k, d = d, m = m, nlev = J))
    }
    NULL
}

## TRUE when the fixed and random effects can reproduce the response
## exactly (rank [X Z] = n): as the factors grow, the penalized residual
## sum of squares then falls to 0, sigma is not identifiable and the
## posterior is improper.  It cannot happen when n > p + q; otherwise it
## is decided densely, for p + q up to 2000 (beyond, not examined).
reproduces_data <- function(x) {
    n <- nrow(x@X)
    if (n > ncol(x@X) + nrow(x@Zt) || ncol(x@X) + nrow(x@Zt) > 2000L)
        return(FALSE)
    M <- cbind(x@X, as.matrix(Matrix::t(x@Zt)))
    qr(M, tol = 1e-7)$rank >= n
}

## Stops when the posterior of the sampler is improper (reproduces_data,
## improper_term), naming the term and the reason.
check_proper <- function(x) {
    if (reproduces_data(x))
        stop(paste("the posterior is improper: the fixed and random effects",
                   "reproduce the response exactly (rank [X Z] = n), so sigma",
                   "is not identifiable and the chain does not converge"),
             call. = FALSE)
    bad <- improper_term(x)
    if (is.null(bad)) return(invisible())
    tt <- term_table(x)
    stop(gettextf(paste(
        "the posterior is improper under the sampler's flat prior on the",
        "covariance factors: the random effects of term %d (grouping factor",
        "'%s', %d levels, %d effect(s)) add %d dimension(s) to the fixed",
        "effects, and a term of %d effect(s) needs more than %d; with too few",
        "levels the chain does not converge"),
        bad$term, tt$name[bad$term], bad$nlev, bad$m, bad$d, bad$m, bad$m),
        call. = FALSE)
}

## Starting covariance parameters (the library's theta) for chain k > 1: a
## draw from the fit's approximate posterior, the normal approximation of
## exp(-REML criterion / 2) in the standard deviations, correlations and
## sigma at the fit's estimates (covariance 2 H^-1, H the criterion's
## Hessian); a parameter on a bound of the space, or all of them when H is
## not positive definite, gets the normal whose sd is the distance at which
## the criterion, all else held, rises by 1.  Standard deviations are
## reflected at 0 and correlations kept inside (-1, 1).  Draws from R's
## current generator.
dispersed_start <- function(ap) {
    for (try in 1:20) {
        phi <- ap$phi
        free <- ap$free
        if (!is.null(ap$chol) && any(free))
            phi[free] <- phi[free] + drop(crossprod(ap$chol, stats::rnorm(sum(free))))
        phi[!free] <- phi[!free] + ap$scale[!free] * stats::rnorm(sum(!free))
        sd <- ap$layout$type != "cor"
        phi[sd] <- abs(phi[sd])
        phi[!sd] <- pmin(pmax(phi[!sd], -0.99), 0.99)
        th <- theta_from_phi(phi, ap$nc, ap$useScale)
        if (!is.null(th) && all(is.finite(th))) return(th)
    }
    ap$theta
}

## The approximate posterior of dispersed_start for the fit x.
approx_posterior <- function(x) {
    cr <- criterion(x, REML = TRUE)
    phi <- cr$phi
    lay <- cr$layout
    d0 <- cr$dev(phi)
    h <- tryCatch(criterion_hessian(cr), error = function(e) NULL)
    V <- if (!is.null(h)) hessian_cov(h$H)
    free <- if (is.null(V)) rep(FALSE, length(phi)) else h$free
    ## the distance along parameter i at which the criterion rises by 1
    sdscale <- max(abs(phi[lay$type != "cor"]), 1e-8)
    scale <- vapply(seq_along(phi), function(i) {
        if (free[i]) return(0)
        cor <- lay$type[i] == "cor"
        room <- if (cor) 1 - abs(phi[i]) else 10 * sdscale
        dir <- if (cor && phi[i] > 0) -1 else 1
        f <- function(t) {
            ph <- phi
            ph[i] <- ph[i] + dir * t
            v <- cr$dev(ph)
            if (is.finite(v)) v - d0 - 1 else 1
        }
        hi <- max(room, 1e-8)
        if (f(hi) < 0) return(hi)
        tryCatch(stats::uniroot(f, c(0, hi), tol = 1e-6 * hi)$root,
                 error = function(e) hi / 10)
    }, 0)
    list(phi = phi, free = free, layout = lay, nc = cr$nc,
         useScale = cr$useScale, scale = scale,
         chol = if (!is.null(V)) chol(V[seq_len(sum(free)), seq_len(sum(free)),
                                         drop = FALSE]),
         theta = .Call(C_mer_ST_getPars, x))
}

## A whole number of at least min given as one number, as an integer.
count_arg <- function(v, what, min) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != round(v) ||
        v < min || v > .Machine$integer.max)
        stop(gettextf(if (min > 0L) "'%s' must be a positive integer"
                      else "'%s' must be a non-negative integer", what),
             call. = FALSE)
    as.integer(v)
}

## mcmc_sample(fit, n, burnin, thin, chains, ...): `chains` Gibbs chains for
## the fitted linear mixed model `fit`, the first started at fit's
## estimates, each other one at a draw from the fit's approximate posterior
## (dispersed_start), run for burnin + n * thin iterations of which every
## thin-th after the burn-in is kept; the result holds the n kept draws of
## chain 1, then those of chain 2, and so on.  Chain k draws (its start
## too) from stream k of chain_streams(), so set.seed() makes every chain
## reproducible, whatever the number of chains or their length.  A model
## whose posterior is improper is refused before anything is drawn.
##
## fit itself is not changed: the sampler works on a deep copy, refactored
## for fit's covariance parameters.  The compiled sampler runs chunk
## iterations at a time (by default chunks of about 0.2 s, with a text
## progress bar when progress = TRUE and the run is long); the chain is the
## same, draw for draw, whatever the chunks, since each iteration starts
## from the covariance parameters alone and the generator state goes on
## where the last run stored it.
mcmc_sample <- function(fit, n = 1000L, burnin = 100L, thin = 1L, chains = 1L,
                        ranef = FALSE, progress = interactive(),
                        chunk = NULL) {
    if (!is(fit, "mer"))
        stop("'fit' must be a mer object (a model fitted by lmm())",
             call. = FALSE)
    check_model(fit, "fit")
    db_refuse(fit, "mcmc_sample()")
    if (length(fit@muEta) || length(fit@V))
        stop(gettextf(paste(
            "mcmc_sample() draws from the posterior of linear mixed models",
            "(fitted by lmm()) only; 'fit' is a %s mixed model"),
            if (length(fit@V)) "nonlinear" else "generalized linear"),
            call. = FALSE)
    n <- count_arg(n, "n", 1L)
    burnin <- count_arg(burnin, "burnin", 0L)
    thin <- count_arg(thin, "thin", 1L)
    chains <- count_arg(chains, "chains", 1L)
    fixed_chunk <- !is.null(chunk)
    if (fixed_chunk) chunk <- count_arg(chunk, "chunk", 1L)
    ranef <- isTRUE(ranef)
    progress <- isTRUE(progress)
    d <- fit@dims
    if (d[["useScale"]] != 0L && d[["n"]] <= d[["p"]])
        stop("the residual standard deviation cannot be sampled with no more observations than fixed effects",
             call. = FALSE)

    check_proper(fit)

    x <- method_copy(fit)
    .Call(C_mer_update_dev, x)
    .Call(C_mer_update_ranef, x)
    pars0 <- .Call(C_mer_ST_getPars, x)
    fix0 <- fresh(x@fixef)
    ap <- if (chains > 1L) approx_posterior(x)

    ## the result: chain after chain
    N <- n * chains
    ans <- mcmc_object(x, N, ranef)
    ans@chains <- chains
    ans@info$mcmc <- list(n = n, burnin = burnin, thin = thin,
                          chains = chains)
    has_sigma <- length(ans@sigma) > 0L
    q <- d[["q"]]
    ## random effects of a chunk are kept in memory: at most about 4e6
    ## values per chunk
    cap <- if (ranef) max(1L, as.integer(4e6 %/% max(1L, q))) else 100000L

    genv <- globalenv()
    streams <- chain_streams(chains)
    user <- get(".Random.seed", envir = genv, inherits = FALSE)
    pb <- NULL
    on.exit({
        assign(".Random.seed", user, envir = genv)
        if (!is.null(pb)) close(pb)
    })
    total <- burnin + n * thin
    all_it <- total * chains
    it_done <- 0L
    if (progress && fixed_chunk)
        pb <- utils::txtProgressBar(min = 0, max = all_it, style = 3)
    size <- if (fixed_chunk) chunk else min(10L, cap)
    t_start <- proc.time()[["elapsed"]]
    for (k in seq_len(chains)) {
        assign(".Random.seed", streams[[k]], envir = genv)
        .Call(C_mer_ST_setPars, x, if (k > 1L) dispersed_start(ap) else pars0)
        x@fixef <- fresh(fix0)
        done <- 0L
        while (done < total) {
            m <- min(size, total - done)
            it <- done + seq_len(m)
            keep <- which(it > burnin & (it - burnin) %% thin == 0L)
            part <- mcmc_object(x, m + 1L, ranef && length(keep) > 0L)
            t0 <- proc.time()[["elapsed"]]
            .Call(C_mer_MCMCsamp, part, x)
            el <- proc.time()[["elapsed"]] - t0
            if (length(keep)) {
                col <- (k - 1L) * n + (it[keep] - burnin) %/% thin
                src <- keep + 1L
                ans@deviance[col] <- part@deviance[src]
                ans@ST[, col] <- part@ST[, src]
                ans@fixef[, col] <- part@fixef[, src]
                if (has_sigma) ans@sigma[col] <- part@sigma[src]
                if (ranef) ans@ranef[, col] <- part@ranef[, src]
            }
            .Call(C_mer_ST_setPars, x, part@ST[, m + 1L])
            done <- done + m
            it_done <- it_done + m
            if (!fixed_chunk) {
                ## about 0.2 s per chunk
                rate <- m / max(el, 1e-3)
                size <- as.integer(min(cap, max(10, 0.2 * rate)))
                if (progress && is.null(pb) &&
                    (all_it - it_done) / rate > 1)
                    pb <- utils::txtProgressBar(min = 0, max = all_it,
                                                style = 3)
            }
            if (!is.null(pb)) utils::setTxtProgressBar(pb, it_done)
        }
    }
    ans@info$mcmc$seconds <- proc.time()[["elapsed"]] - t_start
    ans
}
