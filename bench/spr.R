## Benchmark: the sparse-model-matrix GLM fit (spR) against glm.fit on the
## dense model matrix of the same data, and against MatrixModels::glm4 with
## a sparse model matrix where that package is installed: n = 20000
## observations, a factor of 400 levels and three numeric covariates
## (RUVO_BENCH_SPR_N, RUVO_BENCH_SPR_NLEV; a size at which the dense fit
## takes well under a minute), Poisson with log link, prior weights and an
## offset.  Each fit runs in a child process of its own, so
## that its peak memory (VmHWM of /proc/self/status, and R's own maximum
## from gc) is its own; a child that only makes the data gives the common
## base.  Prints one table.  Run with the package installed (make bench).

spr_n <- as.integer(Sys.getenv("RUVO_BENCH_SPR_N", "20000"))
spr_nlev <- as.integer(Sys.getenv("RUVO_BENCH_SPR_NLEV", "400"))
have_glm4 <- requireNamespace("MatrixModels", quietly = TRUE)

child <- function(what, out) {
    code <- sprintf('
        suppressPackageStartupMessages({library(ruvo); library(Matrix)})
        set.seed(20261220)
        n <- %dL; nlev <- %dL
        d <- data.frame(f = factor(sample(nlev, n, TRUE), levels = 1:nlev),
                        x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n))
        X <- sparse.model.matrix(~ x1 + x2 + x3 + f, d)
        b <- c(0.5, 0.3, -0.4, 0.2, rnorm(nlev - 1L, sd = 0.3))
        off <- rnorm(n, sd = 0.1)
        w <- runif(n, 0.5, 2)
        y <- rpois(n, exp(as.vector(X %%*%% b) + off))
        what <- "%s"
        invisible(gc(reset = TRUE))
        tm <- NA_real_; cf <- NULL
        if (what == "spR") {
            tm <- system.time(fit <- ruvo:::spR_fit(X, y, poisson(), weights = w,
                                                   offset = off, perm = TRUE))[["elapsed"]]
            cf <- fit@fixef
        } else if (what == "spR, natural order") {
            tm <- system.time(fit <- ruvo:::spR_fit(X, y, poisson(), weights = w,
                                                   offset = off, perm = FALSE))[["elapsed"]]
            cf <- fit@fixef
        } else if (what == "MatrixModels::glm4") {
            tm <- system.time(fit <- MatrixModels::glm4(y ~ x1 + x2 + x3 + f,
                data = d, family = poisson(), weights = w, offset = off,
                sparse = TRUE))[["elapsed"]]
            cf <- MatrixModels::coef(fit)
        } else if (what == "glm.fit") {
            Xd <- as.matrix(X)
            tm <- system.time(fit <- glm.fit(Xd, y, weights = w, offset = off,
                                             family = poisson()))[["elapsed"]]
            cf <- fit$coefficients
        }
        g <- gc()
        st <- readLines("/proc/self/status")
        hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", st, value = TRUE)))
        saveRDS(list(time = tm, coef = cf, hwm_mb = hwm / 1024,
                     gc_max_mb = sum(g[, ncol(g)])), "%s")
    ', spr_n, spr_nlev, what, out)
    f <- tempfile(fileext = ".R")
    writeLines(code, f)
    status <- system2(file.path(R.home("bin"), "Rscript"), f)
    if (status != 0) stop("child '", what, "' failed")
    readRDS(out)
}

options(width = 200)
runs <- c("data only", "spR", "spR, natural order",
          if (have_glm4) "MatrixModels::glm4", "glm.fit")
res <- lapply(runs, function(w) child(w, tempfile(fileext = ".rds")))
names(res) <- runs
ref <- res[["glm.fit"]]$coef
rows <- lapply(runs[-1], function(w) {
    r <- res[[w]]
    data.frame(method = w,
               seconds = round(r$time, 3),
               speedup_vs_glm.fit = round(res[["glm.fit"]]$time / r$time, 1),
               max_rel_coef_diff = signif(max(abs(r$coef - ref) /
                                              pmax(abs(ref), 1e-3)), 3),
               VmHWM_MB = round(r$hwm_mb),
               VmHWM_over_data_MB = round(r$hwm_mb - res[["data only"]]$hwm_mb),
               R_gc_max_MB = round(r$gc_max_mb))
})
tab <- do.call(rbind, rows)
cat(sprintf("n = %d, factor of %d levels + 3 covariates (p = %d), Poisson log,",
            spr_n, spr_nlev, spr_nlev + 3L),
    "prior weights and offset; 'data only' child: VmHWM",
    round(res[["data only"]]$hwm_mb), "MB\n")
if (!have_glm4)
    cat("MatrixModels::glm4: not run, the package is not installed here",
        "(its current release needs Matrix >= 1.6; this machine has Matrix",
        as.character(packageVersion("Matrix")), ")\n")
print(tab, row.names = FALSE)
cat("coefficients of spR and glm.fit, first five:\n")
print(rbind(spR = res[["spR"]]$coef[1:5], glm.fit = ref[1:5]), digits = 10)
