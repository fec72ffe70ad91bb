## Cost of the routines whose work memory is taken outside R's heap in one
## block (the gradient of the Laplace criterion, the gradient of the
## adaptive quadrature) or whose CHOLMOD results are freed before CHOLMOD's
## reports are raised (the conditional variances), this build against a
## reference build of the package.  Each build runs in its own R session
## (callr); the two are used in turn, round after round, so that both see
## the same load on the machine.  Per round and build: `k` calls of each
## routine on the same model at the same state.  The table gives the
## median time per call over the rounds, the ratio this build / reference
## (below 1: this build is faster) and the largest relative difference of
## the results between the builds.  Prints one table.
##
## Settings (environment): RUVO_BENCH_REF_LIB (or RUVO_OLD_LIB) the library
## of the reference build, or RUVO_BENCH_REF a git revision to build as the
## reference (see reference_library in bench/common.R); RUVO_BENCH_N
## observations (1e5); RUVO_BENCH_REPS rounds (7).
source(file.path("bench", "common.R"))
ref_lib <- reference_library("bench/scratch.R")
if (is.null(ref_lib)) quit(save = "no")
if (!requireNamespace("callr", quietly = TRUE)) {
    cat("bench/scratch.R: skipped, callr is needed\n")
    quit(save = "no")
}
n <- as.numeric(Sys.getenv("RUVO_BENCH_N", "1e5"))
reps <- as.numeric(Sys.getenv("RUVO_BENCH_REPS", "7"))
options(width = 200)
here_lib <- .libPaths()

## ---- in each session: the models at their state, then the timings ------
setup <- function(n) {
    suppressPackageStartupMessages(library(ruvo))
    ns <- asNamespace("ruvo")
    source(file.path("bench", "common.R"), local = TRUE)
    dc <- glmm_sim_crossed(n, "binomial")
    lap <- ns$mer_build(dc$y, cbind(1, dc$x), list(list(f = dc$g), list(f = dc$h)),
                        kind = "glmm", family = binomial())
    .Call(ns$C_mer_ST_setPars, lap, c(0.8, 0.5))
    .Call(ns$C_mer_update_dev, lap)
    ds <- glmm_sim_ri(n, "binomial", slope = TRUE)
    agq <- ns$mer_build(ds$y, cbind(1, ds$x),
                        list(list(f = ds$g, Z = cbind(1, ds$x))),
                        kind = "glmm", family = binomial(), nAGQ = 9L)
    .Call(ns$C_mer_ST_setPars, agq, c(0.8, 0.4, 0))
    .Call(ns$C_mer_update_dev, agq)
    set.seed(5)
    lin <- ns$mer_build(dc$x + rnorm(n), cbind(1, dc$x),
                        list(list(f = dc$g, Z = cbind(1, dc$x)), list(f = dc$h)),
                        kind = "lmm")
    .Call(ns$C_mer_ST_setPars, lin, c(0.8, 0.3, 0.1, 0.5))
    .Call(ns$C_mer_update_dev, lin)
    assign("S", list(ns = ns, lap = lap, agq = agq, lin = lin), envir = globalenv())
    invisible(NULL)
}
timings <- function(k) {
    ns <- S$ns
    one <- function(f) {
        t <- system.time(for (i in seq_len(k)) v <- f(), gcFirst = FALSE)[["elapsed"]]
        list(t = t / k, v = unlist(v))
    }
    list(laplace = one(function() .Call(ns$C_mer_gradient, S$lap)),
         agq = one(function() .Call(ns$C_mer_gradient, S$agq)),
         postvar = one(function() .Call(ns$C_mer_postVar, S$lin, c(TRUE, TRUE))))
}

sessions <- list(this = callr::r_session$new(callr::r_session_options(libpath = here_lib)),
                 reference = callr::r_session$new(callr::r_session_options(
                     libpath = c(ref_lib, here_lib))))
for (s in sessions) s$run(setup, list(n = n))
res <- list(this = list(), reference = list())
for (r in seq_len(reps)) for (b in names(sessions))
    res[[b]][[r]] <- sessions[[b]]$run(timings, list(k = 5L))
for (s in sessions) s$close()

rows <- lapply(c("laplace", "agq", "postvar"), function(what) {
    t <- vapply(names(res), function(b)
        median(vapply(res[[b]], function(x) x[[what]]$t, 0)), 0)
    a <- res$this[[1]][[what]]$v; b <- res$reference[[1]][[what]]$v
    data.frame(routine = c(laplace = "mer_gradient (Laplace, crossed)",
                           agq = "mer_gradient (nAGQ = 9, slope)",
                           postvar = "mer_postVar (crossed, slope)")[[what]],
               n = n, "this ms" = 1e3 * t[["this"]],
               "reference ms" = 1e3 * t[["reference"]],
               "this / reference" = t[["this"]] / t[["reference"]],
               "max rel diff" = max(abs(a - b) / pmax(abs(b), 1e-300)),
               check.names = FALSE)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
