## Demonstration on data shipped with R: a linear, a generalized and a
## nonlinear mixed model, a likelihood-ratio test and a short MCMC chain.
library(ruvo)
data(Orthodont, package = "nlme")

cat("== Linear mixed model: orthodontic growth, random intercept and slope\n")
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), Orthodont)
print(summary(fm))
fm0 <- lmm(distance ~ age + Sex + (1 | Subject), Orthodont)
cat("\nDoes the slope vary between subjects?\n")
print(anova(fm0, fm))

cat("\n== Generalized linear mixed model: oesophageal cancer cases by tobacco\n",
    "   use, random intercept by age group (binomial, Laplace)\n", sep = "")
gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
           family = binomial)
print(summary(gm))

cat("\n== Nonlinear mixed model: growth of orange trees (logistic curve,\n",
    "   random asymptote by tree)\n", sep = "")
nm <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Orange,
           random = Asym ~ 1 | Tree)
print(nm)

cat("\n== MCMC chain of 500 samples from a random-intercept model\n")
set.seed(1)
ch <- mcmc_sample(fm0, 500, progress = FALSE)
print(summary(ch))

cat("\n== Tidy summaries\n")
print(tidy(fm, effects = c("fixed", "ran_pars"), conf.int = TRUE))
print(glance(fm))

## the plots, as PNG files in a folder of the working directory (or the one
## RUVO_DEMO_DIR names)
out <- Sys.getenv("RUVO_DEMO_DIR", file.path(getwd(), "ruvo-demo-plots"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
plots <- list(
    "residuals.png" = quote(plot(fm)),
    "caterpillar.png" = quote(plot(fm, type = "ranef")),
    "qq-residuals.png" = quote(qqnorm(fm)),
    "qq-random-effects.png" = quote(qqnorm(fm, type = "ranef")),
    "residuals-by-subject.png" = quote(plot(fm, type = "group")),
    "binned-residuals.png" = quote(plot(gm, type = "binned")),
    "chain.png" = quote(plot(ch)))
for (nm in names(plots)) {
    grDevices::png(file.path(out, nm), width = 800, height = 600)
    eval(plots[[nm]])
    invisible(grDevices::dev.off())
}
cat(sprintf("\nThe demo's %d plots are PNG files in %s\n", length(plots),
            normalizePath(out)))
