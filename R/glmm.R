## Fitting generalized linear mixed models from formulas.

## Links and families that the library implements.
available_links <- list(
    binomial = c("logit", "probit", "cloglog", "log"),
    poisson = c("log", "identity", "sqrt"),
    Gamma = c("inverse", "identity", "log"),
    inverse.gaussian = c("1/mu^2", "inverse", "identity", "log"),
    gaussian = c("identity", "log", "inverse"))
library_links <- c("logit", "probit", "cloglog", "identity", "log", "sqrt",
                   "inverse")

## A family object from what glm() accepts: a function, a name or an object.
glmm_family <- function(family) {
    if (is.character(family)) {
        if (length(family) != 1L)
            stop("'family' must be a single name", call. = FALSE)
        fn <- get0(family, mode = "function", envir = parent.frame(2L))
        if (is.null(fn))
            stop(gettextf("family '%s' not found", family), call. = FALSE)
        family <- fn
    }
    if (is.function(family)) family <- family()
    if (!inherits(family, "family"))
        stop("'family' must be a family object, function or name (as in glm)",
             call. = FALSE)
    check_family_functions(family)
    if (!family$family %in% names(available_links))
        stop(gettextf("family '%s' is not available; available families: %s",
                      family$family,
                      paste(names(available_links), collapse = ", ")),
             call. = FALSE)
    if (!family$link %in% library_links)
        stop(gettextf("link '%s' is not available for family '%s'; available links: %s",
                      family$link, family$family,
                      paste(intersect(available_links[[family$family]],
                                      library_links), collapse = ", ")),
             call. = FALSE)
    family
}

## Checks a response against a family; returns nothing, stops with a
## message naming the response.  The range is read from the extremes and
## whole numbers are checked only where they can fail (not for an integer
## vector without weights): no temporaries of the response's length.
check_response <- function(y, family, yname, weights) {
    fam <- family$family
    bad <- function(what)
        stop(gettextf("response '%s' %s for family '%s'", yname, what, fam),
             call. = FALSE)
    if (is.character(y)) bad("must not be text")
    if (fam == "binomial") {
        if (is.factor(y) || is.logical(y)) return(invisible())
        if (is.matrix(y)) {
            if (ncol(y) != 2L)
                bad("must be a vector or a two-column matrix cbind(successes, failures)")
            if (any(y < 0) || any(y != round(y)))
                bad("must have non-negative whole counts of successes and failures")
            return(invisible())
        }
        if (!is.numeric(y)) bad("must be 0/1, logical, a factor, proportions or cbind(successes, failures)")
        if (!isTRUE(min(y) >= 0 && max(y) <= 1))
            bad("must lie between 0 and 1 (or be given as cbind(successes, failures))")
        ww <- if (is.null(weights)) 1 else weights
        if (!(is.integer(y) && is.null(weights)) &&
            any(abs(y * ww - round(y * ww)) > 1e-7))
            warning(if (is.null(weights))
                        "non-integer numbers of successes: proportions need the numbers of trials as 'weights' (or give cbind(successes, failures))"
                    else "non-integer numbers of successes (proportions times weights)",
                    call. = FALSE)
        return(invisible())
    }
    if (is.factor(y) || is.logical(y) || !is.numeric(y) || NCOL(y) != 1L)
        bad("must be a numeric vector")
    if (fam == "poisson") {
        if (!isTRUE(min(y) >= 0)) bad("must not be negative")
        if (!is.integer(y) && any(y != round(y))) warning(gettextf("non-integer counts in response '%s'", yname),
                                        call. = FALSE)
    }
    if (fam %in% c("Gamma", "inverse.gaussian") && any(y <= 0))
        bad("must be positive")
    invisible()
}

## The saturated log-likelihood of a family (the constant that turns the
## deviance of a generalized model into -2 log-likelihood).
saturated_loglik <- function(family, y, w) {
    if (!family$family %in% c("binomial", "poisson")) return(NA_real_)
    warn_once(-family$aic(y, w, y, w, 0) / 2, drop = noninteger_warning)
}

glmm <- function(formula, data = NULL, family = gaussian, nAGQ = 1,
                 weights, offset, subset, na.action, contrasts = NULL,
                 start = NULL, control = ruvo_control(), ...) {
    mc <- match.call()
    ## (the checks, loaded only when they have something to check)
    dots <- match.call(expand.dots = FALSE)$...
    if (length(dots)) check_fit_dots(dots, "glmm")
    if (!is.null(mc$weights))
        check_weights_arg(mc$weights, data, parent.frame(), "glmm")
    control <- check_control(control)
    family <- glmm_family(family)
    check_nAGQ(nAGQ)
    ## a table in a database: passes of aggregate queries (Laplace only)
    if (is_db_data(data) && !(family$family == "gaussian" && family$link == "identity")) {
        if (nAGQ != 1)
            stop("a table in a database takes the Laplace approximation (nAGQ = 1)",
                 call. = FALSE)
        return(db_glmm(mc, formula, data, family, contrasts, control))
    }
    if (family$family == "gaussian" && family$link == "identity") {
        if (nAGQ > 1)
            stop("'nAGQ' > 1 does not apply to a linear mixed model (family gaussian, identity link)",
                 call. = FALSE)
        message("family gaussian with identity link: fitting a linear mixed model by maximum likelihood")
        mc[[1L]] <- quote(ruvo::lmm)
        mc$family <- NULL
        mc$nAGQ <- NULL
        mc$start <- NULL
        mc$REML <- FALSE
        return(eval(mc, parent.frame()))
    }
    scale <- family$family %in% c("gaussian", "Gamma", "inverse.gaussian")
    inp <- mixed_inputs(mc, formula, data, contrasts, parent.frame(),
                        scale = scale, response = "any")
    check_response(inp$y, family, inp$info$yname, inp$weights)
    if (nAGQ > 1 && length(unique(vapply(inp$terms, `[[`, "", "name"))) > 1L)
        stop(gettextf("'nAGQ' > 1 needs a single grouping factor; this model has %d (use nAGQ = 1, the Laplace approximation)",
                      length(unique(vapply(inp$terms, `[[`, "", "name")))),
             call. = FALSE)
    start <- check_start(start, inp$X)
    x <- warn_once(with_fit_messages(
        mer_build(inp$y, inp$X, inp$terms, weights = inp$weights,
                  offset = inp$offset, kind = "glmm", family = family,
                  nAGQ = as.integer(nAGQ), start = start,
                  maxIter = control$maxIter,
                  maxFunEvals = control$maxFunEvals,
                  verbose = control$verbose), family),
        drop = noninteger_warning)
    ## the inputs' n-length vectors are the object's now, or copied into it
    inp <- inp["info"]
    x <- with_fit_messages(fit_mer(x), family)
    x <- set_info(x, inp$info, mc, control, family = family, REML = FALSE)
    check_evaluation(x)
    check_convergence(x)
    x
}
