## Model formulas with random-effects terms in bar notation.
##
##   (1 | g)        random intercept by g
##   (1 + x | g)    correlated intercept and slope
##   (0 + x | g)    slope alone
##   (x || g)       uncorrelated: one term per column group of the left side
##   (1 | g1/g2)    nested: (1 | g1) + (1 | g1:g2)
##   (1 | g1:g2)    by the interaction of g1 and g2
##
## The functions here turn such a formula into the fixed-effects formula and
## a list of term descriptions, and a data set into the builder's inputs.

is_bar <- function(e)
    is.call(e) && (identical(e[[1L]], as.name("|")) ||
                   identical(e[[1L]], as.name("||")))

## Bar terms of the right side of a formula, as written (parentheses gone).
find_bars <- function(e) {
    if (!is.call(e)) return(list())
    if (is_bar(e)) return(list(e))
    if (identical(e[[1L]], as.name("("))) return(find_bars(e[[2L]]))
    if (identical(e[[1L]], as.name("+")))
        return(c(find_bars(e[[2L]]), if (length(e) > 2L) find_bars(e[[3L]])))
    ## 'a - b' removes b from a: bar terms may stand in a only
    if (identical(e[[1L]], as.name("-")) && length(e) == 3L) {
        if (length(find_bars(e[[3L]])))
            stop(gettextf("random-effects term removed with '-' in '%s': leave it out of the formula instead",
                          deparse1(e)), call. = FALSE)
        return(find_bars(e[[2L]]))
    }
    ## a bar anywhere else (inside a function call or a product) is an error
    inner <- unlist(lapply(as.list(e)[-1L], function(a) length(find_bars(a))))
    if (sum(inner))
        stop(gettextf("random-effects term inside '%s': write bar terms as '(lhs | group)' added to the formula",
                      deparse1(e)), call. = FALSE)
    list()
}

## The right side without its bar terms (NULL when nothing is left).
drop_bars <- function(e) {
    if (!is.call(e)) return(e)
    if (is_bar(e)) return(NULL)
    if (identical(e[[1L]], as.name("("))) {
        inner <- drop_bars(e[[2L]])
        if (is.null(inner)) return(NULL)
        e[[2L]] <- inner
        return(e)
    }
    if (identical(e[[1L]], as.name("-")) && length(e) == 3L) {
        l <- drop_bars(e[[2L]])
        e[[2L]] <- if (is.null(l)) 1 else l
        return(e)
    }
    if (identical(e[[1L]], as.name("+")) && length(e) == 3L) {
        l <- drop_bars(e[[2L]]); r <- drop_bars(e[[3L]])
        if (is.null(l)) return(r)
        if (is.null(r)) return(l)
        e[[2L]] <- l; e[[3L]] <- r
        return(e)
    }
    e
}

## Grouping expressions of the right side of a bar: g1/g2 expands into g1
## and g1:g2; a sum g1 + g2 into both.
expand_groups <- function(g) {
    if (is.call(g) && identical(g[[1L]], as.name("(")))
        return(expand_groups(g[[2L]]))
    if (is.call(g) && identical(g[[1L]], as.name("/"))) {
        outer <- expand_groups(g[[2L]])
        inner <- expand_groups(g[[3L]])
        last <- outer[[length(outer)]]
        return(c(outer, lapply(inner, function(h) call(":", last, h))))
    }
    if (is.call(g) && identical(g[[1L]], as.name("+")))
        return(c(expand_groups(g[[2L]]), expand_groups(g[[3L]])))
    list(g)
}

## Whether a grouping expression nests factors (g1/g2).
has_nesting <- function(g)
    is.call(g) && (identical(g[[1L]], as.name("/")) ||
                   any(vapply(as.list(g)[-1L], has_nesting, TRUE)))

## The error of a grouping factor with one level; nested, the bar term
## whose nesting made it ('1 | f/g').
one_level_error <- function(name, nested = NULL) {
    if (is.null(nested))
        stop(gettextf("grouping factor '%s' has only one level", name),
             call. = FALSE)
    parts <- vapply(expand_groups(str2lang(nested)[[3L]]), deparse1, "")
    lhs <- deparse1(str2lang(nested)[[2L]])
    stop(gettextf("grouping factor '%s' has only one level: the nested term '(%s)' stands for %s, and a factor with one level can carry no random effect; leave '%s' out of the nesting",
                  name, nested,
                  paste0("'", paste0("(", lhs, " | ", parts, ")", collapse = " + "), "'"), name),
         call. = FALSE)
}

## Left sides of the uncorrelated form: the intercept (if any) and each term
## of the left side, the latter without intercept.
split_uncorrelated <- function(lhs, env) {
    tt <- terms(as.formula(call("~", lhs), env = env))
    labs <- attr(tt, "term.labels")
    out <- list()
    if (attr(tt, "intercept") == 1L) out <- list(quote(1))
    for (lab in labs)
        out <- c(out, list(call("+", 0, str2lang(lab))))
    if (!length(out))
        stop(gettextf("random-effects term '(%s || ...)' has no effects",
                      deparse1(lhs)), call. = FALSE)
    out
}

## Parses a mixed-model formula.  Returns the fixed-effects formula (the
## response and the right side without bar terms, intercept only when
## nothing is left) and a list of random-effects terms, each with
##   lhs   one-sided formula of the term's model matrix,
##   group the grouping expression (a name or a call of ':'),
##   name  its text, which names the grouping factor.
## Errors when the formula has no random-effects term.
parse_mixed_formula <- function(formula) {
    if (!inherits(formula, "formula") || length(formula) != 3L)
        stop("'formula' must be a two-sided formula with random-effects terms such as '(1 | g)'",
             call. = FALSE)
    env <- environment(formula)
    if (is.null(env)) env <- parent.frame()
    rhs <- formula[[3L]]
    bars <- find_bars(rhs)
    if (!length(bars))
        stop("'formula' has no random-effects term; write one as '(1 | g)'",
             call. = FALSE)
    terms <- list()
    for (b in bars) {
        lhs <- b[[2L]]
        groups <- expand_groups(b[[3L]])
        lhss <- if (identical(b[[1L]], as.name("||")))
                    split_uncorrelated(lhs, env) else list(lhs)
        nested <- if (has_nesting(b[[3L]])) deparse1(b)
        for (g in groups)
            for (l in lhss)
                terms[[length(terms) + 1L]] <-
                    list(lhs = formula_of(call("~", l), env),
                         group = g, name = expr_text(g), nested = nested)
    }
    check_duplicate_terms(terms)
    fixed_rhs <- drop_bars(rhs)
    if (is.null(fixed_rhs)) fixed_rhs <- 1
    fixed <- formula_of(call("~", formula[[2L]], fixed_rhs), env)
    list(fixed = fixed, random = terms)
}

## as.formula(e, env = env) for a call e of `~` (as.formula's checks of
## other kinds of arguments cost more than the rest of a small model's
## formula parsing)
formula_of <- function(e, env) {
    f <- eval(e)
    environment(f) <- env
    f
}

## deparse1(e), for a name its string (deparse's options cost more than
## the rest of a small model's formula parsing)
expr_text <- function(e) if (is.name(e)) as.character(e) else deparse1(e)

## Variables of a grouping expression (the factors of g1:g2:...).
group_parts <- function(g) {
    if (is.call(g) && identical(g[[1L]], as.name(":")))
        return(c(group_parts(g[[2L]]), group_parts(g[[3L]])))
    if (is.call(g) && identical(g[[1L]], as.name("(")))
        return(group_parts(g[[2L]]))
    list(g)
}

## droplevels() for a factor without a detour through its labels.
drop_unused <- function(f) {
    used <- tabulate(f, nlevels(f)) > 0L
    if (all(used)) return(f)
    codes <- cumsum(used)[as.integer(f)]
    structure(codes, levels = levels(f)[used], class = class(f))
}

## Evaluates a grouping expression in a data frame: a factor, or the
## interaction (levels that occur only) of several.
group_factor <- function(g, data, env) {
    parts <- lapply(group_parts(g), function(e) {
        v <- eval(e, data, env)
        if (is.factor(v)) drop_unused(v) else factor(v)
    })
    f <- if (length(parts) == 1L) parts[[1L]] else used_interaction(parts)
    f
}

## interaction(parts, sep = ":", lex.order = TRUE) with its unused levels
## dropped, made from the combinations that occur: interaction() makes
## every combination of levels first (1e7 strings for nested factors of
## 1e3 and 1e4 levels).
used_interaction <- function(parts) {
    f <- parts[[1L]]
    for (h in parts[-1L]) {
        k <- nlevels(h)
        key <- (as.numeric(f) - 1) * k + as.numeric(h)
        u <- sort(unique(key[!is.na(key)]))
        f <- structure(match(key, u),
                       levels = paste(levels(f)[(u - 1) %/% k + 1],
                                      levels(h)[(u - 1) %% k + 1], sep = ":"),
                       class = "factor")
    }
    f
}

## One formula that names every variable the model needs, for model.frame:
## the response, the fixed part, the left sides and grouping variables of
## the bar terms, and the plain variables of all of them (so that the
## model matrices can be evaluated again on the frame).
frame_formula <- function(formula, parsed, data) {
    env <- environment(formula)
    rhs <- list(parsed$fixed[[3L]])
    for (t in parsed$random) {
        rhs <- c(rhs, list(t$lhs[[2L]]), group_parts(t$group))
    }
    vars <- unique(all.vars(formula))
    ## a variable outside the data joins the frame only when it has one
    ## value per row (a formula may use parts of longer vectors, as in
    ## y[1:100] ~ x[1:100], which lm() accepts)
    nrows <- if (!is.null(data)) { if (length(data)) NROW(data[[1L]]) else NA } else
        tryCatch(NROW(eval(formula[[2L]], NULL, env)), error = function(e) NA)
    keep <- vapply(vars, function(v) {
        if (!is.null(data) && v %in% names(data)) return(TRUE)
        val <- get0(v, envir = env, inherits = TRUE)
        (is.atomic(val) || is.factor(val)) && length(val) > 1L &&
            (is.na(nrows) || NROW(val) == nrows)
    }, TRUE)
    rhs <- c(rhs, lapply(vars[keep], as.name))
    sum_expr <- rhs[[1L]]
    for (e in rhs[-1L]) sum_expr <- call("+", sum_expr, e)
    formula_of(call("~", formula[[2L]], sum_expr), env)
}

## Checks that every variable of the formula can be found.
check_variables <- function(formula, data, what = "formula") {
    env <- environment(formula)
    for (v in unique(all.vars(formula))) {
        if (!is.null(data) && v %in% names(data)) next
        if (!exists(v, envir = env, inherits = TRUE))
            stop(gettextf("variable '%s' of the %s not found%s", v, what,
                          if (is.null(data)) "" else " in 'data'"),
                 call. = FALSE)
    }
}
