## Benchmark: the sparse-model-matrix GLM fit (spR) against glm.fit on the
## dense model matrix of the same data: n = 50000 observations, a factor of
## 2000 levels and three numeric covariates, Poisson with log link, prior
## weights and an offset.  Each fit runs in a child process of its own, so
## that its peak memory (VmHWM of /proc/self/status, and R's own maximum
## from gc) is its own; a child that only makes the data gives the common
## base.  Prints one table.  Run with the package installed (make bench).

child <- function(what, out) {
    code <- sprintf('
        suppressPackageStartupMessages({library(ruvo); library(Matrix)})
        set.seed(20261220)
        n <- 50000L; nlev <- 2000L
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
    ', what, out)
    f <- tempfile(fileext = ".R")
    writeLines(code, f)
    status <- system2(file.path(R.home("bin"), "Rscript"), f)
    if (status != 0) stop("child '", what, "' failed")
    readRDS(out)
}

options(width = 200)
runs <- c("data only", "spR", "spR, natural order", "glm.fit")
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
cat("n = 50000, factor of 2000 levels + 3 covariates (p = 2003), Poisson log,",
    "prior weights and offset; 'data only' child: VmHWM",
    round(res[["data only"]]$hwm_mb), "MB\n")
print(tab, row.names = FALSE)
cat("coefficients of spR and glm.fit, first five:\n")
print(rbind(spR = res[["spR"]]$coef[1:5], glm.fit = ref[1:5]), digits = 10)
