## Time of the modelling interface against the fit it serves, at n = 1e5:
## parsing the formula and making the model frame and matrices, building
## the mer object in R, and summarizing and printing the fitted model.
## interface_over_fit divides their sum by the library's work (the
## optimization plus the builder's symbolic and first numeric
## factorization, factor_setup); with_factor_setup counts that set-up as
## interface time and divides by the optimization alone.  One table.
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")

set.seed(1)
n <- 1e5
d <- data.frame(x = rnorm(n), g = factor(sample(1000, n, TRUE)),
                h = factor(sample(50, n, TRUE)),
                k = factor(sample(200, n, TRUE)))
d$y <- 1 + 0.5 * d$x + rnorm(1000)[d$g] + (0.3 * rnorm(1000)[d$g]) * d$x +
    rnorm(50)[d$h] + 0.5 * rnorm(200)[d$k] + rnorm(n)

models <- list("(1 | g)" = y ~ x + (1 | g),
               "(1 + x | g) + (1 | h)" = y ~ x + (1 + x | g) + (1 | h),
               "(x || g) + (1 | h) + (1 | k)" = y ~ x + (x || g) + (1 | h) + (1 | k))

best <- function(f, reps = 3) min(replicate(reps, system.time(f())[["elapsed"]]))

rows <- lapply(names(models), function(nm) {
    fo <- models[[nm]]
    mc <- call("lmm", formula = fo, data = quote(d))
    t_parse <- best(function()
        ns$mixed_inputs(mc, fo, d, NULL, environment()))
    inp <- ns$mixed_inputs(mc, fo, d, NULL, environment())
    t_build <- best(function() ns$mer_build(inp$y, inp$X, inp$terms, REML = TRUE))
    x0 <- ns$mer_build(inp$y, inp$X, inp$terms, REML = TRUE)
    ## the builder's compiled part: symbolic and first numeric factorization
    t_factor <- best(function() {
        .Call(ns$C_mer_create_L, x0@A)
        .Call(ns$C_mer_update_L, x0)
    })
    t_fit <- best(function() ns$fit_mer(ns$mer_copy(x0)), reps = 2)
    t_copy <- best(function() ns$mer_copy(x0))
    t_fit <- t_fit - t_copy
    m <- lmm(fo, d)
    t_sum <- best(function() utils::capture.output(print(summary(m)), print(m)))
    build_R <- max(t_build - t_factor, 0)
    iface <- t_parse + build_R + t_sum
    data.frame(model = nm, parse_s = t_parse, build_R_s = build_R,
               factor_setup_s = t_factor, summary_s = t_sum, fit_s = t_fit,
               interface_over_fit = iface / (t_fit + t_factor),
               with_factor_setup = (iface + t_factor) / t_fit)
})
tab <- do.call(rbind, rows)
cat(sprintf("lmm interface time against the fit, n = %d (best of 3, seconds)\n", n))
print(format(tab, digits = 3), row.names = FALSE)
