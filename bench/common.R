## Shared helpers of the benchmark scripts (not part of the package).
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
C <- function(name) get(paste0("C_", name), envir = ns)

## Smallest elapsed seconds of `reps` evaluations of expr (the least
## disturbed by other work on the machine).
timeit <- function(expr, reps = 3L) {
    e <- substitute(expr); env <- parent.frame()
    min(vapply(seq_len(reps), function(i)
        system.time(eval(e, env), gcFirst = FALSE)[["elapsed"]], 0))
}

## Peak resident memory (MiB) of a child R process running `code`.
peak_mib <- function(code) {
    f <- tempfile(fileext = ".R")
    writeLines(c(code, 'cat(grep("VmHWM", readLines("/proc/self/status"), value = TRUE), "\n")'), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE,
                   stderr = FALSE, env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    line <- grep("VmHWM", out, value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}

## Simulated data of the generalized benchmarks: a random intercept (and
## slope) with 10 observations per group, and two crossed factors of 1000
## and 100 levels; data frames of y, x and the factors (g, and h).
glmm_sim_ri <- function(n, fam, slope = FALSE, seed = 1) {
    set.seed(seed)
    g <- factor(rep(seq_len(n / 10), each = 10))
    x <- rnorm(n)
    b <- rnorm(nlevels(g), 0, 0.8)[g]
    s <- if (slope) rnorm(nlevels(g), 0, 0.4)[g] * x else 0
    eta <- (if (fam == "binomial") -0.5 else 0.3) + 0.6 * x + b + s
    y <- if (fam == "binomial") rbinom(n, 1, plogis(eta))
         else rpois(n, exp(eta))
    data.frame(y = y, x = x, g = g)
}
glmm_sim_crossed <- function(n, fam, seed = 2) {
    set.seed(seed)
    f1 <- factor(sample(rep_len(1:1000, n)))
    f2 <- factor(sample(rep_len(1:100, n)))
    x <- rnorm(n)
    eta <- -0.3 + 0.6 * x + rnorm(1000)[f1] + rnorm(100, 0, 0.5)[f2]
    y <- if (fam == "binomial") rbinom(n, 1, plogis(eta))
         else rpois(n, exp(eta))
    data.frame(y = y, x = x, g = f1, h = f2)
}
