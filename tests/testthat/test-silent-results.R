## Results that once came out wrong without a word.  One row per fault,
## each checked against a reference of its own: glm or lm, nlme, the
## unweighted fit, a computation in plain R, or a copy made at the time.
## A row returns NULL when it holds, else the text of what is wrong.

silent_rows <- list(
    "nlmm: a model function that keeps its argument sees no later evaluation" = function() {
        kept <- copies <- list()
        f <- function(x, Asym, xmid, scal) {
            kept[[length(kept) + 1L]] <<- Asym
            copies[[length(copies) + 1L]] <<- Asym + 0
            SSlogis(x, Asym, xmid, scal)
        }
        fit <- nlmm(circumference ~ f(age, Asym, xmid, scal),
                    as.data.frame(datasets::Orange), random = Asym ~ 1 | Tree,
                    start = c(Asym = 192, xmid = 728, scal = 348))
        ref <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                    as.data.frame(datasets::Orange), random = Asym ~ 1 | Tree,
                    start = c(Asym = 192, xmid = 728, scal = 348))
        if (length(kept) < 10L) return("the model was hardly evaluated")
        if (!identical(kept, copies))
            return("vectors kept by the model function changed afterwards")
        if (!isTRUE(all.equal(fixef(fit), fixef(ref), tolerance = 1e-8)))
            return("the fit differs from the one with SSlogis itself")
    },
    "sparse_glm: separated binomial data warn as glm does and record the code" = function() {
        d <- data.frame(x = c(-(1:10), 1:10))
        d$y <- as.integer(d$x > 0)
        catch <- function(expr) {
            w <- character(0)
            v <- withCallingHandlers(expr, warning = function(c) {
                w <<- c(w, sub("^glm.fit: ", "", conditionMessage(c)))
                invokeRestart("muffleWarning")
            })
            list(value = v, warnings = sort(w))
        }
        s <- catch(sparse_glm(y ~ x, d, family = binomial))
        g <- catch(glm(y ~ x, binomial, d))
        if (!identical(s$warnings, g$warnings))
            return(paste("warnings", paste(s$warnings, collapse = "; "),
                         "where glm gives", paste(g$warnings, collapse = "; ")))
        if (s$value@dims[["convCode"]] == 0L)
            return("the fit is recorded as converged")
        ## data with a finite optimum: no warning, code 0, glm's estimates
        d$y[c(3, 15)] <- 1 - d$y[c(3, 15)]
        s <- catch(sparse_glm(y ~ x, d, family = binomial))
        g <- glm(y ~ x, binomial, d)
        if (length(s$warnings) || s$value@dims[["convCode"]] != 0L ||
            !isTRUE(all.equal(coef(s$value), coef(g), tolerance = 1e-6)))
            return("a regular fit warns or differs from glm")
    },
    "sparse_glm: aliased columns are dropped as glm drops them" = function() {
        set.seed(3)
        d <- data.frame(x = rnorm(120), z = rnorm(120), g = gl(24, 5))
        d$sch <- factor((as.integer(d$g) - 1L) %/% 4L)  # g nested in sch
        d$xz <- d$x - 2 * d$z
        d$zero <- 0
        d$y <- rpois(120, exp(0.5 + 0.3 * d$x))
        for (fo in list(y ~ x + z + xz, y ~ xz + x + z, y ~ x + zero + sch + g,
                        y ~ g + x + sch)) {
            s <- suppressMessages(sparse_glm(fo, d, family = poisson))
            g <- glm(fo, poisson, d)
            cg <- coef(g)[!is.na(coef(g))]
            if (!identical(names(coef(s)), names(cg)) ||
                !isTRUE(all.equal(coef(s), cg, tolerance = 1e-5)) ||
                !isTRUE(all.equal(deviance(s), deviance(g), tolerance = 1e-8)))
                return(paste("fit of", deparse1(fo), "differs from glm's"))
        }
    },
    "predict(nlmm): unseen factor levels refused, missing ones give NA rows" = function() {
        C <- as.data.frame(CO2)
        fit <- nlmm(uptake ~ SSasympOff(conc, Asym, lrc, c0), C,
                    fixed = list(Asym ~ Type, lrc + c0 ~ 1),
                    random = Asym ~ 1 | Plant, start = c(32, -8, -4.5, 50))
        nd <- data.frame(Type = c("Mississippi", NA, "Quebec", "Mississippi"),
                         conc = c(95, 175, 250, 500),
                         Plant = c("Mn1", "Qn1", "Qn2", NA))
        b <- fixef(fit)
        asym <- b[[1]] + b[[2]] * (nd$Type == "Mississippi")
        dense <- SSasympOff(nd$conc, asym, b[[3]], b[[4]])
        re <- ranef(fit)$Plant
        dense1 <- SSasympOff(nd$conc, asym + re[nd$Plant, 1], b[[3]], b[[4]])
        p0 <- predict(fit, nd, level = 0)
        p1 <- predict(fit, nd)
        if (!isTRUE(all.equal(unname(p0), dense, tolerance = 1e-10)))
            return("population predictions differ from the model at the fixed effects")
        if (!isTRUE(all.equal(unname(p1), dense1, tolerance = 1e-10)))
            return("predictions with the random effects differ from the model")
        e <- tryCatch(predict(fit, transform(nd, Type = "Mars")),
                      error = conditionMessage)
        if (!is.character(e) || !grepl("Mars", e, fixed = TRUE))
            return("an unseen level of a fixed-effects factor was not refused")
    },
    "lmm, nlmm: constant prior weights give the unweighted fit, sigma times sqrt(c)" = function() {
        O <- as.data.frame(nlme::Orthodont)
        f0 <- lmm(distance ~ age + (1 | Subject), O)
        for (c in c(1e-10, 1e-4, 1e12)) {
            O$w <- c
            f <- lmm(distance ~ age + (1 | Subject), O, weights = w)
            if (!isTRUE(all.equal(as.data.frame(VarCorr(f))$sdcor[1],
                                  as.data.frame(VarCorr(f0))$sdcor[1], tolerance = 1e-5)) ||
                !isTRUE(all.equal(sigma(f), sigma(f0) * sqrt(c), tolerance = 1e-5)) ||
                !isTRUE(all.equal(fixef(f), fixef(f0), tolerance = 1e-7)) ||
                abs(as.numeric(logLik(f) - logLik(f0))) > 1e-6)
                return(sprintf("weights %g: not the unweighted fit", c))
        }
        ## unequal weights in large units: nlme's fit with the variances 1 / w
        O$w <- 1e12 * rep(c(1, 2, 4), 36)
        O$iw <- 1 / O$w
        f <- lmm(distance ~ age + (1 | Subject), O, weights = w, REML = FALSE)
        r <- nlme::lme(distance ~ age, O, ~ 1 | Subject, method = "ML",
                       weights = nlme::varFixed(~ iw))
        if (abs(as.numeric(logLik(f) - logLik(r))) > 1e-5 ||
            !isTRUE(all.equal(sigma(f), r$sigma, tolerance = 1e-4)))
            return("unequal weights: not nlme's fit")
        ## a nonlinear model with a residual scale: the same
        Or <- as.data.frame(datasets::Orange)
        n0 <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Or,
                   random = Asym ~ 1 | Tree)
        for (c in c(1e-8, 1e8)) {
            Or$w <- c
            n1 <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Or,
                       random = Asym ~ 1 | Tree, weights = w)
            if (abs(as.numeric(logLik(n1) - logLik(n0))) > 1e-6 ||
                !isTRUE(all.equal(sigma(n1), sigma(n0) * sqrt(c), tolerance = 1e-5)))
                return(sprintf("nonlinear model, weights %g: not the unweighted fit", c))
        }
    },
    "simulate: a gaussian model with a log link draws with sd sigma" = function() {
        O <- as.data.frame(nlme::Orthodont)
        set.seed(2)
        O$yy <- exp(1 + 0.05 * O$age + rnorm(27, sd = 0.1)[O$Subject] +
                    rnorm(108, sd = 0.2))
        g <- glmm(yy ~ age + (1 | Subject), O, family = gaussian("log"))
        s <- simulate(g, 2, seed = 5, use.u = TRUE)
        set.seed(5)
        z <- matrix(rnorm(2 * 108), 108)
        if (!isTRUE(all.equal(unname(as.matrix(s)), unname(fitted(g)) + sigma(g) * z)))
            return("draws are not the fitted means plus sigma times normal draws")
    },
    "anova: models of different responses are refused" = function() {
        O <- as.data.frame(nlme::Orthodont)
        f1 <- lmm(distance ~ age + (1 | Subject), O, REML = FALSE)
        f2 <- lmm(log(distance) ~ age + Sex + (1 | Subject), O, REML = FALSE)
        ## stats::anova tests no model of another response
        w <- tryCatch(stats::anova(lm(distance ~ age, O), lm(log(distance) ~ age + Sex, O)),
                      warning = conditionMessage)
        if (!is.character(w) || !grepl("response differs", w)) return("stats::anova changed")
        e <- tryCatch(anova(f1, f2), error = conditionMessage)
        if (!is.character(e) ||
            !grepl("not all fitted to the same response", e, fixed = TRUE) ||
            !grepl("log(distance)", e, fixed = TRUE))
            return("a likelihood-ratio test between different responses")
        O$distance <- rev(O$distance)
        f3 <- lmm(distance ~ age + Sex + (1 | Subject), O, REML = FALSE)
        e <- tryCatch(anova(f1, f3), error = conditionMessage)
        if (!is.character(e) || !grepl("with other values", e, fixed = TRUE))
            return("a likelihood-ratio test between responses of other values")
    },
    "nlmm: a quadrature grid beyond the limit of one rule is refused" = function() {
        lim <- ns$ghq_max
        e <- tryCatch(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                           as.data.frame(datasets::Orange),
                           random = Asym + xmid ~ 1 | Tree, nAGQ = 18),
                      error = conditionMessage)
        want <- sprintf("needs 324 evaluations of the model per quadrature (nAGQ^2), more than the %d allowed: use nAGQ <= %d",
                        lim, floor(sqrt(lim)))
        if (!is.character(e) || !grepl(want, e, fixed = TRUE))
            return(paste("not refused as it should be:", e))
    })

test_that("no silent wrong result: each row against its own reference", {
    skip_if_not_installed("nlme")
    for (nm in names(silent_rows)) {
        res <- tryCatch(silent_rows[[nm]](), error = function(e)
            paste("error:", conditionMessage(e)))
        expect_null(res, label = nm)
    }
})
