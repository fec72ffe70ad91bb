## Nonlinear mixed models from the interface: prior weights and the residual
## scale, models with a link, starting values, and the methods.

O <- as.data.frame(datasets::Orange)
logis <- circumference ~ SSlogis(age, Asym, xmid, scal)
re_sd <- function(m) unname(unlist(lapply(VarCorr(m), attr, "stddev")))

test_that("prior weights: all 1 is unweighted, all c multiply sigma^2 by c", {
    ## the weights are the data's column ww
    orth <- as.data.frame(nlme::Orthodont)
    cases <- list(
        lmm = function(d, w) if (w) lmm(distance ~ age + (1 + age | Subject), d,
                                        weights = ww)
                             else lmm(distance ~ age + (1 + age | Subject), d),
        lmm_ML = function(d, w) if (w) lmm(distance ~ age + (1 | Subject), d,
                                           REML = FALSE, weights = ww)
                                else lmm(distance ~ age + (1 | Subject), d,
                                         REML = FALSE),
        nlmm = function(d, w) if (w) nlmm(logis, d, random = Asym ~ 1 | Tree,
                                          weights = ww)
                              else nlmm(logis, d, random = Asym ~ 1 | Tree))
    for (nm in names(cases)) {
        fit <- cases[[nm]]
        d <- if (nm == "nlmm") O else orth
        n <- nrow(d)
        base <- fit(d, FALSE)
        ## a weighted fit is not the unweighted one
        d$ww <- rep_len(c(1, 2.5, 0.5), n)
        expect_false(isTRUE(all.equal(fixef(fit(d, TRUE)), fixef(base))))
        for (c in c(1, 4)) {
            d$ww <- rep(c, n)
            m <- fit(d, TRUE)
            expect_equal(fixef(m), fixef(base), tolerance = 1e-5, info = nm)
            expect_equal(sigma(m)^2, c * sigma(base)^2, tolerance = 1e-5,
                         info = nm)
            expect_equal(re_sd(m), re_sd(base), tolerance = 1e-4, info = nm)
            expect_equal(as.numeric(logLik(m)), as.numeric(logLik(base)),
                         tolerance = 1e-7, info = nm)
            ## the library's sigma is the one R reports
            kind <- if (m@dims[["isREML"]]) "sigmaREML" else "sigmaML"
            expect_identical(sigma(m), m@deviance[[kind]])
        }
    }
    ## the same property of lm
    l1 <- lm(distance ~ age, nlme::Orthodont)
    l4 <- lm(distance ~ age, nlme::Orthodont, weights = rep(4, 108))
    expect_equal(sigma(l4)^2, 4 * sigma(l1)^2)
})

test_that("weighted nonlinear model: exact marginal likelihood and nlme", {
    ## Asym enters linearly, so the marginal likelihood is Gaussian with
    ## covariance sigma^2 (W^-1 + theta^2 h h') per tree
    w <- rep(c(1, 2.5, 0.5, 1.5, 0.8), 7)
    m <- nlmm(logis, transform(O, w = w), random = Asym ~ 1 | Tree,
              weights = w)
    expect_length(m@Cx, 0L)
    tr <- as.integer(O$Tree)
    y <- O$circumference
    m2ll <- function(p) {
        h <- as.vector(SSlogis(O$age, 1, p[2], p[3]))
        r <- y - p[1] * h
        qf <- 0; ld <- 0
        for (j in split(seq_along(r), tr)) {
            V <- diag(1 / w[j], length(j)) + p[4]^2 * tcrossprod(h[j])
            qf <- qf + sum(r[j] * solve(V, r[j]))
            ld <- ld + as.numeric(determinant(V)$modulus)
        }
        n <- length(r)
        n * (1 + log(2 * pi * qf / n)) + ld
    }
    o <- nlminb(c(190, 720, 340, 4), m2ll, lower = c(-Inf, -Inf, 1, 0),
                control = list(rel.tol = 1e-12))
    expect_equal(as.numeric(logLik(m)), -o$objective / 2, tolerance = 1e-6)
    expect_equal(unname(fixef(m)), o$par[1:3], tolerance = 1e-4)
    expect_equal(m@ST[[1]][1, 1], o$par[4], tolerance = 1e-3)

    skip_if_not_installed("nlme")
    r <- suppressWarnings(nlme::nlme(
        logis, data = transform(O, ww = w), fixed = Asym + xmid + scal ~ 1,
        random = Asym ~ 1 | Tree, weights = nlme::varFixed(~ I(1 / ww)),
        start = c(Asym = 200, xmid = 700, scal = 350), method = "ML"))
    ## nlme's own approximation: about a per cent, and a lower likelihood
    expect_equal(fixef(m), nlme::fixef(r), tolerance = 1.5e-2)
    expect_equal(sigma(m), r$sigma, tolerance = 1e-2)
    expect_equal(re_sd(m), as.numeric(nlme::VarCorr(r)[1, "StdDev"]),
                 tolerance = 1e-2)
    expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)),
                 tolerance = 0.05, scale = 1)
    expect_gte(as.numeric(logLik(m)), as.numeric(logLik(r)))
})

test_that("sigma of a weighted linear model and its chain scale with the weights", {
    orth <- transform(as.data.frame(nlme::Orthodont),
                      ww = rep(c(1, 2.5, 0.5), 36))
    m <- lmm(distance ~ age + (1 | Subject), orth, weights = ww)
    r <- nlme::lme(distance ~ age, random = ~ 1 | Subject,
                   weights = nlme::varFixed(~ I(1 / ww)), data = orth)
    expect_equal(sigma(m), r$sigma, tolerance = 1e-4)
    ## all weights times 4: the same posterior of everything but sigma,
    ## whose draws double (the same seed gives the same variates)
    m4 <- lmm(distance ~ age + (1 | Subject), orth, weights = 4 * ww)
    set.seed(1)
    a <- mcmc_sample(m, 50, progress = FALSE)
    set.seed(1)
    a4 <- mcmc_sample(m4, 50, progress = FALSE)
    expect_equal(a4@sigma, 2 * a@sigma, tolerance = 1e-4)
    expect_equal(a4@fixef, a@fixef, tolerance = 1e-4)
})

test_that("several parameters per observation never weight A's pattern", {
    x <- mer_build(O$circumference, NULL, list(list(f = O$Tree, par = "Asym")),
                   kind = "nlmm", nlmodel = quote(SSlogis(age, Asym, xmid, scal)),
                   data = list(age = O$age), weights = rep(2, 35),
                   start = c(Asym = 192, xmid = 728, scal = 348),
                   envir = globalenv())
    expect_length(x@Cx, 0L)
    expect_equal(x@deviance[["sigmaML"]], sqrt(x@deviance[["pwrss"]] / 35))
    x@Cx <- numeric(length(x@A@x))
    expect_error(.Call(rt("mer_update_L"), x),
                 "Slot Cx must be empty when dims['s'] is 3", fixed = TRUE)
})

## ---- models with a link ------------------------------------------------

bact <- within(MASS::bacteria, {
    yy <- as.numeric(y == "y")
    drug <- as.numeric(trt != "placebo")
    late <- as.numeric(week > 2)
})

test_that("a predictor linear in its parameters gives the fit of glmm", {
    set.seed(4)
    gd <- data.frame(g = gl(10, 8), x = runif(80))
    gd$y <- rgamma(80, shape = 5,
                   rate = 5 / exp(0.5 + gd$x + rnorm(10, 0, 0.4)[gd$g]))
    ep <- MASS::epil
    cases <- list(
        list(d = bact, f = yy ~ drug + late, g = ~ ID, fam = binomial(),
             nAGQ = 1),
        list(d = bact, f = yy ~ drug + late, g = ~ ID, fam = binomial(),
             nAGQ = 9),
        list(d = ep, f = y ~ lbase * trt + lage + V4, g = ~ subject,
             fam = poisson(), nAGQ = 1),
        list(d = gd, f = y ~ x, g = ~ g, fam = Gamma("log"), nAGQ = 1))
    for (cs in cases) {
        info <- paste(cs$fam$family, cs$nAGQ)
        gf <- cs$f
        gf[[3]] <- call("+", gf[[3]], call("(", call("|", 1, cs$g[[2]])))
        g <- glmm(gf, cs$d, family = cs$fam, nAGQ = cs$nAGQ)
        st <- unname(coef(glm(cs$f, cs$fam, cs$d)))
        nf <- cs$f
        nf[[3]] <- quote(eta)
        m <- nlmm(nf, cs$d, fixed = as.formula(call("~", quote(eta), cs$f[[3]])),
                  random = as.formula(call("~", quote(eta),
                                           call("|", 1, cs$g[[2]]))),
                  family = cs$fam, nAGQ = cs$nAGQ, start = st)
        ## the same criterion: at the parameters of the glmm fit the nonlinear
        ## model's deviance is the glmm's
        mm <- ns$mer_copy(m)
        .Call(rt("mer_ST_setPars"), mm, .Call(rt("mer_ST_getPars"), g))
        mm@fixef[] <- g@fixef
        expect_equal(.Call(rt("mer_update_dev"), mm), g@deviance[["devML"]],
                     tolerance = 1e-10, info = info)
        ## the same optimum, to the optimizers' tolerance (the two fits take
        ## different working parametrizations)
        expect_equal(as.numeric(logLik(m)), as.numeric(logLik(g)),
                     tolerance = 1e-6, scale = 1, info = info)
        expect_equal(unname(fixef(m)), unname(fixef(g)), tolerance = 1e-4,
                     info = info)
        expect_equal(re_sd(m), re_sd(g), tolerance = 1e-4, info = info)
        ## nonlinear fits give the covariance given the covariance parameters
        expect_equal(unname(vcov(m)), unname(vcov(g, full = FALSE)),
                     tolerance = 1e-4, info = info)
        expect_equal(unname(fitted(m)), unname(fitted(g)), tolerance = 1e-5,
                     info = info)
        expect_equal(unname(residuals(m, "pearson")),
                     unname(residuals(g, "pearson")), tolerance = 1e-4,
                     info = info)
        expect_equal(unname(predict(m, cs$d[1:5, ], type = "response")),
                     unname(predict(g, cs$d[1:5, ], type = "response")),
                     tolerance = 1e-5, info = info)
    }
    ## the linear predictor as a sum of three parameters: the same fit up to
    ## the optimizer's tolerance
    g <- glmm(yy ~ drug + late + (1 | ID), bact, family = binomial)
    m <- nlmm(yy ~ b0 + b1 * drug + b2 * late, bact, random = b0 ~ 1 | ID,
              family = binomial, start = c(b0 = 1, b1 = 0, b2 = 0))
    expect_equal(unname(fixef(m)), unname(fixef(g)), tolerance = 1e-4)
    expect_equal(as.numeric(logLik(m)), as.numeric(logLik(g)),
                 tolerance = 1e-7)
    expect_output(print(m), "Generalized nonlinear mixed model fitted by the Laplace")
    expect_output(print(m), "Family: binomial")
})

## Binomial counts whose logit is a logistic curve in x, with a random
## midpoint per group: the predictor is nonlinear in the random effect.
logit_curve <- function() {
    set.seed(7)
    d <- data.frame(g = gl(8, 6), x = rep(seq(-2.5, 2.5, length.out = 6), 8))
    xm <- rnorm(8, 0.2, 0.8)[d$g]
    d$tot <- 12
    d$succ <- rbinom(48, d$tot, plogis(4 / (1 + exp((xm - d$x) / 0.7)) - 2))
    d
}

test_that("a nonlinear predictor with a link agrees with integrate()", {
    d <- logit_curve()
    m <- nlmm(cbind(succ, tot - succ) ~ a / (1 + exp((xmid - x) / s)) - 2, d,
              random = xmid ~ 1 | g, family = binomial, nAGQ = 25,
              start = c(a = 4, xmid = 0, s = 0.7))
    expect_true(m@dims[["convCode"]] %in% 3:6)
    expect_equal(m@pWt, d$tot)
    ## the deviance at given parameters, level by level by integrate()
    theta <- 0.9
    beta <- c(a = 3.5, xmid = 0.1, s = 0.8)
    x <- ns$mer_copy(m)
    .Call(rt("mer_ST_setPars"), x, theta)
    x@fixef[] <- beta
    dv <- .Call(rt("mer_update_dev"), x)
    p <- d$succ / d$tot
    tot <- 0
    for (j in split(seq_len(48), d$g)) {
        f <- function(u) vapply(u, function(uu) {
            mu <- plogis(beta[["a"]] / (1 + exp((beta[["xmid"]] + theta * uu -
                                                  d$x[j]) / beta[["s"]])) - 2)
            exp(-sum(binomial()$dev.resids(p[j], mu, d$tot[j])) / 2) *
                dnorm(uu)
        }, 0)
        tot <- tot - 2 * log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
    }
    expect_equal(dv, tot, tolerance = 1e-7, scale = 1)
    ## the log-likelihood adds the saturated model's
    sat <- sum(dbinom(d$succ, d$tot, p, log = TRUE))
    expect_equal(as.numeric(logLik(m)), -m@deviance[["devML"]] / 2 + sat)
    expect_identical(attr(logLik(m), "df"), 4)
    ## the Laplace fit is close
    m1 <- update(m, nAGQ = 1)
    expect_output(print(m1), "by the Laplace approximation")
    expect_equal(fixef(m1), fixef(m), tolerance = 0.05)
})

test_that("nlmm refuses what a model with a link cannot be", {
    d <- logit_curve()
    cases <- list(
        list(quote(nlmm(cbind(succ, tot - succ) ~ a + b * x, d,
                        random = a ~ 1 | g, family = binomial)),
             "'start' is needed for a model with a link (family binomial)"),
        list(quote(nlmm(succ ~ a + b * x, d, random = a ~ 1 | g,
                        family = gaussian("log"), start = c(a = 1, b = 0))),
             "family gaussian with link 'log': write the link into the model"),
        list(quote(nlmm(-succ ~ a + b * x, d, random = a ~ 1 | g,
                        family = poisson, start = c(a = 1, b = 0))),
             "response '-succ' must not be negative for family 'poisson'"),
        list(quote(nlmm(succ + 1 ~ a + b * x, d, random = a ~ 1 | g,
                        family = Gamma, nAGQ = 3, start = c(a = 1, b = 0))),
             "'nAGQ' > 1 needs a family without a scale parameter"))
    for (cs in cases)
        expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
})

## ---- starting values ---------------------------------------------------

C2 <- as.data.frame(datasets::CO2)
asym_type <- function(start, fixed = list(Asym ~ Type, lrc ~ 1, c0 ~ 1), ...)
    nlmm(uptake ~ SSasympOff(conc, Asym, lrc, c0), C2, fixed = fixed,
         random = Asym ~ 1 | Plant, start = start, ...)

test_that("starts by fixed effect, by parameter, or unnamed in order", {
    Xl <- list(Asym = model.matrix(~ Type, C2), lrc = model.matrix(~ 1, C2),
               c0 = matrix(1, 84, 1))
    want <- c(Asym = 32, Asym.TypeMississippi = -8, lrc = -4.5, c0 = 50)
    forms <- list(
        want, unname(want), rev(want), as.list(want),
        list(Asym = c(32, -8), lrc = -4.5, c0 = 50),
        c(`Asym.(Intercept)` = 32, Asym.TypeMississippi = -8, lrc = -4.5,
          c0 = 50))
    for (k in seq_along(forms))
        expect_identical(ns$nl_start(forms[[k]], Xl), want, info = k)
    ## a parameter's value: its intercept, its other fixed effects at 0
    expect_identical(ns$nl_start(c(Asym = 32, lrc = -4.5, c0 = 50), Xl),
                     c(Asym = 32, Asym.TypeMississippi = 0, lrc = -4.5,
                       c0 = 50))
    ## without an intercept: the same value for every level
    X0 <- list(Asym = model.matrix(~ 0 + Type, C2))
    expect_equal(ns$nl_start(c(Asym = 30), X0),
                 c(Asym.TypeQuebec = 30, Asym.TypeMississippi = 30))

    errs <- list(
        list(c(32, -4.5, 50), "'start' has 3 unnamed values, but the model has 4 fixed effects (Asym, Asym.TypeMississippi, lrc, c0)"),
        list(c(Asym = 32, lrc = -4.5), "no start value for parameter(s) 'c0'"),
        list(c(Asym.TypeMississippi = -8, lrc = -4.5, c0 = 50),
             "no start value for parameter(s) 'Asym'"),
        list(c(want, k = 1), "'start' names 'k', which is neither a parameter nor a fixed effect"),
        list(c(Asym = 32, Asym = 3, lrc = -4.5, c0 = 50),
             "'start' gives fixed effect 'Asym' more than once"),
        list(c(Asym = 32, 1, c0 = 50), "'start' must name all of its values or none"),
        list(list(Asym = c(32, -8, 1), lrc = -4.5, c0 = 50),
             "start of parameter 'Asym' has 3 values: give 1 (its value) or 2"),
        list(c(want[1:3], c0 = NA), "'start' must hold finite numbers"))
    for (e in errs)
        expect_error(ns$nl_start(e[[1]], Xl), e[[2]], fixed = TRUE,
                     info = e[[2]])
    expect_error(ns$nl_start(c(Asym = 30), list(Asym = cbind(conc = C2$conc))),
                 "parameter 'Asym' has no intercept", fixed = TRUE)

    ## a start that misses a parameter is not a missing variable
    expect_error(nlmm(uptake ~ SSasympOff(conc, Asym, lrc, c0), C2,
                      random = Asym ~ 1 | Plant, start = c(Asym = 32, lrc = -4.5)),
                 "variable 'c0' of the model not found in 'data', and 'start' gives no value for a parameter 'c0'",
                 fixed = TRUE)
    expect_error(nlmm(uptake ~ SSasympOff(conc, Asym, lrc, c0), C2,
                      fixed = Asym + lrc ~ 1, random = Asym ~ 1 | Plant,
                      start = c(Asym = 32, lrc = -4.5)),
                 "variable 'c0' of the model not found in 'data'", fixed = TRUE)
})

test_that("a covariate in a fixed parameter: nlme, and the order of 'fixed'", {
    m <- asym_type(c(Asym = 32, lrc = -4.5, c0 = 50))
    expect_identical(names(fixef(m)),
                     c("Asym", "Asym.TypeMississippi", "lrc", "c0"))
    r <- nlme::nlme(uptake ~ SSasympOff(conc, Asym, lrc, c0), C2,
                    fixed = list(Asym ~ Type, lrc ~ 1, c0 ~ 1),
                    random = Asym ~ 1 | Plant, start = c(32, -8, -4.5, 50),
                    method = "ML")
    expect_equal(unname(fixef(m)), unname(nlme::fixef(r)), tolerance = 1e-2)
    expect_gte(as.numeric(logLik(m)), as.numeric(logLik(r)) - 1e-6)
    expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)),
                 tolerance = 0.01, scale = 1)
    ## parameters listed in another order than the model's gradient: the
    ## fixed effects follow 'fixed', the fit is the same
    m2 <- suppressWarnings(
        asym_type(c(-4.5, 32, 0, 50), fixed = list(lrc ~ 1, Asym ~ Type, c0 ~ 1)))
    expect_identical(names(fixef(m2)),
                     c("lrc", "Asym", "Asym.TypeMississippi", "c0"))
    expect_equal(fixef(m2)[names(fixef(m))], fixef(m), tolerance = 1e-4)
    expect_equal(predict(m2), predict(m), tolerance = 1e-6)
    nd <- data.frame(conc = c(250, 500), Type = c("Mississippi", "Quebec"))
    fe <- fixef(m)
    expect_equal(unname(predict(m, nd, level = 0)),
                 as.vector(SSasympOff(nd$conc, fe[["Asym"]] +
                                          c(fe[["Asym.TypeMississippi"]], 0),
                                      fe[["lrc"]], fe[["c0"]])))
    a <- anova(m)
    expect_identical(rownames(a), c("Asym", "Asym.Type", "lrc", "c0"))
    expect_identical(a$npar, c(1L, 1L, 1L, 1L))
})

## ---- methods -----------------------------------------------------------

test_that("update, anova and simulate of nonlinear fits", {
    m <- nlmm(logis, O, random = Asym ~ 1 | Tree)
    m2 <- update(m, random = list(Asym ~ 1 | Tree, xmid ~ 1 | Tree))
    expect_length(m2@ST, 2L)
    ml <- update(m, log(circumference) ~ log(SSlogis(age, Asym, xmid, scal)),
                 start = c(Asym = 190, xmid = 700, scal = 350))
    expect_equal(unname(fitted(ml) + residuals(ml)), log(O$circumference))
    a <- anova(m, m2)
    expect_identical(a$Df, c(5, 6))
    h <- attr(a, "heading")[2]
    expect_match(h, "m: circumference ~ SSlogis(age, Asym, xmid, scal); fixed: Asym ~ 1, xmid ~ 1, scal ~ 1; random: Asym ~ 1 | Tree",
                 fixed = TRUE)
    expect_match(h, "random: Asym ~ 1 | Tree, xmid ~ 1 | Tree", fixed = TRUE)

    ## Asym enters linearly: the simulated responses have mean f(beta) and
    ## variance sigma^2 + sd(Asym)^2 h^2 at each observation
    s <- simulate(m, 4000, seed = 3)
    expect_identical(dim(s), c(35L, 4000L))
    fe <- fixef(m)
    h <- as.vector(SSlogis(O$age, 1, fe[["xmid"]], fe[["scal"]]))
    v <- sigma(m)^2 + re_sd(m)^2 * h^2
    z <- (rowMeans(s) - fe[["Asym"]] * h) / sqrt(v / 4000)
    expect_lt(max(abs(z)), 4.5)
    expect_equal(unname(apply(s, 1, var)), v, tolerance = 0.1)
    expect_identical(simulate(m, 2, seed = 3)[[2]], s[[2]])
    ## weights divide the residual variance
    mw <- nlmm(logis, transform(O, w = rep(c(1, 4), length.out = 35)),
               random = Asym ~ 1 | Tree, weights = w)
    sw <- simulate(mw, 3000, seed = 1)
    hw <- as.vector(SSlogis(O$age, 1, fixef(mw)[["xmid"]], fixef(mw)[["scal"]]))
    vw <- sigma(mw)^2 / mw@pWt + re_sd(mw)^2 * hw^2
    expect_equal(unname(apply(sw, 1, var)), vw, tolerance = 0.1)

    ## with a link: the mean of the draws is the integral over the effects
    d <- logit_curve()
    mb <- nlmm(cbind(succ, tot - succ) ~ a / (1 + exp((xmid - x) / s)) - 2, d,
               random = xmid ~ 1 | g, family = binomial,
               start = c(a = 4, xmid = 0, s = 0.7))
    sb <- simulate(mb, 3000, seed = 5)
    fb <- fixef(mb); sdb <- re_sd(mb)
    Ep <- vapply(d$x, function(xx) integrate(function(b)
        plogis(fb[["a"]] / (1 + exp((fb[["xmid"]] + b - xx) / fb[["s"]])) - 2) *
            dnorm(b, 0, sdb), -Inf, Inf)$value, 0)
    expect_lt(max(abs(rowMeans(sb) - Ep) / sqrt(Ep * (1 - Ep) / 12 / 3000 * 3)),
              4.5)
    expect_true(all(abs(sb * 12 - round(sb * 12)) < 1e-8))
    expect_equal(predict(mb, type = "response"), fitted(mb))
    expect_equal(predict(mb, d, type = "response"), fitted(mb))
    expect_equal(plogis(predict(mb, d)), fitted(mb))
})

test_that("predict(newdata) keeps the offset argument of every kind of model", {
    ep <- MASS::epil
    cases <- list(
        lmm = lmm(y ~ lbase + (1 | subject), ep, offset = 0.5 * V4),
        glmm = glmm(y ~ lbase * trt + (1 | subject), ep, family = poisson,
                    offset = log(V4 + 1)),
        both = glmm(y ~ lbase + offset(0.1 * V4) + (1 | subject), ep,
                    family = poisson, offset = log(V4 + 1)))
    for (nm in names(cases)) {
        m <- cases[[nm]]
        expect_equal(predict(m, newdata = ep), predict(m), info = nm)
        expect_equal(predict(m, newdata = ep, type = "response"),
                     fitted(m), info = nm)
        ## the offset at new values of its variable
        nd <- ep[1:4, ]
        nd$V4 <- 3
        eta0 <- predict(m, newdata = ep[1:4, ])
        off_old <- eval(m@info$call$offset, ep[1:4, ])
        off_new <- eval(m@info$call$offset, nd)
        extra <- if (nm == "both") 0.1 * (3 - ep$V4[1:4]) else 0
        expect_equal(predict(m, newdata = nd), eta0 - off_old + off_new + extra,
                     info = nm)
    }
})

test_that("a model whose gradient attribute belongs to an inner call gets its own", {
    ## log() keeps the gradient attribute of SSlogis: the model's own is
    ## taken by central differences and must give the fit of the same model
    ## written out (symbolic derivatives)
    st <- c(Asym = 190, xmid = 700, scal = 350)
    a <- nlmm(log(circumference) ~ log(SSlogis(age, Asym, xmid, scal)), O,
              random = Asym ~ 1 | Tree, start = st)
    b <- nlmm(log(circumference) ~ log(Asym / (1 + exp((xmid - age) / scal))),
              O, random = Asym ~ 1 | Tree, start = st)
    expect_identical(a@info$optimum$status, "converged")
    ## the criterion is flat along the fixed effects here: the two reach
    ## the same optimum to the optimizer's tolerance
    expect_equal(as.numeric(logLik(a)), as.numeric(logLik(b)),
                 tolerance = 1e-5, scale = 1)
    expect_equal(fixef(a), fixef(b), tolerance = 1e-3)
    expect_equal(sigma(a), sigma(b), tolerance = 1e-3)
    ## the same criterion at the same parameters
    aa <- ns$mer_copy(a)
    .Call(rt("mer_ST_setPars"), aa, .Call(rt("mer_ST_getPars"), b))
    aa@fixef[] <- b@fixef
    expect_equal(.Call(rt("mer_update_dev"), aa), b@deviance[["devML"]],
                 tolerance = 1e-7)
    ## a constant added to a self-starting model: its column is not lost
    d <- transform(O, c2 = circumference + 30)
    m <- nlmm(c2 ~ c0 + SSlogis(age, Asym, xmid, scal), d,
              random = Asym ~ 1 | Tree,
              start = c(c0 = 30, Asym = 190, xmid = 700, scal = 350))
    expect_identical(colnames(m@V), c("c0", "Asym", "xmid", "scal"))
})

test_that("a nonlinear model's criterion does not depend on the evaluations before it", {
    ## PIRLS starts from the last modes and mixes its steps: the value at a
    ## point must be the one of an evaluation from u = 0 with plain steps,
    ## whatever was evaluated before (Theoph: two correlated effects of a
    ## model with strong curvature)
    m <- theoph_two_effects()
    at <- function(x, th) {
        .Call(rt("mer_ST_setPars"), x, th)
        .Call(rt("mer_update_dev"), x)
    }
    ## the fit's own criterion (its evaluations start from predicted and
    ## carried-over modes) is the one from u = 0 at its parameters
    cold <- ns$mer_copy(m)
    cold@u[] <- 0
    expect_equal(at(cold, .Call(rt("mer_ST_getPars"), m)),
                 m@deviance[["devML"]], tolerance = 1e-9)
    th <- c(0.9, 0.25, -0.01)
    fresh <- ns$mer_copy(m)
    fresh@u[] <- 0
    ref <- at(fresh, th)
    after <- ns$mer_copy(m)
    for (far in list(c(30, 0.01, 0), c(0.01, 5, 0.3), th * 1.001)) {
        at(after, far)
        ## PIRLS ends at crit < 1e-14: the criterion to about 1e-10
        expect_equal(at(after, th), ref, tolerance = 1e-9)
    }
    ## the modes themselves: update_u always starts from u = 0
    cold <- ns$mer_copy(after)
    expect_gt(.Call(rt("mer_update_u"), cold), 0L)
    expect_equal(cold@u, after@u, tolerance = 1e-7)
    expect_equal(fresh@u, after@u, tolerance = 1e-7)
})

test_that("self-starting models evaluated without their call give their values", {
    ## the body of a stats self-starting model, run in a frame of the
    ## arguments with the parameters' names fixed by the call, against the
    ## function itself (values, gradient and its column names), with the
    ## parameters named otherwise than the function's formals
    set.seed(3)
    x <- seq(0.5, 10, length.out = 12)
    cases <- list(
        list(quote(SSlogis(x, a, b, c)), c(a = 10, b = 4, c = 1.5)),
        list(quote(SSfol(D, x, a, b, c)), c(a = -2.5, b = 0.5, c = -3)),
        list(quote(SSasympOff(x, a, b, c)), c(a = 30, b = -1, c = 0.2)),
        list(quote(SSasymp(x, a, b, c)), c(a = 30, b = 2, c = -1)),
        list(quote(SSbiexp(x, a, b, c, d)), c(a = 3, b = 0.8, c = 0.6, d = -1.3)),
        list(quote(SSfpl(x, a, b, c, d)), c(a = 1, b = 9, c = 4, d = 1.2)),
        list(quote(SSmicmen(x, a, b)), c(a = 200, b = 0.1)),
        list(quote(SSgompertz(x, a, b, c)), c(a = 10, b = 2, c = 0.7)),
        list(quote(SSweibull(x, a, b, c, d)), c(a = 10, b = 9, c = -3, d = 1.5)))
    for (cs in cases) {
        cl <- cs[[1L]]
        lean <- ns$lean_model_call(cl, get(as.character(cl[[1L]])))
        expect_false(is.null(lean), info = deparse(cl))
        vals <- c(list(x = x, D = rep(4, 12)),
                  lapply(cs[[2L]], function(v) v * (1 + 0.01 * rnorm(12))))
        e <- list2env(vals)
        expect_identical(eval(lean, e), eval(cl, e), info = deparse(cl))
    }
    ## a parameter argument that is not a name keeps the function's call
    expect_null(ns$lean_model_call(quote(SSlogis(x, 2 * a, b, c)), SSlogis))
    ## deriv()'s function of a plain expression, as the body nlmm evaluates
    fn <- deriv(~ a * exp(-b * x) + b^2, c("a", "b"), function.arg = c("a", "b", "x"))
    body_call <- ns$frame_call(ns$positional_grad(body(fn)),
                               list(a = quote(a), b = quote(b), x = quote(x)),
                               environment(fn))
    e <- list2env(list(x = x, a = 2 + 0.1 * rnorm(12), b = 0.3 + 0.01 * rnorm(12)))
    expect_identical(eval(body_call, e), fn(e$a, e$b, x))
})

test_that("the modes kept for PIRLS's starts change no criterion and no copy", {
    m <- theoph_two_effects()
    ## the fitted object keeps none
    expect_null(attr(m@L, "ruvo.modes"))
    at <- function(x, th) {
        .Call(rt("mer_ST_setPars"), x, th)
        .Call(rt("mer_update_dev"), x)
    }
    ## a run leaves its history with the object it ran on; evaluations
    ## there start from its predictions and give the values from u = 0
    w <- ns$mer_copy(m)
    .Call(rt("mer_ST_setPars"), w, c(0.5, 0.1, 0))
    .Call(rt("mer_optimize"), w)
    expect_false(is.null(attr(w@L, "ruvo.modes")))
    kept <- attr(w@L, "ruvo.modes")[[1L]] + 0
    w2 <- ns$mer_copy(w)
    for (th in list(c(0.9, 0.25, -0.01), c(3, 0.01, 0.2))) {
        cold <- ns$mer_copy(w)
        attr(cold@L, "ruvo.modes") <- NULL
        cold@u[] <- 0
        expect_equal(at(w2, th), at(cold, th), tolerance = 1e-9)
    }
    ## the copy wrote its own history, not the original's
    expect_identical(attr(w@L, "ruvo.modes")[[1L]], kept)
    expect_false(identical(attr(w2@L, "ruvo.modes")[[1L]], kept))
})
