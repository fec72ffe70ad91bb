## Fitting linear mixed models from a formula and a data set.

lmm <- function(formula, data = NULL, REML = TRUE, weights, offset, subset,
                na.action, contrasts = NULL, control = ruvo_control(), ...) {
    mc <- match.call()
    ## (the checks, loaded only when they have something to check)
    dots <- match.call(expand.dots = FALSE)$...
    if (length(dots)) check_fit_dots(dots, "lmm")
    if (!is.null(mc$weights))
        check_weights_arg(mc$weights, data, parent.frame(), "lmm")
    control <- check_control(control)
    if (!is.logical(REML) || length(REML) != 1L || is.na(REML))
        stop("'REML' must be TRUE or FALSE", call. = FALSE)
    ## a table in a database: fitted from sums the database computes
    if (is_db_data(data)) return(db_lmm(mc, formula, data, REML, contrasts, control))
    inp <- mixed_inputs(mc, formula, data, contrasts, parent.frame())
    yo <- if (is.null(inp$offset)) inp$y else inp$y - inp$offset
    if (isTRUE(min(yo) == max(yo)))
        stop("the response (less any offset) is constant: nothing is left to estimate the variances from",
             call. = FALSE)
    rm(yo)
    x <- mer_build(inp$y, inp$X, inp$terms, weights = inp$weights,
                   offset = inp$offset, REML = REML, kind = "lmm",
                   maxIter = control$maxIter,
                   maxFunEvals = control$maxFunEvals,
                   verbose = control$verbose)
    ## the inputs' n-length vectors are the object's now, or copied into it
    inp <- inp["info"]
    x <- with_fit_messages(fit_mer(x))
    check_residual(x)
    ## (no family object: family() gives gaussian() for a linear model)
    x <- set_info(x, inp$info, mc, control, REML = REML)
    check_evaluation(x)
    check_convergence(x)
    x
}
