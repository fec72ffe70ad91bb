## Numerical robustness: boundary estimates, separation, response scale,
## unbalanced and very many groups, and repeatability -- checked against
## closed forms, lm() and nlme.

test_that("a variance component whose estimate is 0 ends on the bound with a success code, and the fit is lm's", {
    set.seed(10)
    n <- 200
    g <- gl(20, 10)
    x <- rnorm(n)
    e <- rnorm(n)
    ## no spread of the group means of the noise: the likelihood is largest
    ## at variance 0
    e <- e - ave(e, g)
    y <- 1 + x + e
    for (REML in c(FALSE, TRUE)) {
        m <- ns$lmm_fit(y, cbind("(Intercept)" = 1, x = x), list(list(f = g)),
                        REML = REML)
        expect_identical(m@ST[[1]][1, 1], 0, info = paste("REML", REML))
        expect_true(m@dims[["convCode"]] %in% 3:6)
        ## at variance 0 the model is the linear model
        fit <- lm(y ~ x)
        expect_equal(unname(m@fixef), unname(coef(fit)), tolerance = 1e-10)
        expect_equal(m@deviance[["devML"]], -2 * as.numeric(logLik(fit)),
                     tolerance = 1e-10)
        if (REML)
            expect_equal(m@deviance[["devREML"]],
                         -2 * as.numeric(logLik(fit, REML = TRUE)),
                         tolerance = 1e-10)
    }
    ## one of two components at 0: every group has the same least-squares
    ## slope, so the slopes have no spread
    set.seed(11)
    b0 <- rnorm(20)
    y2 <- 1 + x + b0[g] + residuals(lm(rnorm(n) ~ g * x))
    m2 <- ns$lmm_fit(y2, cbind(1, x), list(list(f = g), list(f = g, Z = x)),
                     REML = FALSE)
    expect_true(m2@dims[["convCode"]] %in% 3:6)
    expect_gt(m2@ST[[1]][1, 1], 0.1)
    expect_identical(m2@ST[[2]][1, 1], 0)
})

test_that("perfectly separated binomial data give a warning or an error, not a hang", {
    skip_if_not_installed("callr")
    res <- callr::r(function() {
        ns <- asNamespace("ruvo")
        set.seed(12)
        g <- gl(20, 10)
        x <- rnorm(200)
        y <- as.numeric(x > 0)
        w <- character(0)
        out <- withCallingHandlers(
            tryCatch({
                ns$glmm_fit(y, cbind(1, x), list(list(f = g)))
                "value"
            }, error = function(e) paste("error:", conditionMessage(e))),
            warning = function(cond) {
                w <<- c(w, conditionMessage(cond))
                invokeRestart("muffleWarning")
            })
        list(out = out, warnings = w)
    }, libpath = .libPaths(), timeout = 120)
    expect_true(startsWith(res$out, "error:") ||
                any(grepl("0 or 1|converge", res$warnings)),
                info = paste(res$out, paste(res$warnings, collapse = "; ")))
})

test_that("estimates scale with the response: 1e-8 to 1e8", {
    set.seed(13)
    n <- 150
    g <- gl(15, 10)
    h <- gl(5, 1, n)
    x <- rnorm(n)
    y <- 2 + x + rnorm(15)[g] + rnorm(5, sd = 0.7)[h] + rnorm(n)
    fit <- function(yy) ns$lmm_fit(yy, cbind(1, x),
                                   list(list(f = g), list(f = h)))
    ref <- fit(y)
    expect_true(ref@dims[["convCode"]] %in% 3:6)
    for (s in c(1e-8, 1e-4, 1e4, 1e8)) {
        m <- fit(s * y)
        info <- paste("scale", s)
        expect_true(m@dims[["convCode"]] %in% 3:6, info = info)
        expect_equal(m@fixef / s, ref@fixef, tolerance = 1e-6, info = info)
        ## relative covariance factors do not depend on the units
        expect_equal(unlist(m@ST), unlist(ref@ST), tolerance = 1e-4,
                     info = info)
        expect_equal(m@deviance[["sigmaREML"]] / s,
                     ref@deviance[["sigmaREML"]], tolerance = 1e-6,
                     info = info)
        expect_equal(m@ranef / s, ref@ranef, tolerance = 1e-4, info = info)
        ## the criterion moves by exactly 2 (n - p) log(s)
        expect_equal(m@deviance[["devREML"]] - 2 * (n - 2) * log(s),
                     ref@deviance[["devREML"]], tolerance = 1e-8,
                     info = info)
    }
})

test_that("highly unbalanced groups: one large group and many singletons agree with nlme", {
    skip_if_not_installed("nlme")
    set.seed(14)
    sizes <- c(400, rep(1, 60), rep(2, 20), 3)
    g <- factor(rep(seq_along(sizes), sizes))
    n <- length(g)
    x <- rnorm(n)
    y <- 1 + 0.5 * x + rnorm(nlevels(g), sd = 1.5)[g] + rnorm(n)
    dat <- data.frame(y = y, x = x, g = g)
    for (REML in c(FALSE, TRUE)) {
        m <- ns$lmm_fit(y, cbind(1, x), list(list(f = g)), REML = REML)
        expect_true(m@dims[["convCode"]] %in% 3:6)
        pe <- nlme::lme(y ~ x, random = ~ 1 | g, data = dat,
                        method = if (REML) "REML" else "ML")
        crit <- if (REML) m@deviance[["devREML"]] else m@deviance[["devML"]]
        expect_equal(crit, -2 * as.numeric(logLik(pe)), tolerance = 1e-6)
        expect_equal(unname(m@fixef), unname(nlme::fixef(pe)),
                     tolerance = 1e-4)
    }
})

test_that("1e5 levels in one factor: the balanced REML fit matches the ANOVA estimates", {
    ## balanced one-way layout: the REML estimates are the ANOVA ones,
    ## sigma^2 = MSW and sigma_a^2 = (MSB - MSW) / m, when positive
    set.seed(15)
    k <- 1e5L
    m_per <- 3L
    g <- gl(k, m_per)
    y <- 5 + rnorm(k, sd = 0.8)[g] + rnorm(k * m_per)
    fit <- ns$lmm_fit(y, matrix(1, length(y), 1L,
                                dimnames = list(NULL, "(Intercept)")),
                      list(list(f = g)), REML = TRUE)
    expect_true(fit@dims[["convCode"]] %in% 3:6)
    expect_identical(fit@dims[["q"]], k)
    gm <- as.vector(tapply(y, g, mean))
    msw <- sum((y - gm[g])^2) / (length(y) - k)
    msb <- m_per * sum((gm - mean(y))^2) / (k - 1)
    s2 <- fit@deviance[["sigmaREML"]]^2
    expect_equal(s2, msw, tolerance = 1e-5)
    expect_equal(s2 * fit@ST[[1]][1, 1]^2, (msb - msw) / m_per,
                 tolerance = 1e-4)
    expect_equal(unname(fit@fixef), mean(y), tolerance = 1e-8)
})

test_that("fitting the same model twice gives bitwise-identical results", {
    set.seed(16)
    n <- 240
    g <- gl(24, 10)
    h <- gl(8, 1, n)
    x <- rnorm(n)
    y <- 1 + x + rnorm(24)[g] + rnorm(24, sd = 0.4)[g] * x + rnorm(8)[h] +
         rnorm(n)
    yb <- rbinom(n, 1, plogis(0.3 * x + rnorm(24)[g]))
    O <- as.data.frame(datasets::Orange)
    fits <- list(
        lmm = function() ns$lmm_fit(y, cbind(1, x),
                                    list(list(f = g, Z = cbind(1, x)),
                                         list(f = h))),
        glmm = function() ns$glmm_fit(yb, cbind(1, x), list(list(f = g))),
        agq = function() ns$glmm_fit(yb, cbind(1, x), list(list(f = g)),
                                     nAGQ = 5L),
        nlmm = function() ns$nlmm_fit(
            O$circumference, quote(SSlogis(age, Asym, xmid, scal)),
            data = list(age = O$age),
            start = c(Asym = 192, xmid = 728, scal = 348),
            terms = list(list(f = O$Tree, par = "Asym")), envir = globalenv()))
    for (nm in names(fits)) {
        a <- fits[[nm]]()
        b <- fits[[nm]]()
        for (sl in c("fixef", "ST", "u", "ranef", "deviance", "dims", "mu"))
            expect_identical(slot(a, sl), slot(b, sl), info = paste(nm, sl))
        expect_identical(a@L@x, b@L@x, info = nm)
    }
})
