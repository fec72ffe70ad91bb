## Fixed effects of nonlinear models: their names and their starting values.

## Names of the fixed effects of parameter p whose model matrix has columns
## cn, as the fit names them: the parameter's name for its intercept,
## parameter.column for the other columns.
## Columns without names count as one intercept, or V1, V2, ...
nl_coef_names <- function(p, cn, ncol = length(cn)) {
    if (is.null(cn)) cn <- if (ncol == 1L) "" else paste0("V", seq_len(ncol))
    ifelse(cn %in% c("", "(Intercept)"), p, paste(p, cn, sep = "."))
}

## Starting values of the fixed effects from what the user gave: a numeric
## vector or a list, named or not.  Xl: the model matrix of each parameter
## (a named list); the fixed effects are those of nl_coef_names, parameter
## after parameter.  Unnamed values are taken in that order and must be one
## per fixed effect.  A named value is either a fixed effect (its name, or
## p.(Intercept) for the intercept of p) or a parameter p: the value of p
## at every observation (its intercept, the other fixed effects of p at 0),
## and in a list a parameter may also have one value per fixed effect.
## Every parameter needs a value; its fixed effects without one start at 0.
## Returns the named vector of all fixed effects.
nl_start <- function(start, Xl) {
    pn <- names(Xl)
    coefs <- lapply(pn, function(p)
        nl_coef_names(p, colnames(Xl[[p]]), NCOL(Xl[[p]])))
    names(coefs) <- pn
    all <- unlist(coefs, use.names = FALSE)
    listing <- paste(all, collapse = ", ")
    stop_start <- function(fmt, ...)
        stop(gettextf(fmt, ...), call. = FALSE)
    vals <- if (is.list(start)) start else as.list(start)
    ok <- vapply(vals, function(v) is.numeric(v) && length(v) >= 1L &&
                                       all(is.finite(v)), TRUE)
    if (!length(vals) || !all(ok))
        stop_start("'start' must hold finite numbers")
    nms <- names(vals)
    if (is.null(nms) || all(!nzchar(nms))) {
        v <- unlist(vals, use.names = FALSE)
        if (length(v) != length(all))
            stop_start("'start' has %d unnamed values, but the model has %d fixed effects (%s): name the values, or give one per fixed effect in this order",
                       length(v), length(all), listing)
        return(stats::setNames(as.double(v), all))
    }
    if (any(!nzchar(nms)))
        stop_start("'start' must name all of its values or none")
    out <- stats::setNames(rep(NA_real_, length(all)), all)
    given_par <- character(0)
    set <- function(nm, v) {
        if (!is.na(out[[nm]]))
            stop_start("'start' gives fixed effect '%s' more than once", nm)
        out[[nm]] <<- v
    }
    for (k in seq_along(vals)) {
        nm <- nms[k]
        v <- as.double(vals[[k]])
        if (nm %in% pn && length(v) > 1L) {
            if (length(v) != length(coefs[[nm]]))
                stop_start("start of parameter '%s' has %d values: give 1 (its value) or %d (one per fixed effect: %s)",
                           nm, length(v), length(coefs[[nm]]),
                           paste(coefs[[nm]], collapse = ", "))
            for (j in seq_along(v)) set(coefs[[nm]][j], v[j])
            next
        }
        if (length(v) != 1L)
            stop_start("start of '%s' must be a single number", nm)
        p0 <- sub("\\.\\(Intercept\\)$", "", nm)
        if (p0 != nm && p0 %in% pn && coefs[[p0]][1L] == p0) nm <- p0
        if (nm %in% all) set(nm, v)
        else if (nm %in% pn) {
            ## a parameter without an intercept: the fixed effects that
            ## give it this value at every observation
            X <- Xl[[nm]]
            b <- qr.coef(qr(X), rep(v, nrow(X)))
            if (anyNA(b) || max(abs(X %*% b - v)) > 1e-8 * max(1, abs(v)))
                stop_start("parameter '%s' has no intercept, so a single start value does not fix it: give one value per fixed effect (%s)",
                           nm, paste(coefs[[nm]], collapse = ", "))
            for (j in seq_along(b)) set(coefs[[nm]][j], b[[j]])
            given_par <- c(given_par, nm)
        } else
            stop_start("'start' names '%s', which is neither a parameter nor a fixed effect of the model; the fixed effects are: %s",
                       nm, listing)
    }
    ## every parameter needs its first fixed effect (its intercept); the
    ## others start at 0
    lack <- pn[vapply(pn, function(p) is.na(out[[coefs[[p]][1L]]]), TRUE)]
    if (length(lack))
        stop_start("no start value for parameter(s) %s: 'start' must give every parameter a value (fixed effects: %s)",
                   paste0("'", lack, "'", collapse = ", "), listing)
    out[is.na(out)] <- 0
    out
}
