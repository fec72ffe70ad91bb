## Inference for fitted models: method arguments, profiles and intervals,
## denominator df, full-Hessian standard errors, the bootstrap.  Numbers
## are checked against dense likelihoods in plain R and peer packages.

## Dense REML or ML criterion of a random-intercept model, in plain R.
dense_crit <- function(y, X, g, sd, sigma, REML) {
    Z <- stats::model.matrix(~ 0 + g)
    V <- sd^2 * tcrossprod(Z) + diag(sigma^2, length(y))
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    b <- solve(XVX, crossprod(X, Vi %*% y))
    r <- y - X %*% b
    as.numeric(determinant(V)$modulus + sum(r * (Vi %*% r)) +
               (if (REML) determinant(XVX)$modulus else 0) +
               (length(y) - if (REML) ncol(X) else 0) * log(2 * pi))
}

## Snapshot of what the library writes into a fit.
state_of <- function(m) list(m@deviance + 0, m@fixef + 0, m@u + 0,
                             lapply(m@ST, function(s) s + 0), m@L@x + 0,
                             m@dims + 0L, m@y + 0)

test_that("fitted, residuals, predict and simulate take their arguments", {
    m <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    X <- stats::model.matrix(~ age + Sex, orth)
    pop <- unname(drop(X %*% fixef(m)))
    expect_equal(unname(fitted(m, level = 0)), pop)
    expect_equal(unname(residuals(m, level = 0)), orth$distance - pop)
    expect_equal(unname(fitted(m, level = 1)), unname(fitted(m)))
    expect_false(isTRUE(all.equal(fitted(m, level = 0), fitted(m))))
    ## standard errors and intervals at the population level, densely
    V <- vcov(m)
    se <- sqrt(diag(X %*% V %*% t(X)))
    p <- predict(m, level = 0, se.fit = TRUE)
    expect_equal(unname(p$se.fit), unname(se))
    ci <- predict(m, orth[1:4, ], level = 0, interval = "confidence",
                  conf.level = 0.9)
    ## t quantiles, their df checked densely in the table of df
    expect_true(all(unname(ci[, "upr"] - ci[, "lwr"]) >
                    2 * stats::qnorm(0.95) * unname(se[1:4])))
    expect_error(predict(m, se.fit = TRUE), "use level = 0")
    ## use.u: new residuals around the fitted values only
    s <- simulate(m, nsim = 1, seed = 9, use.u = TRUE)[[1L]]
    set.seed(9)
    expect_equal(s, unname(fitted(m)) + sigma(m) * stats::rnorm(nrow(orth)))
    ## postVar is condVar
    expect_identical(ranef(m, postVar = TRUE), ranef(m, condVar = TRUE))
    out <- utils::capture.output(print(summary(m, correlation = FALSE)))
    expect_false(any(grepl("Correlation of fixed effects", out)))
    expect_true(any(grepl("Correlation of fixed effects",
                          utils::capture.output(print(summary(m))))))
    ## generalized: level 0 on the response scale
    b <- MASS::bacteria
    g <- glmm(y ~ trt + (1 | ID), b, family = binomial)
    Xg <- stats::model.matrix(~ trt, b)
    mu0 <- stats::plogis(drop(Xg %*% fixef(g)))
    expect_equal(unname(fitted(g, level = 0)), unname(mu0))
    expect_equal(unname(residuals(g, level = 0)),
                 unname(as.numeric(b$y == "y") - mu0))
    pr <- predict(g, level = 0, type = "response", interval = "confidence")
    expect_true(all(pr[, "lwr"] < pr[, "fit"] & pr[, "fit"] < pr[, "upr"]))
    su <- simulate(g, nsim = 200, seed = 2, use.u = TRUE)
    expect_equal(unname(rowMeans(su)), unname(fitted(g)), tolerance = 0.15)
})

test_that("arguments a method does not take are named in the error", {
    m <- lmm(distance ~ age + (1 | Subject), orth)
    cases <- list(
        list(quote(fitted(m, levl = 0)), "fitted\\(\\) does not take argument 'levl'"),
        list(quote(residuals(m, lvl = 0)), "residuals\\(\\) does not take argument 'lvl'"),
        list(quote(predict(m, sefit = TRUE)), "predict\\(\\) does not take argument 'sefit'"),
        list(quote(simulate(m, useu = TRUE)), "simulate\\(\\) does not take argument 'useu'"),
        list(quote(ranef(m, condvar = TRUE)), "ranef\\(\\) does not take argument 'condvar'"),
        list(quote(summary(m, corelation = FALSE)), "summary\\(\\) does not take argument 'corelation'"),
        list(quote(vcov(m, fll = FALSE)), "vcov\\(\\) does not take argument 'fll'"),
        list(quote(confint(m, methd = "Wald")), "confint\\(\\) does not take argument 'methd'"),
        list(quote(fixef(m, 2)), "fixef\\(\\) does not take an unnamed argument"),
        list(quote(summary(m, ddf = "KR")), "'ddf' must be"),
        list(quote(fitted(m, level = 2)), "'level' must be 0"))
    for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse1(cs[[1L]]))
    r <- nlme::lme(distance ~ age, random = ~ 1 | Subject, data = orth)
    expect_error(anova(m, r),
                 "class \"mer\" only: 'm' is of class \"mer\", 'r' of class \"lme\"")
    expect_error(anova(m, test = TRUE), "does not take argument 'test'")
})

test_that("profiles agree with the dense criterion minimized in plain R", {
    y <- orth$distance
    X <- stats::model.matrix(~ age, orth)
    for (reml in c(TRUE, FALSE)) {
        m <- lmm(distance ~ age + (1 | Subject), orth, REML = reml)
        pr <- profile(m)
        expect_s3_class(pr, "profile.mer")
        d0 <- dense_crit(y, X, orth$Subject, sqrt(VarCorr(m)$Subject[1]),
                         sigma(m), reml)
        ## the sd and sigma profiles: the other of the two minimized densely
        for (nm in c("Subject: sd (Intercept)", "sigma")) {
            d <- pr[[nm]]
            for (k in c(1L, nrow(d))) {
                v <- d[[nm]][k]
                f <- if (nm == "sigma")
                         function(z) dense_crit(y, X, orth$Subject, exp(z), v, reml)
                     else function(z) dense_crit(y, X, orth$Subject, v, exp(z), reml)
                o <- stats::optimize(f, log(c(0.05, 20)), tol = 1e-10)
                expect_equal(d$zeta[k]^2, o$objective - d0, tolerance = 1e-5,
                             info = paste(nm, reml, k))
            }
        }
        ## a fixed effect: the maximum likelihood with it held fixed
        d <- pr[["age"]]
        k <- nrow(d)
        v <- d$age[k]
        f0 <- function(z) dense_crit(y - v * orth$age, X[, 1, drop = FALSE],
                                     orth$Subject, exp(z[1]), exp(z[2]), FALSE)
        o <- stats::optim(c(0.7, 0.3), f0, control = list(reltol = 1e-13))
        mml <- lmm(distance ~ age + (1 | Subject), orth, REML = FALSE)
        expect_equal(d$zeta[k]^2, o$value + 2 * as.numeric(logLik(mml)),
                     tolerance = 1e-5)
        ## the intervals hold the estimates, and the end points are where
        ## the profile's signed root crosses the normal quantile
        ci <- confint(pr, level = 0.9)
        est <- vapply(pr, attr, 1, "estimate")
        expect_true(all(ci[, 1] < est & est < ci[, 2]))
        d <- pr[["age"]]
        expect_equal(stats::approx(d$age, d$zeta, ci["age", ])$y,
                     stats::qnorm(c(0.05, 0.95)), tolerance = 0.02)
    }
})

test_that("profile intervals: boundaries, traces, better optima, value semantics", {
    set.seed(11)
    d <- data.frame(g = factor(rep(1:8, each = 5)), x = rnorm(40))
    d$y <- 1 + d$x + rnorm(40)                 # no group effect
    m <- lmm(y ~ x + (1 | g), d, REML = FALSE)
    expect_lt(VarCorr(m)$g[1], 1e-8)
    ci <- confint(m)
    expect_equal(ci["g: sd (Intercept)", 1], 0)
    expect_true(attr(ci, "boundary")["g: sd (Intercept)", 1])
    expect_false(any(attr(ci, "boundary")[-1, ]))
    expect_output(print(ci), "On the boundary of the parameter space: g: sd \\(Intercept\\) \\(lower end\\)")
    expect_true(ci["g: sd (Intercept)", 2] > 0)
    ## a fit stopped early: the profile finds a better point and says so
    expect_warning(m1 <- lmm(distance ~ age + (1 | Subject), orth,
                             control = ruvo_control(maxIter = 1)))
    expect_warning(profile(m1, "sigma"), "lower than the fit's")
    ## the user's objects never change
    m2 <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    keep <- state_of(m2)
    pr <- profile(m2, c("Subject: cor (Intercept), age", "SexFemale"))
    invisible(confint(m2, method = "Wald"))
    invisible(summary(m2)); invisible(anova(m2))
    invisible(bootstrap(m2, 3, seed = 1))
    expect_identical(state_of(m2), keep)
    ## the trace holds every parameter; zeta is 0 at the estimate
    tr <- pr[["SexFemale"]]
    expect_identical(names(tr), c("zeta", "SexFemale",
                                  setdiff(ns$all_par_names(m2), "SexFemale")))
    expect_equal(min(abs(tr$zeta)), 0)
    expect_true(all(diff(tr$zeta[order(tr$SexFemale)]) > 0))
    grDevices::pdf(NULL); on.exit(grDevices::dev.off())
    expect_silent(plot(pr))
})

## A copy of an object whose every vector has storage of its own
## (closures and environments are kept: they are compared by identity).
deep_copy <- function(x) {
    if (isS4(x) && !is.function(x) && !is.environment(x)) {
        for (s in slotNames(x)) slot(x, s, check = FALSE) <- deep_copy(slot(x, s))
        return(x)
    }
    if (is.function(x) || is.environment(x) || is.language(x) || is.null(x))
        return(x)
    if (is.list(x)) {
        a <- attributes(x)
        y <- lapply(x, deep_copy)
        attributes(y) <- a
        return(y)
    }
    unserialize(serialize(x, NULL))
}

test_that("methods change neither the fit nor a copy of it taken before", {
    m <- lmm(distance ~ age + (1 | Subject), orth)
    m2 <- lmm(distance ~ age + Sex + (1 | Subject), orth)
    mw <- lmm(distance ~ age + (1 | Subject), orth, weights = rep(1:3, 36))
    g <- glmm(y ~ trt + (1 | ID), MASS::bacteria, family = binomial)
    calls <- list(
        summary = quote(summary(fit)),
        confint = quote(confint(fit, 1)),
        confint_Wald = quote(confint(fit, method = "Wald")),
        confint_boot = quote(confint(fit, method = "boot", nsim = 3, seed = 1)),
        anova = quote(anova(fit)),
        bootstrap = quote(bootstrap(fit, 3, seed = 1)),
        profile = quote(profile(fit, 1)),
        intervals = quote(nlme::intervals(fit, which = "fixed")),
        vcov = quote(vcov(fit)),
        ranef = quote(ranef(fit, condVar = TRUE)),
        simulate = quote(simulate(fit, 1, seed = 1)),
        refit = quote(update(fit, . ~ . - age)),
        tidy = quote(tidy(fit)),
        anova_two = quote(anova(fit, m2)),
        mcmc_sample = quote(mcmc_sample(fit, 5, progress = FALSE)))
    fits <- list(lmm = m, weighted = mw, glmm = g)
    for (fn in names(fits)) for (cn in names(calls)) {
        if (fn == "glmm" && cn %in% c("anova_two", "mcmc_sample", "refit")) next
        fit <- fits[[fn]]
        cp <- fit
        before <- deep_copy(fit)
        suppressMessages(eval(calls[[cn]]))
        expect_identical(cp, before, info = paste(fn, cn))
        expect_identical(fit, before, info = paste(fn, cn))
    }
    ## the library does not write crossproducts whose storage another
    ## object holds: an object sharing them, with a response of its own,
    ## is evaluated without them and leaves them as they were
    x <- ns$mer_copy(m)
    keep <- deep_copy(m@xprod)
    x@xprod <- lapply(m@xprod, function(e) e)
    x@y <- m@y * 1.5
    own <- ns$mer_copy(x)
    own@xprod <- .Call(rt("mer_create_xprod"), own)
    expect_equal(.Call(rt("mer_update_dev"), x), .Call(rt("mer_update_dev"), own),
                 tolerance = 1e-10)
    expect_identical(m@xprod, keep)
})

test_that("Wald intervals of the covariance parameters agree with nlme", {
    m <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    r <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject,
                   data = orth)
    ## nlme's intervals are Wald on the log sd, atanh cor and log sigma
    ## scale: its standard errors carried to ours by the delta method
    ir <- nlme::intervals(r)
    z <- stats::qnorm(0.975)
    re <- ir$reStruct$Subject
    se_n <- c(re[1:2, "est."] * (log(re[1:2, "upper"]) - log(re[1:2, "lower"])) / (2 * z),
              (1 - re[3, "est."]^2) * (atanh(re[3, "upper"]) - atanh(re[3, "lower"])) / (2 * z),
              ir$sigma[["est."]] * (log(ir$sigma[["upper"]]) - log(ir$sigma[["lower"]])) / (2 * z))
    cr <- ns$criterion(m)
    se <- ns$cov_se(cr)
    expect_equal(unname(se), se_n, tolerance = 2e-2)
    ci <- confint(m, method = "Wald")
    expect_equal(unname(ci[1:4, 2] - ci[1:4, 1])[c(1, 2, 4)],
                 2 * z * se_n[c(1, 2, 4)], tolerance = 2e-2)
    ## intervals() has nlme's structure and prints with nlme's method
    iv <- intervals(m, method = "Wald")
    expect_s3_class(iv, "intervals.lme")
    expect_identical(names(iv), c("fixed", "reStruct", "sigma"))
    expect_equal(unname(iv$fixed[, "est."]), unname(fixef(m)))
    expect_equal(unname(iv$fixed[, c(1, 3)]),
                 unname(confint(m, names(fixef(m)), method = "Wald")[, 1:2]))
    expect_output(print(iv), "Within-group standard error")
})

test_that("Satterthwaite df are the classical strata of balanced designs", {
    oats$nitro <- factor(oats$nitro)
    m <- lmm(yield ~ nitro * Variety + (1 | Block/Variety), oats)
    a <- anova(m)
    ## whole plots (Block:Variety) 10 df, sub plots 45 df, blocks 5 df
    expect_equal(a$DenDF, c(5, 45, 10, 45), tolerance = 1e-4)
    r <- nlme::lme(yield ~ nitro * Variety, random = ~ 1 | Block/Variety,
                   data = oats)
    an <- anova(r)
    expect_equal(a$DenDF[-1], an$denDF[-1], tolerance = 1e-4)
    expect_equal(a$"F value", an$"F-value", tolerance = 1e-5)
    expect_equal(a$"Pr(>F)"[-1], an$"p-value"[-1], tolerance = 1e-4)
    tab <- summary(m)$coefficients
    expect_identical(colnames(tab), c("Estimate", "Std. Error", "df",
                                      "t value", "Pr(>|t|)"))
    expect_equal(unname(tab[grep("^nitro", rownames(tab)), "df"]),
                 rep(45, 9), tolerance = 1e-4)
    ## a nested design with a treatment of the outer units: 12 units, 3
    ## treatments, 9 df; two sub-units per unit, two observations each
    set.seed(4)
    d <- expand.grid(rep = 1:2, sub = 1:2, unit = 1:12)
    d$unit <- factor(d$unit)
    d$sub <- factor(paste(d$unit, d$sub))
    d$trt <- factor(rep(c("a", "b", "c"), each = 16))
    d$y <- as.numeric(d$trt) + rnorm(12, sd = 2)[d$unit] +
        rnorm(24, sd = 1)[d$sub] + rnorm(48, sd = 0.5)
    n2 <- lmm(y ~ trt + (1 | unit/sub), d)
    expect_equal(anova(n2)["trt", "DenDF"], 9, tolerance = 1e-4)
    rn <- nlme::lme(y ~ trt, random = ~ 1 | unit/sub, data = d)
    expect_equal(anova(n2)["trt", "DenDF"], anova(rn)["trt", "denDF"],
                 tolerance = 1e-4)
    ## unbalanced: Satterthwaite's df computed densely in plain R from the
    ## REML criterion and Var(beta-hat) as functions of (sd, sigma)
    du <- orth[-c(2, 3, 7, 20, 41, 42, 43, 90), ]
    mu <- lmm(distance ~ age + Sex + (1 | Subject), du)
    Xu <- stats::model.matrix(~ age + Sex, du)
    Zu <- stats::model.matrix(~ 0 + Subject, droplevels(du))
    vb <- function(th) {
        V <- th[1]^2 * tcrossprod(Zu) + diag(th[2]^2, nrow(du))
        solve(crossprod(Xu, solve(V, Xu)))
    }
    th <- c(sqrt(VarCorr(mu)$Subject[1]), sigma(mu))
    Hd <- stats::optimHess(th, function(t) dense_crit(du$distance, Xu, du$Subject,
                                                       t[1], t[2], TRUE))
    A <- 2 * solve(Hd)
    df_dense <- vapply(1:3, function(j) {
        g <- vapply(1:2, function(k) {
            h <- replace(numeric(2), k, 1e-5)
            (vb(th + h)[j, j] - vb(th - h)[j, j]) / 2e-5
        }, 1)
        2 * vb(th)[j, j]^2 / sum(g * (A %*% g))
    }, 1)
    expect_equal(unname(summary(mu)$coefficients[, "df"]), df_dense,
                 tolerance = 1e-4)
    ## Kenward-Roger: on balanced designs the exact F tests and strata df
    ak <- anova(m, ddf = "Kenward-Roger")
    expect_equal(ak$DenDF, c(5, 45, 10, 45), tolerance = 1e-6)
    expect_equal(ak$"F value", a$"F value", tolerance = 1e-6)
    expect_equal(anova(n2, ddf = "Kenward-Roger")["trt", "DenDF"], 9,
                 tolerance = 1e-6)
    expect_equal(summary(m, ddf = "Kenward-Roger")$coefficients[, "Std. Error"],
                 sqrt(diag(vcov(m))), tolerance = 1e-6)
    ## unbalanced: the adjusted standard errors exceed the plain ones
    sk <- summary(mu, ddf = "Kenward-Roger")$coefficients
    expect_true(all(sk[, "Std. Error"] > sqrt(diag(vcov(mu)))))
    expect_error(anova(update(m, REML = FALSE), ddf = "Kenward-Roger"),
                 "fitted by REML")
    ## ddf = "none": the F values alone, as before
    a0 <- anova(m, ddf = "none")
    expect_identical(names(a0), c("npar", "F value"))
    expect_equal(a0$"F value", a$"F value")
    expect_false("df" %in% colnames(summary(m, ddf = "none")$coefficients))
})

## -2 log-likelihood of a random-intercept logistic model by the Laplace
## approximation, in plain R: Newton modes per cluster (all clusters at
## once), then sum_j 2 f_j(b_j) + log(s^2 H_j), with f_j the negative log
## of the cluster's integrand and H_j its curvature at the mode (f_j is
## convex: a cluster's Newton step is halved while f_j increases beyond
## rounding).
dense_laplace <- function(par, y, X, cl) {
    p <- ncol(X)
    eta0 <- drop(X %*% par[seq_len(p)])
    s2 <- par[p + 1L]^2
    cl <- as.integer(factor(cl))
    f <- function(b) drop(rowsum(-stats::dbinom(y, 1, stats::plogis(eta0 + b[cl]),
                                                 log = TRUE), cl)) + b^2 / (2 * s2)
    b <- numeric(max(cl))
    cur <- f(b)
    for (it in 1:100) {
        mu <- stats::plogis(eta0 + b[cl])
        step <- (drop(rowsum(mu - y, cl)) + b / s2) /
            (drop(rowsum(mu * (1 - mu), cl)) + 1 / s2)
        new <- f(b - step)
        while (any(up <- new > cur + 1e-12 * abs(cur) & abs(step) > 1e-14)) {
            step[up] <- step[up] / 2
            new[up] <- f(b - step)[up]
        }
        b <- b - step
        cur <- new
        if (all(abs(step) < 1e-12 * (1 + abs(b)))) break
    }
    mu <- stats::plogis(eta0 + b[cl])
    sum(2 * cur + log(s2 * (drop(rowsum(mu * (1 - mu), cl)) + 1 / s2)))
}

test_that("confidence intervals of predictions take t with each one's Satterthwaite df", {
    ## df of x' beta-hat computed densely in plain R, as for the
    ## coefficients above, for new rows of an unbalanced design
    du <- orth[-c(2, 3, 7, 20, 41, 42, 43, 90), ]
    mu <- lmm(distance ~ age + Sex + (1 | Subject), du)
    Xu <- stats::model.matrix(~ age + Sex, du)
    Zu <- stats::model.matrix(~ 0 + Subject, droplevels(du))
    nd <- data.frame(age = c(8, 11, 14), Sex = factor(c("Male", "Female", "Female"),
                                                     levels(du$Sex)))
    Xn <- stats::model.matrix(~ age + Sex, nd)
    vb <- function(th) {
        V <- th[1]^2 * tcrossprod(Zu) + diag(th[2]^2, nrow(du))
        solve(crossprod(Xu, solve(V, Xu)))
    }
    th <- c(sqrt(VarCorr(mu)$Subject[1]), sigma(mu))
    A <- 2 * solve(stats::optimHess(th, function(t)
        dense_crit(du$distance, Xu, du$Subject, t[1], t[2], TRUE)))
    vx <- function(th, x) sum(x * (vb(th) %*% x))
    df_dense <- apply(Xn, 1L, function(x) {
        g <- vapply(1:2, function(k) {
            h <- replace(numeric(2), k, 1e-5)
            (vx(th + h, x) - vx(th - h, x)) / 2e-5
        }, 1)
        2 * vx(th, x)^2 / sum(g * (A %*% g))
    })
    p <- predict(mu, nd, level = 0, interval = "confidence", conf.level = 0.9,
                 se.fit = TRUE)
    expect_equal(unname(p$se.fit), unname(sqrt(rowSums((Xn %*% vb(th)) * Xn))),
                 tolerance = 1e-5)
    q <- unname((p$fit[, "upr"] - p$fit[, "fit"]) / p$se.fit)
    expect_equal(q, unname(stats::qt(0.95, df_dense)), tolerance = 1e-5)
    ## generalized models keep the normal quantile
    g <- glmm(y ~ trt + (1 | ID), MASS::bacteria, family = binomial)
    pg <- predict(g, level = 0, interval = "confidence", se.fit = TRUE)
    expect_equal(unname((pg$fit[, "upr"] - pg$fit[, "fit"]) / pg$se.fit),
                 rep(stats::qnorm(0.975), nrow(MASS::bacteria)))
})

test_that("GLMM standard errors from the full Hessian agree with the peers", {
    b <- MASS::bacteria
    ## Laplace: against the Hessian of the dense Laplace deviance
    m1 <- glmm(y ~ trt + I(week > 2) + (1 | ID), b, family = binomial)
    X <- stats::model.matrix(~ trt + I(week > 2), b)
    yy <- as.numeric(b$y == "y")
    par <- c(fixef(m1), sqrt(VarCorr(m1)$ID[1]))
    expect_equal(dense_laplace(par, yy, X, b$ID), deviance(m1), tolerance = 1e-8)
    H <- stats::optimHess(par, dense_laplace, y = yy, X = X, cl = b$ID,
                          control = list(ndeps = rep(1e-4, 5)))
    Vd <- 2 * solve(H)[1:4, 1:4]
    expect_equal(unname(vcov(m1)), unname(Vd), tolerance = 1e-4)
    sec <- sqrt(diag(vcov(m1, full = FALSE)))
    expect_true(all(sec < sqrt(diag(vcov(m1)))))
    out <- utils::capture.output(print(summary(m1)))
    expect_true(any(grepl("Standard errors from the Hessian of the Laplace", out)))
    out0 <- utils::capture.output(print(summary(lmm(distance ~ age + (1 | Subject), orth))))
    expect_false(any(grepl("Standard errors", out0)))
    ## quadrature: against glmmML and GLMMadaptive
    skip_if_not_installed("glmmML")
    m <- glmm(y ~ trt + I(week > 2) + (1 | ID), b, family = binomial, nAGQ = 9)
    r <- suppressWarnings(glmmML::glmmML(y ~ trt + I(week > 2), data = b,
                                         cluster = ID, method = "ghq",
                                         n.points = 9))
    se <- sqrt(diag(vcov(m)))
    expect_equal(unname(se), unname(r$coef.sd), tolerance = 1e-4)
    expect_equal(summary(m)$coefficients[, "Std. Error"], se)
    skip_if_not_installed("GLMMadaptive")
    ga <- GLMMadaptive::mixed_model(y ~ trt + I(week > 2), random = ~ 1 | ID,
                                    data = b, family = stats::binomial(),
                                    nAGQ = 9)
    expect_equal(unname(se), unname(sqrt(diag(vcov(ga)))[1:4]), tolerance = 1e-2)
    ## intervals of a generalized model: the sd and the fixed effects
    ci <- confint(m)
    expect_identical(rownames(ci), ns$all_par_names(m))
    est <- c(sqrt(VarCorr(m)$ID[1]), fixef(m))
    expect_true(all(ci[, 1] < est & est < ci[, 2]))
})

## Dense REML or ML criterion of a linear mixed model at covariance
## parameters on the user's scale (per term the standard deviations, then
## the correlations column by column; sigma last), in plain R: V = Z D Z' +
## sigma^2 I handled through the q x q matrix I + F'Z'ZF / sigma^2, F a
## square root of D by eigen decomposition (a singular D is allowed).
dense_phi_crit <- function(phi, y, X, terms, REML, Z = dense_Z(terms)) {
    n <- length(y); pos <- 0
    Fs <- lapply(terms, function(t) {
        m <- NCOL(if (is.null(t$Z)) 1 else t$Z)
        R <- diag(m)
        R[lower.tri(R)] <- phi[pos + m + seq_len(m * (m - 1) / 2)]
        R[upper.tri(R)] <- t(R)[upper.tri(R)]
        D <- R * outer(phi[pos + seq_len(m)], phi[pos + seq_len(m)])
        pos <<- pos + m * (m + 1) / 2
        e <- eigen(D, symmetric = TRUE)
        kronecker(e$vectors %*% diag(sqrt(pmax(e$values, 0)), m),
                  diag(nlevels(t$f)))
    })
    s2 <- phi[length(phi)]^2
    ZF <- do.call(cbind, lapply(seq_along(Fs), function(k) {
        cols <- sum(vapply(Fs[seq_len(k - 1L)], ncol, 1)) + seq_len(ncol(Fs[[k]]))
        Z[, cols, drop = FALSE] %*% Fs[[k]]
    })) / sqrt(s2)
    R <- chol(crossprod(ZF) + diag(ncol(ZF)))
    Vinv <- function(a) (a - ZF %*% backsolve(R, backsolve(R, crossprod(ZF, a),
                                                           transpose = TRUE))) / s2
    XVX <- crossprod(X, Vinv(X))
    r <- drop(y - X %*% solve(XVX, crossprod(X, Vinv(y))))
    n * log(s2) + 2 * sum(log(diag(R))) + sum(r * Vinv(r)) +
        (if (REML) as.numeric(determinant(XVX)$modulus) else 0) +
        (n - if (REML) ncol(X) else 0) * log(2 * pi)
}

## Minimum of crit (a function of all parameters, by name) over the
## parameters 'vars' from the point w0, within the bounds b; the standard
## deviations of the terms as variances (at 0 the criterion is even in a
## standard deviation: a minimizer stops there whatever the data say).
brute_min <- function(crit, w0, vars, b) {
    lo <- b$lower[vars]; up <- b$upper[vars]
    v <- grepl(": sd ", vars)
    f <- function(z) {
        z[v] <- sqrt(pmax(z[v], 0))
        w <- w0; w[vars] <- z
        tryCatch(crit(w), error = function(e) Inf)
    }
    z0 <- pmin(pmax(w0[vars], lo), up)
    z0[v] <- z0[v]^2
    up[v] <- up[v]^2
    stats::nlminb(z0, f, lower = lo, upper = up,
                  scale = 1 / pmax(abs(z0), 1e-2 * max(abs(z0))),
                  control = list(rel.tol = 1e-13, eval.max = 3000,
                                 iter.max = 1000))$objective
}

## The minimum of crit over nm and 'free' from the estimates in the
## profile of nm (or crit there, when lower).
brute_ref <- function(pr, nm, crit, free, b) {
    p0 <- unlist(pr[[nm]][which.min(abs(pr[[nm]]$zeta)), -1L])
    min(crit(p0), brute_min(crit, p0, c(nm, free), b))
}

## zeta at value v of parameter nm by brute force: crit minimized over the
## parameters 'free' with nm held at v, started from the profile's point
## nearest to v and (the criterion is even in a standard deviation at 0,
## where a minimizer stops) from that point with its zero standard
## deviations moved off 0, against the minimum d0 (brute_ref).
brute_zeta <- function(pr, nm, v, crit, free, b, d0) {
    d <- pr[[nm]]
    near <- unlist(d[which.min(abs(d[[nm]] - v)), -1L])
    near[nm] <- v
    sds <- grepl(": sd |^sigma$", names(near))
    zero <- intersect(names(near)[sds & abs(near) < 1e-3 * max(abs(near[sds]))],
                      free)
    off <- replace(near, zero, 0.3 * max(abs(near[sds])))
    dv <- min(brute_min(crit, near, free, b), brute_min(crit, off, free, b))
    sign(v - attr(d, "estimate")) * sqrt(max(dv - d0, 0))
}

## Bounds of the parameters on the user's scale, by name.
par_bounds <- function(fit) {
    nm <- ns$all_par_names(fit)
    lo <- ifelse(grepl(": cor ", nm), -1, ifelse(grepl(": sd |^sigma$", nm), 0, -Inf))
    lo[nm == "sigma"] <- sigma(fit) / 50
    up <- ifelse(grepl(": cor ", nm), 1, Inf)
    list(lower = stats::setNames(lo, nm), upper = stats::setNames(up, nm))
}

## The brute-force criteria of a linear mixed model given as its data:
## REML or ML in the covariance parameters, ML in a fixed effect.
lmm_crits <- function(fit, y, X, terms) {
    cov <- ns$cov_layout(fit)$name
    Z <- dense_Z(terms)
    list(cov = function(w) dense_phi_crit(w[cov], y, X, terms, ns$is_reml(fit), Z),
         beta = function(j) function(w)
             dense_phi_crit(w[cov], y - w[[j]] * X[, j], X[, colnames(X) != j,
                                                          drop = FALSE],
                            terms, FALSE, Z),
         free = function(nm) if (nm %in% cov) setdiff(cov, nm) else cov)
}

## The brute-force zeta of the interval ends of a profile: a list of the
## fit, crit(nm) (the criterion in all parameters by name that profiles nm),
## free(nm) (the parameters it is minimized over) and ref(nm) (a label of
## the minimum zeta is measured from).
lmm_case <- function(fit, y, X, terms) {
    cr <- lmm_crits(fit, y, X, terms)
    beta <- names(fixef(fit))
    list(fit = fit, crit = function(nm) if (nm %in% beta) cr$beta(nm) else cr$cov,
         free = cr$free, ref = function(nm) if (nm %in% beta) "ML" else "fit")
}

test_that("every interior end of a profile interval is where the brute-force zeta is the normal quantile", {
    Mc <- as.data.frame(nlme::Machines)
    Ox <- as.data.frame(nlme::Oxboys)
    St <- MASS::Sitka
    ba <- MASS::bacteria
    set.seed(13)                   # the profile bends sharply just above sd 0
    si <- data.frame(g = factor(rep(1:12, each = 4)), x = stats::rnorm(48))
    si$y <- 1 + 0.5 * si$x + stats::rnorm(12, sd = 0.5)[si$g] + stats::rnorm(48)
    set.seed(1002)     # group sd estimated at 0, positive below sigma's estimate
    bo <- data.frame(g = factor(rep(1:9, each = 5)), x = stats::rnorm(45))
    bo$y <- 1 + 0.5 * bo$x + 0.25 * stats::rnorm(9)[bo$g] + stats::rnorm(45)
    Xb <- stats::model.matrix(~ trt + I(week > 2), ba)
    gb <- glmm(y ~ trt + I(week > 2) + (1 | ID), ba, family = binomial)
    nb <- ns$all_par_names(gb)
    cases <- list(
        Machines = c(lmm_case(lmm(score ~ Machine + (1 | Worker/Machine), Mc),
                              Mc$score, stats::model.matrix(~ Machine, Mc),
                              list(list(f = Mc$Worker),
                                   list(f = interaction(Mc$Worker, Mc$Machine,
                                                        drop = TRUE)))),
                     parm = list(c(1:3, 5))),
        Sitka = c(lmm_case(lmm(size ~ Time + treat + (1 | tree), St), St$size,
                           stats::model.matrix(~ Time + treat, St),
                           list(list(f = factor(St$tree)))),
                  parm = list(c(1:2, 5))),
        Oxboys = c(lmm_case(lmm(height ~ age + (age | Subject), Ox), Ox$height,
                            stats::model.matrix(~ age, Ox),
                            list(list(f = Ox$Subject, Z = cbind(1, Ox$age)))),
                   parm = list(c(1:4, 6))),
        simulated = c(lmm_case(lmm(y ~ x + (1 | g), si, REML = FALSE), si$y,
                               stats::model.matrix(~ x, si), list(list(f = si$g))),
                      parm = list(1:3)),
        boundary = c(lmm_case(lmm(y ~ x + (1 | g), bo, REML = FALSE), bo$y,
                              stats::model.matrix(~ x, bo), list(list(f = bo$g))),
                     parm = list(1:2)),
        bacteria = list(fit = gb, parm = c(1, 3),
                        crit = function(nm) function(w)
                            dense_laplace(w[c(colnames(Xb), nb[1])],
                                          as.numeric(ba$y == "y"), Xb, ba$ID),
                        free = function(nm) setdiff(nb, nm),
                        ref = function(nm) "all"))
    z <- stats::qnorm(0.975)
    for (cn in names(cases)) {
        cs <- cases[[cn]]
        pr <- profile(cs$fit, cs$parm)
        ci <- confint(pr)
        b <- par_bounds(cs$fit)
        d0 <- list()
        for (nm in rownames(ci)) for (e in 1:2) {
            if (attr(ci, "boundary")[nm, e]) next
            key <- cs$ref(nm)
            if (is.null(d0[[key]]))
                d0[[key]] <- brute_ref(pr, nm, cs$crit(nm), cs$free(nm), b)
            zb <- brute_zeta(pr, nm, ci[nm, e], cs$crit(nm), cs$free(nm), b,
                             d0[[key]])
            expect_equal(zb, c(-z, z)[e], tolerance = 1e-3, scale = 1,
                         info = paste(cn, nm, e))
        }
        ## confint() of the fit walks only to the ends of its level: the
        ## ends of the full profile, to the root search's accuracy
        ci2 <- confint(cs$fit, rownames(ci))
        e1 <- matrix(ci, nrow(ci))
        e2 <- matrix(ci2, nrow(ci2))
        expect_identical(attr(ci2, "boundary"), attr(ci, "boundary"), info = cn)
        expect_true(all(abs(e2 - e1) <= 1e-3 * (e1[, 2] - e1[, 1])), info = cn)
        if (cn == "simulated")         # the sharp bend: an interior end
            expect_false(attr(ci, "boundary")[1L, 1L])
        if (cn == "boundary")          # the sd at 0, inside sigma's interval
            expect_true(attr(ci, "boundary")[1L, 1L] && ci[1L, 1L] == 0)
    }
    ## confint() at another level refines the ends of that level
    cs <- cases$Machines
    nm <- "Worker: sd (Intercept)"
    pr <- profile(cs$fit, nm)
    ci <- confint(cs$fit, nm, level = 0.8)
    zb <- brute_zeta(pr, nm, ci[1L, 1L], cs$crit(nm), cs$free(nm),
                     par_bounds(cs$fit),
                     brute_ref(pr, nm, cs$crit(nm), cs$free(nm), par_bounds(cs$fit)))
    expect_equal(zb, stats::qnorm(0.1), tolerance = 1e-3, scale = 1)
})

test_that("bootstrap: one result per seed whatever the workers", {
    m <- lmm(distance ~ age + (1 | Subject), orth)
    set.seed(3)
    before <- .Random.seed
    b1 <- bootstrap(m, 12, seed = 21)
    expect_identical(.Random.seed, before)
    ## without a seed: one number drawn from the session's generator (the
    ## state moves by that draw alone and the kind of generator stays)
    kind <- RNGkind()
    set.seed(3); drawn <- sample.int(.Machine$integer.max, 1L); after <- .Random.seed
    set.seed(3); bn <- bootstrap(m, 3)
    expect_identical(.Random.seed, after)
    expect_identical(RNGkind(), kind)
    expect_identical(bn$seed, drawn)
    expect_identical(bn$t, bootstrap(m, 3, seed = drawn)$t)
    expect_identical(dim(b1$t), c(12L, 4L))
    expect_identical(colnames(b1$t), ns$all_par_names(m))
    if (.Platform$OS.type != "windows") {
        b2 <- bootstrap(m, 12, seed = 21, parallel = "fork", ncpus = 2)
        expect_identical(b1$t, b2$t)
    }
    b3 <- bootstrap(m, 12, seed = 21, parallel = "socket", ncpus = 2)
    ## under the memory check the socket workers run outside valgrind, which
    ## carries long double sums in double precision: equal to rounding there
    if (nzchar(Sys.getenv("RUVO_MEMCHECK")))
        expect_equal(b1$t, b3$t, tolerance = 1e-10)
    else expect_identical(b1$t, b3$t)
    expect_false(identical(b1$t, bootstrap(m, 12, seed = 22)$t))
    ## percentile intervals from the replicates; a statistic of one's own
    ci <- confint(m, method = "boot", boot = b1, level = 0.8)
    expect_equal(unname(ci[, 1]),
                 unname(apply(b1$t, 2, stats::quantile, 0.1, names = FALSE)))
    bs <- bootstrap(m, 200, FUN = function(x) fixef(x)[["age"]], seed = 5)
    expect_equal(stats::sd(bs$t[, 1]), sqrt(vcov(m)[2, 2]), tolerance = 0.15)
    expect_output(print(bs), "200 replicates")
    expect_error(bootstrap(m, 0), "'nsim' must be")
})
