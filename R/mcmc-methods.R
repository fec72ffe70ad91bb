## Methods for MCMC samples (merMCMC) of fitted linear mixed models.

## Number of chains of a sample (an empty slot means one).
mcmc_nchains <- function(object)
    if (length(object@chains)) object@chains else 1L

## Names of the covariance parameters of the terms, in the order of the
## sampled parameters: per term the effects' entries (prefix "sd" or
## "var"), then the pairs of the strict lower triangle column by column
## (prefix "cor" or "cov").
mcmc_term_names <- function(object, one = "sd", two = "cor") {
    fn <- names(object@cnames)
    unlist(lapply(seq_along(object@nc), function(k) {
        cn <- object@cnames[[k]]
        m <- object@nc[k]
        if (length(cn) != m) cn <- paste0("V", seq_len(m))
        pairs <- if (m > 1L) {
            ij <- which(lower.tri(diag(m)), arr.ind = TRUE)
            ij <- ij[order(ij[, 2L], ij[, 1L]), , drop = FALSE]
            sprintf("%s(%s,%s | %s)", two, cn[ij[, 2L]], cn[ij[, 1L]], fn[k])
        }
        c(sprintf("%s(%s | %s)", one, cn, fn[k]), pairs)
    }))
}

VarCorr.merMCMC <- function(x, sigma = 1, ...) {
    check_sample(x)
    v <- .Call(C_merMCMC_VarCorr, x, 0L)
    colnames(v) <- c(mcmc_term_names(x, "var", "cov"),
                     if (length(x@sigma)) "var(Residual)")
    v
}

## Standard deviations and correlations of the terms, one row per sample.
mcmc_sd_cor <- function(x) {
    v <- VarCorr.merMCMC(x)
    out <- v
    pos <- 0L
    for (m in x@nc) {
        idx <- pos + seq_len(m)
        sds <- sqrt(v[, idx, drop = FALSE])
        out[, idx] <- sds
        if (m > 1L) {
            ij <- which(lower.tri(diag(m)), arr.ind = TRUE)
            ij <- ij[order(ij[, 2L], ij[, 1L]), , drop = FALSE]
            for (h in seq_len(nrow(ij))) {
                j <- pos + m + h
                out[, j] <- v[, j] / (sds[, ij[h, 1L]] * sds[, ij[h, 2L]])
            }
        }
        pos <- pos + m * (m + 1L) %/% 2L
    }
    if (length(x@sigma)) out[, ncol(out)] <- sqrt(v[, ncol(v)])
    colnames(out) <- c(mcmc_term_names(x), if (length(x@sigma)) "sigma")
    out
}

as.matrix.merMCMC <- function(x, ranef = FALSE, ...) {
    m <- cbind(t(x@fixef), mcmc_sd_cor(x))
    if (ranef && length(x@ranef)) {
        r <- t(x@ranef)
        colnames(r) <- paste0("b", seq_len(ncol(r)))
        m <- cbind(m, r)
    }
    m <- cbind(m, deviance = x@deviance)
    rownames(m) <- NULL
    m
}

as.data.frame.merMCMC <- function(x, row.names = NULL, optional = FALSE,
                                  ...) {
    df <- as.data.frame(as.matrix.merMCMC(x, ...), row.names = row.names,
                        optional = optional)
    df$chain <- rep(seq_len(mcmc_nchains(x)),
                    each = nrow(df) %/% mcmc_nchains(x))
    df
}

## The chains of a sample as a list of matrices, one per chain.
mcmc_split <- function(m, chains) {
    ns <- nrow(m) %/% chains
    lapply(seq_len(chains), function(k)
        m[(k - 1L) * ns + seq_len(ns), , drop = FALSE])
}

## Effective sample sizes (summed over the chains) and potential scale
## reduction factors across chains (NA for a single chain or a constant
## column), both from coda.
mcmc_diagnostics <- function(m, chains) {
    na <- rep(NA_real_, ncol(m))
    if (!requireNamespace("coda", quietly = TRUE))
        return(list(ess = na, rhat = na))
    ml <- coda::mcmc.list(lapply(mcmc_split(m, chains), coda::mcmc))
    ess <- vapply(seq_len(ncol(m)), function(j) {
        v <- m[, j]
        if (!all(is.finite(v)) || diff(range(v)) == 0) return(NA_real_)
        tryCatch(unname(coda::effectiveSize(ml[, j, drop = TRUE])),
                 error = function(e) NA_real_)
    }, 0)
    rhat <- if (chains > 1L && nrow(m) %/% chains > 1L)
        vapply(seq_len(ncol(m)), function(j) {
            v <- m[, j]
            if (!all(is.finite(v)) || diff(range(v)) == 0) return(NA_real_)
            tryCatch(unname(coda::gelman.diag(ml[, j, drop = FALSE],
                                              autoburnin = FALSE)$psrf[1L, 1L]),
                     error = function(e) NA_real_)
        }, 0)
    else na
    list(ess = ess, rhat = rhat)
}

summary.merMCMC <- function(object, level = 0.95, ...) {
    m <- as.matrix.merMCMC(object)
    a <- (1 - level) / 2
    chains <- mcmc_nchains(object)
    tab <- t(apply(m, 2L, function(v)
        c(Mean = mean(v), SD = stats::sd(v),
          stats::quantile(v, c(a, 0.5, 1 - a), names = FALSE))))
    colnames(tab)[3:5] <- c(sprintf("%.1f%%", 100 * a), "Median",
                            sprintf("%.1f%%", 100 * (1 - a)))
    dg <- mcmc_diagnostics(m, chains)
    tab <- cbind(tab, ESS = dg$ess, Rhat = dg$rhat)
    structure(list(table = tab, nsamp = nrow(m), chains = chains,
                   mcmc = object@info$mcmc,
                   formula = object@info$formula, level = level),
              class = "summary.merMCMC")
}

print.summary.merMCMC <- function(x, digits = 4, ...) {
    per <- x$nsamp %/% x$chains
    cat(sprintf("MCMC sample of %d draws", x$nsamp))
    if (x$chains > 1L) cat(sprintf(" (%d chains of %d)", x$chains, per))
    if (!is.null(x$formula)) cat(" from", deparse1(x$formula))
    cat("\n")
    if (!is.null(x$mcmc))
        cat(sprintf("burn-in %d, thinning %d; ESS: effective sample size%s\n",
                    x$mcmc$burnin, x$mcmc$thin,
                    if (x$chains > 1L) ", Rhat: potential scale reduction across chains"
                    else ""))
    tab <- x$table
    ## one chain has no Rhat
    if (all(is.na(tab[, "Rhat"]))) tab <- tab[, colnames(tab) != "Rhat",
                                              drop = FALSE]
    ## each number to its own significant digits (a common number of
    ## decimals per column would pad 444.6 to 444.6000 beside 0.2264)
    out <- matrix(vapply(tab, function(v)
        if (is.na(v)) "NA" else format(signif(v, digits), digits = digits),
        ""), nrow(tab), dimnames = dimnames(tab))
    out[, "ESS"] <- ifelse(is.na(tab[, "ESS"]), "NA",
                           format(round(tab[, "ESS"]), trim = TRUE))
    print(out, quote = FALSE, right = TRUE)
    invisible(x)
}

print.merMCMC <- function(x, ...) {
    print(summary.merMCMC(x), ...)
    invisible(x)
}

setMethod("show", "merMCMC", function(object) print.merMCMC(object))

plot.merMCMC <- function(x, which = NULL, ...) {
    m <- as.matrix.merMCMC(x)
    m <- m[, colnames(m) != "deviance", drop = FALSE]
    if (!is.null(which)) m <- m[, which, drop = FALSE]
    chains <- mcmc_nchains(x)
    parts <- mcmc_split(m, chains)
    k <- ncol(m)
    op <- graphics::par(mfrow = c(k, 2L), mar = c(3, 4, 2, 1))
    on.exit(graphics::par(op))
    for (j in seq_len(k)) {
        ys <- lapply(parts, function(p) p[, j])
        graphics::plot(ys[[1L]], type = "l", xlab = "", ylab = colnames(m)[j],
                       ylim = range(m[, j]), col = 1L,
                       main = if (j == 1L) "Trace" else "", ...)
        for (h in seq_len(chains - 1L))
            graphics::lines(ys[[h + 1L]], col = h + 1L)
        graphics::plot(stats::density(m[, j]), xlab = "", ylab = "",
                       main = if (j == 1L) "Density" else "")
    }
    invisible(x)
}

## Conversion to the chain classes of coda (registered when coda is
## there): as.mcmc gives the chain of a one-chain sample and the list of
## chains otherwise, as.mcmc.list always the list.
as.mcmc.list.merMCMC <- function(x, ...) {
    if (!requireNamespace("coda", quietly = TRUE))
        stop("package 'coda' is needed for as.mcmc.list()")
    coda::mcmc.list(lapply(mcmc_split(as.matrix.merMCMC(x, ...),
                                      mcmc_nchains(x)), coda::mcmc))
}

as.mcmc.merMCMC <- function(x, ...) {
    if (!requireNamespace("coda", quietly = TRUE))
        stop("package 'coda' is needed for as.mcmc()")
    if (mcmc_nchains(x) > 1L) return(as.mcmc.list.merMCMC(x, ...))
    coda::mcmc(as.matrix.merMCMC(x, ...))
}
