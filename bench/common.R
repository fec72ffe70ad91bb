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

## The library of a second build of the package that a benchmark compares
## with: RUVO_OLD_LIB (or RUVO_BENCH_REF_LIB) when it names a library holding
## one; else, when RUVO_BENCH_REF names a git revision of this checkout
## (main, a tag, a commit), that revision built once into a temporary
## library; else NULL, after saying that the comparison is skipped and how
## to ask for it.
reference_library <- function(what) {
    for (v in c("RUVO_OLD_LIB", "RUVO_BENCH_REF_LIB")) {
        lib <- Sys.getenv(v)
        if (nzchar(lib) && dir.exists(file.path(lib, "ruvo")))
            return(normalizePath(lib))
    }
    ref <- Sys.getenv("RUVO_BENCH_REF")
    if (nzchar(ref)) return(build_revision(ref))
    cat(sprintf(paste("%s: skipped, it compares with a second build of the package;",
                      "set RUVO_BENCH_REF to a git revision to build (e.g. main)",
                      "or RUVO_OLD_LIB to a library that holds one\n"), what))
    NULL
}

## Builds git revision ref of the checkout into a library of its own under
## the temporary directory, reused by later scripts of the same revision.
build_revision <- function(ref) {
    git <- function(...) suppressWarnings(system2("git", c(...), stdout = TRUE, stderr = FALSE))
    sha <- git("rev-parse", "--verify", "--quiet", shQuote(paste0(ref, "^{commit}")))
    if (!length(sha) || !nzchar(sha[1L]))
        stop("RUVO_BENCH_REF: '", ref, "' is not a revision of this checkout")
    dir <- file.path(dirname(tempdir()), paste0("ruvo-bench-", substr(sha[1L], 1L, 12L)))
    lib <- file.path(dir, "lib")
    if (dir.exists(file.path(lib, "ruvo"))) return(lib)
    src <- file.path(dir, "src"); tar <- file.path(dir, "src.tar")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    dir.create(src, showWarnings = FALSE)
    cat(sprintf("building revision %s (%s) into %s\n", ref, substr(sha[1L], 1L, 12L), lib))
    if (system2("git", c("archive", "--format=tar", "-o", shQuote(tar), sha[1L])) != 0L)
        stop("git archive of revision '", ref, "' failed")
    utils::untar(tar, exdir = src)
    log <- file.path(dir, "install.log")
    if (system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib), shQuote(src)),
                stdout = log, stderr = log) != 0L) {
        unlink(file.path(lib, "ruvo"), recursive = TRUE)
        stop("building revision '", ref, "' failed; see ", log)
    }
    lib
}
