## Settings of the optimizer, the meaning of its return codes and the
## check of the last evaluation of a fit.

## Settings of the optimizer.
## Counts are stored as integers: a value beyond .Machine$integer.max is
## refused (it would become NA).
ruvo_control <- function(maxIter = 300L, maxFunEvals = 900L, verbose = 0L) {
    if (is.logical(verbose) && length(verbose) == 1L && !is.na(verbose))
        verbose <- as.integer(verbose)
    if (!is.numeric(verbose) || length(verbose) != 1L || !is.finite(verbose))
        stop("'verbose' must be a single number", call. = FALSE)
    if (abs(verbose) > .Machine$integer.max)
        stop(gettextf("'verbose' must be at most %d in size",
                      .Machine$integer.max), call. = FALSE)
    structure(list(maxIter = as_count(maxIter, "maxIter"),
                   maxFunEvals = as_count(maxFunEvals, "maxFunEvals"),
                   verbose = as.integer(verbose)),
              class = "ruvo_control")
}

print.ruvo_control <- function(x, ...) {
    cat("ruvo optimizer settings:\n")
    print(unlist(unclass(x)))
    invisible(x)
}

check_control <- function(control) {
    if (inherits(control, "ruvo_control")) return(control)
    if (is.list(control)) {
        bad <- setdiff(names(control), c("maxIter", "maxFunEvals", "verbose"))
        if (length(bad))
            stop(gettextf("unknown setting(s) in 'control': %s",
                          paste(bad, collapse = ", ")), call. = FALSE)
        return(do.call(ruvo_control, control))
    }
    stop("'control' must come from ruvo_control()", call. = FALSE)
}

## Meaning of the optimizer's return codes.  Codes 3 to 6 are convergence.
port_messages <- c(
    "3" = "X-convergence",
    "4" = "relative function convergence",
    "5" = "both X-convergence and relative function convergence",
    "6" = "absolute function convergence",
    "7" = "singular convergence",
    "8" = "false convergence",
    "9" = "function evaluation limit reached without convergence",
    "10" = "iteration limit reached without convergence",
    "14" = "storage allocated only; no iterations done",
    "15" = "work vector of integers too small",
    "16" = "work vector of reals too small",
    "63" = "the criterion cannot be evaluated at the starting values",
    "300" = "starting values violate the bounds")

convergence_message <- function(code) {
    m <- port_messages[as.character(code)]
    if (is.na(m)) m <- "unknown return code"
    sprintf("%s (code %d)", m, as.integer(code))
}

converged <- function(code) code %in% 3:6

## Warns when the last deviance evaluation of a fit could not be completed
## (the library recorded why in dims["evalStatus"]): its criterion is +Inf.
check_evaluation <- function(x) {
    st <- x@dims[["evalStatus"]]
    if (st != 0L)
        warning(if (st == 1L)
                    "the deviance could not be evaluated at the final parameters: the iteration for the conditional modes of the random effects did not converge"
                else "the deviance could not be evaluated at the final parameters: the sparse Cholesky factor is not positive definite (parameters or weights that are not finite)",
                call. = FALSE)
    invisible(st)
}

