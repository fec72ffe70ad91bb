## Benchmark: fits on a table in a DuckDB file against the in-memory fit of
## the same rows.  The data are generated inside the database (random
## effects in level tables, joined; normal errors by Box-Muller).  Every
## fit runs in a fresh R process, which reports its time, the split of it
## (scans, assembly, optimizer) and its peak resident memory (VmHWM, which
## counts DuckDB's own memory: it runs in the process).  Both routes start
## from the same state: ruvo, DBI and duckdb loaded and a connection to the
## database file open (the in-memory fit reads its rows from it); the peak
## above that state, measured in each process right after it connects, is
## the memory a fit costs, and the ratio of the routes is taken from it.
## The peak above an idle R process (ruvo and DBI loaded, no connection) is
## printed too.
##
##   Rscript bench/db.R [sizes]   (default sizes: 1e7 1e8; the in-memory
##                                 comparison at 1e7)
##
## Environment: RUVO_BENCH_DESIGNS (comma-separated among crossed, nested,
## binomial), RUVO_BENCH_DIR (where the database files go; default a
## temporary directory; they are removed at the end), RUVO_BENCH_THREADS
## (DuckDB's threads, default 4) and RUVO_BENCH_MEMORY (DuckDB's memory
## limit in the fits, default 256MB: the aggregates spill to disk beyond
## it), RUVO_BENCH_MEM_MAX (largest n of the in-memory fits, default 1e7),
## RUVO_BENCH_FIT_THREADS (the option ruvo.threads in the fit processes,
## default 1).
##
## Designs: crossed (1 | a) + (1 | b), 10 000 x 1 000 levels; nested
## (1 + x | g), 100 000 groups; binomial s ~ x + (1 | c) + (1 | d), crossed
## with 1 000 x 100 levels (the issue leaves the levels of the generalized
## benchmark open: a design of that size has every pair of levels observed
## at n = 1e7, 1e5 cells per pass).
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e7, 1e8)
if (!requireNamespace("duckdb", quietly = TRUE)) {
    cat("bench/db.R: duckdb is not installed (make bench-deps); skipped\n")
    quit(status = 0L)
}
lib <- Sys.getenv("R_LIBS")
base <- Sys.getenv("RUVO_BENCH_DIR", tempdir())
dir.create(base, showWarnings = FALSE, recursive = TRUE)
dir <- tempfile("ruvo-db-bench", tmpdir = base)
dir.create(dir)
threads <- as.integer(Sys.getenv("RUVO_BENCH_THREADS", "4"))
memory <- Sys.getenv("RUVO_BENCH_MEMORY", "256MB")
mem_max <- as.numeric(Sys.getenv("RUVO_BENCH_MEM_MAX", "1e7"))
fit_threads <- as.integer(Sys.getenv("RUVO_BENCH_FIT_THREADS", "1"))

## One fit in a child process: code evaluated with 'db' (the database
## file) defined and mark() recording the peak so far as the baseline (the
## fits call it once connected); the child prints "time peak_kB ..." on its
## last line.
child <- function(code, db) {
    f <- tempfile(fileext = ".R", tmpdir = dir)
    writeLines(c("suppressPackageStartupMessages({library(ruvo); library(DBI)})",
                 sprintf("options(ruvo.threads = %d)", fit_threads),
                 sprintf("db <- %s", deparse(db)),
                 "vmhwm <- function() { st <- readLines('/proc/self/status'); as.numeric(gsub('[^0-9]', '', st[grepl('^VmHWM', st)])) }",
                 "mark <- function() base_kB <<- vmhwm()",
                 "base_kB <- NA",
                 "t0 <- proc.time()[['elapsed']]",
                 code,
                 "el <- proc.time()[['elapsed']] - t0",
                 "hwm <- vmhwm()",
                 "sp <- if (exists('fit') && methods::is(fit, 'merDB')) unlist(fit@db[c('time_queries', 'time_assembly', 'time_fit')]) else NULL",
                 "sp <- c(sp, rep(NA, 3))[1:3]",
                 "cat(sprintf('\\nRESULT %.3f %.0f %s %s %s %s %s %.0f\\n', el, hwm, if (exists('scans')) scans else NA, if (exists('passes')) passes else NA, sp[1], sp[2], sp[3], base_kB))"), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE, stderr = TRUE,
                   env = if (nzchar(lib)) paste0("R_LIBS=", lib))
    r <- grep("^RESULT", out, value = TRUE)
    if (!length(r)) { cat(out, sep = "\n"); stop("the child process failed") }
    v <- strsplit(sub("^RESULT ", "", r[length(r)]), " ")[[1L]]
    list(time = as.numeric(v[1L]), peak_MB = as.numeric(v[2L]) / 1024,
         scans = suppressWarnings(as.integer(v[3L])),
         passes = suppressWarnings(as.integer(v[4L])),
         split = suppressWarnings(as.numeric(v[5:7])),
         base_MB = suppressWarnings(as.numeric(v[8L])) / 1024)
}

## The data, generated inside the database (file db), with DuckDB's
## threads and a memory limit of a few GB for the generation.
make_data <- function(db, n) {
    con <- DBI::dbConnect(duckdb::duckdb(), db)
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    x <- function(sql) invisible(DBI::dbExecute(con, sql))
    x(sprintf("SET threads = %d", threads))
    x("SET memory_limit = '4GB'")
    x("SET preserve_insertion_order = false")
    x("SELECT setseed(0.5)")
    norm <- "sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random())"
    lev <- function(name, col, m, sd)
        x(sprintf("CREATE OR REPLACE TABLE %s AS SELECT CAST(range AS INTEGER) AS %s, %s * %s AS e FROM range(%d)",
                  name, col, sd, norm, m))
    lev("ea", "a", 10000L, 1); lev("eb", "b", 1000L, 0.5)
    lev("ec", "c", 1000L, 1); lev("ed", "d", 100L, 0.5)
    x(sprintf("CREATE OR REPLACE TABLE eg AS SELECT CAST(range AS INTEGER) AS g, %s AS e0, 0.3 * %s AS e1 FROM range(100000)",
              norm, norm))
    x(sprintf(paste("CREATE OR REPLACE TABLE raw AS SELECT CAST(floor(random() * 10000) AS INTEGER) AS a,",
                    "CAST(floor(random() * 1000) AS INTEGER) AS b,",
                    "CAST(floor(random() * 1000) AS INTEGER) AS c,",
                    "CAST(floor(random() * 100) AS INTEGER) AS d,",
                    "CAST(floor(random() * 100000) AS INTEGER) AS g,",
                    "%s AS x, %s AS eps, random() AS v FROM range(%.0f)"), norm, norm, n))
    x(paste("CREATE OR REPLACE TABLE obs AS SELECT raw.a, raw.b, raw.c, raw.d, raw.g, raw.x,",
            "10 + 0.5 * raw.x + ea.e + eb.e + raw.eps AS yc,",
            "10 + 0.5 * raw.x + eg.e0 + eg.e1 * raw.x + raw.eps AS yn,",
            "CASE WHEN raw.v < 1 / (1 + exp(-(-0.5 + 0.3 * raw.x + ec.e + ed.e))) THEN 1 ELSE 0 END AS s",
            "FROM raw JOIN ea ON raw.a = ea.a JOIN eb ON raw.b = eb.b",
            "JOIN ec ON raw.c = ec.c JOIN ed ON raw.d = ed.d JOIN eg ON raw.g = eg.g"))
    x("DROP TABLE raw")
    x("CHECKPOINT")
}

## The database fit: the user's own connection to the file, with DuckDB's
## threads and memory limit set as a user would.
fit_db <- function(formula, family = NULL)
    c(sprintf("con <- dbConnect(duckdb::duckdb(), db, read_only = TRUE, config = list(threads = '%d', memory_limit = '%s', temp_directory = %s))",
              threads, memory, deparse(file.path(dir, "spill"))),
      "mark()",
      if (is.null(family))
          sprintf("fit <- lmm(%s, db_table(con, 'obs'), REML = FALSE)", formula)
      else sprintf("fit <- glmm(%s, db_table(con, 'obs'), family = %s)", formula, family),
      "scans <- fit@db$scans",
      "passes <- if (is.null(fit@db$passes)) NA else fit@db$passes",
      "print(fixef(fit))",
      "dbDisconnect(con, shutdown = TRUE)")
fit_mem <- function(formula, cols, family = NULL)
    c(sprintf("con <- dbConnect(duckdb::duckdb(), db, read_only = TRUE, config = list(threads = '%d'))", threads),
      "mark()",
      sprintf("d <- dbGetQuery(con, 'SELECT %s FROM obs')", cols),
      "dbDisconnect(con, shutdown = TRUE)",
      if (is.null(family)) sprintf("fit <- lmm(%s, d, REML = FALSE)", formula)
      else sprintf("fit <- glmm(%s, d, family = %s)", formula, family))

idle <- child("invisible(NULL)", "")
## the packages loaded and a DuckDB connection (to an in-memory database)
## open, for reference; the fits' own baselines are measured in them
loaded <- child(c("con <- dbConnect(duckdb::duckdb())", "dbDisconnect(con, shutdown = TRUE)"), "")
rows <- list()
add <- function(design, n, route, r) {
    row <- data.frame(design = design, n = n, route = route, time_s = r$time,
                      scans = r$scans, passes = r$passes, scan_s = r$split[1L],
                      assembly_s = r$split[2L], fit_s = r$split[3L], peak_MB = r$peak_MB,
                      base_MB = r$base_MB, above_base_MB = r$peak_MB - r$base_MB,
                      above_idle_MB = r$peak_MB - idle$peak_MB)
    ## each row as it is measured (the whole table follows at the end)
    print(row, row.names = FALSE, digits = 4)
    rows[[length(rows) + 1L]] <<- row
}
designs <- list(crossed = list(f = "yc ~ x + (1 | a) + (1 | b)", cols = "yc, x, a, b"),
                nested = list(f = "yn ~ x + (1 + x | g)", cols = "yn, x, g"),
                binomial = list(f = "s ~ x + (1 | c) + (1 | d)", cols = "s, x, c, d",
                                family = "binomial"))
pick <- Sys.getenv("RUVO_BENCH_DESIGNS")
if (nzchar(pick)) designs <- designs[strsplit(pick, ",")[[1L]]]
for (n in sizes) {
    db <- file.path(dir, sprintf("obs%.0f.duckdb", n))
    t0 <- proc.time()[["elapsed"]]
    make_data(db, n)
    cat(sprintf("n = %.0f: data generated in %.0f s, file %.0f MB\n", n,
                proc.time()[["elapsed"]] - t0, file.size(db) / 2^20))
    for (nm in names(designs)) {
        de <- designs[[nm]]
        add(nm, n, "database", child(fit_db(de$f, de$family), db))
        if (n <= mem_max && is.null(de$family))
            add(nm, n, "in memory", child(fit_mem(de$f, de$cols, de$family), db))
    }
    unlink(db)
}
tab <- do.call(rbind, rows)
cat(sprintf("idle R process (ruvo and DBI loaded): peak %.0f MB; with duckdb loaded and a connection to an in-memory database opened: %.0f MB\n",
            idle$peak_MB, loaded$peak_MB))
cat("base_MB: each fit's own peak once connected to the file (the common state of both routes);",
    "above_base_MB: its peak above that; above_idle_MB: above the idle process\n")
cat(sprintf("DuckDB: %d threads, memory limit %s in the database fits; ruvo.threads = %d\n",
            threads, memory, fit_threads))
print(tab, row.names = FALSE, digits = 4)
## ratios at the sizes with both routes
both <- merge(tab[tab$route == "database", ], tab[tab$route == "in memory", ],
              by = c("design", "n"), suffixes = c(".db", ".mem"))
if (nrow(both)) {
    cat("\ndatabase against in memory (goals: time <= 2, memory above the common baseline <= 0.1;",
        "memory_ratio_idle: the old ratio, above the idle process)\n")
    print(data.frame(design = both$design, n = both$n,
                     time_ratio = both$time_s.db / both$time_s.mem,
                     memory_ratio = both$above_base_MB.db / both$above_base_MB.mem,
                     memory_ratio_idle = both$above_idle_MB.db / both$above_idle_MB.mem),
          row.names = FALSE, digits = 3)
}
unlink(dir, recursive = TRUE)
