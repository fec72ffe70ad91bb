## Outputs analysts reach for: prediction intervals, marginal and Wald
## tests, fitted values at both levels, per-level coefficients, residual
## quantiles, likelihoods of sparse GLMs, and the quiet refits of methods.
## Checked against dense computations in plain R, nlme and glm.

orth <- as.data.frame(nlme::Orthodont)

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
    q <- qnorm(0.95)
    for (w in list(rep(1, nrow(orth)), orth$w)) {
        orth$ww <- w
        fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth,
                  weights = ww)
        G1 <- VarCorr(fm)$Subject
        attributes(G1) <- list(dim = c(2L, 2L))
        s2 <- sigma(fm)^2
        G <- kronecker(G1, diag(nl))
        V <- Z %*% G %*% t(Z) + diag(s2 / w)
        Vb <- solve(crossprod(X, solve(V, X)))
        ## population: Var(x' beta-hat) + z' G z + sigma^2
        zz <- cbind(1, nd$age)
        v0 <- rowSums((xn %*% Vb) * xn) + rowSums((zz %*% G1) * zz) + s2
        ## conditional: Henderson's prediction error variance, plus sigma^2;
        ## the new subject (Z99) is a new draw
        C <- rbind(cbind(crossprod(X, w * X), crossprod(X, w * Z)),
                   cbind(crossprod(Z, w * X),
                         crossprod(Z, w * Z) + s2 * solve(G)))
        cc <- cbind(xn, zn)
        v1 <- s2 * rowSums((cc %*% solve(C)) * cc) + s2 +
            ifelse(nd$Subject == "Z99", rowSums((zz %*% G1) * zz), 0)
        p0 <- predict(fm, nd, level = 0, interval = "prediction",
                      conf.level = 0.9)
        p1 <- predict(fm, nd, level = 1, interval = "prediction",
                      conf.level = 0.9, allow.new.levels = TRUE)
        expect_equal(unname(p0[, "fit"]), unname(drop(xn %*% fixef(fm))))
        expect_equal(unname(p0[, "upr"] - p0[, "fit"]), q * sqrt(unname(v0)),
                     tolerance = 1e-7)
        expect_equal(unname(p0[, "fit"] - p0[, "lwr"]), q * sqrt(unname(v0)),
                     tolerance = 1e-7)
        expect_equal(unname(p1[, "upr"] - p1[, "fit"]), q * sqrt(unname(v1)),
                     tolerance = 1e-7)
        ## the observations of the fit, at the fit's own rows
        r <- c(1, 50, 108)
        po <- predict(fm, level = 1, interval = "prediction", se.fit = TRUE)
        co <- cbind(X, Z)[r, ]
        expect_equal(unname(po$se.fit[r]),
                     unname(sqrt(s2 * rowSums((co %*% solve(C)) * co))),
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
