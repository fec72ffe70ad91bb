## Scale: linear mixed models with a million observations, each fitted in a
## fresh child R process so that its peak resident memory (VmHWM) belongs
## to that fit alone.
##
##  * nested: 1e5 groups of 10, random intercept and slope (q = 2e5);
##  * crossed: two grouping factors of 1e4 and 1e3 levels (q = 11000).
##
## Printed per model: seconds to build the object and to fit it, the
## number of deviance evaluations (the same objective driven by
## stats::nlminb with the optimizer's bounds, as bench/lmm.R counts them),
## the seconds of one evaluation and the fit's time over evaluations times
## that (the optimizer's overhead; lower bound 1), the size of the fitted
## object, the child's resident memory before the build (R, the package
## and the data, read from a file so that no garbage of their making
## counts), its peak (VmHWM) and the peak over the object's size; the last
## column is the growth from before the build over the object's size (the
## lower bound for it is 1: the object itself).
source("bench/common.R")

scale_data <- function(kind, n) {
    set.seed(42)
    x1 <- rnorm(n)
    if (kind == "nested") {
        ng <- n %/% 10L
        g <- gl(ng, 10L)
        y <- 1 + 0.5 * x1 + rnorm(ng)[g] + rnorm(ng, sd = 0.3)[g] * x1 +
             rnorm(n)
        list(y = y, x1 = x1, f = list(g = g), slope = TRUE)
    } else {
        f1 <- factor(sample.int(1e4L, n, replace = TRUE))
        f2 <- factor(sample.int(1e3L, n, replace = TRUE))
        y <- 1 + 0.5 * x1 + rnorm(1e4)[f1] + rnorm(1e3, sd = 0.5)[f2] +
             rnorm(n)
        list(y = y, x1 = x1, f = list(f1 = f1, f2 = f2), slope = FALSE)
    }
}

scale_child <- function(file) {
    suppressPackageStartupMessages(library(ruvo))
    ns <- asNamespace("ruvo")
    status <- function(key) {
        l <- grep(key, readLines("/proc/self/status"), value = TRUE)
        as.numeric(gsub("[^0-9]", "", l)) / 1024
    }
    D <- readRDS(file)
    X <- cbind("(Intercept)" = 1, x = D$x1)
    terms <- lapply(names(D$f), function(nm)
        list(f = D$f[[nm]], Z = if (D$slope) cbind(1, D$x1), name = nm))
    invisible(gc())
    base <- status("VmRSS")
    t_build <- system.time(
        x <- ns$mer_build(D$y, X, terms, REML = TRUE, kind = "lmm"))[["elapsed"]]
    x0 <- ns$mer_copy(x)
    t_fit <- system.time(
        m <- ns$mer_optimize(x, copy = FALSE))[["elapsed"]]
    hwm <- status("VmHWM")
    ## object.size() does not see shared vectors: the crossproducts' refs
    ## are the model's own input vectors, not copies
    size <- (as.numeric(utils::object.size(m)) -
             if (length(m@xprod)) as.numeric(utils::object.size(m@xprod$refs))
             else 0) / 2^20
    t_eval <- min(vapply(1:3, function(i) system.time(
        .Call(ns$C_mer_update_dev, m))[["elapsed"]], 0))
    ## evaluations: the same objective under nlminb with the same bounds
    st <- .Call(ns$C_mer_ST_getPars, x0)
    lower <- unlist(lapply(x0@ST, function(S) {
        nc <- nrow(S); c(rep(0, nc), rep(-Inf, nc * (nc - 1) / 2)) }))
    k <- 0L
    obj <- function(th) {
        k <<- k + 1L
        .Call(ns$C_mer_ST_setPars, x0, th)
        .Call(ns$C_mer_update_dev, x0)
    }
    eps <- .Machine$double.eps
    stats::nlminb(st, obj, lower = lower,
                  control = list(eval.max = 900, iter.max = 300,
                                 rel.tol = max(1e-10, eps^(2/3)),
                                 abs.tol = max(1e-20, eps^2)))
    list(q = m@dims[["q"]], code = m@dims[["convCode"]], t_build = t_build,
         t_fit = t_fit, t_eval = t_eval, evals = k, size = size, base = base,
         hwm = hwm)
}

rows <- lapply(c("nested", "crossed"), function(kind) {
    file <- tempfile(fileext = ".rds")
    saveRDS(scale_data(kind, 1e6L), file, compress = FALSE)
    on.exit(unlink(file))
    r <- callr::r(scale_child, args = list(file = file),
                  libpath = .libPaths())
    data.frame(model = kind, n = 1e6, q = r$q, conv = r$code,
               build_s = round(r$t_build, 1), fit_s = round(r$t_fit, 1),
               evals = r$evals, eval_s = round(r$t_eval, 3),
               fit_over_evals = round(r$t_fit / (r$evals * r$t_eval), 2),
               object_MiB = round(r$size), base_MiB = round(r$base),
               peak_MiB = round(r$hwm),
               peak_over_object = round(r$hwm / r$size, 2),
               growth_over_object = round((r$hwm - r$base) / r$size, 2))
})
print(do.call(rbind, rows), row.names = FALSE)
