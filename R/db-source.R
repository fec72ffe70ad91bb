## Tables in a database as the data of a fit: where the rows live, how the
## queries on them are written and run, and the temporary tables a fit
## leaves there for its own use (removed on exit, error or interrupt).
##
## DBI (and dbplyr for lazy tables, duckdb for files) are suggested
## packages: nothing here runs unless the user hands such a table.

need_package <- function(p, why) {
    if (!requireNamespace(p, quietly = TRUE))
        stop(gettextf("package '%s' is needed %s; install it first", p, why),
             call. = FALSE)
}

## db_table(con, name): a table (or view) of a DBI connection as the data
## of lmm() and glmm().  'name' is the table's name, or a DBI::Id for a
## table in a schema.  Only its existence is checked here.
db_table <- function(con, name) {
    need_package("DBI", "for a table in a database")
    if (!methods::is(con, "DBIConnection"))
        stop("'con' must be a DBI connection", call. = FALSE)
    if (!DBI::dbIsValid(con))
        stop("the connection 'con' is closed", call. = FALSE)
    if (!(methods::is(name, "Id") ||
          (is.character(name) && length(name) == 1L && !is.na(name) &&
           nzchar(name))))
        stop("'name' must be a table name (one string) or a DBI::Id",
             call. = FALSE)
    if (!isTRUE(DBI::dbExistsTable(con, name)))
        stop(gettextf("table '%s' not found in the database", db_label(name)),
             call. = FALSE)
    structure(list(con = con, name = name), class = "ruvo_db_table")
}

print.ruvo_db_table <- function(x, ...) {
    cat(sprintf("<table %s of a %s connection>\n", db_label(x$name),
                class(x$con)[1L]))
    invisible(x)
}

db_label <- function(name) {
    if (methods::is(name, "Id")) paste(unname(unlist(name@name)), collapse = ".")
    else name
}

## TRUE for what the fitting functions take as a table in a database: a
## db_table(), a lazy table of dbplyr, or the path of a Parquet or CSV file
## (opened in an in-process DuckDB).
is_db_data <- function(data)
    inherits(data, c("ruvo_db_table", "tbl_lazy")) ||
    (is.character(data) && length(data) == 1L && !is.na(data) &&
     grepl("\\.(parquet|csv)$", data, ignore.case = TRUE))

## The source of the queries: the connection, the FROM item (the table's
## quoted name, or the lazy table's query as a subquery), the engine and a
## record of the queries run (env: sql, scans).  A file is opened in a new
## in-process DuckDB, closed when the fit ends (close = TRUE).  With
## settings = TRUE, the connection takes the fit's settings (db_settings)
## until db_cleanup().
db_source <- function(data, settings = TRUE) {
    need_package("DBI", "for a table in a database")
    close <- FALSE
    if (is.character(data)) {
        need_package("duckdb", "to read a Parquet or CSV file")
        if (!file.exists(data))
            stop(gettextf("file '%s' not found", data), call. = FALSE)
        con <- DBI::dbConnect(duckdb::duckdb(config = db_duckdb_config()))
        close <- TRUE
        reader <- if (grepl("\\.parquet$", data, ignore.case = TRUE))
                      "read_parquet" else "read_csv_auto"
        ## the path as a string literal quoted by DBI
        from <- sprintf("%s(%s)", reader,
                        as.character(DBI::dbQuoteString(con, data)))
        label <- data
    } else if (inherits(data, "tbl_lazy")) {
        need_package("dbplyr", "for a lazy table")
        con <- dbplyr::remote_con(data)
        from <- sprintf("(%s)", as.character(dbplyr::sql_render(data)))
        label <- "a lazy table"
    } else {
        con <- data$con
        from <- as.character(DBI::dbQuoteIdentifier(con, data$name))
        label <- db_label(data$name)
    }
    if (!DBI::dbIsValid(con)) stop("the connection is closed", call. = FALSE)
    ## SQLite's logarithm (for the weights' term of the likelihood) comes
    ## with RSQLite's math functions
    if (db_engine(con) == "sqlite") try(RSQLite::initExtension(con, "math"), silent = TRUE)
    log <- new.env(parent = emptyenv())
    log$sql <- character(0)
    log$scans <- 0L
    log$temp <- character(0)
    log$registered <- character(0)
    log$ids <- new.env(parent = emptyenv())
    src <- structure(list(con = con, from = from, label = label,
                          engine = db_engine(con), close = close, log = log),
                     class = "ruvo_db_source")
    if (settings) {
        db_scan_memory(src)
        db_settings(src)
    }
    src
}

## The settings of the in-process DuckDB that a fit opens for a file: the
## option ruvo.duckdb_config (a named list of DuckDB's settings), by
## default a memory limit of 1 GB, beyond which DuckDB spills its
## aggregates to a temporary directory (one in R's session directory).
db_duckdb_config <- function() {
    cfg <- getOption("ruvo.duckdb_config", list(memory_limit = "1GB"))
    if (!is.list(cfg) || (length(cfg) && is.null(names(cfg))))
        stop("option 'ruvo.duckdb_config' must be a named list of DuckDB settings",
             call. = FALSE)
    if (is.null(cfg$temp_directory))
        cfg$temp_directory <- file.path(tempdir(), "ruvo-duckdb")
    lapply(cfg, as.character)
}

## Engine of a connection, for the few types that differ by engine; any
## other (Spark among them) gets standard SQL.
db_engine <- function(con) {
    cl <- class(con)
    if (any(grepl("duckdb", cl, ignore.case = TRUE))) "duckdb"
    else if (any(cl == "SQLiteConnection")) "sqlite"
    else if (any(cl %in% c("PqConnection", "PostgreSQLConnection"))) "postgres"
    else "ansi"
}

## ------------------------------------------------------------ SQL text

## A quoted identifier (each name quoted once by DBI per source).
sql_id <- function(src, name) {
    if (length(name) != 1L)
        return(vapply(name, function(v) sql_id(src, v), "", USE.NAMES = FALSE))
    ids <- src$log$ids
    v <- ids[[name]]
    if (is.null(v)) {
        v <- as.character(DBI::dbQuoteIdentifier(src$con, name))
        assign(name, v, envir = ids)
    }
    v
}

## A column of the source (alias ruvo_s) or of a joined table (ruvo_k).
sql_col <- function(src, name, table = "ruvo_s")
    paste0(sql_id(src, table), ".", sql_id(src, name))

## A column as a double.
sql_num <- function(src, name) {
    type <- if (src$engine == "postgres") "DOUBLE PRECISION" else "DOUBLE"
    sprintf("CAST(%s AS %s)", sql_col(src, name), type)
}

## A number computed by the package (never a user's value) as a literal of
## type double in every engine: exponent form with 17 significant digits.
sql_lit <- function(v) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v))
        stop("internal error: a number to be written into a query is not finite")
    s <- sprintf("%.16e", v)
    if (v < 0) paste0("(", s, ")") else s
}

## The product of SQL factors (1 when there are none).
sql_prod <- function(f) if (length(f)) paste(f, collapse = " * ") else "1.0e+00"

## ------------------------------------------------------------- running

## Runs a query that returns rows; 'scan' says whether it reads the whole
## table (counted in the fit), 'low' whether it runs under the scans'
## lower memory limit (db_low_memory) with DuckDB's cached blocks dropped
## after it.  A failure stops with the database's message and what the
## fit was doing.
db_get <- function(src, sql, what, scan = TRUE, low = TRUE) {
    if (!DBI::dbIsValid(src$con))
        stop(gettextf("the connection was closed while %s", what),
             call. = FALSE)
    src$log$sql <- c(src$log$sql, sql)
    if (scan) {
        src$log$scans <- src$log$scans + 1L
        on.exit(db_release(src, evict = low))
    }
    run <- function() DBI::dbGetQuery(src$con, sql)
    tryCatch(if (scan && low) db_low_memory(src, run) else run(),
             error = function(e)
                 stop(gettextf("the database could not run the query for %s: %s",
                               what, conditionMessage(e)), call. = FALSE))
}

## Runs run(), a query that scans the table, on DuckDB under a memory
## limit lower than the connection's (option ruvo.db_scan_memory, default
## 64MB; NULL or FALSE for none): DuckDB keeps the blocks it reads cached
## up to its limit, so that a scan's memory grows to the limit whatever its
## aggregate needs.  A query whose aggregate needs more stops with
## DuckDB's out-of-memory error: it runs again under the connection's
## limit, as do the fit's later queries.
db_low_memory <- function(src, run) {
    low <- db_scan_memory(src)
    if (is.null(low)) return(run())
    ml <- db_memory_limit(src)
    set <- function(v) DBI::dbExecute(src$con, paste("SET memory_limit =",
                                                     DBI::dbQuoteString(src$con, v)))
    if (inherits(try(set(low), silent = TRUE), "try-error")) return(run())
    on.exit(try(if (DBI::dbIsValid(src$con)) set(ml), silent = TRUE))
    tryCatch(run(), error = function(e) {
        if (!grepl("out of memory", conditionMessage(e), ignore.case = TRUE)) stop(e)
        src$log$scan_memory <- FALSE
        set(ml)
        run()
    })
}

## The lower memory limit of the fit's scans on DuckDB (a string of
## DuckDB's), or NULL where none applies: another engine, the option
## unset, a limit not below the connection's, or a query of the fit that
## needed more.  A malformed option stops (db_source checks it first).
db_scan_memory <- function(src) {
    if (src$engine != "duckdb" || isFALSE(src$log$scan_memory)) return(NULL)
    low <- getOption("ruvo.db_scan_memory", "64MB")
    if (is.null(low) || isFALSE(low)) return(NULL)
    if (!is.character(low) || length(low) != 1L || is.na(db_bytes(low)))
        stop("option 'ruvo.db_scan_memory' must be a memory size such as \"64MB\" (or FALSE)",
             call. = FALSE)
    ml <- tryCatch(DBI::dbGetQuery(src$con, "SELECT current_setting('memory_limit') AS m")$m,
                   error = function(e) NA_character_)
    cur <- db_bytes(ml)
    if (is.na(cur) || db_bytes(low) >= cur) return(NULL)
    low
}

## Bytes of a memory size as DuckDB writes it ("244.1 MiB", "64MB", "1GB").
db_bytes <- function(s) {
    m <- regmatches(s, regexec("^\\s*([0-9.]+)\\s*([KMGT]?)(I?)B?\\s*$", toupper(s)))[[1L]]
    if (length(m) != 4L || is.na(v <- suppressWarnings(as.numeric(m[2L])))) return(NA_real_)
    base <- if (nzchar(m[4L])) 1024 else 1000
    v * base^match(m[3L], c("", "K", "M", "G", "T")) / base
}

## DuckDB keeps the memory of a finished query for later ones, in the R
## process: the blocks of the table it read stay cached up to its memory
## limit.  Setting the limit (to the value it has) hands freed memory
## back; with evict = TRUE (after a scan), a limit of a few MB set for a
## moment first drops the cached blocks, so that the R side's work between
## scans does not sit on top of them.  Never fails.
db_release <- function(src, evict = FALSE) {
    if (src$engine != "duckdb" || !DBI::dbIsValid(src$con)) return(invisible())
    try({
        ml <- db_memory_limit(src)
        if (evict) try(DBI::dbExecute(src$con, "SET memory_limit = '4MB'"), silent = TRUE)
        DBI::dbExecute(src$con, paste("SET memory_limit =", DBI::dbQuoteString(src$con, ml)))
    }, silent = TRUE)
    invisible()
}

## DuckDB's memory limit as a value to set it back to.  DuckDB shows it
## cut to one decimal ("953.6 MiB" for 1GB): set back as shown it would
## shrink by a little at every setting; the middle of the shown value's
## last digit, in bytes, shows as the same value again.
db_memory_limit <- function(src) {
    ml <- DBI::dbGetQuery(src$con, "SELECT current_setting('memory_limit') AS m")$m
    b <- db_bytes(ml)
    m <- regmatches(ml, regexec("^\\s*[0-9]+\\.([0-9])\\s*([KMGT])iB\\s*$", ml))[[1L]]
    if (is.na(b) || length(m) != 3L) return(ml)
    sprintf("%.0fB", floor(b + 0.05 * 1024^match(m[3L], c("K", "M", "G", "T"))))
}

## The settings of a DuckDB connection for the fit's queries, the user's
## values kept to be put back by db_cleanup(): insertion order not
## preserved (the results are grouped, and sorted where their order
## counts), which spares DuckDB buffers of the scans and of the temporary
## tables of results.
db_settings <- function(src) {
    if (src$engine != "duckdb") return(invisible())
    try({
        old <- DBI::dbGetQuery(src$con,
                               "SELECT current_setting('preserve_insertion_order') AS v")$v
        if (!identical(as.character(old), "false")) {
            DBI::dbExecute(src$con, "SET preserve_insertion_order = false")
            src$log$restore <- sprintf("SET preserve_insertion_order = %s",
                                       if (isTRUE(as.logical(old))) "true" else "false")
        }
    }, silent = TRUE)
    invisible()
}

## Runs a query that scans the table and returns one row per group (a
## result of the size of the model's crossproducts), whole.
db_fetch <- function(src, sql, what, low = TRUE) db_get(src, sql, what, low = low)

## Runs a query that scans the table and hands its result, chunk by chunk
## of at most 'chunk' rows, to fun(); nothing of it is kept here.  DuckDB
## materializes a whole result before the first fetch, in the R process:
## there the query fills a temporary table (which DuckDB spills to disk
## under its memory limit), read back in ranges of its row numbers and
## dropped at once.  Other engines stream the result set.
db_stream <- function(src, sql, what, fun, chunk = db_chunk_rows()) {
    if (!DBI::dbIsValid(src$con))
        stop(gettextf("the connection was closed while %s", what), call. = FALSE)
    src$log$sql <- c(src$log$sql, sql)
    src$log$scans <- src$log$scans + 1L
    fail <- function(e)
        stop(gettextf("the database could not run the query for %s: %s",
                      what, conditionMessage(e)), call. = FALSE)
    if (src$engine == "duckdb") {
        name <- db_temp_name(src)
        on.exit({ db_drop_temp(src, name); db_release(src, evict = TRUE) })
        tab <- sql_id(src, name)
        tryCatch(db_low_memory(src, function()
                     DBI::dbExecute(src$con, sprintf("CREATE TEMPORARY TABLE %s AS %s", tab, sql))),
                 error = fail)
        db_release(src)
        n <- as.double(tryCatch(DBI::dbGetQuery(src$con, sprintf("SELECT COUNT(*) AS n FROM %s", tab)),
                                error = fail)$n)
        for (from in seq(0, max(n - 1, 0), by = chunk)) {
            d <- tryCatch(DBI::dbGetQuery(src$con, sprintf(
                     "SELECT * FROM %s WHERE rowid >= %.0f AND rowid < %.0f", tab, from, from + chunk)),
                     error = fail)
            fun(d)
            rm(d)
        }
        return(invisible())
    }
    rs <- tryCatch(DBI::dbSendQuery(src$con, sql), error = fail)
    on.exit(try(DBI::dbClearResult(rs), silent = TRUE))
    repeat {
        d <- tryCatch(DBI::dbFetch(rs, n = chunk), error = fail)
        fun(d)
        if (nrow(d) < chunk || DBI::dbHasCompleted(rs)) break
        rm(d)
    }
    invisible()
}

## Rows per chunk of a query's result read into R (option ruvo.db_chunk).
db_chunk_rows <- function() {
    v <- getOption("ruvo.db_chunk", 250000)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1)
        stop("option 'ruvo.db_chunk' must be a positive number of rows", call. = FALSE)
    floor(v)
}

## A new name for a temporary table of the fit, recorded for db_cleanup().
db_temp_name <- function(src) {
    name <- paste0("ruvo_tmp_", paste(sample(c(letters, 0:9), 12L, TRUE), collapse = ""))
    src$log$temp <- c(src$log$temp, name)
    name
}

## Drops a temporary table of the fit now (never fails).
db_drop_temp <- function(src, name) {
    if (name %in% src$log$registered) {
        try(duckdb::duckdb_unregister(src$con, name), silent = TRUE)
        src$log$registered <- setdiff(src$log$registered, name)
    } else if (src$engine == "sqlite")
        try(if (DBI::dbIsValid(src$con))
                DBI::dbExecute(src$con, paste("DROP TABLE IF EXISTS", sql_id(src, name))),
            silent = TRUE)
    else try(if (DBI::dbIsValid(src$con) && DBI::dbExistsTable(src$con, name))
                 DBI::dbRemoveTable(src$con, name), silent = TRUE)
    src$log$temp <- setdiff(src$log$temp, name)
    invisible()
}

## Writes a small data frame into a new temporary table of the connection
## and returns its name; db_cleanup() removes it.  With scratch = TRUE (a
## table that lives for one query), DuckDB reads the data frame where it is
## (a registered view), which costs no copy.
db_temp <- function(src, df, scratch = FALSE) {
    ## a plan of the queries only names the tables it would write
    if (isTRUE(src$log$dry))
        return(sprintf("ruvo_tmp_%d", length(src$log$temp <- c(src$log$temp, ""))))
    name <- db_temp_name(src)
    if (scratch && src$engine == "duckdb") {
        src$log$registered <- c(src$log$registered, name)
        tryCatch(duckdb::duckdb_register(src$con, name, df),
                 error = function(e)
                     stop(gettextf("the database could not create a temporary table: %s",
                                   conditionMessage(e)), call. = FALSE))
        return(name)
    }
    ## SQLite: the table's definition by DBI and one insert with the
    ## values bound (a fraction of dbWriteTable's cost, once per pass)
    tryCatch(if (src$engine == "sqlite") {
                 DBI::dbExecute(src$con, DBI::sqlCreateTable(src$con, name, df, row.names = FALSE,
                                                             temporary = TRUE))
                 DBI::dbExecute(src$con, sprintf("INSERT INTO %s VALUES (%s)", sql_id(src, name),
                                                 paste(rep("?", ncol(df)), collapse = ", ")),
                                params = unname(as.list(df)))
             } else DBI::dbWriteTable(src$con, name, df, temporary = TRUE),
             error = function(e)
                 stop(gettextf("the database could not create a temporary table: %s",
                               conditionMessage(e)), call. = FALSE))
    name
}

## Removes the fit's temporary tables (and closes a connection the fit
## opened); never fails, since it runs on the way out of errors too.
db_cleanup <- function(src) {
    for (nm in src$log$temp) db_drop_temp(src, nm)
    for (sql in src$log$restore)
        try(if (DBI::dbIsValid(src$con)) DBI::dbExecute(src$con, sql), silent = TRUE)
    src$log$restore <- NULL
    if (isTRUE(src$close)) try(DBI::dbDisconnect(src$con, shutdown = TRUE),
                               silent = TRUE)
    invisible()
}

## Column names and R types of the source, from a few of its rows.
db_columns <- function(src) {
    sql <- sprintf("SELECT * FROM %s AS %s LIMIT 10", src$from,
                   sql_id(src, "ruvo_s"))
    df <- db_get(src, sql, "reading the table's columns", scan = FALSE)
    lapply(df, function(v) class(v)[1L])
}
