## Tidiers, data frame views and the model methods of R's modelling
## functions, checked against nlme, lm and dense computations.

test_that("tidy, glance and the data frame views agree with nlme::lme", {
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    ref <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject,
                     data = orth, method = "REML")
    tf <- tidy(fm, effects = "fixed", conf.int = TRUE, conf.level = 0.9,
               conf.method = "Wald")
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
    ## the variance on its bound leaves lm's residual df, and lm's intervals
    expect_equal(e1$df, e0$df, tolerance = 1e-6)
    expect_equal(e1$lower.CL, e0$lower.CL, tolerance = 1e-5)
    expect_equal(p1$df, p0$df, tolerance = 1e-6)
    expect_equal(p1$p.value, p0$p.value, tolerance = 1e-5)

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

test_that("summary, print, glance and anova give each criterion one name and value", {
    ## nlme's AIC, BIC (n - p observations for REML) and log-likelihood
    lme_of <- function(method) nlme::lme(distance ~ age + Sex,
                                         random = ~ 1 + age | Subject,
                                         data = orth, method = method)
    ep <- MASS::epil
    cases <- list(
        REML = list(fit = lmm(distance ~ age + Sex + (1 + age | Subject), orth),
                    label = "REML criterion", glance = "REMLcrit",
                    ref = lme_of("REML")),
        ML = list(fit = lmm(distance ~ age + Sex + (1 + age | Subject), orth,
                            REML = FALSE),
                  label = "deviance", glance = "deviance", ref = lme_of("ML")),
        GLMM = list(fit = glmm(y ~ trt + base + (1 | subject), ep,
                               family = poisson),
                    label = "deviance", glance = "deviance", ref = NULL))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        m <- cs$fit
        st <- summary(m)$stats
        expect_identical(names(st), c("AIC", "BIC", "logLik", cs$label),
                         info = nm)
        ll <- logLik(m)
        acc <- c(AIC(m), BIC(m), as.numeric(ll),
                 deviance(m, REML = nm == "REML"))
        expect_equal(unname(st), acc, info = nm)
        expect_equal(acc[4], -2 * as.numeric(ll), info = nm)
        gl <- glance(m)
        expect_equal(unlist(gl[c("AIC", "BIC", "logLik", cs$glance)]),
                     stats::setNames(acc, c("AIC", "BIC", "logLik", cs$glance)),
                     info = nm)
        expect_false(any(c("deviance", "REMLcrit")[c("deviance", "REMLcrit") != cs$glance]
                         %in% names(gl)), info = nm)
        ## print and the printed summary show it under the same name
        so <- utils::capture.output(print(summary(m)))
        hdr <- grep("logLik", so, value = TRUE)
        expect_true(grepl(cs$label, hdr, fixed = TRUE), info = nm)
        expect_identical(grepl("deviance", hdr), nm != "REML", info = nm)
        out <- utils::capture.output(print(m))
        line <- grep(paste0(" ", cs$label, ": "), out, fixed = TRUE, value = TRUE)
        expect_length(line, 1L)
        val <- as.numeric(sub(".*: ([-0-9.]+) .*", "\\1", line))
        expect_equal(val, acc[4], tolerance = 1e-6, info = nm)
        if (!is.null(cs$ref))
            expect_equal(acc[1:3], c(AIC(cs$ref), BIC(cs$ref),
                                     as.numeric(logLik(cs$ref))),
                         tolerance = 1e-6, info = nm)
    }
    ## anova's deviance of a generalized model is the summary's
    g <- cases$GLMM$fit
    a <- anova(update(g, . ~ . - trt), g)
    expect_equal(a[2, "deviance"], summary(g)$stats[["deviance"]])
    expect_equal(a[2, "BIC"], BIC(g))
    ## the REML fit's BIC as nlme gives it
    expect_equal(summary(cases$REML$fit)$stats[["BIC"]], 467.8116,
                 tolerance = 1e-7)
})

test_that("tidy, emmeans and summary give the same df; Oats Variety pairs as nlme", {
    skip_if_not_installed("emmeans")
    oats <- as.data.frame(nlme::Oats)
    fm <- lmm(yield ~ nitro + Variety + (1 | Block/Variety), oats)
    ref <- nlme::lme(yield ~ nitro + Variety, random = ~ 1 | Block/Variety,
                     data = oats)
    ## Tukey-adjusted pairs of nlme's fit: 10 df, p = 0.2458 for
    ## Marvellous - Victory
    pr <- summary(pairs(emmeans::emmeans(fm, ~ Variety)))
    p0 <- summary(pairs(emmeans::emmeans(ref, ~ Variety)))
    expect_equal(pr$df, p0$df, tolerance = 1e-4)
    expect_equal(pr$p.value, p0$p.value, tolerance = 1e-4)
    expect_equal(round(pr$p.value[3], 4), 0.2458)
    ## an unbalanced design, where Kenward-Roger's df and standard errors
    ## differ from Satterthwaite's: the contrast Female - Male is the
    ## coefficient SexFemale
    du <- orth[-c(2, 3, 7, 20, 41, 42, 43, 90), ]
    mu <- lmm(distance ~ age + Sex + (1 | Subject), du)
    for (ddf in c("Satterthwaite", "Kenward-Roger", "none")) {
        for (m in list(fm, mu)) {
            tab <- summary(m, ddf = ddf)$coefficients
            tf <- tidy(m, effects = "fixed", ddf = ddf)
            expect_equal(tf$std.error, unname(tab[, "Std. Error"]), info = ddf)
            if (ddf == "none") {
                expect_null(tf$df)
                expect_null(tf$p.value)
            } else {
                expect_equal(tf$df, unname(tab[, "df"]), info = ddf)
                expect_equal(tf$p.value, unname(tab[, "Pr(>|t|)"]), info = ddf)
            }
        }
        tab <- summary(mu, ddf = ddf)$coefficients
        ct <- summary(emmeans::contrast(emmeans::emmeans(mu, ~ Sex, ddf = ddf),
                                        list(FvsM = c(-1, 1))))
        expect_equal(ct$estimate, tab["SexFemale", "Estimate"], info = ddf)
        expect_equal(ct$SE, tab["SexFemale", "Std. Error"], info = ddf)
        expect_equal(ct$df, if (ddf == "none") Inf else tab["SexFemale", "df"],
                     info = ddf)
    }
    sk <- summary(mu, ddf = "Kenward-Roger")$coefficients
    expect_false(isTRUE(all.equal(sk[, "df"],
                                  summary(mu)$coefficients[, "df"])))
    ## joint tests: anova's F tests with their denominator df
    jt <- emmeans::joint_tests(fm)
    a <- anova(fm)
    expect_equal(jt$df2, a[c("nitro", "Variety"), "DenDF"], tolerance = 1e-6)
    expect_equal(jt$p.value, a[c("nitro", "Variety"), "Pr(>F)"], tolerance = 1e-6)
    expect_error(emmeans::emmeans(fm, ~ Variety, ddf = "KR2"), "'ddf' must be")
    ## intervals by confint's default method (profile) unless asked
    ci <- confint(fm)
    tc <- tidy(fm, effects = c("fixed", "ran_pars"), conf.int = TRUE)
    expect_equal(tc$conf.low, unname(ci[c(4:7, 1:3), 1]))
    expect_equal(tc$conf.high, unname(ci[c(4:7, 1:3), 2]))
})
