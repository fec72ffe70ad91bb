## Demonstration: a linear mixed model for the orthodontic growth data
## (random intercept and slope by subject), fitted by REML and ML.
library(ruvo)
data(Orthodont, package = "nlme")
d <- as.data.frame(Orthodont)
X <- model.matrix(~ age + Sex, d)
terms <- list(list(f = d$Subject, Z = cbind("(Intercept)" = 1, age = d$age),
                   name = "Subject"))
ns <- asNamespace("ruvo")
x <- ns$mer_build(d$distance, X, terms, REML = TRUE)
cat("Starting covariance parameters:\n")
print(.Call(ns$C_mer_ST_getPars, x))
for (reml in c(TRUE, FALSE)) {
    fit <- ns$lmm_fit(d$distance, X, terms, REML = reml)
    dv <- fit@deviance
    cat(sprintf("\n%s fit: criterion %.4f, convergence code %d\n",
                if (reml) "REML" else "ML",
                if (reml) dv[["devREML"]] else dv[["devML"]],
                fit@dims[["convCode"]]))
    cat("Fixed effects:\n"); print(fit@fixef)
    cat(sprintf("Residual standard deviation: %.4f\n",
                if (reml) dv[["sigmaREML"]] else dv[["sigmaML"]]))
}
