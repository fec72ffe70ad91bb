## Fits on a table in a database against the in-memory fit of the same rows
## (SQLite always, DuckDB when installed), safe SQL and faults.

skip_if_not_installed("DBI")
skip_if_not_installed("RSQLite")

db_data <- function(n = 360L, seed = 11L) {
    set.seed(seed)
    d <- data.frame(g = sprintf("g%02d", sample(15L, n, TRUE)),
                    h = sample(c("p", "q", "r", "s", "t", "u"), n, TRUE),
                    k = sample(4L, n, TRUE),
                    f = sample(c("a", "b", "c"), n, TRUE),
                    x = rnorm(n, 3), w = runif(n, 0.5, 2),
                    o = rnorm(n, 0, 0.1), stringsAsFactors = FALSE)
    bg <- rnorm(15L); bh <- rnorm(6L, 0, 0.7); sg <- rnorm(15L, 0, 0.4)
    ig <- match(d$g, sort(unique(d$g))); ih <- match(d$h, sort(unique(d$h)))
    ## far from 0: the reference fit must keep the digits
    d$y <- 1e4 + 1.5 * d$x + (d$f == "b") + bg[ig] + bh[ih] + sg[ig] * d$x +
        rnorm(n, 0, 0.8)
    d$s <- rbinom(n, 1, plogis(-0.3 + 0.4 * d$x + bg[ig]))
    d$c <- rpois(n, exp(0.2 + 0.2 * d$x + 0.5 * bg[ig]))
    d
}

engines <- function() {
    out <- list(sqlite = function() DBI::dbConnect(RSQLite::SQLite(), ":memory:"))
    if (requireNamespace("duckdb", quietly = TRUE))
        out$duckdb <- function() DBI::dbConnect(duckdb::duckdb())
    out
}

designs <- list(
    nested   = list(f = y ~ x + (1 | g/h)),
    crossed  = list(f = y ~ x + f + (1 | g) + (1 | h)),
    slope    = list(f = y ~ x + (1 + x | g)),
    uncorr   = list(f = y ~ x * f + (x || g)),
    weights  = list(f = y ~ x + (1 | g) + (1 | h), w = TRUE),
    offset   = list(f = y ~ x + offset(o) + (1 | g)),
    intfac   = list(f = y ~ f:x + (1 | k))
)

fit_both <- function(d, tb, des, REML = TRUE) {
    if (isTRUE(des$w)) {
        m1 <- lmm(des$f, d, weights = w, REML = REML)
        m2 <- lmm(des$f, tb, weights = w, REML = REML)
    } else {
        m1 <- lmm(des$f, d, REML = REML)
        m2 <- lmm(des$f, tb, REML = REML)
    }
    list(mem = m1, db = m2)
}

test_that("a fit on the table equals the in-memory fit of the same rows", {
    d <- db_data()
    ## results read in chunks of a few rows: levels first met in later
    ## chunks, entries of one pair of levels in several
    op <- options(ruvo.db_chunk = 23)
    on.exit(options(op))
    for (en in names(engines())) {
        con <- engines()[[en]]()
        DBI::dbWriteTable(con, "obs", d)
        tb <- db_table(con, "obs")
        for (nm in names(designs)) {
            r <- fit_both(d, tb, designs[[nm]])
            lab <- paste(en, nm)
            ## the criterion at the same parameters: the crossproducts
            th <- .Call(ruvo:::C_mer_ST_getPars, r$mem)
            y <- ruvo:::mer_copy(r$db)
            .Call(ruvo:::C_mer_ST_setPars, y, th)
            expect_equal(.Call(ruvo:::C_mer_update_dev, y),
                         r$mem@deviance[["devREML"]], tolerance = 1e-10, label = lab)
            expect_equal(y@fixef, r$mem@fixef, tolerance = 1e-9, label = lab)
            ## the fits: criterion, estimates, standard errors
            expect_equal(r$db@deviance[["devREML"]], r$mem@deviance[["devREML"]],
                         tolerance = 1e-8, label = lab)
            expect_equal(logLik(r$db), logLik(r$mem), tolerance = 1e-8, label = lab)
            expect_equal(fixef(r$db), fixef(r$mem), tolerance = 1e-6, label = lab)
            expect_equal(sqrt(diag(vcov(r$db))), sqrt(diag(vcov(r$mem))),
                         tolerance = 1e-5, label = lab)
            expect_equal(sigma(r$db), sigma(r$mem), tolerance = 1e-6, label = lab)
            expect_equal(as.data.frame(VarCorr(r$db))$sdcor,
                         as.data.frame(VarCorr(r$mem))$sdcor, tolerance = 1e-5,
                         label = lab)
            expect_equal(ranef(r$db)[[1L]], ranef(r$mem)[[1L]], tolerance = 1e-5,
                         label = lab)
            expect_identical(nobs(r$db), nobs(r$mem))
        }
        ## scans: one for the reference fit, one per pair of grouping
        ## factors (nested g/h: g and g:h)
        expect_identical(fit_both(d, tb, designs$crossed)$db@db$scans, 2L)
        expect_identical(lmm(y ~ x + (1 | g) + (1 | h) + (1 | k), tb)@db$scans, 4L)
        DBI::dbDisconnect(con)
    }
})

test_that("a lazy table with filters and mutates, NULLs dropped and counted", {
    skip_if_not_installed("dbplyr")
    d <- db_data()
    kept <- which(d$k != 2L)
    d$x[kept[c(3, 50)]] <- NA
    d$g[kept[7]] <- NA
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    DBI::dbWriteTable(con, "obs", d)
    lt <- dplyr::mutate(dplyr::filter(dplyr::tbl(con, "obs"), k != 2L), x2 = x * 2)
    expect_message(m2 <- lmm(y ~ x2 + (1 | g), lt), "3 row\\(s\\) with missing values.*x2: 2.*g: 1")
    dm <- transform(subset(d, k != 2L), x2 = x * 2)
    m1 <- lmm(y ~ x2 + (1 | g), dm)
    expect_equal(m2@deviance[["devREML"]], m1@deviance[["devREML"]], tolerance = 1e-8)
    expect_equal(fixef(m2), fixef(m1), tolerance = 1e-6)
    expect_error(lmm(y ~ x2 + (1 | g), lt, na.action = na.fail),
                 "missing values in column\\(s\\) x2, g")
    ## confint (profile) from the crossproducts
    expect_equal(unclass(confint(m2))[, 1:2], unclass(confint(m1))[, 1:2],
                 tolerance = 1e-4)
})

test_that("identifiers are quoted: a column named like SQL is a column", {
    d <- db_data(120L)
    names(d)[names(d) == "x"] <- "x; DROP TABLE obs"
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    DBI::dbWriteTable(con, "obs", d)
    before <- DBI::dbListTables(con)
    f <- y ~ `x; DROP TABLE obs` + f + (1 | g)
    m2 <- lmm(f, db_table(con, "obs"))
    m1 <- lmm(f, d)
    expect_equal(fixef(m2), fixef(m1), tolerance = 1e-6)
    ## the table is there, nothing else was written (the temporary table of
    ## the factor cells is gone)
    expect_identical(DBI::dbListTables(con), before)
    expect_identical(DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM obs")$n, 120L)
})

test_that("faults: clear errors, the connection usable, nothing written", {
    d <- db_data(120L)
    d$txt <- as.character(d$y)
    d$gnull <- NA_character_
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    DBI::dbWriteTable(con, "obs", d)
    DBI::dbWriteTable(con, "empty", d[0, ])
    tb <- db_table(con, "obs")
    cases <- list(
        list(f = y ~ x + (1 | g), t = "empty", msg = "the table has no rows"),
        list(f = y ~ zz + (1 | g), msg = "column 'zz' not found"),
        list(f = y ~ x + (1 | gnull), msg = "no rows left.*NULL in column\\(s\\) gnull"),
        list(f = txt ~ x + (1 | g), msg = "response 'txt' must be a numeric column"),
        list(f = y ~ poly(x, 2) + (1 | g), msg = "'poly\\(x, 2\\)' cannot be computed in the database"),
        list(f = y ~ x + (1 | g), subset = TRUE, msg = "'subset' does not apply")
    )
    before <- DBI::dbListTables(con)
    for (cs in cases) {
        src <- if (is.null(cs$t)) tb else db_table(con, cs$t)
        expect_error(if (isTRUE(cs$subset)) lmm(cs$f, src, subset = x > 0)
                     else lmm(cs$f, src), cs$msg)
    }
    expect_error(db_table(con, "nosuch"), "table 'nosuch' not found")
    m <- lmm(y ~ x + f + (1 | g), tb)
    expect_error(model.frame(m), "model.frame\\(\\) needs the observations")
    expect_error(simulate(m), "simulate\\(\\) is not available")
    expect_error(bootstrap(m, 2), "bootstrap\\(\\) is not available")
    ## a connection that closes during the fit: the queries stop with the
    ## cause; the temporary table was removed on the way out
    con2 <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    DBI::dbWriteTable(con2, "obs", d)
    tb2 <- db_table(con2, "obs")
    ns <- asNamespace("ruvo")
    real <- ns$db_pass2
    unlockBinding("db_pass2", ns)
    assign("db_pass2", function(src, ...) {
        DBI::dbDisconnect(src$con)
        real(src, ...)
    }, envir = ns)
    on.exit({ assign("db_pass2", real, envir = ns); lockBinding("db_pass2", ns) },
            add = TRUE)
    expect_error(lmm(y ~ x + f + (1 | g), tb2),
                 "connection was closed while the crossproducts of 'g'")
    expect_identical(DBI::dbListTables(con), before)
    expect_true(DBI::dbIsValid(con))
})

test_that("generalized fits on the table equal the in-memory fits (Laplace)", {
    d <- db_data(240L)
    ## proportions with their totals as weights
    d$tot <- 1 + d$k
    d$prop <- rbinom(nrow(d), d$tot, plogis(-0.2 + 0.3 * d$x)) / d$tot
    d$id <- seq_len(nrow(d))
    ## counts with a correlated intercept and slope per level of g
    set.seed(5)
    bb <- matrix(rnorm(30), 15) %*% chol(matrix(c(0.36, 0.05, 0.05, 0.09), 2))
    ig <- match(d$g, sort(unique(d$g)))
    d$xc <- d$x - 3
    d$cs <- rpois(nrow(d), exp(0.5 + 0.3 * d$xc + bb[ig, 1] + bb[ig, 2] * d$xc))
    ## prof: covariance parameters whose profile intervals (each point a
    ## refit by passes) are checked against the in-memory profiles (on the
    ## second engine the correlation, the same code as the others)
    cases <- list(list(f = s ~ x + (1 | g), fam = binomial),
                  list(f = prop ~ x + (1 | g), fam = binomial, w = TRUE),
                  list(f = cs ~ xc + (1 + xc | g), fam = poisson,
                       prof = c("g: sd (Intercept)", "g: sd xc", "g: cor (Intercept), xc")),
                  list(f = c ~ x + (1 | g) + (1 | h), fam = poisson))
    for (en in names(engines())) {
        con <- engines()[[en]]()
        DBI::dbWriteTable(con, "obs", d)
        tb <- db_table(con, "obs")
        for (cs in cases) {
            if (isTRUE(cs$w)) {
                m1 <- suppressWarnings(glmm(cs$f, d, family = cs$fam, weights = tot))
                m2 <- glmm(cs$f, tb, family = cs$fam, weights = tot)
            } else {
                m1 <- glmm(cs$f, d, family = cs$fam)
                m2 <- glmm(cs$f, tb, family = cs$fam)
            }
            lab <- paste(en, deparse1(cs$f))
            expect_equal(m2@deviance[["devML"]], m1@deviance[["devML"]], tolerance = 1e-8,
                         label = lab)
            ## the saturated log-likelihood from the database's counts
            expect_equal(logLik(m2), logLik(m1), tolerance = 1e-8, label = lab)
            expect_equal(fixef(m2), fixef(m1), tolerance = 1e-5, label = lab)
            expect_equal(as.data.frame(VarCorr(m2))$sdcor, as.data.frame(VarCorr(m1))$sdcor,
                         tolerance = 1e-5, label = lab)
            expect_equal(ranef(m2)[[1L]], ranef(m1)[[1L]], tolerance = 1e-5, label = lab)
            expect_equal(attr(ranef(m2, condVar = TRUE)[[1L]], "condVar"),
                         attr(ranef(m1, condVar = TRUE)[[1L]], "condVar"), tolerance = 1e-5,
                         label = lab)
            ## from the Hessian of the criterion, by differences on both sides
            expect_equal(vcov(m2), suppressWarnings(vcov(m1)), tolerance = 2e-3, label = lab)
            expect_lt(m2@db$passes, 80L)
            if (!is.null(cs$prof)) {
                pm <- if (en == "sqlite") cs$prof else cs$prof[grepl("cor", cs$prof)]
                expect_equal(unclass(confint(m2, pm))[, 1:2], unclass(confint(m1, pm))[, 1:2],
                             tolerance = 1e-4, label = lab)
            }
        }
        if (en == "sqlite") {
            kept <- list(con = con, tb = tb, db = m2, mem = m1)
            next
        }
        DBI::dbDisconnect(con)
    }
    ## the methods of fitted models on database fits (the last case, on
    ## SQLite)
    con <- kept$con
    on.exit(if (DBI::dbIsValid(con)) DBI::dbDisconnect(con))
    m2 <- kept$db
    m0 <- glmm(c ~ x + (1 | g), kept$tb, family = poisson)
    a <- anova(m0, m2)
    expect_equal(a$Chisq[2L], 2 * as.numeric(logLik(m2) - logLik(m0)), tolerance = 1e-8)
    expect_s3_class(summary(m2), "summary.mer")
    expect_identical(nrow(tidy(m2)), 4L)
    expect_equal(glance(m2)$logLik, as.numeric(logLik(m2)))
    ci <- confint(m2, method = "Wald")
    expect_equal(unname(ci[, 1L]), unname(fixef(m2) - qnorm(0.975) * sqrt(diag(vcov(m2)))))
    ## profiles, each point a refit by passes, against the in-memory
    ## profiles of the same rows
    pm <- c("h: sd (Intercept)", "x")
    expect_equal(unclass(confint(m2, pm))[, 1:2], unclass(confint(kept$mem, pm))[, 1:2],
                 tolerance = 1e-4)
    ## fitted values and response residuals on the table
    skip_if_not_installed("dbplyr")
    a <- dplyr::collect(augment(m2))
    a <- a[order(a$id), ]
    expect_equal(a$.fitted, unname(fitted(kept$mem)), tolerance = 1e-5)
    expect_equal(a$.resid, unname(residuals(kept$mem)), tolerance = 1e-5)
    ## no profiles once the connection is closed
    DBI::dbDisconnect(con)
    expect_message(ci <- confint(m2), "connection of the fit is closed.*Wald intervals")
    expect_identical(rownames(ci), names(fixef(m2)))
})

test_that("fitted values and residuals on the table: a lazy table or a named table", {
    skip_if_not_installed("dbplyr")
    d <- db_data(200L)
    d$id <- seq_len(nrow(d))
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    DBI::dbWriteTable(con, "obs", d)
    f <- y ~ x + f + (1 + x | g) + (1 | h)
    m1 <- lmm(f, d)
    m2 <- lmm(f, db_table(con, "obs"))
    a <- dplyr::collect(augment(m2))
    a <- a[order(a$id), ]
    expect_equal(a$.fitted, unname(fitted(m1)), tolerance = 1e-7)
    expect_equal(a$.resid, unname(residuals(m1)), tolerance = 1e-5)
    before <- DBI::dbListTables(con)
    out <- residuals(m2, table = "res_out")
    r <- DBI::dbGetQuery(con, "SELECT id, \".resid\" AS r FROM res_out ORDER BY id")
    expect_equal(r$r, unname(residuals(m1)), tolerance = 1e-5)
    expect_error(residuals(m2, table = "res_out"), "exists already")
    ## only the named table was added (its temporary tables are gone)
    expect_setequal(DBI::dbListTables(con), c(before, "res_out"))
})

test_that("the queries of a fit, shown without running them, are those it runs", {
    d <- db_data(120L)
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    DBI::dbWriteTable(con, "obs", d)
    tb <- db_table(con, "obs")
    ## numbers and temporary tables' names aside, the same text
    norm <- function(q) gsub("ruvo_tmp_[a-z0-9_]+", "T",
                             gsub("\\{beta0?\\[[0-9]+\\]\\}|\\(-[0-9]\\.[0-9]{16}e[-+][0-9]+\\)|[0-9]\\.[0-9]{16}e[-+][0-9]+",
                                  "#", q))
    ## (a fit reads the column types first, from a few rows)
    ran <- function(m) as.character(db_queries(m))[-1L]
    for (f in list(y ~ x + f + (1 | g) + (1 | h), y ~ x + (1 + x | g))) {
        shown <- db_show_queries(f, tb)
        expect_identical(DBI::dbListTables(con), "obs")
        expect_identical(norm(as.character(shown)), norm(ran(lmm(f, tb))))
    }
    shown <- as.character(db_show_queries(c ~ x + (1 | g), tb, family = poisson))
    r <- ran(glmm(c ~ x + (1 | g), tb, family = poisson))
    ## (the fit's first pass has no random effects yet: its second is shown)
    expect_identical(norm(shown[1:2]), norm(r[c(1L, 3L)]))
    expect_identical(norm(shown[3L]), norm(r[length(r)]))
    expect_output(print(db_show_queries(c ~ x + (1 | g), tb, family = poisson)),
                  "query 2 once per pass")
})

test_that("DuckDB: the fit's scan settings, retried under the connection's limit, then restored", {
    skip_if_not_installed("duckdb")
    d <- db_data(200L)
    con <- DBI::dbConnect(duckdb::duckdb())
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    DBI::dbWriteTable(con, "obs", d)
    DBI::dbExecute(con, "SET memory_limit = '1GB'")
    setting <- function(v) DBI::dbGetQuery(con, sprintf("SELECT current_setting('%s') AS v", v))$v
    before <- c(setting("memory_limit"), setting("preserve_insertion_order"))
    m1 <- lmm(y ~ x + (1 | g) + (1 | h), d)
    ## the default lower limit of the scans, and one too small for any
    ## aggregate (every query out of memory, then run again)
    for (low in list(NULL, "300KB")) {
        op <- options(ruvo.db_scan_memory = low)
        m2 <- lmm(y ~ x + (1 | g) + (1 | h), db_table(con, "obs"))
        options(op)
        expect_equal(m2@deviance[["devREML"]], m1@deviance[["devREML"]], tolerance = 1e-8)
        expect_identical(c(setting("memory_limit"), setting("preserve_insertion_order")), before)
    }
    op <- options(ruvo.db_scan_memory = "lots")
    expect_error(lmm(y ~ x + (1 | g), db_table(con, "obs")), "ruvo.db_scan_memory")
    options(op)
    expect_identical(DBI::dbListTables(con), "obs")
})
