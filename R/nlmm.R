## Fitting nonlinear mixed models: parameter formulas, starts from
## self-starting models, predictions and numerical model gradients.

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
                 na.action, family = gaussian, nAGQ = 1,
                 control = ruvo_control(), ...) {
    mc <- match.call()
    env <- parent.frame()
    check_fit_dots(match.call(expand.dots = FALSE)$..., "nlmm")
    check_weights_arg(mc$weights, if (!missing(data)) data, env, "nlmm")
    control <- check_control(control)
    if (missing(model) || !inherits(model, "formula") || length(model) != 3L)
        stop("'model' must be a two-sided formula such as 'y ~ SSlogis(x, Asym, xmid, scal)'",
             call. = FALSE)
    if (missing(data) || !is.data.frame(data))
        stop("'data' must be a data frame", call. = FALSE)
    if (missing(random))
        stop("'random' must say which parameters get random effects, e.g. 'Asym ~ 1 | g'",
             call. = FALSE)
    family <- glmm_family(family)
    linked <- !(family$family == "gaussian" && family$link == "identity")
    scale <- !family$family %in% c("binomial", "poisson")
    if (linked && family$family == "gaussian")
        stop(gettextf("family gaussian with link '%s': write the link into the model (normal residuals about the model need the identity link)",
                      family$link), call. = FALSE)
    if (!is.numeric(nAGQ) || length(nAGQ) != 1L || !is.finite(nAGQ) ||
        nAGQ < 1 || nAGQ != round(nAGQ))
        stop("'nAGQ' must be a positive whole number", call. = FALSE)
    menv <- environment(model)
    rhs <- model[[3L]]
    ## parameters, in the order of 'fixed', else of their first appearance
    ## in the model: the variables of the model that are not in the data
    ## (with named starts: those named there)
    vars <- all.vars(rhs)
    named_start <- !missing(start) && !is.null(names(unlist(start)))
    ss_pars <- selfstart_pars(rhs, menv)
    if (!missing(fixed)) pnames <- names(param_formulas(fixed, "fixed"))
    else if (missing(start) && !is.null(ss_pars)) pnames <- ss_pars
    else {
        pnames <- setdiff(vars, names(data))
        if (named_start)
            pnames <- intersect(pnames, c(names(unlist(start)), names(start)))
    }
    if (!length(pnames))
        stop("no model parameters: name them in 'fixed' or 'start'", call. = FALSE)
    bad <- setdiff(pnames, vars)
    if (length(bad))
        stop(gettextf("parameter(s) %s do not occur in the model",
                      paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
    fix <- if (missing(fixed)) {
        r <- rep(list(1), length(pnames)); names(r) <- pnames; r
    } else param_formulas(fixed, "fixed")
    ## random: 'p1 + p2 ~ 1 | g' (a list for several terms)
    rl <- if (inherits(random, "formula")) list(random) else random
    ## a nested grouping 'g1/g2' gives a term for g1 and one for g1:g2
    rterms <- do.call(c, lapply(rl, function(r) {
        if (!inherits(r, "formula") || length(r) != 3L || !is_bar(r[[3L]]))
            stop("'random' must have formulas such as 'Asym ~ 1 | g'",
                 call. = FALSE)
        ps <- all.vars(r[[2L]])
        bad <- setdiff(ps, pnames)
        if (length(bad))
            stop(gettextf("random effects for unknown parameter(s) %s",
                          paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
        nested <- if (has_nesting(r[[3L]][[3L]])) deparse1(r[[3L]])
        lapply(expand_groups(r[[3L]][[3L]]), function(g)
            list(pars = ps, lhs = r[[3L]][[2L]], group = g, nested = nested))
    }))
    if (nAGQ > 1 && length(unique(vapply(rterms, function(t)
        deparse1(t$group), ""))) > 1L)
        stop("'nAGQ' > 1 needs a single grouping factor (use nAGQ = 1, the Laplace approximation)",
             call. = FALSE)
    covars <- setdiff(unique(c(all.vars(model),
                               unlist(lapply(fix, all.vars)),
                               unlist(lapply(rterms, function(t)
                                   c(all.vars(t$lhs), all.vars(t$group)))))),
                      pnames)
    ## a variable outside data must be a value of the model's environment,
    ## not a function that happens to have its name (t, df, c)
    miss <- setdiff(covars, names(data))
    miss <- miss[!vapply(miss, function(v)
        exists(v, envir = menv) && !is.function(get(v, envir = menv)), TRUE)]
    if (length(miss)) {
        if (miss[1L] %in% vars && named_start && missing(fixed))
            stop(gettextf("variable '%s' of the model not found in 'data', and 'start' gives no value for a parameter '%s'",
                          miss[1L], miss[1L]), call. = FALSE)
        stop(gettextf("variable '%s' of the model not found in 'data'", miss[1L]),
             call. = FALSE)
    }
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
    yname <- deparse1(model[[2L]])
    y <- eval(model[[2L]], fr, menv)
    if (linked) {
        if (NROW(y) != n)
            stop(gettextf("response '%s' must have one value per observation",
                          yname), call. = FALSE)
        check_response(y, family, yname, w)
    } else {
        if (!is.numeric(y) || NCOL(y) != 1L || length(y) != n)
            stop(gettextf("response '%s' must be a numeric vector", yname),
                 call. = FALSE)
        y <- as.vector(y)
    }

    ## fixed effects: a model matrix per parameter, in the order of pnames
    Xl <- list()
    asgn <- list()
    for (p in pnames) {
        M <- param_matrix(fix[[p]], fr, menv)
        if (!is_intercept(fix[[p]])) check_param_columns(M, p)
        asgn[[p]] <- attr(M, "assign")
        attr(M, "assign") <- NULL; attr(M, "contrasts") <- NULL
        Xl[[p]] <- M
    }
    if (missing(start)) {
        if (linked)
            stop(gettextf("'start' is needed for a model with a link (family %s): the self-starting values are for the mean",
                          family$family), call. = FALSE)
        init <- tryCatch(stats::getInitial(model, data = fr),
                         error = function(e) {
            if (!is.null(ss_pars))
                stop(gettextf("the self-starting model found no starting values (%s): give them with 'start'",
                              conditionMessage(e)), call. = FALSE)
            stop(gettextf("'start' is needed (the model is not self-starting): give values for its parameters, here taken to be %s (the variables of the model that 'data' does not hold)",
                          paste0("'", pnames, "'", collapse = ", ")),
                 call. = FALSE)
        })
        start <- as.list(init)[intersect(names(init), pnames)]
    }
    sv <- nl_start(start, Xl)

    ## the model with its gradient at the start: a plain expression is
    ## differentiated
    cdata <- as.list(fr[covars])
    trial_env <- list2env(cdata, parent = menv)
    pos <- 0L
    for (p in pnames) {
        k <- ncol(Xl[[p]])
        assign(p, drop(Xl[[p]] %*% sv[pos + seq_len(k)]), envir = trial_env)
        pos <- pos + k
    }
    val <- eval(rhs, trial_env)
    nlmodel <- rhs
    fenv <- menv
    ## a gradient attribute is the model's own only when the model is one
    ## call of a function that sets it: primitives (log, +, ...) pass on
    ## the attribute of their argument unchanged, so log(SSlogis(...))
    ## carries the gradient of SSlogis, not its own
    fun <- if (is.call(rhs) && is.name(rhs[[1L]]))
               get0(as.character(rhs[[1L]]), envir = menv, mode = "function")
    if (!is.null(attr(val, "gradient")) && (is.null(fun) || is.primitive(fun)))
        attr(val, "gradient") <- NULL
    if (!is.null(attr(val, "gradient"))) {
        ## the same values without the function's look at its own call
        lean <- lean_model_call(rhs, fun)
        if (!is.null(lean) &&
            identical(tryCatch(eval(lean, trial_env), error = function(e) NULL),
                      val))
            nlmodel <- lean
    } else {
        ## a plain expression: its symbolic derivative as a function of
        ## the variables of the model, called from an enclosure of its own;
        ## central differences where the expression calls a function that
        ## deriv() does not know
        fenv <- new.env(parent = menv)
        fn <- tryCatch(deriv(rhs, pnames, function.arg = vars),
                       error = function(e) NULL)
        if (is.null(fn)) {
            assign(".ruvo_model", numeric_gradient_model(rhs, pnames, vars,
                                                         menv), fenv)
            nlmodel <- as.call(c(as.name(".ruvo_model"), lapply(vars, as.name)))
        } else {
            ## deriv()'s function evaluated as its body in a frame of the
            ## variables (the closure would be compiled at its first call,
            ## which costs more than the fit's evaluations gain), its
            ## gradient's columns set by position
            nlmodel <- frame_call(positional_grad(body(fn)),
                                  lapply(stats::setNames(nm = vars), as.name),
                                  environment(fn))
        }
        val <- eval(nlmodel, list2env(as.list(trial_env), parent = fenv))
    }
    grad <- attr(val, "gradient")
    if (length(val) != n || !is.matrix(grad) || nrow(grad) != n)
        stop("the model must return one value per observation with a gradient",
             call. = FALSE)
    if (any(!is.finite(val)) || any(!is.finite(grad)))
        stop("the model or its gradient is not finite at the starting values",
             call. = FALSE)
    ## the library's blocks follow the columns of the gradient; the fixed
    ## effects keep the order of pnames
    gn <- colnames(grad)
    blocks <- if (!is.null(gn) && all(pnames %in% gn)) gn[gn %in% pnames]
              else pnames

    ## random-effects terms: effects named parameter.column
    terms <- lapply(rterms, function(t) {
        Zs <- lapply(t$pars, function(p) {
            Z <- param_matrix(t$lhs, fr, menv)
            check_zero_columns(Z, sprintf("%s ~ %s | %s", p, deparse1(t$lhs),
                                          deparse1(t$group)))
            cn <- colnames(Z)
            colnames(Z) <- ifelse(cn == "(Intercept)", p, paste(p, cn, sep = "."))
            Z
        })
        f <- group_factor(t$group, fr, menv)
        if (nlevels(f) < 2L) one_level_error(deparse1(t$group), t$nested)
        if (scale && nlevels(f) >= n)
            stop(gettextf("grouping factor '%s' has as many levels as observations (%d)",
                          deparse1(t$group), n), call. = FALSE)
        Z <- do.call(cbind, Zs)
        list(f = f, Z = Z, name = deparse1(t$group),
             par = rep(t$pars, vapply(Zs, ncol, 1L)))
    })
    x <- mer_build(y, Xl[blocks], terms, weights = w, kind = "nlmm",
                   nlmodel = nlmodel, pnames = blocks, data = cdata,
                   start = sv, envir = fenv, coef_order = names(sv),
                   family = if (linked) family, nAGQ = as.integer(nAGQ),
                   maxIter = control$maxIter,
                   maxFunEvals = control$maxFunEvals, verbose = control$verbose)
    x <- fit_mer(x)
    nl <- list(pnames = pnames, fix = fix, nlmodel = nlmodel, env = fenv,
               covars = covars, ncol = vapply(Xl, ncol, 1L), assign = asgn,
               coefs = lapply(stats::setNames(nm = pnames), function(p)
                   nl_coef_names(p, colnames(Xl[[p]]))),
               xlev = lapply(cdata, function(v)
                   if (is.factor(v)) levels(v)
                   else if (is.character(v)) sort(unique(v))),
               terms = lapply(seq_along(rterms), function(k)
                   c(rterms[[k]], list(levels = levels(terms[[k]]$f),
                                       name = terms[[k]]$name))))
    x <- set_info(x, list(formula = model, fixed = fix, random = random,
                          nl = nl,
                          frame = fr, na.action = attr(fr, "na.action"),
                          yname = yname, pnames = pnames,
                          dropped = character(0)),
                  mc, control, family = family, REML = FALSE)
    check_evaluation(x)
    check_convergence(x)
    x
}

## The model matrix of right side rhs on the model frame fr: that of
## model.matrix(), a column of ones named "(Intercept)" (assign 0) for the
## intercept alone.
param_matrix <- function(rhs, fr, env) {
    if (is_intercept(rhs))
        return(structure(matrix(1, nrow(fr), 1L,
                                dimnames = list(row.names(fr), "(Intercept)")),
                         assign = 0L))
    stats::model.matrix(stats::as.formula(call("~", rhs), env = env), fr)
}

is_intercept <- function(rhs) identical(rhs, 1) || identical(rhs, 1L)

## The parameters of a model that is one call of a self-starting function,
## such as SSlogis(age, Asym, xmid, scal): the names passed for its
## parameter arguments (the other arguments are data); NULL for other
## models.
selfstart_pars <- function(rhs, env) {
    if (!is.call(rhs) || !is.name(rhs[[1L]])) return(NULL)
    fn <- get0(as.character(rhs[[1L]]), envir = env, mode = "function")
    pn <- if (inherits(fn, "selfStart")) attr(fn, "pnames")
    if (!is.character(pn) || !length(pn)) return(NULL)
    mc <- tryCatch(match.call(fn, rhs), error = function(e) NULL)
    args <- if (!is.null(mc)) as.list(mc)[-1L][pn]
    if (length(args) != length(pn) || !all(vapply(args, is.name, TRUE)))
        return(NULL)
    vapply(args, as.character, "")
}

## The fixed-effects columns of parameter p must be estimable: aliased or
## constant columns are named in the error (the starting values follow
## the columns, so they are not dropped as in a linear model).
check_param_columns <- function(M, p) {
    if (!ncol(M)) return(invisible())
    qM <- qr(M)
    if (qM$rank == ncol(M)) return(invisible())
    out <- colnames(M)[sort(qM$pivot[(qM$rank + 1L):ncol(M)])]
    stop(gettextf("the fixed-effects formula of parameter '%s' gives aliased or constant column(s) %s, which the other columns already span: remove them from 'fixed'",
                  p, paste0("'", out, "'", collapse = ", ")), call. = FALSE)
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
    phi <- list()
    for (p in nl$pnames) {
        M <- nl_model_matrix(nl$fix[[p]], data, env, nl$xlev)
        phi[[p]] <- drop(M %*% fe[nl$coefs[[p]]])
    }
    if (level == 1) {
        B <- ranef_blocks(object)
        for (k in seq_along(nl$terms)) {
            t <- nl$terms[[k]]
            f <- group_factor(t$group, data, env)
            idx <- match(as.character(f), t$levels)
            new <- is.na(idx) & !is.na(f)
            if (any(new) && !allow.new.levels)
                stop(gettextf("new levels of grouping factor '%s' in 'newdata': %s; use allow.new.levels = TRUE to predict them at 0",
                              t$name, paste(utils::head(unique(as.character(f)[new]), 5),
                                            collapse = ", ")))
            ## new levels at 0; a missing level gives NA, as lmm's predict
            Bk <- B[[k]][idx, , drop = FALSE]
            Bk[new, ] <- 0
            Z <- nl_model_matrix(t$lhs, data, env, nl$xlev)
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

## A function of the model's variables returning the value of expression e
## with a "gradient" attribute in the parameters pnames by central
## differences (step 1e-6 of each parameter's size, at least 1e-6): for
## models that call functions deriv() does not know.
numeric_gradient_model <- function(e, pnames, vars, env) {
    fn <- function() {
        a <- as.list(environment())
        value_at <- function(a) {
            v <- eval(e, a, env)
            attr(v, "gradient") <- NULL
            as.vector(v)
        }
        val <- value_at(a)
        grad <- matrix(0, length(val), length(pnames),
                       dimnames = list(NULL, pnames))
        for (p in pnames) {
            h <- 1e-6 * pmax(abs(a[[p]]), 1)
            up <- dn <- a
            up[[p]] <- a[[p]] + h
            dn[[p]] <- a[[p]] - h
            grad[, p] <- (value_at(up) - value_at(dn)) / (2 * h)
        }
        attr(val, "gradient") <- grad
        val
    }
    formals(fn) <- stats::setNames(rep(list(quote(expr = )), length(vars)), vars)
    environment(fn) <- list2env(list(e = e, pnames = pnames, env = env),
                                parent = env)
    fn
}

## The model call `rhs` of a closure `fun` written as the stats package's
## self-starting models are: a body that reads its own call once
## (.actualArgs <- as.list(match.call()[...]), the names of the parameter
## arguments), sets the gradient when they are all names and names its
## columns after them.  The names are fixed by the model's call, so the
## body is evaluated with them in place: the value of .actualArgs, the
## test on it and the columns' names as constants, in a frame of the
## arguments (see frame_call).  Returns that call, or NULL where the body
## is not of this form or could look at its call, frame or function in
## another way.
lean_model_call <- function(rhs, fun) {
    if (!is.function(fun) || is.primitive(fun)) return(NULL)
    b <- body(fun)
    if (!is.call(b) || !identical(b[[1L]], as.name("{"))) return(NULL)
    mc <- tryCatch(match.call(fun, rhs), error = function(e) NULL)
    fml <- names(formals(fun))
    args <- if (!is.null(mc)) as.list(mc)[-1L]
    if (is.null(args) || "..." %in% fml || !setequal(names(args), fml))
        return(NULL)
    aa <- as.name(".actualArgs")
    is_aa <- vapply(as.list(b), function(e) is.call(e) &&
                        identical(e[[1L]], as.name("<-")) &&
                        identical(e[[2L]], aa), NA)
    if (sum(is_aa) != 1L) return(NULL)
    k <- which(is_aa)
    reads <- b[[k]][[3L]]
    if (!identical(body_calls(reads, "match.call"), list(quote(match.call()))) ||
        length(all.vars(reads)))
        return(NULL)
    cur <- tryCatch(eval(replace_expr(reads, quote(match.call()),
                                      call("quote", mc)), baseenv()),
                    error = function(e) NULL)
    if (!is.list(cur) || !length(cur) || !all(vapply(cur, is.name, NA)))
        return(NULL)
    rest <- b[-k]
    test <- quote(all(vapply(.actualArgs, is.name, NA)))
    named <- quote(dimnames(.grad) <- list(NULL, .actualArgs))
    names_at <- call("<-", named[[2L]],
                     call("list", NULL, unname(vapply(cur, as.character, ""))))
    for (i in seq_along(rest)[-1L]) {
        e <- rest[[i]]
        if (is.call(e) && identical(e[[1L]], as.name("if")) && length(e) == 3L &&
            identical(e[[2L]], test)) {
            e <- e[[3L]]
            if (is.call(e) && identical(e[[1L]], as.name("{")))
                e <- positional_grad(e, named, names_at)
            rest[[i]] <- e
        }
    }
    looks <- c("match.call", "sys.call", "sys.function", "sys.frame",
               "parent.frame", "environment", "missing", "nargs", "on.exit",
               "return", "Recall", "eval", "evalq", "substitute", "local",
               "assign", "get", "get0", "exists", "browser", ".actualArgs")
    if (any(all.names(rest) %in% looks)) return(NULL)
    frame_call(rest, args, environment(fun))
}

## The block e of a deriv()-style body that sets the gradient: the
## statement `named` (if given) replaced by `names_at`, and the columns of .grad,
## made by array() with constant names, set by position instead of by
## name (.grad[, "p"] <- v becomes .grad[, j] <- v).
positional_grad <- function(e, named = NULL, names_at = NULL) {
    cols <- NULL
    for (j in seq_along(e)[-1L]) {
        s <- e[[j]]
        if (identical(s, named)) {
            e[[j]] <- names_at
            next
        }
        if (!is.call(s) || !identical(s[[1L]], as.name("<-"))) next
        lhs <- s[[2L]]
        if (identical(lhs, as.name(".grad")) && is.call(s[[3L]]) &&
            identical(s[[3L]][[1L]], as.name("array")) && length(s[[3L]]) == 4L &&
            !length(all.vars(s[[3L]][[4L]]))) {
            dn <- tryCatch(eval(s[[3L]][[4L]], baseenv()), error = function(e) NULL)
            cols <- if (is.list(dn) && length(dn) == 2L && is.character(dn[[2L]]))
                        dn[[2L]]
        } else if (!is.null(cols) && is.call(lhs) && length(lhs) == 4L &&
                   identical(lhs[[1L]], as.name("[")) &&
                   identical(lhs[[2L]], as.name(".grad")) &&
                   identical(lhs[[3L]], quote(expr = )) &&
                   is.character(lhs[[4L]]) && length(lhs[[4L]]) == 1L &&
                   lhs[[4L]] %in% cols) {
            s[[2L]][[4L]] <- match(lhs[[4L]], cols)
            e[[j]] <- s
        }
    }
    e
}

## A call that evaluates the expression `body` in a new frame holding the
## values of `args` (a named list of expressions, evaluated where the call
## is) and enclosed by `env`: a closure's body evaluated without the
## closure.  The functions it calls are held in it, not looked up.
frame_call <- function(body, args, env)
    as.call(list(base::eval, as.call(list(base::quote, body)),
                 as.call(c(list(base::list), args)), env))

## The calls of `fun` (a name) in expression e, as a list (NULL for none).
body_calls <- function(e, fun) {
    out <- list()
    walk <- function(e) {
        if (identical(e[[1L]], as.name(fun))) out[[length(out) + 1L]] <<- e
        for (i in seq_along(e)) if (is.call(e[[i]])) walk(e[[i]])
    }
    if (is.call(e)) walk(e)
    if (length(out)) out
}

## Expression e with every call identical to `what` replaced by `by`.
replace_expr <- function(e, what, by) {
    if (identical(e, what)) return(by)
    if (is.call(e))
        for (i in seq_along(e))
            if (is.call(e[[i]])) e[[i]] <- replace_expr(e[[i]], what, by)
    e
}
