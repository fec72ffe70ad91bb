## Methods of models fitted where the data live.  Everything that needs only
## the criterion and the crossproducts is the mer method (print, summary
## with Satterthwaite df, fixef, ranef with condVar, VarCorr, logLik, AIC,
## BIC, vcov, confint, anova, tidy, glance); what needs the rows refuses.

db_needs_rows <- function(what)
    stop(gettextf("%s needs the observations, which stay in the database for this fit: compute it there (the fixed effects are fixef(), the random effects ranef())",
                  what), call. = FALSE)

## Stops for a function that refits or draws new responses.
db_refuse <- function(x, what) {
    if (rowless(x))
        stop(gettextf("%s is not available for a model fitted on a table in a database (it needs new responses for every row)",
                      what), call. = FALSE)
    invisible(x)
}

## The rows of the fit's table with columns of the fit (.fitted, .resid):
## a lazy table of dbplyr over a query, or, when 'table' names one, a new
## table of the database written with them (db_table() of it returned).
## The query joins small temporary tables of the random effects (and of
## the fixed factors' cells); for a lazy table they stay until the
## connection closes, for a named table they are removed once it is
## written.
db_rows_query <- function(x, cols, table = NULL, what, link = FALSE) {
    s <- x@db$source
    if (is.null(s) || any(vapply(x@db$plan$random, function(r) length(r$design$factors) > 0L, TRUE)))
        db_needs_rows(what)
    if (!DBI::dbIsValid(s$con)) stop("the connection of the fit is closed", call. = FALSE)
    if (is.null(table)) need_package("dbplyr", sprintf("for %s as a lazy table (or name an output 'table')", what))
    else if (!is.character(table) || length(table) != 1L || is.na(table) || !nzchar(table))
        stop("'table' must be the name of a new table", call. = FALSE)
    ## (a lazy table's query runs later, with the user's settings)
    src <- db_source(structure(list(con = s$con, name = "x"), class = "ruvo_db_table"),
                     settings = FALSE)
    src$from <- s$from
    src$label <- s$label
    if (!is.null(table)) {
        if (isTRUE(DBI::dbExistsTable(src$con, table)))
            stop(gettextf("table '%s' exists already: name a new table", table), call. = FALSE)
        on.exit(db_cleanup(src), add = TRUE)
    }
    plan <- x@db$plan
    ref <- x@db$ref
    lay <- x@db$layout
    btabs <- db_b_tables(src, plan, ref, lay, db_b_list(x@ranef, lay))
    ## a generalized fit: fitted values on the response scale (the linear
    ## predictor with link = TRUE), response residuals y - mu
    fam <- if (db_generalized(x)) x@db$family else "gaussian"
    gf <- db_glm_from(src, plan, ref, lay, unname(x@fixef), btabs, fam)
    fit <- sql_col(src, if (link) "ruvo_eta" else "ruvo_mu")
    res <- sprintf("(%s - %s)", sql_num(src, plan$y[1L]), sql_col(src, "ruvo_mu"))
    out <- c(vapply(names(plan$types), function(v) sql_col(src, v), ""),
             if (".fitted" %in% cols) sprintf("%s AS %s", fit, sql_id(src, ".fitted")),
             if (".resid" %in% cols) sprintf("%s AS %s", res, sql_id(src, ".resid")))
    cond <- db_row_sql(src, plan)$complete
    sql <- sprintf("SELECT %s FROM %s AS %s WHERE %s", paste(out, collapse = ", "), gf$from,
                   sql_id(src, "ruvo_s"), cond)
    if (is.null(table)) return(dplyr::tbl(src$con, dbplyr::sql(sql)))
    DBI::dbExecute(src$con, sprintf("CREATE TABLE %s AS %s", sql_id(src, table), sql))
    db_table(src$con, table)
}

fitted.merDB <- function(object, table = NULL, ...)
    db_rows_query(object, ".fitted", table, "fitted()")
residuals.merDB <- function(object, table = NULL, ...)
    db_rows_query(object, ".resid", table, "residuals()")
augment.merDB <- function(x, table = NULL, ...)
    db_rows_query(x, c(".fitted", ".resid"), table, "augment()")
predict.merDB <- function(object, newdata = NULL, type = c("link", "response"), ...) {
    type <- match.arg(type)
    if (is.null(newdata))
        return(db_rows_query(object, ".fitted", NULL, "predict()", link = type == "link"))
    NextMethod()
}

## Profiles of a generalized fit refit it by passes over the table (its
## connection must be open); bootstrap intervals are not available: Wald
## intervals of its fixed effects instead.
confint.merDB <- function(object, parm, level = 0.95, method = c("profile", "Wald", "boot"),
                          ...) {
    method <- match.arg(method)
    if (db_generalized(object) && method == "profile") {
        check_dots(list(...), "confint")
        if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
            stop("'level' must be a single number between 0 and 1", call. = FALSE)
        ci <- db_glmm_confint(object, resolve_parm(object, if (missing(parm)) NULL else parm),
                              level)
        if (!is.null(ci)) return(ci)
        message("the connection of the fit is closed, so its profiles cannot be computed: Wald intervals of the fixed effects")
        method <- "Wald"
    }
    if (db_generalized(object) && method != "Wald") {
        message("bootstrap intervals are not available for a generalized model fitted on a table in a database: Wald intervals of the fixed effects")
        method <- "Wald"
    }
    if (db_generalized(object) && missing(parm)) parm <- names(object@fixef)
    if (missing(parm)) confint.mer(object, level = level, method = method, ...)
    else confint.mer(object, parm, level = level, method = method, ...)
}
model.frame.merDB <- function(formula, ...) db_needs_rows("model.frame()")
model.matrix.merDB <- function(object, ...) db_needs_rows("model.matrix()")
weights.merDB <- function(object, ...) db_needs_rows("weights()")
simulate.merDB <- function(object, ...) db_refuse(object, "simulate()")

## The SQL of the queries a fit ran, in order (pass 1 first), and their
## count of scans of the table.
db_queries <- function(fit) {
    if (!is(fit, "merDB")) stop("'fit' must be a model fitted on a table in a database",
                                call. = FALSE)
    structure(fit@db$queries, scans = fit@db$scans, class = "ruvo_db_queries")
}

print.ruvo_db_queries <- function(x, ...) {
    if (!is.null(attr(x, "note"))) cat(attr(x, "note"), "\n", sep = "")
    else cat(sprintf("%d queries, %d scans of the table\n", length(x), attr(x, "scans")))
    for (i in seq_along(x)) cat(sprintf("-- query %d\n%s\n", i, x[[i]]))
    invisible(x)
}

## The queries a fit of formula on a table in a database would run, built
## without running them (only the table's column types are read, from a
## few rows).  Numbers that earlier queries compute appear as placeholders:
## {beta0[j]} the reference fit's coefficients, {beta[j]} the fixed effects
## of a pass of a generalized fit; the small temporary tables a fit writes
## (the fixed factors' cells, the random effects of a pass) appear by name.
db_show_queries <- function(formula, data, family = stats::gaussian, weights = NULL,
                            offset = NULL, contrasts = NULL) {
    if (!is_db_data(data))
        stop("'data' must be a table in a database (a lazy table, db_table() or a file path)",
             call. = FALSE)
    family <- glmm_family(family)
    glm <- !(family$family == "gaussian" && family$link == "identity")
    fam <- if (glm) db_glm_family(family)
    formula <- db_formula(formula)
    src <- db_source(data)
    on.exit(db_cleanup(src), add = TRUE)
    plan <- db_plan(formula, src, weights, offset, contrasts, glm = glm)
    src$log$dry <- TRUE
    rs <- db_row_sql(src, plan)
    ref <- db_dry_ref(plan)
    sql <- db_pass1(src, plan, rs, run = FALSE)
    p <- length(ref$beta0)
    if (!glm) {
        rsql <- db_residual_sql(src, plan, ref)
        pairs <- db_pairs(plan)
        sql <- c(sql, vapply(seq_along(pairs), function(i)
            db_pass2(src, plan, ref, rsql, pairs[[i]], i == 1L, run = FALSE), ""))
        note <- sprintf("a fit runs these %d queries, each one scan of the table", length(sql))
        sql <- db_placeholders(sql, ref$beta0, "beta0")
    } else {
        E <- db_glmm_effects(plan, ref)
        mk <- db_glmm_keys(E, ref$mono)
        lay <- list(glev = stats::setNames(lapply(plan$groups, function(g) "l1"), plan$groups))
        btabs <- db_dry_btabs(plan, ref)
        beta <- db_sentinels(p) * 3
        sql <- c(sql, db_glmm_sql(src, plan, ref, lay, beta, btabs, fam, mk))
        if (fam == "poisson" || !is.null(weights))
            sql <- c(sql, db_saturated_sql(src, plan, rs))
        note <- paste("a fit runs query 1 once, then query 2 once per pass (the fit reports its passes),",
                      "each with the fixed effects and random effects of the pass",
                      if (length(sql) > 2L) "; query 3 once")
        sql <- db_placeholders(sql, beta, "beta")
    }
    structure(sql, scans = NA_integer_, note = note, class = "ruvo_db_queries")
}

## Distinct positive numbers that stand for coefficients not yet known.
db_sentinels <- function(p) 1.234567e300 * (1 + seq_len(p) * 1e-9)

## The sentinels of v in the SQL replaced by placeholders {name[j]}.
db_placeholders <- function(sql, v, name) {
    for (j in seq_along(v))
        sql <- gsub(sql_lit(v[j]), sprintf("{%s[%d]}", name, j), sql, fixed = TRUE)
    sql
}

## What the queries need of the reference fit, from the formula alone:
## every column of the fixed design kept, sentinels for its coefficients,
## two placeholder levels for each factor.
db_dry_ref <- function(plan) {
    fx <- plan$fixed
    vars <- unique(c(fx$factors, unlist(lapply(plan$random, function(r) r$design$factors))))
    lev <- lapply(stats::setNames(vars, vars), function(v) c("l1", "l2"))
    cells <- if (length(fx$factors))
                 expand.grid(lapply(lev[fx$factors], function(l) factor(l, levels = l)),
                             KEEP.OUT.ATTRS = FALSE)
             else data.frame(row.names = 1L)
    cm <- db_cell_matrix(fx, cells)
    p <- ncol(cm$D)
    list(lev = lev, keep = rep(TRUE, p), mono = cm$mono, cols = colnames(cm$D),
         beta0 = db_sentinels(p),
         zstats = lapply(plan$random, function(r)
             list(mono = db_cell_matrix(r$design, data.frame(row.names = 1L))$mono)))
}

## The random effects' tables of a pass, by name only.
db_dry_btabs <- function(plan, ref) {
    lapply(plan$groups, function(nm) {
        terms <- which(vapply(plan$random, `[[`, "", "name") == nm)
        effects <- list()
        for (k in terms) for (j in seq_along(ref$zstats[[k]]$mono))
            effects[[length(effects) + 1L]] <- list(col = sprintf("b%d_%d", k, j),
                                                    mono = ref$zstats[[k]]$mono[[j]])
        list(name = sprintf("ruvo_tmp_b_%s", gsub("[^A-Za-z0-9]", "_", nm)),
             parts = plan$random[[terms[1L]]]$parts, effects = effects)
    })
}
