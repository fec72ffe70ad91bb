## A mixed model whose rows stay in a database: the formula translated into
## sums that GROUP BY queries compute, and the model's crossproducts
## assembled from them.
##
## Every column of X (and of each term's Z) is a product d(c) m of a part
## d that depends only on the levels of the factor variables of the row
## (its cell; treatment or other contrasts) and a monomial m of numeric
## columns.  A crossproduct entry is then a sum over cells of d d' times
## the sum of w m m' over the cell's rows, which the database computes by
## grouping on the factor columns.  The parts d come from model.matrix() on
## a frame of the cells, so that the columns, their names and their coding
## are those of the in-memory fit.
##
## Queries (scans of the table): one for the reference fit of the fixed
## effects (with the counts of dropped rows and the column summaries), then
## one per pair of grouping factors (one in all for a single factor), with
## the reduced response r = y - offset - X beta0 formed in each row.

## ------------------------------------------------------ the translation

## The variables of a term of a formula, each a bare column; anything else
## (a call such as poly(x, 2), log(x), I(x^2)) cannot be computed in the
## database and is refused by name.
db_term_vars <- function(tt, what) {
    vars <- as.list(attr(tt, "variables"))[-1L]
    off <- attr(tt, "offset")
    for (i in seq_along(vars)) {
        v <- vars[[i]]
        if (i %in% off) {
            if (is.call(v) && length(v) == 2L && is.name(v[[2L]])) next
        } else if (is.name(v)) next
        stop(gettextf("%s '%s' cannot be computed in the database: compute it as a column of the table first",
                      what, deparse1(v)), call. = FALSE)
    }
    vapply(vars, var_name, "")
}

## The column a variable of a formula names (backquotes gone).
var_name <- function(v) {
    e <- if (is.character(v)) str2lang(v) else v
    if (is.name(e)) as.character(e) else deparse1(e)
}

## The structure of a model matrix from a terms object: for every column
## the monomial (numeric variables) it multiplies; the factor variables;
## a function of a frame of cells giving the parts d.
db_design <- function(tt, types, contrasts = NULL) {
    tt <- stats::delete.response(tt)
    if (length(attr(tt, "offset"))) tt <- tt[seq_along(attr(tt, "term.labels"))]
    fm <- attr(tt, "factors")
    labs <- attr(tt, "term.labels")
    vars <- if (length(fm)) vapply(rownames(fm), var_name, "") else character(0)
    isnum <- vapply(vars, function(v) types[[v]] %in% c("numeric", "integer",
                                                        "integer64"), TRUE)
    term_mono <- lapply(seq_along(labs), function(j)
        unname(sort(vars[fm[, j] > 0 & isnum])))
    list(terms = tt, factors = vars[!isnum], numeric = vars[isnum],
         term_mono = term_mono, contrasts = contrasts)
}

## The model matrix of design des on cells (a data frame of the factor
## variables, one row per cell, as factors), numeric variables at 1: the
## parts d, with the monomial of each column.
db_cell_matrix <- function(des, cells) {
    fr <- cells
    fr[[".ruvo_one"]] <- rep(1, nrow(cells))
    for (v in des$numeric) fr[[v]] <- rep(1, nrow(cells))
    D <- stats::model.matrix(des$terms, fr, contrasts.arg = des$contrasts)
    asg <- attr(D, "assign")
    mono <- lapply(asg, function(a) if (a == 0L) character(0) else des$term_mono[[a]])
    list(D = D, mono = mono, assign = asg, contrasts = attr(D, "contrasts"))
}

## A moment: the sum over rows of a weight times r^rpow times the product
## of the numeric columns in vars, named by a key.  The weight w is TRUE
## (the weights), FALSE (none) or "d" (the derivative of the working
## weights in the linear predictor, of generalized fits).
mom_key <- function(vars, w = TRUE, rpow = 0L)
    paste0(if (isTRUE(w)) "w" else if (isFALSE(w)) "u" else w, rpow, ":",
           paste(sort(vars), collapse = "*"))

## The SELECT list of the moments of keys, with the SQL of the weight, of
## r and of the weights' derivative; column names m1, m2, ...
mom_select <- function(src, keys, wsql, rsql, dsql = NULL) {
    keys <- unique(keys)
    sel <- vapply(seq_along(keys), function(i) {
        k <- keys[i]
        wk <- substr(k, 1L, 1L)
        rp <- as.integer(substr(k, 2L, 2L))
        vs <- sub("^[^:]*:", "", k)
        vs <- if (nzchar(vs)) strsplit(vs, "*", fixed = TRUE)[[1L]] else character(0)
        f <- c(if (wk == "w" && !is.null(wsql)) wsql, if (wk == "d") dsql,
               rep(rsql, rp),
               vapply(vs, function(v) sql_num(src, v), ""))
        sprintf("SUM(%s) AS %s", sql_prod(f), sql_id(src, paste0("m", i)))
    }, "")
    list(sql = sel, keys = keys)
}

## The sums of moment key k in result res (a data frame of a query built
## with mom_select's columns).
mom <- function(res, keys, k) {
    i <- match(k, keys)
    if (is.na(i)) stop("internal error: moment not queried: ", k)
    v <- res[[paste0("m", i)]]
    v[is.na(v)] <- 0
    as.double(v)
}

## Levels of a factor column read from the database: sorted as factor()
## sorts them, so that the in-memory fit of the same rows has the same.
db_levels <- function(v) levels(factor(v))

## ------------------------------------------------------------ the plan

## Everything the queries need from the formula: the response, weights and
## offset columns, the fixed design, the random terms (design, grouping
## parts, name) and the grouping factors.
db_plan <- function(formula, src, weights, offset, contrasts, glm = FALSE) {
    parsed <- parse_mixed_formula(formula)
    types <- db_columns(src)
    cols <- names(types)
    resp <- formula[[2L]]
    yvars <- if (is.name(resp)) var_name(resp)
             else if (glm && is.call(resp) && identical(resp[[1L]], as.name("cbind")) &&
                      length(resp) == 3L && all(vapply(as.list(resp)[-1L], is.name, TRUE)))
                 vapply(as.list(resp)[-1L], var_name, "")
             else stop(gettextf("response '%s' cannot be computed in the database: compute it as a column of the table first",
                                deparse1(resp)), call. = FALSE)
    tX <- stats::terms(parsed$fixed)
    db_term_vars(tX, "term")
    offs <- character(0)
    for (i in attr(tX, "offset"))
        offs <- c(offs, var_name(as.list(attr(tX, "variables"))[-1L][[i]][[2L]]))
    if (!is.null(offset)) offs <- c(offs, offset)
    random <- lapply(parsed$random, function(t) {
        tz <- stats::terms(t$lhs)
        db_term_vars(tz, "random-effects term")
        parts <- vapply(group_parts(t$group), function(g) {
            if (!is.name(g))
                stop(gettextf("grouping '%s' cannot be computed in the database: compute it as a column of the table first",
                              deparse1(g)), call. = FALSE)
            var_name(g)
        }, "")
        list(terms = tz, parts = parts, name = t$name)
    })
    used <- unique(c(yvars, all.vars(parsed$fixed), unlist(lapply(random, function(r)
        c(all.vars(r$terms), r$parts))), weights, offs))
    miss <- setdiff(used, cols)
    if (length(miss))
        stop(gettextf("column '%s' not found in table %s", miss[1L], src$label),
             call. = FALSE)
    for (v in c(yvars, weights, offs))
        if (!types[[v]] %in% c("numeric", "integer", "integer64", if (glm) "logical"))
            stop(gettextf("%s '%s' must be a numeric column (it is %s)",
                          if (v %in% yvars) "response" else if (v %in% weights) "weights column"
                          else "offset column", v, types[[v]]), call. = FALSE)
    bad <- used[!vapply(used, function(v) types[[v]] %in%
                            c("numeric", "integer", "integer64", "character",
                              "factor", "logical"), TRUE)]
    if (length(bad))
        stop(gettextf("column '%s' has a type (%s) that the model cannot use",
                      bad[1L], types[[bad[1L]]]), call. = FALSE)
    for (k in seq_along(random))
        random[[k]]$design <- db_design(random[[k]]$terms, types)
    fixed <- db_design(tX, types, contrasts)
    gnames <- unique(vapply(random, `[[`, "", "name"))
    list(formula = formula, parsed = parsed, y = yvars, weights = weights,
         offset = offs, fixed = fixed, random = random, groups = gnames,
         used = used, types = types, tX = tX)
}

## SQL of the weight (NULL: none), of y - offset, and of the condition that
## a row is used (every used column present).
db_row_sql <- function(src, plan) {
    w <- if (!is.null(plan$weights)) sql_num(src, plan$weights)
    y0 <- sql_num(src, plan$y[1L])
    for (o in plan$offset) y0 <- sprintf("%s - %s", y0, sql_num(src, o))
    complete <- paste(sprintf("%s IS NOT NULL", vapply(plan$used, function(v)
        sql_col(src, v), "")), collapse = " AND ")
    list(w = w, y0 = sprintf("(%s)", y0), complete = complete)
}
