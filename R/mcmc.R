## MCMC samples of a fitted linear mixed model.

## An merMCMC object for nsamp samples of the model x whose sample 0 is x's
## state: fixed effects, covariance parameters, ML deviance, the residual
## standard deviation (only when x has a free scale) and, with
## ranef = TRUE, the random effects.  Every slot has storage of its own;
## samples 1 .. nsamp-1 are zero until the sampler fills them.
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
        nc = vapply(x@ST, nrow, 1L), cnames = x@cnames, info = x@info)
}

## mcmc_sample(x, nsamp, ranef, progress, chunk): a Gibbs chain of nsamp
## samples (sample 0 included) for the fitted linear mixed model x, as an
## merMCMC object.  Each iteration draws sigma (models with a free scale),
## the fixed and random effects, and the scale factors of the terms; only
## terms with one random effect each are handled.  Random numbers come from
## R's generator, so set.seed() makes the chain reproducible.
##
## x itself is not changed: the sampler works on a deep copy, refactored
## for x's covariance parameters, so that sample 0 (x's estimates) and the
## state the chain starts from agree.
##
## With chunk < nsamp - 1 the chain is run chunk iterations at a time (with
## a text progress bar when progress = TRUE); the result is the same, draw
## for draw, as one run.  Between runs the model carries the covariance
## parameters of the last sample (the sampler sets them back to the
## chunk's first sample) and its pwrss, which the next sigma draw reads;
## fixef and u are recomputed by the next draw, and R's generator state
## goes on where the last run stored it.
mcmc_sample <- function(x, nsamp = 1000L, ranef = FALSE, progress = interactive(),
                        chunk = if (progress) max(1L, nsamp %/% 50L)
                                else nsamp) {
    if (!is(x, "mer")) stop("'x' must be a mer object")
    check_model(x)
    nsamp <- as.integer(nsamp)
    if (length(nsamp) != 1L || is.na(nsamp) || nsamp < 1L)
        stop("'nsamp' must be a positive integer")
    chunk <- as.integer(chunk)
    if (length(chunk) != 1L || is.na(chunk) || chunk < 1L)
        stop("'chunk' must be a positive integer")
    ranef <- isTRUE(ranef)

    x <- mer_copy(x)
    .Call(C_mer_update_dev, x)
    .Call(C_mer_update_ranef, x)
    ans <- mcmc_object(x, nsamp, ranef)
    if (nsamp - 1L <= chunk && !progress)
        return(.Call(C_mer_MCMCsamp, ans, x))

    pb <- if (progress) utils::txtProgressBar(min = 0, max = nsamp - 1L,
                                              style = 3)
    on.exit(if (!is.null(pb)) close(pb))
    done <- 1L                       # samples filled, sample 0 included
    while (done < nsamp) {
        m <- min(chunk, nsamp - done)
        last <- done                 # 1-based column of the last sample
        if (done > 1L) {
            .Call(C_mer_ST_setPars, x, ans@ST[, last])
            x@fixef <- fresh(ans@fixef[, last])
        }
        part <- mcmc_object(x, m + 1L, ranef)
        part@deviance[1L] <- ans@deviance[last]
        if (length(part@sigma)) part@sigma[1L] <- ans@sigma[last]
        if (ranef) part@ranef[, 1L] <- ans@ranef[, last]
        .Call(C_mer_MCMCsamp, part, x)
        idx <- done + seq_len(m)
        ans@deviance[idx] <- part@deviance[-1L]
        ans@ST[, idx] <- part@ST[, -1L]
        ans@fixef[, idx] <- part@fixef[, -1L]
        if (length(ans@sigma)) ans@sigma[idx] <- part@sigma[-1L]
        if (ranef) ans@ranef[, idx] <- part@ranef[, -1L]
        done <- done + m
        if (!is.null(pb)) utils::setTxtProgressBar(pb, done - 1L)
    }
    ans
}
