## Linear models evaluated from their crossproducts: time per deviance
## evaluation against one CHOLMOD refactorization of the q x q matrix
## Lambda'Z'Z Lambda + I (Matrix's update() on the same factor), and the
## memory of the crossproducts against Zt's; fit time at n = 1e6 (crossed
## 300 x 60) against the library before the crossproducts (installed in
## the library given by RUVO_OLD_LIB, run in child processes interleaved
## with ours); a random intercept at n = 1e6 against gpboost (one thread),
## when it is installed (make bench-deps).
source("bench/common.R")
suppressPackageStartupMessages(library(Matrix))

nested_data <- function(n) {
    set.seed(1)
    ng <- n / 10
    g <- gl(ng, 10)
    x <- rep(seq(-1, 1, length.out = 10), ng)
    y <- 1 + x + rnorm(ng)[g] + 0.5 * rnorm(ng)[g] * x + rnorm(n)
    list(y = y, X = cbind(1, x), terms = list(list(f = g, Z = cbind(1, x))))
}
crossed_data <- function(n, na = 300, nb = 60) {
    set.seed(2)
    a <- factor(sample(na, n, TRUE)); b <- factor(sample(nb, n, TRUE))
    x <- rnorm(n)
    y <- 1 + x + rnorm(na)[a] + rnorm(nb)[b] + rnorm(n)
    list(y = y, X = cbind(1, x), terms = list(list(f = a), list(f = b)))
}

mib <- function(v) as.numeric(object.size(v)) / 2^20

cat("Per evaluation against one refactorization of the q x q system\n")
cat(sprintf("%-8s %8s %7s %11s %11s %9s %10s %8s\n", "design", "n", "q",
            "eval (s)", "refact (s)", "eval/ref", "xprod MiB", "Zt MiB"))
for (design in c("nested", "crossed")) for (n in c(1e4, 1e5, 1e6)) {
    dd <- if (design == "nested") nested_data(n) else crossed_data(n)
    fit <- ns$lmm_fit(dd$y, dd$X, dd$terms, REML = FALSE)
    stopifnot(length(fit@xprod) > 0)
    ## the symmetric matrix the evaluation factors, formed in R from
    ## A = Lambda' Zt at the fitted parameters
    Sm <- forceSymmetric(tcrossprod(fit@A), "U")
    Lf <- fit@L
    reps <- if (n >= 1e6) 20L else 100L
    ev <- numeric(0); rf <- numeric(0)
    for (k in 1:5) {                              # interleaved
        ev <- c(ev, timeit(for (i in seq_len(reps)) .Call(C("mer_update_dev"), fit), 1L) / reps)
        rf <- c(rf, timeit(for (i in seq_len(reps)) update(Lf, Sm, mult = 1), 1L) / reps)
    }
    cat(sprintf("%-8s %8d %7d %11.6f %11.6f %9.2f %10.3f %8.2f\n", design, n,
                fit@dims[["q"]], min(ev), min(rf), min(ev) / min(rf),
                mib(fit@xprod), mib(fit@Zt)))
}

## fit time, crossed 300 x 60 at n = 1e6: ours against the earlier library
old_lib <- Sys.getenv("RUVO_OLD_LIB")
child <- function(lib) {
    f <- tempfile(fileext = ".R")
    writeLines(c(
        'suppressPackageStartupMessages(library(ruvo)); ns <- asNamespace("ruvo")',
        'set.seed(2); n <- 1e6; a <- factor(sample(300, n, TRUE)); b <- factor(sample(60, n, TRUE))',
        'x <- rnorm(n); y <- 1 + x + rnorm(300)[a] + rnorm(60)[b] + rnorm(n)',
        't0 <- proc.time()[[3]]',
        'm <- ns$mer_build(y, cbind(1, x), list(list(f = a), list(f = b)), REML = FALSE)',
        't1 <- proc.time()[[3]]; invisible(.Call(ns$C_mer_optimize, m)); t2 <- proc.time()[[3]]',
        'cat("T", t1 - t0, t2 - t1, m@deviance[["devML"]], "\n")'), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE,
                   stderr = FALSE, env = paste0("R_LIBS=", lib))
    as.numeric(strsplit(grep("^T ", out, value = TRUE), " ")[[1]][-1])
}
if (nzchar(old_lib) && dir.exists(old_lib)) {
    new_t <- old_t <- NULL
    for (k in 1:2) {
        new_t <- rbind(new_t, child(Sys.getenv("R_LIBS")))
        old_t <- rbind(old_t, child(old_lib))
    }
    nb <- apply(new_t, 2, min); ob <- apply(old_t, 2, min)
    cat("\nFit at n = 1e6, crossed 300 x 60 (ML), best of 2 interleaved runs\n")
    cat(sprintf("%-10s %10s %12s %12s %14s\n", "library", "build (s)",
                "optimize (s)", "total (s)", "devML"))
    cat(sprintf("%-10s %10.2f %12.2f %12.2f %14.4f\n", "earlier", ob[1], ob[2],
                ob[1] + ob[2], ob[3]))
    cat(sprintf("%-10s %10.2f %12.2f %12.2f %14.4f\n", "now", nb[1], nb[2],
                nb[1] + nb[2], nb[3]))
    cat(sprintf("optimize now / earlier: %.4f; total now / earlier: %.3f\n",
                nb[2] / ob[2], (nb[1] + nb[2]) / (ob[1] + ob[2])))
}

## random intercept at n = 1e6 against gpboost with one thread
if (requireNamespace("gpboost", quietly = TRUE)) {
    set.seed(3)
    n <- 1e6; ng <- 1e4
    g <- factor(sample(ng, n, TRUE)); x <- rnorm(n)
    y <- 1 + x + rnorm(ng)[g] + rnorm(n)
    X <- cbind(1, x)
    tr <- tg <- numeric(0)
    for (k in 1:2) {
        tr <- c(tr, timeit(fr <- ns$lmm_fit(y, X, list(list(f = g)), REML = FALSE), 1L))
        tg <- c(tg, timeit(fg <- gpboost::fitGPModel(
            group_data = as.integer(g), y = y, X = X,
            num_parallel_threads = 1L), 1L))
    }
    cat("\nRandom intercept, n = 1e6, 1e4 groups (ML), best of 2 interleaved runs\n")
    cat(sprintf("%-10s %9s %12s %12s\n", "package", "fit (s)", "sigma", "sd(group)"))
    cat(sprintf("%-10s %9.2f %12.5f %12.5f\n", "ruvo", min(tr),
                fr@deviance[["sigmaML"]],
                fr@ST[[1]][1] * fr@deviance[["sigmaML"]]))
    cp <- fg$get_cov_pars()
    cat(sprintf("%-10s %9.2f %12.5f %12.5f\n", "gpboost", min(tg),
                sqrt(cp[1]), sqrt(cp[2])))
    cat(sprintf("gpboost / ruvo: %.2f\n", min(tg) / min(tr)))
}
