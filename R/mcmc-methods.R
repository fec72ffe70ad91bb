## Methods for MCMC samples (merMCMC) of fitted linear mixed models.

## Names of the terms' standard deviations in the sample.
mcmc_term_names <- function(object) {
    fn <- names(object@cnames)
    vapply(seq_along(object@cnames), function(k)
        sprintf("sd(%s | %s)", paste(object@cnames[[k]], collapse = ","),
                fn[k]), "")
}

VarCorr.merMCMC <- function(x, sigma = 1, ...) {
    check_sample(x)
    v <- .Call(C_merMCMC_VarCorr, x, 0L)
    colnames(v) <- c(sub("^sd", "var", mcmc_term_names(x)),
                     if (length(x@sigma)) "var(Residual)")
    v
}

as.matrix.merMCMC <- function(x, ranef = FALSE, ...) {
    sds <- sqrt(VarCorr.merMCMC(x))
    colnames(sds) <- c(mcmc_term_names(x), if (length(x@sigma)) "sigma")
    m <- cbind(t(x@fixef), sds)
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
    as.data.frame(as.matrix.merMCMC(x, ...), row.names = row.names,
                  optional = optional)
}

summary.merMCMC <- function(object, level = 0.95, ...) {
    m <- as.matrix.merMCMC(object)
    a <- (1 - level) / 2
    tab <- t(apply(m, 2L, function(v)
        c(Mean = mean(v), SD = stats::sd(v),
          stats::quantile(v, c(a, 0.5, 1 - a), names = FALSE))))
    colnames(tab)[3:5] <- c(sprintf("%.1f%%", 100 * a), "Median",
                            sprintf("%.1f%%", 100 * (1 - a)))
    structure(list(table = tab, nsamp = nrow(m),
                   formula = object@info$formula, level = level),
              class = "summary.merMCMC")
}

print.summary.merMCMC <- function(x, digits = 4, ...) {
    cat(sprintf("MCMC sample of %d draws", x$nsamp))
    if (!is.null(x$formula)) cat(" from", deparse1(x$formula))
    cat("\n")
    print(signif(x$table, digits))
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
    k <- ncol(m)
    op <- graphics::par(mfrow = c(k, 2L), mar = c(3, 4, 2, 1))
    on.exit(graphics::par(op))
    for (j in seq_len(k)) {
        graphics::plot(m[, j], type = "l", xlab = "", ylab = colnames(m)[j],
                       main = if (j == 1L) "Trace" else "", ...)
        graphics::plot(stats::density(m[, j]), xlab = "", ylab = "",
                       main = if (j == 1L) "Density" else "")
    }
    invisible(x)
}

## Conversion to the chain class of coda (registered when coda is there).
as.mcmc.merMCMC <- function(x, ...) {
    if (!requireNamespace("coda", quietly = TRUE))
        stop("package 'coda' is needed for as.mcmc()")
    coda::mcmc(as.matrix.merMCMC(x, ...))
}
