## Diagnostic plots of fitted mixed models (base graphics).

plot.mer <- function(x, type = c("residuals", "ranef", "qq", "qqranef",
                                 "group", "binned"),
                     factor = 1, level = 0.95,
                     labels = c("auto", "all", "thin", "ends", "none"),
                     nends = 15, bins = NULL, ...) {
    type <- match.arg(type)
    labels <- match.arg(labels)
    switch(type,
           residuals = plot_resid_fitted(x, ...),
           ranef = plot_caterpillar(x, factor, level, labels, nends, ...),
           qq = plot_qq_resid(x, ...),
           qqranef = plot_qq_ranef(x, factor, ...),
           group = plot_resid_group(x, factor, labels, ...),
           binned = return(invisible(plot_binned(x, bins, ...))))
    invisible(x)
}

qqnorm.mer <- function(y, type = c("residuals", "ranef"), factor = 1, ...) {
    type <- match.arg(type)
    if (type == "residuals") plot_qq_resid(y, ...)
    else plot_qq_ranef(y, factor, ...)
    invisible(y)
}

## ------------------------------------------------------------- helpers

## Number of a grouping factor of the model from its name or number.
factor_index <- function(x, factor) {
    nms <- names(x@flist)
    k <- if (is.character(factor)) match(factor, nms) else as.integer(factor)
    if (length(k) != 1L || is.na(k) || k < 1L || k > length(nms))
        stop(gettextf("'factor' must name or number a grouping factor of the model (%s)",
                      paste(nms, collapse = ", ")), call. = FALSE)
    k
}

## How many axis labels of size cex fit along the height of the plot region
## of the current device.
labels_that_fit <- function(cex) {
    csi <- graphics::par("csi")
    floor((graphics::par("din")[2L] - 7 * csi) / (csi * cex * 1.15))
}

## Which rows of an axis of n positions carry labels: all, every k-th, or
## none; "ends" is handled by the caterpillar plot itself.
label_rows <- function(n, fit, mode) {
    switch(mode,
           all = seq_len(n),
           none = integer(0),
           thin = {
               k <- max(1L, ceiling(n / max(fit, 1L)))
               seq(1L, n, by = k)
           })
}

## The labelling mode for n levels: all when they fit, every k-th label up
## to five times as many, the top and bottom levels beyond that.
label_mode <- function(mode, n, fit) {
    if (mode != "auto") return(mode)
    if (n <= fit) "all" else if (n <= 5 * fit) "thin" else "ends"
}

## Left margin (lines) for labels of size cex.
label_margin <- function(labs, cex) {
    if (!length(labs)) return(2)
    w <- max(graphics::strwidth(labs, units = "inches", cex = cex))
    min(w / graphics::par("csi") + 1.2, 20)
}

## ---------------------------------------------------------------- plots

plot_resid_fitted <- function(x, ...) {
    f <- fitted.mer(x)
    r <- residuals.mer(x, type = "pearson")
    graphics::plot(f, r, xlab = "Fitted values",
                   ylab = "Standardized residuals",
                   main = "Residuals against fitted values", ...)
    graphics::abline(h = 0, lty = 2, col = "grey50")
    ok <- is.finite(f) & is.finite(r)
    if (sum(ok) > 3L)
        graphics::lines(stats::lowess(f[ok], r[ok]), col = "red")
}

plot_qq_resid <- function(x, ...) {
    r <- residuals.mer(x, type = "pearson")
    r <- r[is.finite(r)]
    stats::qqnorm(r, main = "Normal QQ plot of standardized residuals",
                  ylab = "Standardized residuals", ...)
    stats::qqline(r, col = "red")
}

## One panel per effect of the grouping factor: the conditional modes
## against normal quantiles.
plot_qq_ranef <- function(x, factor = 1, ...) {
    k <- factor_index(x, factor)
    d <- ranef.mer(x)[[k]]
    ne <- ncol(d)
    op <- graphics::par(mfrow = c(1L, ne))
    on.exit(graphics::par(op))
    for (j in seq_len(ne)) {
        b <- d[[j]]
        stats::qqnorm(b, main = sprintf("%s: %s", names(x@flist)[k],
                                        names(d)[j]),
                      ylab = "Conditional modes", ...)
        stats::qqline(b, col = "red")
    }
}

## Caterpillar plot: conditional modes with intervals from the conditional
## variances, levels ordered by the first effect, one panel per effect.
## Level labels are drawn when they fit; otherwise every k-th label, or
## only the levels at both ends (nends each) with the count left out.
plot_caterpillar <- function(x, factor = 1, level = 0.95, labels = "auto",
                             nends = 15, ...) {
    k <- factor_index(x, factor)
    re <- ranef.mer(x, condVar = TRUE)
    d <- re[[k]]
    cv <- attr(d, "condVar")
    z <- stats::qnorm(1 - (1 - level) / 2)
    nl <- nrow(d)
    ne <- ncol(d)
    o <- order(d[[1L]])
    cex <- if (nl > 30) 0.6 else 0.75
    ## each panel sets its margins: both are put back on exit
    op <- graphics::par(mfrow = c(1L, ne), mar = graphics::par("mar"))
    on.exit(graphics::par(op))
    mode <- label_mode(labels, nl, labels_that_fit(cex))
    nends <- max(1L, as.integer(nends))
    if (mode == "ends" && nl <= 2L * nends) mode <- "all"
    if (mode == "ends") {
        shown <- c(o[seq_len(nends)], o[(nl - nends + 1L):nl])
        ypos <- c(seq_len(nends), nends + 1L + seq_len(nends))
    } else {
        shown <- o
        ypos <- seq_len(nl)
    }
    rows <- if (mode == "ends") seq_along(shown)
            else label_rows(length(shown), labels_that_fit(cex), mode)
    labs <- rownames(d)[shown][rows]
    gap <- sprintf("(%d more)", nl - 2L * nends)
    dense <- length(shown) > 200L
    for (j in seq_len(ne)) {
        b <- d[[j]][shown]
        se <- sqrt(cv[j, j, shown])
        lo <- b - z * se
        hi <- b + z * se
        graphics::par(mar = c(4, if (j == 1L)
                                     label_margin(c(labs, if (mode == "ends") gap), cex)
                                 else 1, 3, 1))
        graphics::plot(b, ypos, xlim = range(lo, hi, 0, finite = TRUE),
                       ylim = c(0.5, max(ypos) + 0.5),
                       yaxt = "n", pch = 19, cex = if (dense) 0.3 else 0.6,
                       ylab = "", xlab = names(d)[j],
                       main = if (j == 1L) sprintf("%s (%d levels)",
                                                   names(re)[k], nl) else "",
                       ...)
        graphics::segments(lo, ypos, hi, ypos,
                           col = if (dense) "grey40" else "black")
        graphics::abline(v = 0, lty = 2, col = "grey50")
        if (mode == "ends") {
            graphics::abline(h = nends + 1L, lty = 3, col = "grey50")
            if (j == 1L)
                graphics::axis(2, at = nends + 1L, labels = gap, las = 1,
                               cex.axis = cex, tick = FALSE, line = -0.5,
                               font = 3)
        }
        if (j == 1L && length(rows))
            graphics::axis(2, at = ypos[rows], labels = labs, las = 1,
                           cex.axis = cex, tick = FALSE, line = -0.5)
    }
}

## Box plots of the standardized residuals by level of a grouping factor,
## ordered by their median.
plot_resid_group <- function(x, factor = 1, labels = "auto", ...) {
    k <- factor_index(x, factor)
    f <- x@flist[[k]]
    r <- residuals.mer(x, type = "pearson")
    if (!is.null(na_info(x))) r <- r[!is.na(r)]
    nl <- nlevels(f)
    med <- tapply(r, f, stats::median)
    f <- factor(f, levels = levels(f)[order(med)])
    cex <- if (nl > 30) 0.6 else 0.75
    mode <- label_mode(labels, nl, labels_that_fit(cex))
    if (mode == "ends") mode <- "thin"
    rows <- label_rows(nl, labels_that_fit(cex), mode)
    labs <- levels(f)[rows]
    op <- graphics::par(mar = c(4, label_margin(labs, cex), 3, 1))
    on.exit(graphics::par(op))
    graphics::boxplot(r ~ f, horizontal = TRUE, yaxt = "n", ylab = "",
                      xlab = "Standardized residuals",
                      main = sprintf("Residuals by %s (%d levels)",
                                     names(x@flist)[k], nl),
                      outcex = 0.4, boxwex = 0.6,
                      col = "grey90", ...)
    graphics::abline(v = 0, lty = 2, col = "grey50")
    if (length(rows))
        graphics::axis(2, at = rows, labels = labs, las = 1, cex.axis = cex,
                       tick = FALSE, line = -0.5)
}

## Binned residuals of a binomial model: observations in bins of about
## equal size by fitted probability; the mean response residual of each bin
## (weighted by the numbers of trials) against its mean fitted probability,
## with +-2 standard errors of that mean under the model.  Returns the bins.
plot_binned <- function(x, bins = NULL, ...) {
    fam <- family.mer(x)
    if (model_kind(x) != "glmm" || fam$family != "binomial")
        stop("binned residuals are for binomial models; use type = \"residuals\" for others",
             call. = FALSE)
    mu <- x@mu
    y <- x@y
    w <- prior_weights(x)
    n <- length(mu)
    if (is.null(bins))
        bins <- if (n >= 100) floor(sqrt(n)) else if (n >= 10) 10 else floor(n / 2)
    bins <- max(1L, min(as.integer(bins), n))
    grp <- cut(rank(mu, ties.method = "first"), bins, labels = FALSE)
    sw <- tapply(w, grp, sum)
    tab <- data.frame(fitted = as.vector(tapply(w * mu, grp, sum) / sw),
                      residual = as.vector(tapply(w * (y - mu), grp, sum) / sw),
                      se = as.vector(sqrt(tapply(w * mu * (1 - mu), grp, sum)) / sw),
                      n = as.vector(tabulate(grp, bins)))
    out <- abs(tab$residual) > 2 * tab$se
    lim <- range(tab$residual, 2 * tab$se, -2 * tab$se, finite = TRUE)
    graphics::plot(tab$fitted, tab$residual, ylim = lim, pch = 19,
                   col = ifelse(out, "red", "black"),
                   xlab = "Mean fitted probability",
                   ylab = "Mean residual",
                   main = sprintf("Binned residuals (%d bins of about %d)", bins,
                                  round(n / bins)), ...)
    o <- order(tab$fitted)
    graphics::lines(tab$fitted[o], 2 * tab$se[o], col = "grey50")
    graphics::lines(tab$fitted[o], -2 * tab$se[o], col = "grey50")
    graphics::abline(h = 0, lty = 2, col = "grey50")
    tab$outside <- out
    tab
}
