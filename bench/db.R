## Benchmark: fits on a table in DuckDB against the in-memory fit of the
## same rows.  The data are generated inside the database (random effects
## in level tables, joined; normal errors by Box-Muller).  Every fit runs
## in a fresh R process, which reports its time and its peak resident
## memory (VmHWM); an idle process, measured the same way, is the baseline
## that the memory above idle is counted from.
##
##   Rscript bench/db.R [sizes]   (default sizes: 1e7 1e8; the in-memory
##                                 comparison at 1e7)
##
## The binomial fit with crossed factors runs at RUVO_BENCH_GLMM_N rows
## (default 1e6): each of its passes fetches one row per observed pair of
## levels, so that its time grows with the passes times nnz(Z'WZ).
##
## Writes nothing into the package: the database lives in a temporary
## directory.
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e7, 1e8)
if (!requireNamespace("duckdb", quietly = TRUE)) {
    cat("bench/db.R: duckdb is not installed (make bench-deps); skipped\n")
    quit(status = 0L)
}
lib <- Sys.getenv("R_LIBS")
dir <- tempfile("ruvo-db-bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

## One fit in a child process: code evaluated with 'db' (the database
## file) defined; the child prints "time peak_kB" on its last line.
child <- function(code, db) {
    f <- tempfile(fileext = ".R", tmpdir = dir)
    writeLines(c("suppressPackageStartupMessages({library(ruvo); library(DBI)})",
                 sprintf("db <- %s", deparse(db)),
                 "t0 <- proc.time()[['elapsed']]",
                 code,
                 "el <- proc.time()[['elapsed']] - t0",
                 "st <- readLines('/proc/self/status')",
                 "hwm <- as.numeric(gsub('[^0-9]', '', st[grepl('^VmHWM', st)]))",
                 "cat(sprintf('\\nRESULT %.3f %.0f %s %s\\n', el, hwm, if (exists('scans')) scans else NA, if (exists('passes')) passes else NA))"), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE, stderr = TRUE,
                   env = if (nzchar(lib)) paste0("R_LIBS=", lib))
    r <- grep("^RESULT", out, value = TRUE)
    if (!length(r)) { cat(out, sep = "\n"); stop("the child process failed") }
    v <- strsplit(sub("^RESULT ", "", r[length(r)]), " ")[[1L]]
    list(time = as.numeric(v[1L]), peak_MB = as.numeric(v[2L]) / 1024,
         scans = suppressWarnings(as.integer(v[3L])),
         passes = suppressWarnings(as.integer(v[4L])))
}

## The data, generated inside the database.
make_data <- function(db, n) {
    con <- DBI::dbConnect(duckdb::duckdb(), db)
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    x <- function(sql) invisible(DBI::dbExecute(con, sql))
    x("SELECT setseed(0.5)")
    norm <- "sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random())"
    x(sprintf("CREATE OR REPLACE TABLE ea AS SELECT range AS a, %s AS e FROM range(10000)", norm))
    x(sprintf("CREATE OR REPLACE TABLE eb AS SELECT range AS b, 0.5 * %s AS e FROM range(1000)", norm))
    x(sprintf("CREATE OR REPLACE TABLE eg AS SELECT range AS g, %s AS e0, 0.3 * %s AS e1 FROM range(100000)",
              norm, norm))
    x(sprintf(paste("CREATE OR REPLACE TABLE raw AS SELECT CAST(floor(random() * 10000) AS INTEGER) AS a,",
                    "CAST(floor(random() * 1000) AS INTEGER) AS b,",
                    "CAST(floor(random() * 100000) AS INTEGER) AS g,",
                    "%s AS x, %s AS eps, random() AS v FROM range(%.0f)"), norm, norm, n))
    x(paste("CREATE OR REPLACE TABLE obs AS SELECT raw.a, raw.b, raw.g, raw.x,",
            "10 + 0.5 * raw.x + ea.e + eb.e + raw.eps AS yc,",
            "10 + 0.5 * raw.x + eg.e0 + eg.e1 * raw.x + raw.eps AS yn,",
            "CASE WHEN raw.v < 1 / (1 + exp(-(-0.5 + 0.3 * raw.x + ea.e + eb.e))) THEN 1 ELSE 0 END AS s",
            "FROM raw JOIN ea ON raw.a = ea.a JOIN eb ON raw.b = eb.b JOIN eg ON raw.g = eg.g"))
    x("DROP TABLE raw")
}

fit_db <- function(formula, family = NULL)
    c(sprintf("con <- dbConnect(duckdb::duckdb(), db, read_only = TRUE)"),
      if (is.null(family))
          sprintf("fit <- lmm(%s, db_table(con, 'obs'), REML = FALSE)", formula)
      else sprintf("fit <- glmm(%s, db_table(con, 'obs'), family = %s)", formula, family),
      "scans <- fit@db$scans",
      "passes <- if (is.null(fit@db$passes)) NA else fit@db$passes",
      "print(fixef(fit))",
      "dbDisconnect(con, shutdown = TRUE)")
fit_mem <- function(formula, cols)
    c("con <- dbConnect(duckdb::duckdb(), db, read_only = TRUE)",
      sprintf("d <- dbGetQuery(con, 'SELECT %s FROM obs')", cols),
      "dbDisconnect(con, shutdown = TRUE)",
      sprintf("fit <- lmm(%s, d, REML = FALSE)", formula))

idle <- child("invisible(NULL)", "")
rows <- list()
add <- function(design, n, route, r) {
    row <- data.frame(design = design, n = n, route = route, time_s = r$time,
                      scans = r$scans, passes = r$passes, peak_MB = r$peak_MB,
                      above_idle_MB = r$peak_MB - idle$peak_MB)
    ## each row as it is measured (the whole table follows at the end)
    print(row, row.names = FALSE, digits = 4)
    rows[[length(rows) + 1L]] <<- row
}
designs <- list(crossed = list(f = "yc ~ x + (1 | a) + (1 | b)", cols = "yc, x, a, b"),
                nested = list(f = "yn ~ x + (1 + x | g)", cols = "yn, x, g"))
## RUVO_BENCH_DESIGNS: a comma-separated choice among them
pick <- Sys.getenv("RUVO_BENCH_DESIGNS")
if (nzchar(pick)) designs <- designs[strsplit(pick, ",")[[1L]]]
for (n in sizes) {
    db <- file.path(dir, sprintf("obs%.0f.duckdb", n))
    make_data(db, n)
    for (nm in names(designs)) {
        add(nm, n, "database", child(fit_db(designs[[nm]]$f), db))
        if (n <= 1e7)
            add(nm, n, "in memory", child(fit_mem(designs[[nm]]$f, designs[[nm]]$cols), db))
    }
    unlink(db)
}
glmm_n <- as.numeric(Sys.getenv("RUVO_BENCH_GLMM_N", "1e6"))
if (glmm_n > 0) {
    db <- file.path(dir, "glmm.duckdb")
    make_data(db, glmm_n)
    add("crossed binomial", glmm_n, "database",
        child(fit_db("s ~ x + (1 | a) + (1 | b)", "binomial"), db))
    unlink(db)
}
tab <- do.call(rbind, rows)
cat(sprintf("idle R process: peak %.0f MB\n", idle$peak_MB))
print(tab, row.names = FALSE, digits = 4)
## ratios at the sizes with both routes
both <- merge(tab[tab$route == "database", ], tab[tab$route == "in memory", ],
              by = c("design", "n"), suffixes = c(".db", ".mem"))
if (nrow(both)) {
    cat("\ndatabase against in memory (goals: time <= 2, memory above idle <= 0.1)\n")
    print(data.frame(design = both$design, n = both$n,
                     time_ratio = both$time_s.db / both$time_s.mem,
                     memory_ratio = both$above_idle_MB.db / both$above_idle_MB.mem),
          row.names = FALSE, digits = 3)
}
