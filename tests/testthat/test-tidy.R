## Tidiers, data frame views and the model methods of R's modelling
## functions, checked against nlme, lm and dense computations.

orth <- as.data.frame(nlme::Orthodont)

test_that("tidy, glance and the data frame views agree with nlme::lme", {
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    ref <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject,
                     data = orth, method = "REML")
    tf <- tidy(fm, effects = "fixed", conf.int = TRUE, conf.level = 0.9)
    expect_identical(tf$term, c("(Intercept)", "age", "SexFemale"))
    expect_equal(tf$estimate, unname(nlme::fixef(ref)), tolerance = 1e-5)
    expect_equal(tf$std.error, unname(sqrt(diag(vcov(ref)))), tolerance = 1e-3)
    expect_equal(tf$statistic, tf$estimate / tf$std.error)
    expect_equal(tf$conf.high - tf$conf.low, 2 * qnorm(0.95) * tf$std.error)

    ## variance components: sd, sd, correlation, residual sd
    vr <- nlme::VarCorr(ref)
    sds <- as.numeric(vr[, "StdDev"])
    corr <- as.numeric(vr[2, "Corr"])
    tp <- tidy(fm, effects = "ran_pars")
    expect_identical(tp$term, c("sd__(Intercept)", "sd__age",
                                "cor__(Intercept).age", "sd__Observation"))
    expect_identical(tp$group, c("Subject", "Subject", "Subject", "Residual"))
    expect_equal(tp$estimate, c(sds[1:2], corr, sds[3]), tolerance = 1e-3)
    vc <- as.data.frame(VarCorr(fm))
    expect_identical(names(vc), c("grp", "var1", "var2", "vcov", "sdcor"))
    expect_equal(vc$vcov[3], corr * sds[1] * sds[2], tolerance = 1e-3)
    expect_equal(vc$sdcor[4]^2, vc$vcov[4])
    ## interval columns of the variance parameters are confint's rows
    tpc <- tidy(fm, effects = "ran_pars", conf.int = TRUE,
                conf.method = "profile")
    ci <- confint(fm, method = "profile")
    expect_equal(tpc$conf.low, unname(ci[c(1, 2, 3, 4), 1]))
    expect_equal(tpc$conf.high, unname(ci[c(1, 2, 3, 4), 2]))

    gl <- glance(fm)
    expect_equal(gl$logLik, as.numeric(logLik(ref)), tolerance = 1e-6)
    expect_equal(gl$AIC, AIC(ref), tolerance = 1e-6)
    expect_equal(gl$BIC, BIC(ref), tolerance = 1e-6)
    expect_identical(gl$nobs, 108L)
    ## 108 observations less 3 fixed effects, 3 covariance parameters, sigma
    expect_equal(gl$df.residual, 101)
    expect_equal(df.residual(fm), 101)
})

test_that("random effects with their conditional sds, against a dense computation", {
    fm <- lmm(distance ~ age + (1 + age | Subject), orth, REML = FALSE)
    re <- as.data.frame(ranef(fm, condVar = TRUE))
    expect_identical(names(re), c("grpvar", "term", "grp", "condval", "condsd"))
    ## Var(b | y) = sigma^2 Lambda (Lambda' Z' Z Lambda + I)^-1 Lambda'
    Lam <- dense_Lambda(fm)
    Z <- t(as.matrix(fm@Zt))
    V <- sigma(fm)^2 * Lam %*% solve(crossprod(Z %*% Lam) + diag(ncol(Z)),
                                     t(Lam))
    ## Zt's rows: effect, then level; the data frame's rows the same
    expect_equal(re$condsd, sqrt(diag(V)), tolerance = 1e-6)
    ## conditional modes against nlme's
    ref <- nlme::lme(distance ~ age, random = ~ 1 + age | Subject, data = orth,
                     method = "ML")
    rr <- nlme::ranef(ref)
    b <- re[re$term == "age", ]
    expect_equal(b$condval, rr[as.character(b$grp), "age"], tolerance = 1e-3)
    tv <- tidy(fm, effects = "ran_vals", conf.int = TRUE)
    expect_equal(tv$std.error, re$condsd)
    expect_equal(tv$conf.low, re$condval - qnorm(0.975) * re$condsd)
    ## without condVar the sds are NA rather than invented
    expect_true(all(is.na(as.data.frame(ranef(fm))$condsd)))
})

test_that("augment, weights, terms and getVarCov", {
    d <- transform(orth, w = rep(c(0.5, 1, 2), 36))
    fm <- lmm(distance ~ age + (1 | Subject), d, weights = w)
    a <- augment(fm)
    X <- cbind(1, d$age)
    expect_equal(a$.fixed, drop(X %*% fixef(fm)))
    expect_equal(a$.fitted, a$.fixed + ranef(fm)$Subject[as.character(d$Subject), 1])
    expect_equal(a$.resid, d$distance - a$.fitted)
    an <- augment(fm, newdata = d[1:5, ])
    expect_equal(an$.fitted, a$.fitted[1:5])
    expect_equal(an$.resid, a$.resid[1:5])
    ## rows left out by na.exclude: NA in the data, absent from the frame
    dn <- transform(d, distance = replace(distance, 2, NA))
    fx <- lmm(distance ~ age + (1 | Subject), dn, na.action = na.exclude)
    ax <- augment(fx, data = dn)
    expect_true(is.na(ax$.fitted[2]) && is.na(ax$.resid[2]))
    expect_equal(ax$.resid[-2], dn$distance[-2] - ax$.fitted[-2])
    expect_identical(nrow(augment(fx)), 107L)
    expect_error(augment(fx, data = dn[-1, ]), "rows")
    expect_equal(unname(weights(fm)), d$w)
    expect_equal(model.weights(model.frame(fm)), d$w)
    expect_identical(attr(terms(fm), "term.labels"), "age")

    ## marginal covariance of one subject against nlme (ML, same weights)
    ref <- nlme::lme(distance ~ age, random = ~ 1 | Subject, data = d,
                     weights = nlme::varFixed(~ I(1 / w)), method = "ML")
    fm1 <- update(fm, REML = FALSE)
    mine <- getVarCov(fm1, individuals = "F03", type = "marginal")[[1]]
    theirs <- nlme::getVarCov(ref, individuals = "F03", type = "marginal")[[1]]
    expect_equal(unname(mine), unname(as.matrix(theirs)), tolerance = 1e-3)
    cond <- getVarCov(fm1, individuals = "F03", type = "conditional")[[1]]
    expect_equal(unname(diag(cond)), sigma(fm1)^2 / d$w[d$Subject == "F03"])
    expect_equal(as.vector(getVarCov(fm1)), VarCorr(fm1)[[1]][1, 1])

    expect_error(fm$fixef, "use the methods")
    expect_identical(fm$call, getCall(fm))
    gm <- glmm(cbind(ncases, ncontrols) ~ agegp + (1 | tobgp), esoph,
               family = binomial)
    expect_equal(unname(weights(gm)), esoph$ncases + esoph$ncontrols)
    expect_error(getVarCov(gm, type = "marginal"), "linear mixed models")
})

test_that("drop1 and add1 give the likelihood-ratio tests of ML fits", {
    fm <- lmm(distance ~ age + Sex + (1 | Subject), orth)
    full <- nlme::lme(distance ~ age + Sex, random = ~ 1 | Subject,
                      data = orth, method = "ML")
    ll <- c(age = as.numeric(logLik(nlme::lme(distance ~ Sex, random = ~ 1 | Subject,
                                              data = orth, method = "ML"))),
            Sex = as.numeric(logLik(nlme::lme(distance ~ age, random = ~ 1 | Subject,
                                              data = orth, method = "ML"))))
    tab <- drop1(fm)
    expect_identical(rownames(tab), c("<none>", "age", "Sex"))
    expect_equal(tab$LRT[-1], unname(2 * (as.numeric(logLik(full)) - ll)),
                 tolerance = 1e-5)
    expect_equal(tab[["Pr(Chi)"]][-1],
                 pchisq(tab$LRT[-1], 1, lower.tail = FALSE))
    expect_equal(tab$AIC[1], AIC(full), tolerance = 1e-6)
    small <- lmm(distance ~ age + (1 | Subject), orth)
    ta <- add1(small, ~ . + Sex)
    expect_equal(ta$LRT[2], tab$LRT[3], tolerance = 1e-6)
    expect_error(add1(small), "scope")
})

test_that("emmeans on a model whose random-effect variance is 0 matches lm", {
    skip_if_not_installed("emmeans")
    ## group means of the residuals removed: the between-group variance
    ## estimate is 0 and the model is lm's
    set.seed(4)
    d <- expand.grid(g = factor(1:8), trt = factor(c("a", "b", "c")), rep = 1:3)
    d$x <- rnorm(nrow(d))
    e <- rnorm(nrow(d))
    e <- e - ave(e, d$g)
    d$y <- 2 + c(0, 1, -0.5)[d$trt] + 0.3 * d$x + e
    fm <- suppressWarnings(lmm(y ~ trt + x + (1 | g), d))
    expect_lt(VarCorr(fm)[[1]][1, 1], 1e-8)
    ref <- lm(y ~ trt + x, d)
    e1 <- summary(emmeans::emmeans(fm, ~ trt))
    e0 <- summary(emmeans::emmeans(ref, ~ trt))
    expect_equal(e1$emmean, e0$emmean, tolerance = 1e-6)
    expect_equal(e1$SE, e0$SE, tolerance = 1e-5)
    p1 <- summary(emmeans::contrast(emmeans::emmeans(fm, ~ trt), "pairwise",
                                    adjust = "none"))
    p0 <- summary(emmeans::contrast(emmeans::emmeans(ref, ~ trt), "pairwise",
                                    adjust = "none"))
    expect_equal(p1$estimate, p0$estimate, tolerance = 1e-6)
    expect_equal(p1$SE, p0$SE, tolerance = 1e-5)
    ## asymptotic: normal quantiles
    expect_true(all(is.infinite(e1$df)))
    expect_equal(e1$asymp.UCL - e1$asymp.LCL, 2 * qnorm(0.975) * e1$SE)

    ## a generalized model: back-transformed means on the response scale
    gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
               family = binomial)
    eg <- summary(emmeans::emmeans(gm, ~ tobgp, type = "response"))
    X <- model.matrix(~ tobgp, data.frame(tobgp = levels(esoph$tobgp)),
                      contrasts.arg = list(tobgp = "contr.poly"))
    expect_equal(eg$prob, plogis(unname(drop(X %*% fixef(gm)))), tolerance = 1e-6)

    ## a column dropped as aliased: its combinations are not estimable
    d$t2 <- factor(ifelse(d$trt == "a", "a", "bc"))
    fa <- suppressMessages(suppressWarnings(lmm(y ~ trt + t2 + x + (1 | g), d)))
    ea <- summary(emmeans::emmeans(fa, ~ trt))
    expect_equal(ea$emmean, e0$emmean, tolerance = 1e-6)
})
