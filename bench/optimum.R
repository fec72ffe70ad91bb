## Fit times of typical models with the checked optimum against a previous
## build of the package: two R sessions, one per library, called in turn
## (the least disturbed of RUVO_BENCH_REPS runs each).  Each row is the
## total over 8 simulated data sets of its design (seeds 1 to 8), so that
## the luck of one optimizer path does not decide the ratio.  The old library's
## build is RUVO_OLD_LIB, or the revision RUVO_BENCH_REF built here (see
## reference_library in bench/common.R); without either the script says so
## and measures nothing.  Also the evaluations of a fit and those the
## end-point check adds.  Prints one table.
options(width = 200)
source(file.path("bench", "common.R"))
old_lib <- reference_library("bench/optimum.R")
if (is.null(old_lib)) quit(save = "no")
new_lib <- strsplit(Sys.getenv("R_LIBS", ".rlib"), ":", fixed = TRUE)[[1L]][1L]
reps <- as.integer(Sys.getenv("RUVO_BENCH_REPS", "5"))
start <- function(lib) {
    s <- callr::r_session$new(options = callr::r_session_options(
        libpath = c(normalizePath(lib), .libPaths())))
    s$run(function() {
        suppressPackageStartupMessages(library(ruvo))
        mk <- function(n, ng) {
            g <- gl(ng, n / ng); x <- rep(seq(-1, 1, length.out = n / ng), ng)
            data.frame(y = 1 + x + rnorm(ng)[g] + 0.5 * rnorm(ng)[g] * x + rnorm(n),
                       x = x, t = x * 10 + 50, g = g)
        }
        sets <<- lapply(1:8, function(seed) {
            set.seed(seed)
            d1 <- mk(1e3, 100); d2 <- mk(1e4, 1000)
            d3 <- d2; d3$h <- factor(sample(50, 1e4, TRUE))
            d3$y <- d3$y + rnorm(50)[d3$h]
            b1 <- data.frame(g = gl(100, 10), x = rnorm(1e3))
            b1$y <- rbinom(1e3, 1, plogis(-0.5 + 0.8 * b1$x + rnorm(100)[b1$g]))
            b2 <- data.frame(g = gl(1000, 10), x = rnorm(1e4))
            b2$y <- rbinom(1e4, 1, plogis(-0.5 + 0.8 * b2$x + rnorm(1000)[b2$g]))
            O <- as.data.frame(datasets::Orange)
            O$circumference <- O$circumference + rnorm(nrow(O), sd = 2)
            list(d1 = d1, d2 = d2, d3 = d3, b1 = b1, b2 = b2, O = O)
        })
        NULL
    })
    s
}
fits <- list(
    "lmm (1+x|g) n=1e3" = quote(lmm(y ~ x + (1 + x | g), d1, REML = FALSE)),
    "lmm (1+x|g) n=1e4" = quote(lmm(y ~ x + (1 + x | g), d2, REML = FALSE)),
    "lmm (1+t|g) n=1e4, uncentred" = quote(lmm(y ~ t + (1 + t | g), d2)),
    "lmm (1|g)+(1|h) n=1e4" = quote(lmm(y ~ x + (1 | g) + (1 | h), d3)),
    "glmm binomial (1|g) n=1e3" = quote(glmm(y ~ x + (1 | g), b1, family = binomial)),
    "glmm binomial (1|g) n=1e4" = quote(glmm(y ~ x + (1 | g), b2, family = binomial)),
    "nlmm Orange Asym|Tree" = quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                                         random = Asym ~ 1 | Tree,
                                         start = c(Asym = 192, xmid = 728, scal = 348))))
so <- start(old_lib); sn <- start(new_lib)
on.exit({ so$close(); sn$close() })
timed <- function(s, e) s$run(function(e) {
    out <- c(t = 0, ll = 0, evals = 0, check = 0)
    for (env in sets) {
        t <- system.time(m <- suppressWarnings(eval(e, env)))[["elapsed"]]
        o <- m@info$optimum
        out <- out + c(t, as.numeric(logLik(m)),
                       if (is.null(o)) NA else o$evals,
                       if (is.null(o)) NA else o$check_evals)
    }
    out / c(1, 1, length(sets), length(sets))
}, list(e))
rows <- lapply(names(fits), function(nm) {
    to <- tn <- Inf
    for (r in seq_len(reps)) {
        a <- timed(so, fits[[nm]]); b <- timed(sn, fits[[nm]])
        to <- min(to, a[["t"]]); tn <- min(tn, b[["t"]])
    }
    data.frame(model = nm, old_s = to, new_s = tn, ratio = tn / to,
               dlogLik = b[["ll"]] - a[["ll"]], mean_evals = b[["evals"]],
               mean_check_evals = b[["check"]])
})
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE, digits = 3)
cat("old_s, new_s = total seconds over 8 data sets (min of", reps, "interleaved runs);",
    "ratio = new / old; dlogLik = summed logLik, new - old; mean_evals = deviance",
    "evaluations per new fit, mean_check_evals = those of its end-point checks\n")
