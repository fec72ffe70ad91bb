## Fitting generalized linear and nonlinear mixed models from formulas.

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
## message naming the response.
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
        if (any(y < 0 | y > 1))
            bad("must lie between 0 and 1 (or be given as cbind(successes, failures))")
        if (!is.null(weights) && any(abs(y * weights - round(y * weights)) > 1e-7))
            warning("non-integer numbers of successes (proportions times weights)",
                    call. = FALSE)
        return(invisible())
    }
    if (is.factor(y) || is.logical(y) || !is.numeric(y) || NCOL(y) != 1L)
        bad("must be a numeric vector")
    if (fam == "poisson") {
        if (any(y < 0)) bad("must not be negative")
        if (any(y != round(y))) warning(gettextf("non-integer counts in response '%s'", yname),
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
    -family$aic(y, w, y, w, 0) / 2
}

glmm <- function(formula, data = NULL, family = gaussian, nAGQ = 1,
                 weights, offset, subset, na.action, contrasts = NULL,
                 control = ruvo_control()) {
    mc <- match.call()
    control <- check_control(control)
    family <- glmm_family(family)
    check_nAGQ(nAGQ)
    if (family$family == "gaussian" && family$link == "identity") {
        if (nAGQ > 1)
            stop("'nAGQ' > 1 does not apply to a linear mixed model (family gaussian, identity link)",
                 call. = FALSE)
        message("family gaussian with identity link: fitting a linear mixed model by maximum likelihood")
        mc[[1L]] <- quote(ruvo::lmm)
        mc$family <- NULL
        mc$nAGQ <- NULL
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
    x <- mer_build(inp$y, inp$X, inp$terms, weights = inp$weights,
                   offset = inp$offset, kind = "glmm", family = family,
                   nAGQ = as.integer(nAGQ), maxIter = control$maxIter,
                   maxFunEvals = control$maxFunEvals,
                   verbose = control$verbose)
    x <- fit_mer(x)
    x <- set_info(x, inp$info, mc, control, family = family, REML = FALSE)
    check_evaluation(x)
    check_convergence(x)
    x
}

## ------------------------------------------------------------ nonlinear

## Parameter formulas in the style of nlme: 'p1 + p2 ~ rhs' or a list of
## them; returns a named list of one-sided right sides.
param_formulas <- function(f, what) {
    fl <- if (inherits(f, "formula")) list(f) else f
    if (!is.list(fl) || !length(fl))
        stop(gettextf("'%s' must be a formula or a list of formulas", what),
             call. = FALSE)
    out <- list()
    for (g in fl) {
        if (!inherits(g, "formula") || length(g) != 3L)
            stop(gettextf("'%s' must have formulas such as 'p ~ 1'", what),
                 call. = FALSE)
        lhs <- all.vars(g[[2L]])
        for (p in lhs) out[[p]] <- g[[3L]]
    }
    out
}

nlmm <- function(model, data, fixed, random, start, weights, subset,
                 na.action, control = ruvo_control()) {
    mc <- match.call()
    env <- parent.frame()
    control <- check_control(control)
    if (missing(model) || !inherits(model, "formula") || length(model) != 3L)
        stop("'model' must be a two-sided formula such as 'y ~ SSlogis(x, Asym, xmid, scal)'",
             call. = FALSE)
    if (missing(data) || !is.data.frame(data))
        stop("'data' must be a data frame", call. = FALSE)
    if (missing(random))
        stop("'random' must say which parameters get random effects, e.g. 'Asym ~ 1 | g'",
             call. = FALSE)
    menv <- environment(model)
    rhs <- model[[3L]]
    ## parameters: named by 'fixed', else by 'start', else the variables
    ## of the model that are not in the data
    if (!missing(fixed)) pnames <- names(param_formulas(fixed, "fixed"))
    else if (!missing(start)) pnames <- names(unlist(start))
    else pnames <- setdiff(all.vars(rhs), names(data))
    if (!length(pnames))
        stop("no model parameters: name them in 'fixed' or 'start'", call. = FALSE)
    bad <- setdiff(pnames, all.vars(rhs))
    if (length(bad))
        stop(gettextf("parameter(s) %s do not occur in the model",
                      paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
    fix <- if (missing(fixed)) {
        r <- rep(list(1), length(pnames)); names(r) <- pnames; r
    } else param_formulas(fixed, "fixed")
    ## random: 'p1 + p2 ~ 1 | g' (a list for several terms)
    rl <- if (inherits(random, "formula")) list(random) else random
    rterms <- lapply(rl, function(r) {
        if (!inherits(r, "formula") || length(r) != 3L || !is_bar(r[[3L]]))
            stop("'random' must have formulas such as 'Asym ~ 1 | g'",
                 call. = FALSE)
        ps <- all.vars(r[[2L]])
        bad <- setdiff(ps, pnames)
        if (length(bad))
            stop(gettextf("random effects for unknown parameter(s) %s",
                          paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
        list(pars = ps, lhs = r[[3L]][[2L]], group = r[[3L]][[3L]])
    })
    covars <- setdiff(unique(c(all.vars(model),
                               unlist(lapply(fix, all.vars)),
                               unlist(lapply(rterms, function(t)
                                   c(all.vars(t$lhs), all.vars(t$group)))))),
                      pnames)
    miss <- setdiff(covars, names(data))
    miss <- miss[!vapply(miss, exists, TRUE, envir = menv)]
    if (length(miss))
        stop(gettextf("variable '%s' of the model not found in 'data'", miss[1L]),
             call. = FALSE)
    covars <- intersect(covars, names(data))
    ff <- as.formula(paste("~", paste(sprintf("`%s`", covars), collapse = " + ")),
                     env = menv)
    mf <- mc[c(1L, match(c("data", "subset", "weights", "na.action"),
                         names(mc), 0L))]
    fr <- eval_frame(mf, ff, env)
    n <- nrow(fr)
    if (!n) stop("no observations left after removing missing values",
                 call. = FALSE)
    for (nm in names(fr)) {
        v <- fr[[nm]]
        if (is.numeric(v) && any(!is.finite(v)))
            stop(gettextf("variable '%s' has infinite values", nm), call. = FALSE)
    }
    w <- stats::model.weights(fr)
    if (!is.null(w)) {
        if (any(!is.finite(w))) stop("'weights' must be finite", call. = FALSE)
        if (any(w <= 0)) stop("'weights' must be positive", call. = FALSE)
    }
    y <- eval(model[[2L]], fr, menv)
    if (!is.numeric(y) || NCOL(y) != 1L || length(y) != n)
        stop(gettextf("response '%s' must be a numeric vector",
                      deparse1(model[[2L]])), call. = FALSE)
    y <- as.vector(y)

    ## the model with its gradient: a plain expression is differentiated
    cdata <- as.list(fr[covars])
    trial_env <- list2env(cdata, parent = menv)
    if (missing(start)) {
        init <- tryCatch(stats::getInitial(model, data = fr),
                         error = function(e)
                             stop("'start' is needed (the model is not self-starting)",
                                  call. = FALSE))
        start <- init[pnames]
    }
    st <- unlist(start)
    if (!is.numeric(st) || any(!is.finite(st)))
        stop("'start' must hold finite numbers, one per parameter",
             call. = FALSE)
    if (is.null(names(st))) names(st) <- pnames[seq_along(st)]
    for (p in pnames) assign(p, rep(st[[p]], n), envir = trial_env)
    val <- eval(rhs, trial_env)
    nlmodel <- rhs
    fenv <- menv
    if (is.null(attr(val, "gradient"))) {
        ## a plain expression: its symbolic derivative as a function of
        ## the variables of the model, called from an enclosure of its own
        args <- all.vars(rhs)
        fenv <- new.env(parent = menv)
        assign(".ruvo_model", deriv(rhs, pnames, function.arg = args), fenv)
        nlmodel <- as.call(c(as.name(".ruvo_model"), lapply(args, as.name)))
        val <- eval(nlmodel, list2env(as.list(trial_env), parent = fenv))
    }
    grad <- attr(val, "gradient")
    if (length(val) != n || !is.matrix(grad) || nrow(grad) != n)
        stop("the model must return one value per observation with a gradient",
             call. = FALSE)
    if (any(!is.finite(val)) || any(!is.finite(grad)))
        stop("the model or its gradient is not finite at the starting values",
             call. = FALSE)
    gn <- colnames(grad)
    if (!is.null(gn) && all(pnames %in% gn)) pnames <- gn[gn %in% pnames]

    ## fixed effects: a model matrix per parameter; starting values
    Xl <- list()
    sv <- numeric(0)
    for (p in pnames) {
        M <- stats::model.matrix(as.formula(call("~", fix[[p]]), env = menv), fr)
        attr(M, "assign") <- NULL; attr(M, "contrasts") <- NULL
        Xl[[p]] <- M
        s0 <- numeric(ncol(M))
        full <- grep(paste0("^", p, "\\."), names(st), value = TRUE)
        if (length(full) == ncol(M)) s0 <- st[full]
        else if (colnames(M)[1L] == "(Intercept)" || ncol(M) == 1L)
            s0[1L] <- st[[p]]
        sv <- c(sv, s0)
    }
    ## random-effects terms: effects named parameter.column
    terms <- lapply(rterms, function(t) {
        Zs <- lapply(t$pars, function(p) {
            Z <- stats::model.matrix(as.formula(call("~", t$lhs), env = menv), fr)
            cn <- colnames(Z)
            colnames(Z) <- ifelse(cn == "(Intercept)", p, paste(p, cn, sep = "."))
            Z
        })
        f <- group_factor(t$group, fr, menv)
        if (nlevels(f) < 2L)
            stop(gettextf("grouping factor '%s' has only one level",
                          deparse1(t$group)), call. = FALSE)
        if (nlevels(f) >= n)
            stop(gettextf("grouping factor '%s' has as many levels as observations (%d)",
                          deparse1(t$group), n), call. = FALSE)
        Z <- do.call(cbind, Zs)
        list(f = f, Z = Z, name = deparse1(t$group),
             par = rep(t$pars, vapply(Zs, ncol, 1L)))
    })
    x <- mer_build(y, Xl, terms, weights = w, kind = "nlmm",
                   nlmodel = nlmodel, pnames = pnames, data = cdata,
                   start = sv, envir = fenv, maxIter = control$maxIter,
                   maxFunEvals = control$maxFunEvals, verbose = control$verbose)
    x <- fit_mer(x)
    nl <- list(pnames = pnames, fix = fix, nlmodel = nlmodel, env = fenv,
               covars = covars, ncol = vapply(Xl, ncol, 1L),
               terms = lapply(seq_along(rterms), function(k)
                   c(rterms[[k]], list(levels = levels(terms[[k]]$f),
                                       name = terms[[k]]$name))))
    x <- set_info(x, list(formula = model, fixed = fix, random = random,
                          nl = nl,
                          frame = fr, na.action = attr(fr, "na.action"),
                          yname = deparse1(model[[2L]]), pnames = pnames,
                          dropped = character(0)),
                  mc, control, family = stats::gaussian(), REML = FALSE)
    check_evaluation(x)
    check_convergence(x)
    x
}

## Predictions of a nonlinear model: the parameters from their fixed
## effects (and, at level 1, the random effects of the levels in the data;
## new levels at 0 when allowed), then the model evaluated on the data.
predict_nlmm <- function(object, newdata, level, allow.new.levels = FALSE,
                         ...) {
    nl <- object@info$nl
    data <- if (is.null(newdata)) object@info$frame else as.data.frame(newdata)
    n <- nrow(data)
    env <- nl$env
    fe <- object@fixef
    pos <- c(0L, cumsum(nl$ncol))
    phi <- list()
    for (j in seq_along(nl$pnames)) {
        p <- nl$pnames[j]
        M <- stats::model.matrix(as.formula(call("~", nl$fix[[p]]), env = env),
                                 data)
        phi[[p]] <- drop(M %*% fe[pos[j] + seq_len(nl$ncol[j])])
    }
    if (level == 1) {
        B <- ranef_blocks(object)
        for (k in seq_along(nl$terms)) {
            t <- nl$terms[[k]]
            f <- group_factor(t$group, data, env)
            idx <- match(as.character(f), t$levels)
            if (anyNA(idx) && !allow.new.levels)
                stop(gettextf("new levels of grouping factor '%s' in 'newdata'; use allow.new.levels = TRUE to predict them at 0",
                              t$name))
            Bk <- B[[k]][idx, , drop = FALSE]
            Bk[is.na(Bk)] <- 0
            Z <- stats::model.matrix(as.formula(call("~", t$lhs), env = env), data)
            off <- 0L
            for (p in t$pars) {
                phi[[p]] <- phi[[p]] + rowSums(Z * Bk[, off + seq_len(ncol(Z)), drop = FALSE])
                off <- off + ncol(Z)
            }
        }
    }
    ev <- list2env(c(as.list(data[intersect(nl$covars, names(data))]), phi),
                   parent = env)
    v <- as.vector(eval(nl$nlmodel, ev))
    names(v) <- rownames(data)
    v
}
