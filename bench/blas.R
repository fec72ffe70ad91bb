## What an optimized BLAS changes for a crossed design.  The same fit runs
## in child R processes with R's reference BLAS and with OpenBLAS loaded
## from a private directory (nothing is switched system-wide).  Children alternate
## (reference, OpenBLAS, reference, ...) so that both see the same load on
## a shared machine; the table gives the median seconds of each and their
## ratio, for OpenBLAS with 1 and with 4 threads.  LD_PRELOAD puts
## OpenBLAS's libblas.so.3 in place of the system's for R, the Matrix
## package (CHOLMOD) and this package (R's start-up script puts the system
## library directory before LD_LIBRARY_PATH, so that alone is not enough);
## OpenBLAS's library also answers R's LAPACK calls.
##
## Set RUVO_OPENBLAS_DIR to the directory holding OpenBLAS's libblas.so.3,
## for instance after
##   apt-get download libopenblas0-pthread
##   dpkg -x libopenblas0-pthread_*.deb /tmp/openblas
## RUVO_OPENBLAS_DIR=/tmp/openblas/usr/lib/x86_64-linux-gnu/openblas-pthread
## Without it the script says so and stops.
dir <- Sys.getenv("RUVO_OPENBLAS_DIR")
if (!nzchar(dir) || !file.exists(file.path(dir, "libblas.so.3"))) {
    cat("bench/blas.R: set RUVO_OPENBLAS_DIR to a directory with OpenBLAS's libblas.so.3 (see the script's header); skipped\n")
    quit(status = 0L)
}
rounds <- as.integer(Sys.getenv("RUVO_BLAS_ROUNDS", "5"))

## one child: the BLAS it runs with, build and fit seconds of each model
child <- '
suppressPackageStartupMessages(library(ruvo))
blas <- basename(La_library())
sim <- function(n, l1, l2, p) {
    set.seed(7)
    d <- data.frame(a = factor(sample.int(l1, n, TRUE)),
                    b = factor(sample.int(l2, n, TRUE)))
    X <- matrix(rnorm(n * p), n, p)
    d$y <- drop(X %*% rnorm(p)) + rnorm(l1)[d$a] + rnorm(l2)[d$b] + rnorm(n)
    cbind(d, X)
}
for (cfg in list(c(1e5, 1000, 100, 5), c(2e5, 2000, 500, 5), c(5e4, 500, 100, 60))) {
    d <- sim(cfg[1], cfg[2], cfg[3], cfg[4])
    f <- as.formula(paste("y ~", paste(sprintf("`%d`", seq_len(cfg[4])), collapse = " + "),
                          "+ (1 | a) + (1 | b)"))
    t <- system.time(m <- lmm(f, d, REML = FALSE))[["elapsed"]]
    cat(sprintf("%s %d %d %d %d %.3f %.6f\n", blas, cfg[1], cfg[2], cfg[3], cfg[4], t,
                m@deviance[["devML"]]))
}
'
f <- tempfile(fileext = ".R")
writeLines(child, f)
run <- function(openblas, threads = 1L) {
    env <- c(paste0("R_LIBS=", Sys.getenv("R_LIBS")),
             paste0("OPENBLAS_NUM_THREADS=", threads),
             paste0("OMP_NUM_THREADS=", threads))
    if (openblas)
        env <- c(env, paste0("LD_PRELOAD=", file.path(dir, "libblas.so.3")))
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE,
                   env = env)
    read.table(text = out, col.names = c("blas", "n", "levels_a", "levels_b",
                                         "p", "seconds", "deviance"))
}
res <- list()
for (r in seq_len(rounds)) {
    res[[length(res) + 1L]] <- cbind(run(FALSE), config = "reference")
    res[[length(res) + 1L]] <- cbind(run(TRUE, 1L), config = "OpenBLAS, 1 thread")
    res[[length(res) + 1L]] <- cbind(run(TRUE, 4L), config = "OpenBLAS, 4 threads")
}
res <- do.call(rbind, res)
key <- with(res, paste(n, levels_a, levels_b, p))
tab <- do.call(rbind, lapply(unique(key), function(k) {
    s <- res[key == k, ]
    med <- tapply(s$seconds, s$config, median)
    data.frame(n = s$n[1], levels = paste(s$levels_a[1], "x", s$levels_b[1]),
               p = s$p[1],
               reference = med[["reference"]],
               openblas1 = med[["OpenBLAS, 1 thread"]],
               openblas4 = med[["OpenBLAS, 4 threads"]],
               ratio1 = med[["OpenBLAS, 1 thread"]] / med[["reference"]],
               ratio4 = med[["OpenBLAS, 4 threads"]] / med[["reference"]],
               same_fit = diff(range(s$deviance)) < 1e-6 * abs(s$deviance[1]))
}))
cat(sprintf("BLAS/LAPACK libraries seen: %s\n", paste(unique(res$blas), collapse = ", ")))
cat(sprintf("median seconds of %d interleaved runs of each (fit of a crossed design, ML)\n",
            rounds))
print(format(tab, digits = 3), row.names = FALSE)
