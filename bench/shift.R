## Location and scale of the response: fits on (y + c sd(y)) * s against
## the fit on y, for c up to 1e8 and s from 1e-6 to 1e6.  One row per
## case: the relative differences of the criterion (less the log-scale
## term), sigma (over s), the covariance parameters and the slope (largest
## difference over largest value), and the
## optimizer's code.
source("bench/common.R")
O <- as.data.frame(nlme::Orthodont)
sdy <- sd(O$distance)
cat(sprintf("%-16s %5s %6s %6s %10s %10s %10s %10s %4s\n", "model", "REML", "c", "s",
            "criterion", "sigma", "theta", "slope", "code"))
for (re in c("(1 | Subject)", "(age | Subject)")) for (REML in c(TRUE, FALSE)) {
    f0 <- lmm(as.formula(paste("distance ~ age +", re)), O, REML = REML)
    crit <- if (REML) "devREML" else "devML"
    sig <- if (REML) "sigmaREML" else "sigmaML"
    k <- nrow(O) - if (REML) 2 else 0
    for (cc in c(1e2, 1e4, 1e6, 1e8)) for (s in c(1e-6, 1, 1e6)) {
        O$yy <- (O$distance + cc * sdy) * s
        f1 <- suppressWarnings(tryCatch(
            lmm(as.formula(paste("yy ~ age +", re)), O, REML = REML),
            error = function(e) NULL))
        if (is.null(f1)) {
            cat(sprintf("%-16s %5s %6.0e %6.0e %s\n", re, REML, cc, s, "error"))
            next
        }
        rel <- function(a, b) max(abs(a - b)) / max(abs(b))
        cat(sprintf("%-16s %5s %6.0e %6.0e %10.1e %10.1e %10.1e %10.1e %4d\n",
                    re, REML, cc, s,
                    rel(f1@deviance[[crit]] - 2 * k * log(s), f0@deviance[[crit]]),
                    rel(f1@deviance[[sig]] / s, f0@deviance[[sig]]),
                    rel(unlist(f1@ST), unlist(f0@ST)),
                    rel(f1@fixef[[2]] / s, f0@fixef[[2]]),
                    f1@dims[["convCode"]]))
    }
}
