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
db_rows_query <- function(x, cols, table = NULL, what) {
    s <- x@db$source
    if (is.null(s) || any(vapply(x@db$plan$random, function(r) length(r$design$factors) > 0L, TRUE)))
        db_needs_rows(what)
    if (!DBI::dbIsValid(s$con)) stop("the connection of the fit is closed", call. = FALSE)
    if (is.null(table)) need_package("dbplyr", sprintf("for %s as a lazy table (or name an output 'table')", what))
    else if (!is.character(table) || length(table) != 1L || is.na(table) || !nzchar(table))
        stop("'table' must be the name of a new table", call. = FALSE)
    src <- db_source(structure(list(con = s$con, name = "x"), class = "ruvo_db_table"))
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
    gf <- db_glm_from(src, plan, ref, lay, unname(x@fixef), btabs, "gaussian")
    out <- c(vapply(names(plan$types), function(v) sql_col(src, v), ""),
             if (".fitted" %in% cols) sprintf("%s AS %s", sql_col(src, "ruvo_mu"), sql_id(src, ".fitted")),
             if (".resid" %in% cols) sprintf("%s AS %s", sql_col(src, "ruvo_e"), sql_id(src, ".resid")))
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
predict.merDB <- function(object, newdata = NULL, ...) {
    if (is.null(newdata)) return(db_rows_query(object, ".fitted", NULL, "predict()"))
    NextMethod()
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
    cat(sprintf("%d queries, %d scans of the table\n", length(x), attr(x, "scans")))
    for (i in seq_along(x)) cat(sprintf("-- query %d\n%s\n", i, x[[i]]))
    invisible(x)
}
