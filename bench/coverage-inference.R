## Coverage of 95% profile, Wald and parametric-bootstrap intervals for the
## fixed effects and standard deviations, on two linear designs and one
## binary design, data simulated from known parameters.  Replicates run in
## forked workers; replicate r draws its data from the r-th L'Ecuyer-CMRG
## stream after the seed, so the table does not depend on the number of
## workers.  Prints one table: coverage (and its Monte Carlo standard
## error), intervals that could not be formed, and the median width.
##
## Settings from the environment: RUVO_COVER_REPS (default 200),
## RUVO_COVER_BOOT (bootstrap replicates per data set, default 199),
## RUVO_COVER_CORES (workers, default 8).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L])), "common.R"))
reps <- as.integer(Sys.getenv("RUVO_COVER_REPS", "200"))
nboot <- as.integer(Sys.getenv("RUVO_COVER_BOOT", "199"))
cores <- as.integer(Sys.getenv("RUVO_COVER_CORES", "8"))
level <- 0.95
options(width = 200)

designs <- list(
    ## random intercepts: 10 groups of 6, a covariate within groups
    lmm_intercept = list(
        truth = c("g: sd (Intercept)" = 1, sigma = 1, "(Intercept)" = 1, x = 0.5),
        data = function() {
            d <- data.frame(g = factor(rep(1:10, each = 6)), x = rnorm(60))
            d$y <- 1 + 0.5 * d$x + rnorm(10)[d$g] + rnorm(60)
            d
        },
        fit = function(d) lmm(y ~ x + (1 | g), d)),
    ## random intercepts and slopes (correlated): 15 groups of 6
    lmm_slope = list(
        truth = c("g: sd (Intercept)" = 1, "g: sd x" = 0.5, sigma = 1,
                  "(Intercept)" = 1, x = 0.5),
        data = function() {
            d <- data.frame(g = factor(rep(1:15, each = 6)), x = rep(seq(-1, 1, length.out = 6), 15))
            z1 <- rnorm(15); z2 <- rnorm(15)
            b0 <- z1
            b1 <- 0.5 * (0.3 * z1 + sqrt(1 - 0.09) * z2)
            d$y <- 1 + b0[d$g] + (0.5 + b1[d$g]) * d$x + rnorm(90)
            d
        },
        fit = function(d) lmm(y ~ x + (1 + x | g), d)),
    ## binary responses, random intercepts: 30 clusters of 8
    glmm_binary = list(
        truth = c("g: sd (Intercept)" = 1, "(Intercept)" = -0.5, x = 1),
        data = function() {
            d <- data.frame(g = factor(rep(1:30, each = 8)), x = rnorm(240))
            d$y <- stats::rbinom(240, 1, stats::plogis(-0.5 + d$x + rnorm(30)[d$g]))
            d
        },
        fit = function(d) glmm(y ~ x + (1 | g), d, family = binomial)))

## One replicate: the three intervals of every parameter of the design.
one_rep <- function(r, des, stream) {
    assign(".Random.seed", stream, envir = .GlobalEnv)
    d <- des$data()
    m <- suppressWarnings(suppressMessages(des$fit(d)))
    parm <- names(des$truth)
    get_ci <- function(method, ...) {
        ci <- tryCatch(suppressWarnings(suppressMessages(
            confint(m, parm, level = level, method = method, ...))),
            error = function(e) NULL)
        if (is.null(ci)) matrix(NA_real_, length(parm), 2L, dimnames = list(parm, NULL))
        else unclass(ci)[parm, 1:2, drop = FALSE]
    }
    list(profile = get_ci("profile"), Wald = get_ci("Wald"),
         boot = get_ci("boot", nsim = nboot, seed = r))
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261221)
streams <- vector("list", reps)
s <- .Random.seed
for (r in seq_len(reps)) { s <- parallel::nextRNGStream(s); streams[[r]] <- s }

rows <- list()
secs <- numeric(0)
for (dn in names(designs)) {
    des <- designs[[dn]]
    t0 <- proc.time()[["elapsed"]]
    res <- parallel::mclapply(seq_len(reps), function(r) one_rep(r, des, streams[[r]]),
                              mc.cores = cores, mc.preschedule = FALSE)
    secs[dn] <- proc.time()[["elapsed"]] - t0
    ok <- !vapply(res, inherits, NA, "try-error")
    res <- res[ok]
    for (p in names(des$truth)) {
        tv <- des$truth[[p]]
        row <- list(design = dn, parameter = p, true = tv)
        for (meth in c("profile", "Wald", "boot")) {
            lo <- vapply(res, function(x) x[[meth]][p, 1L], 1)
            hi <- vapply(res, function(x) x[[meth]][p, 2L], 1)
            have <- is.finite(lo) & is.finite(hi)
            cov <- mean(have & lo <= tv & tv <= hi)
            row[[meth]] <- sprintf("%.3f", cov)
            row[[paste0(meth, " NA")]] <- sum(!have)
            row[[paste0(meth, " width")]] <- sprintf("%.3f", stats::median(hi[have] - lo[have]))
        }
        rows[[length(rows) + 1L]] <- as.data.frame(row, check.names = FALSE)
    }
}
tab <- do.call(rbind, rows)
cat(sprintf("Coverage of %g%% intervals: %d data sets per design, %d bootstrap replicates each; Monte Carlo s.e. of a coverage of 0.95: %.3f\n",
            100 * level, reps, nboot, sqrt(level * (1 - level) / reps)))
print(tab, row.names = FALSE)
cat(sprintf("elapsed seconds (%d workers): %s\n", cores,
            paste(sprintf("%s %.0f", names(secs), secs), collapse = ", ")))
