## Outputs analysts reach for: prediction intervals, marginal and Wald
## tests, fitted values at both levels, per-level coefficients, residual
## quantiles, likelihoods of sparse GLMs, and the quiet refits of methods.
## Checked against dense computations in plain R, nlme and glm.

test_that("prediction intervals equal dense computations at both levels", {
    set.seed(1)
    orth$w <- runif(nrow(orth), 0.5, 2)
    nd <- data.frame(age = c(9, 13, 11), Subject = c("M01", "F05", "Z99"),
                     Sex = factor(c("Male", "Female", "Male"),
                                  levels = levels(orth$Sex)))
    X <- model.matrix(~ age + Sex, orth)
    nl <- nlevels(orth$Subject)
    Z1 <- model.matrix(~ 0 + Subject, orth)
    Z <- cbind(Z1, Z1 * orth$age)          # intercepts, then slopes
    xn <- model.matrix(~ age + Sex, nd)
    zn <- t(vapply(seq_len(nrow(nd)), function(i) {
        z <- numeric(2 * nl)
        j <- match(nd$Subject[i], levels(orth$Subject))
        if (!is.na(j)) z[c(j, nl + j)] <- c(1, nd$age[i])
        z
    }, numeric(2 * nl)))
    n <- nrow(orth)
    zz <- cbind(1, nd$age)
    for (w in list(rep(1, n), orth$w)) {
        orth$ww <- w
        fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth,
                  weights = ww)
        ## dense quantities as functions of ph = (sd1, sd2, cor, sigma)
        G1 <- function(ph) matrix(c(ph[1]^2, ph[1] * ph[2] * ph[3],
                                    ph[1] * ph[2] * ph[3], ph[2]^2), 2)
        Vm <- function(ph)
            Z %*% kronecker(G1(ph), diag(nl)) %*% t(Z) + diag(ph[4]^2 / w)
        reml <- function(ph) {
            V <- Vm(ph)
            XVX <- crossprod(X, solve(V, X))
            b <- solve(XVX, crossprod(X, solve(V, orth$distance)))
            r <- orth$distance - X %*% b
            as.numeric(determinant(V)$modulus + determinant(XVX)$modulus +
                       sum(r * solve(V, r)))
        }
        ## population: Var(x' beta-hat) + z' G z + sigma^2
        v0 <- function(ph) {
            Vb <- solve(crossprod(X, solve(Vm(ph), X)))
            rowSums((xn %*% Vb) * xn) + rowSums((zz %*% G1(ph)) * zz) + ph[4]^2
        }
        ## conditional: Henderson's prediction error variance, plus sigma^2;
        ## the new subject (Z99) is a new draw
        Ci <- function(ph)
            solve(rbind(cbind(crossprod(X, w * X), crossprod(X, w * Z)),
                        cbind(crossprod(Z, w * X), crossprod(Z, w * Z) +
                              ph[4]^2 * solve(kronecker(G1(ph), diag(nl))))))
        v1 <- function(ph) {
            cc <- cbind(xn, zn)
            ph[4]^2 * rowSums((cc %*% Ci(ph)) * cc) + ph[4]^2 +
                ifelse(nd$Subject == "Z99", rowSums((zz %*% G1(ph)) * zz), 0)
        }
        vc <- VarCorr(fm)$Subject
        ph <- c(attr(vc, "stddev"), attr(vc, "correlation")[2, 1], sigma(fm))
        A <- 2 * solve(stats::optimHess(ph, reml))
        satt <- function(v) {
            g <- vapply(1:4, function(k) {
                h <- replace(numeric(4), k, 1e-5)
                (v(ph + h) - v(ph - h)) / 2e-5
            }, numeric(nrow(nd)))
            2 * v(ph)^2 / rowSums((g %*% A) * g)
        }
        p0 <- predict(fm, nd, level = 0, interval = "prediction",
                      conf.level = 0.9, se.fit = TRUE)
        p1 <- predict(fm, nd, level = 1, interval = "prediction",
                      conf.level = 0.9, allow.new.levels = TRUE, se.fit = TRUE)
        for (p in list(list(p0, v0), list(p1, v1))) {
            df <- satt(p[[2]])
            expect_equal(unname(p[[1]]$df), unname(df), tolerance = 1e-3)
            half <- unname(qt(0.95, df) * sqrt(p[[2]](ph)))
            expect_equal(unname(p[[1]]$fit[, "upr"] - p[[1]]$fit[, "fit"]),
                         half, tolerance = 1e-5)
            expect_equal(unname(p[[1]]$fit[, "fit"] - p[[1]]$fit[, "lwr"]),
                         half, tolerance = 1e-5)
        }
        expect_equal(unname(p0$fit[, "fit"]), unname(drop(xn %*% fixef(fm))))
        ## the observations of the fit, at the fit's own rows
        r <- c(1, 50, 108)
        po <- predict(fm, level = 1, interval = "prediction", se.fit = TRUE)
        co <- cbind(X, Z)[r, ]
        expect_equal(unname(po$se.fit[r]),
                     unname(sqrt(ph[4]^2 * rowSums((co %*% Ci(ph)) * co))),
                     tolerance = 1e-7)
        expect_equal(unname(po$fit[, "fit"]), unname(fitted(fm)))
        expect_equal(po$residual.scale, sigma(fm))
    }
    ## the grouping variable is not needed at the population level
    expect_no_error(predict(fm, nd[, c("age", "Sex")], level = 0,
                            interval = "prediction"))
    expect_error(predict(fm, nd, level = 1, interval = "prediction"),
                 "new levels of grouping factor 'Subject'.*Z99")
    gm <- glmm(y ~ trt + week + (1 | ID), MASS::bacteria, family = binomial)
    expect_error(predict(gm, interval = "prediction"),
                 "linear mixed models only")
})

test_that("marginal F tests agree with nlme and with the sequential tests", {
    oats <- as.data.frame(nlme::Oats)
    oats$nitro <- factor(oats$nitro)
    op <- options(contrasts = c("contr.sum", "contr.poly"))
    on.exit(options(op))
    m <- lmm(yield ~ nitro * Variety + (1 | Block/Variety), oats)
    r <- nlme::lme(yield ~ nitro * Variety, random = ~ 1 | Block/Variety,
                   data = oats)
    a3 <- anova(m, type = "III")
    an <- anova(r, type = "marginal")
    expect_identical(names(a3), c("NumDF", "DenDF", "F value", "Pr(>F)"))
    expect_equal(a3$"F value", an$"F-value", tolerance = 1e-5)
    ## nlme puts the intercept in the innermost stratum; the other strata
    ## are the classical ones
    expect_equal(a3$DenDF[-1], an$denDF[-1], tolerance = 1e-4)
    expect_equal(a3$"Pr(>F)"[-1], an$"p-value"[-1], tolerance = 1e-4)
    expect_equal(anova(m, type = "III", ddf = "Kenward-Roger")$DenDF,
                 c(5, 45, 10, 45), tolerance = 1e-6)
    options(op)
    ## treatment contrasts, unbalanced: the last term's test is the same in
    ## both; the others differ; marginal F from vcov densely
    du <- orth[-c(2, 3, 7, 20, 41, 42, 43, 90), ]
    mu <- lmm(distance ~ Sex + age + (1 | Subject), du)
    a1 <- anova(mu)
    a3 <- anova(mu, type = "marginal")
    expect_equal(unlist(a3["age", ]), unlist(a1["age", ]), tolerance = 1e-6)
    V <- vcov(mu)
    expect_equal(a3$"F value", unname(fixef(mu)^2 / diag(V)), tolerance = 1e-8)
    expect_equal(a3["Sex", "DenDF"],
                 summary(mu)$coefficients["SexFemale", "df"], tolerance = 1e-6)
    expect_false(isTRUE(all.equal(a3["Sex", "F value"], a1["Sex", "F value"])))
    expect_error(anova(mu, type = "II"), "\"I\" \\(sequential\\) or \"III\"")
    expect_error(anova(mu, mu, type = "III"), "one model")
})

test_that("Wald chi-square tests of a generalized model equal dense ones from vcov", {
    gm <- glmm(y ~ trt + week + (1 | ID), MASS::bacteria, family = binomial)
    V <- vcov(gm)
    b <- fixef(gm)
    grp <- list(1, 2:3, 4)
    M <- function(j) sum(b[j] * solve(V[j, j, drop = FALSE], b[j]))
    a3 <- anova(gm, type = "III")
    a1 <- anova(gm)
    expect_identical(names(a1), c("Df", "Chisq", "Pr(>Chisq)"))
    expect_identical(rownames(a1), c("(Intercept)", "trt", "week"))
    expect_equal(a3$Chisq, vapply(grp, M, 1), tolerance = 1e-8)
    ## sequential: M(terms j..) - M(terms j+1..)
    seq_chi <- c(M(1:4) - M(2:4), M(2:4) - M(4), M(4))
    expect_equal(a1$Chisq, seq_chi, tolerance = 1e-8)
    expect_equal(a1$Df, c(1L, 2L, 1L))
    expect_equal(a1$"Pr(>Chisq)", pchisq(seq_chi, c(1, 2, 1), lower.tail = FALSE),
                 tolerance = 1e-8)
})

test_that("socket workers load the package from where it was loaded", {
    skip_if_not_installed("callr")
    skip_on_os("windows")
    lib <- dirname(getNamespaceInfo("ruvo", "path"))
    base <- c(.Library.site, .Library)
    skip_if(lib %in% base, "the package is installed in a default library")
    ## a session whose library path lacks the package: loaded with lib.loc
    res <- callr::r(function(lib) {
        library(ruvo, lib.loc = lib)
        m <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
        ## replicates slow enough for the forks to pay
        f <- function(x) { Sys.sleep(0.05); fixef(x) }
        b1 <- bootstrap(m, 5, f, seed = 2)
        b2 <- bootstrap(m, 5, f, seed = 2, parallel = "socket", ncpus = 2)
        b3 <- bootstrap(m, 5, f, seed = 2, parallel = "fork", ncpus = 3)
        list(identical(b1$t, b2$t), identical(b1$t, b3$t))
    }, list(lib), libpath = base, env = c(callr::rcmd_safe_env(), R_LIBS = "",
                                           R_LIBS_USER = "NULL"))
    expect_identical(res, list(TRUE, TRUE))
})

test_that("refits inside methods are quiet unless asked; the trace has a header", {
    ctl <- ruvo_control(verbose = 1)
    out <- capture.output(fm <- lmm(distance ~ age + (1 | Subject), orth,
                                    control = ctl))
    expect_match(out[1], "^ it: *REML crit\\.: theta\\[1\\.\\.1\\]")
    expect_match(out[2], "^  0: ")
    quiet <- list(confint = quote(confint(fm, "age")),
                  profile = quote(profile(fm, "sigma")),
                  boot = quote(bootstrap(fm, 3, seed = 1)),
                  drop1 = quote(drop1(fm)),
                  anova = quote(suppressMessages(anova(fm, fm))))
    for (nm in names(quiet))
        expect_identical(capture.output(invisible(eval(quiet[[nm]]))),
                         character(0), info = nm)
    ## asked: the refits of the ML profile of a fixed effect trace
    out <- capture.output(ci <- confint(fm, "age", verbose = 1))
    expect_match(out[1], "^ it: *deviance:")
    expect_gt(length(out), 10)
    expect_error(confint(fm, "age", verbose = "yes"), "'verbose' must be")
    ## a negative level: the inner iteration's columns too
    out <- capture.output(gm <- glmm(y ~ trt + (1 | ID), MASS::bacteria,
                                     family = binomial,
                                     control = ruvo_control(verbose = -1)))
    expect_match(out[1], "theta\\[1\\.\\.1\\].*beta\\[1\\.\\.3\\]")
    expect_match(out[2], "^it, *step, convergence: *pwrss")
    expect_length(capture.output(invisible(confint(gm, 2))), 0)
})

test_that("logLik, AIC, BIC and the null deviance of sparse GLMs equal glm's", {
    es <- esoph
    es$w <- seq(0.5, 2, length.out = nrow(es))
    cases <- list(
        list(cbind(ncases, ncontrols) ~ agegp + tobgp, es, binomial, FALSE),
        list(cbind(ncases, ncontrols) ~ agegp + tobgp, es, binomial, TRUE),
        list(ncases ~ agegp + offset(log(ncontrols + 1)), es, poisson, FALSE),
        list(ncases ~ 0 + agegp, es, poisson, TRUE),
        list(mpg ~ wt + factor(cyl), mtcars, gaussian, FALSE),
        list(mpg ~ wt + offset(log(hp)), mtcars, Gamma(link = "log"), FALSE))
    for (i in seq_along(cases)) {
        cs <- cases[[i]]
        args <- list(cs[[1]], data = cs[[2]], family = cs[[3]])
        if (cs[[4]]) args$weights <- cs[[2]]$w
        f <- do.call(sparse_glm, args)
        g <- do.call(glm, args)
        s <- summary(f)
        expect_equal(logLik(f), logLik(g), tolerance = 1e-8, info = i)
        expect_equal(c(AIC(f), BIC(f), s$aic), c(AIC(g), BIC(g), AIC(g)),
                     tolerance = 1e-8, info = i)
        expect_equal(c(s$null.deviance, s$df.null),
                     c(g$null.deviance, g$df.null), tolerance = 1e-8, info = i)
    }
    expect_output(print(s), "Null deviance: .* on 31 degrees of freedom;  AIC:")
})

test_that("fitted at both levels and the summary's residual quantiles agree with nlme", {
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    r <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject,
                   data = orth)
    f2 <- fitted(fm, level = 0:1)
    fr <- fitted(r, level = 0:1)
    expect_identical(colnames(f2), colnames(fr))
    expect_identical(rownames(f2), rownames(fr))
    expect_equal(unclass(f2), unclass(fr), tolerance = 1e-5,
                 check.attributes = FALSE)
    expect_identical(f2[, 2:1], fitted(fm, level = 1:0))
    expect_error(fitted(fm, level = c(0, 2)), "'level' must be 0, 1 or 0:1")
    ## an excluded row keeps its place as NA in both columns
    d <- orth
    d$distance[5] <- NA
    fe <- lmm(distance ~ age + (1 | Subject), d, na.action = na.exclude)
    expect_true(all(is.na(fitted(fe, level = 0:1)[5, ])))
    ## Min 1Q Median 3Q Max of the scaled (Pearson) residuals
    s <- summary(fm)
    expect_identical(names(s$residuals), c("Min", "1Q", "Median", "3Q", "Max"))
    expect_equal(unname(s$residuals),
                 unname(quantile(residuals(r, type = "pearson"))),
                 tolerance = 1e-4)
    expect_output(print(s), "Scaled residuals:\n +Min +1Q +Median +3Q +Max")
    b <- MASS::bacteria
    gm <- glmm(y ~ trt + (1 | ID), b, family = binomial)
    mu <- fitted(gm)
    yy <- as.numeric(b$y == "y")
    expect_equal(unname(summary(gm)$residuals),
                 unname(quantile((yy - mu) / sqrt(mu * (1 - mu)))))
})

test_that("tidy(effects = \"ran_coefs\") is nlme's coef() in long form", {
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    r <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject,
                   data = orth)
    td <- tidy(fm, effects = "ran_coefs")
    expect_identical(names(td), c("effect", "group", "level", "term", "estimate"))
    cr <- coef(r)
    ref <- cr[cbind(match(td$level, rownames(cr)), match(td$term, names(cr)))]
    expect_false(anyNA(ref))
    expect_identical(nrow(td), length(as.matrix(cr)))
    expect_equal(td$estimate, ref, tolerance = 1e-4)
    expect_true(all(td$effect == "ran_coefs" & td$group == "Subject"))
    both <- tidy(fm, effects = c("fixed", "ran_coefs", "ran_vals"),
                 conf.int = TRUE, conf.method = "Wald")
    expect_identical(unique(both$effect), c("fixed", "ran_vals", "ran_coefs"))
    rc <- both[both$effect == "ran_coefs", ]
    expect_equal(rc$estimate, td$estimate)
    expect_true(all(is.na(rc$conf.low)))
})
