## The modelling interface: formulas against the object builder, fits
## against nlme and dense likelihoods, and what the methods promise.

## A small crossed and nested design.
cross_data <- function(seed = 3) {
    set.seed(seed)
    d <- expand.grid(a = factor(1:6), b = factor(letters[1:5]), rep = 1:2)
    d$c <- factor(sample(c("u", "v"), nrow(d), replace = TRUE))
    d$x <- rnorm(nrow(d))
    d$y <- 1 + 0.5 * d$x + rnorm(6)[d$a] + 0.7 * rnorm(5)[d$b] +
        rnorm(nrow(d), sd = 0.6)
    d$w <- runif(nrow(d), 0.5, 2)
    d
}

## Dense random-effects model matrix of the layout term / effect / level.
dense_Z <- function(terms) {
    do.call(cbind, lapply(terms, function(t) {
        J <- stats::model.matrix(~ 0 + t$f)
        Z <- as.matrix(t$Z)
        do.call(cbind, lapply(seq_len(ncol(Z)), function(j) J * Z[, j]))
    }))
}

test_that("formulas give the builder's objects for the same matrices", {
    d <- cross_data()
    ab <- interaction(d$a, d$b, sep = ":", lex.order = TRUE, drop = TRUE)
    X <- stats::model.matrix(~ x, d)
    one <- matrix(1, nrow(d), 1L, dimnames = list(NULL, "(Intercept)"))
    cases <- list(
        list(f = y ~ x + (1 + x | a) + (1 | b),
             t = list(list(f = d$a, Z = cbind("(Intercept)" = 1, x = d$x),
                           name = "a"),
                      list(f = d$b, Z = one, name = "b"))),
        list(f = y ~ x + (x || a),
             t = list(list(f = d$a, Z = one, name = "a"),
                      list(f = d$a, Z = cbind(x = d$x), name = "a"))),
        list(f = y ~ x + (1 | a/b),
             t = list(list(f = d$a, Z = one, name = "a"),
                      list(f = ab, Z = one,
                           name = "a:b"))),
        list(f = y ~ x + (0 + x | a:b) + (1 | c) + (1 | b),
             t = list(list(f = ab, Z = cbind(x = d$x), name = "a:b"),
                      list(f = d$c, Z = one, name = "c"),
                      list(f = d$b, Z = one, name = "b"))))
    for (cs in cases) {
        fit <- lmm(cs$f, d, REML = FALSE)
        ref <- mer_build(d$y, X, cs$t)
        info <- deparse1(cs$f)
        expect_identical(fit@Gp, ref@Gp, info = info)
        expect_identical(fit@Zt@i, ref@Zt@i, info = info)
        expect_identical(fit@Zt@p, ref@Zt@p, info = info)
        expect_equal(fit@Zt@x, ref@Zt@x, info = info)
        expect_identical(lapply(fit@flist, levels), lapply(ref@flist, levels),
                         info = info)
        expect_identical(attr(fit@flist, "assign"), attr(ref@flist, "assign"),
                         info = info)
        expect_identical(fit@cnames, ref@cnames, info = info)
        expect_equal(unname(fit@X), unname(X), info = info)
        expect_identical(fit@dims[c("nt", "q", "np", "nf")],
                         ref@dims[c("nt", "q", "np", "nf")], info = info)
        ## and the layout itself, built densely
        expect_equal(unname(t(as.matrix(fit@Zt))), unname(dense_Z(cs$t)),
                     info = info)
        ## the fit is the builder's object fitted
        f2 <- ns$mer_optimize(ref)
        expect_equal(fit@deviance[["devML"]], f2@deviance[["devML"]],
                     tolerance = 1e-8, info = info)
    }
})

test_that("the fixed part: contrasts, offsets, subsets, dropped aliases", {
    d <- cross_data()
    fit <- lmm(y ~ c + (1 | a), d, contrasts = list(c = "contr.sum"))
    expect_identical(colnames(fit@X), c("(Intercept)", "c1"))
    f1 <- lmm(y ~ x + offset(2 * x) + (1 | a), d)
    f2 <- lmm(y ~ x + (1 | a), d, offset = 2 * x)
    f3 <- lmm(I(y - 2 * x) ~ x + (1 | a), d)
    expect_equal(fixef(f1), fixef(f2))
    expect_equal(fixef(f1), fixef(f3), tolerance = 1e-6)
    expect_equal(fitted(f1), fitted(f3) + 2 * d$x, tolerance = 1e-6)
    fs <- lmm(y ~ x + (1 | a), d, subset = rep != 2)
    expect_equal(nobs(fs), sum(d$rep != 2))
    d$x2 <- 2 * d$x
    expect_message(fr <- lmm(y ~ x + x2 + (1 | a), d), "x2")
    expect_identical(names(fixef(fr)), c("(Intercept)", "x"))
    expect_equal(fixef(fr), fixef(lmm(y ~ x + (1 | a), d)))
})

test_that("fits agree with nlme::lme", {
    cases <- list(
        list(m = function(REML) lmm(distance ~ age + Sex + (1 + age | Subject),
                                    orth, REML = REML),
             n = function(method) nlme::lme(distance ~ age + Sex,
                                            random = ~ 1 + age | Subject,
                                            data = orth, method = method)),
        list(m = function(REML) lmm(distance ~ age + (age || Subject), orth,
                                    REML = REML),
             n = function(method) nlme::lme(distance ~ age,
                                            random = list(Subject = nlme::pdDiag(~ age)),
                                            data = orth, method = method)),
        list(m = function(REML) lmm(yield ~ nitro + (1 | Block/Variety), oats,
                                    REML = REML),
             n = function(method) nlme::lme(yield ~ nitro,
                                            random = ~ 1 | Block/Variety,
                                            data = oats, method = method)),
        ## prior weights: variance sigma^2 / w
        list(m = function(REML) lmm(distance ~ age + (1 | Subject), orth,
                                    weights = rep(c(1, 2.5, 0.5), 36),
                                    REML = REML),
             n = function(method) nlme::lme(distance ~ age, random = ~ 1 | Subject,
                                            weights = nlme::varFixed(~ I(1 / ww)),
                                            data = transform(orth, ww = rep(c(1, 2.5, 0.5), 36)),
                                            method = method)))
    for (k in seq_along(cases)) for (reml in c(TRUE, FALSE)) {
        m <- cases[[k]]$m(reml)
        r <- cases[[k]]$n(if (reml) "REML" else "ML")
        info <- paste("case", k, if (reml) "REML" else "ML")
        expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)),
                     tolerance = 1e-6, info = info)
        expect_equal(attr(logLik(m), "df"), attr(logLik(r), "df"),
                         info = info)
        expect_equal(fixef(m), nlme::fixef(r), tolerance = 1e-4, info = info)
        expect_equal(sigma(m), r$sigma, tolerance = 1e-4, info = info)
        expect_equal(unname(vcov(m)), unname(vcov(r)), tolerance = 1e-3,
                     info = info)
        expect_equal(as.vector(fitted(m)), as.vector(fitted(r)), tolerance = 1e-5,
                     info = info)
        expect_equal(AIC(m), AIC(r), tolerance = 1e-6, info = info)
        expect_equal(BIC(m), BIC(r), tolerance = 1e-6, info = info)
    }
    m <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    r <- nlme::lme(distance ~ age + Sex, random = ~ 1 + age | Subject, data = orth)
    vc <- VarCorr(m)$Subject
    vr <- nlme::getVarCov(r)
    expect_equal(as.vector(vc), as.vector(vr), tolerance = 1e-3)
    re <- ranef(m)$Subject
    rr <- nlme::ranef(r)
    expect_equal(unname(as.matrix(re)), unname(as.matrix(rr[rownames(re), ])),
                 tolerance = 1e-3)
    expect_equal(unname(as.matrix(coef(m)$Subject)),
                 unname(as.matrix(coef(r)[rownames(re), ])), tolerance = 1e-3)
})

test_that("crossed effects reach the maximum of the dense likelihood", {
    d <- cross_data()
    m <- lmm(y ~ x + (1 | a) + (1 | b), d, weights = w, REML = FALSE)
    X <- stats::model.matrix(~ x, d)
    Za <- stats::model.matrix(~ 0 + a, d); Zb <- stats::model.matrix(~ 0 + b, d)
    nll <- function(th) {    # log variances: a, b, residual
        V <- exp(th[1]) * tcrossprod(Za) + exp(th[2]) * tcrossprod(Zb) +
            diag(exp(th[3]) / d$w)
        Vi <- solve(V)
        beta <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% d$y))
        r <- d$y - X %*% beta
        0.5 * as.numeric(determinant(V)$modulus + sum(r * (Vi %*% r)) +
                         nrow(d) * log(2 * pi))
    }
    opt <- stats::optim(c(0, 0, 0), nll, method = "BFGS",
                        control = list(reltol = 1e-12))
    expect_equal(as.numeric(logLik(m)), -opt$value, tolerance = 1e-6)
    vc <- VarCorr(m)
    expect_equal(c(vc$a[1], vc$b[1], sigma(m)^2), exp(opt$par),
                 tolerance = 1e-3)
    ## the likelihood at the fitted parameters, computed densely
    th <- log(c(vc$a[1], vc$b[1], sigma(m)^2))
    expect_equal(as.numeric(logLik(m)), -nll(th), tolerance = 1e-8)
    ## conditional variances of the two routes agree with the dense formula
    cv <- ranef(m, condVar = TRUE)
    Lam <- diag(rep(sqrt(c(vc$a[1], vc$b[1])), c(6, 5)))
    Z <- cbind(Za, Zb)
    H <- solve(crossprod(Z * sqrt(d$w)) / sigma(m)^2 +
               diag(1 / rep(c(vc$a[1], vc$b[1]), c(6, 5))))
    expect_equal(as.vector(attr(cv$a, "condVar")), unname(diag(H)[1:6]),
                 tolerance = 1e-6)
    expect_equal(as.vector(attr(cv$b, "condVar")), unname(diag(H)[7:11]),
                 tolerance = 1e-6)
})

test_that("methods return what their generics promise", {
    d <- cross_data()
    m <- lmm(y ~ x + c + (1 + x | a) + (1 | b), d)
    n <- nrow(d)
    ## predict on the training data is fitted; population level is X beta
    expect_equal(predict(m, newdata = d), fitted(m))
    expect_equal(predict(m), fitted(m))
    expect_equal(unname(predict(m, level = 0)),
                 unname(drop(stats::model.matrix(~ x + c, d) %*% fixef(m))))
    expect_equal(unname(fitted(m) + residuals(m)), d$y)
    expect_equal(unname(residuals(m, type = "pearson")),
                 unname(residuals(m)) / sigma(m))
    ## new levels: an error unless allowed, then predicted at 0
    nd <- d[1:3, ]
    nd$a <- factor(c("new", "1", "new"), levels = c(levels(d$a), "new"))
    expect_error(predict(m, nd), "new levels of grouping factor 'a'")
    p <- predict(m, nd, allow.new.levels = TRUE)
    pop <- predict(m, nd, level = 0)
    bb <- ranef(m)$b[as.character(nd$b), "(Intercept)"]
    ba <- unlist(ranef(m)$a["1", ])
    expect_equal(unname(p), unname(pop + bb + c(0, ba[1] + ba[2] * nd$x[2], 0)))
    ## simulate reproduces with a seed and draws with the fitted variance
    s1 <- simulate(m, nsim = 2, seed = 42)
    s2 <- simulate(m, nsim = 2, seed = 42)
    expect_identical(s1, s2)
    expect_identical(dim(s1), c(n, 2L))
    big <- simulate(lmm(distance ~ 1 + (1 | Subject), orth), nsim = 400,
                    seed = 1)
    tv <- sum(unlist(VarCorr(lmm(distance ~ 1 + (1 | Subject), orth)))) +
        sigma(lmm(distance ~ 1 + (1 | Subject), orth))^2
    expect_equal(mean(apply(big, 2, stats::var)), tv, tolerance = 0.1)
    ## anova of a model against itself is 0; a nested pair is the LRT
    a <- suppressMessages(anova(m, m))
    expect_equal(a$Chisq[2], 0)
    m0 <- lmm(y ~ x + c + (1 | a) + (1 | b), d, REML = FALSE)
    m1 <- update(m, REML = FALSE)
    expect_false(is_reml <- ns$is_reml(m1))
    tab <- anova(m0, m1)
    expect_equal(tab$Chisq[2], 2 * (as.numeric(logLik(m1)) -
                                    as.numeric(logLik(m0))))
    expect_equal(tab$"Chi Df"[2], 2)
    expect_message(anova(m0, m), "refitting")
    ## logLik, deviance, nobs, vcov, confint
    ll <- logLik(m)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), 3 + 4 + 1)
    expect_identical(attr(ll, "nobs"), n - 3L)   # REML, as in nlme
    expect_identical(attr(logLik(m1), "nobs"), n)
    expect_equal(deviance(m1), -2 * as.numeric(logLik(m1)))
    V <- vcov(m)
    expect_identical(dimnames(V), list(names(fixef(m)), names(fixef(m))))
    expect_equal(V, t(V))
    ci <- confint(m, names(fixef(m)), level = 0.9, method = "Wald")
    expect_equal(ci[, 2] - ci[, 1], 2 * stats::qnorm(0.95) * sqrt(diag(V)))
    expect_identical(dim(confint(m, "x")), c(1L, 2L))
    ## formula, update, model.frame, model.matrix, family
    expect_identical(formula(m), y ~ x + c + (1 + x | a) + (1 | b))
    u <- update(m, . ~ . - c)
    expect_identical(names(fixef(u)), c("(Intercept)", "x"))
    expect_identical(nrow(model.frame(m)), n)
    expect_equal(unname(model.matrix(m)), unname(m@X))
    expect_identical(rownames(model.matrix(m)), rownames(model.frame(m)))
    expect_identical(dim(model.matrix(m, "random")), c(n, m@dims[["q"]]))
    expect_identical(family(m)$family, "gaussian")
    ## printing returns the object invisibly and shows the main parts
    out <- utils::capture.output(print(summary(m)))
    expect_true(any(grepl("Random effects", out)))
    expect_true(any(grepl("t value", out)))
    expect_output(print(m), "REML")
    expect_output(print(VarCorr(m)), "Residual")
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_silent(plot(m))
    expect_silent(plot(m, type = "ranef", factor = "a"))
})

test_that("fitted objects carry no n-length names and stay within a small factor of the data", {
    ## character vectors of n or more elements anywhere in an object: its
    ## slots, list elements and attributes (row names on X, names on the
    ## observation vectors)
    long_strings <- function(v, n, path = "") {
        out <- character(0)
        if (isS4(v) && !is.environment(v)) {
            for (s in methods::slotNames(v))
                out <- c(out, long_strings(methods::slot(v, s), n,
                                           paste0(path, "@", s)))
            return(out)
        }
        if (is.character(v) && length(v) >= n) out <- path
        if (is.list(v))
            for (k in seq_along(v))
                out <- c(out, long_strings(v[[k]], n, paste0(path, "[[", k, "]]")))
        for (a in setdiff(names(attributes(v)), c("class", "row.names")))
            out <- c(out, long_strings(attr(v, a), n, paste0(path, " attr ", a)))
        out
    }
    set.seed(11)
    n <- 4000L
    x <- rnorm(n)
    g <- factor(sample(n / 10, n, TRUE)); h <- factor(sample(20, n, TRUE))
    eta <- 0.2 + x + rnorm(nlevels(g))[g] + rnorm(20, 0, 0.5)[h]
    d <- data.frame(y = eta + rnorm(n), b = rbinom(n, 1, plogis(eta)),
                    k = rpois(n, exp(eta / 2)), x = x, g = g, h = h)
    rownames(d) <- paste0("obs", seq_len(n))        # names that X must not copy
    fits <- list(
        lmm_ri = quote(lmm(y ~ x + (1 | g), d)),
        lmm_slope_crossed = quote(lmm(y ~ x + (1 + x | g) + (1 | h), d, REML = FALSE)),
        binomial = quote(glmm(b ~ x + (1 | g), d, family = binomial)),
        poisson_crossed = quote(glmm(k ~ x + (1 | g) + (1 | h), d, family = poisson)),
        binomial_nested = quote(glmm(b ~ x + (1 | h/g), d, family = binomial)))
    data_size <- as.numeric(object.size(d))
    for (nm in names(fits)) {
        m <- eval(fits[[nm]])
        expect_null(rownames(m@X), label = nm)
        expect_identical(long_strings(m, n), character(0), label = nm)
        expect_identical(rownames(model.matrix(m)), rownames(d), label = nm)
        expect_identical(names(residuals(m)), rownames(d), label = nm)
        ## the crossproducts hold the model's own input vectors (refs), not
        ## copies
        size <- as.numeric(object.size(m)) - as.numeric(object.size(m@xprod$refs))
        expect_lt(size / data_size, 6, label = nm)
    }
})

test_that("na.exclude pads fitted values and residuals", {
    d <- cross_data()
    d$x[c(2, 7)] <- NA
    m <- lmm(y ~ x + (1 | a), d, na.action = stats::na.exclude)
    expect_identical(nobs(m), nrow(d) - 2L)
    expect_length(fitted(m), nrow(d))
    expect_true(all(is.na(residuals(m)[c(2, 7)])))
    m2 <- lmm(y ~ x + (1 | a), d)
    expect_length(fitted(m2), nrow(d) - 2L)
})

test_that("methods leave the model unchanged (value semantics)", {
    d <- cross_data()
    ## the object keeps the data's response and covariate vectors (the
    ## library only reads them): a deep copy tells whether they change
    d0 <- unserialize(serialize(d, NULL))
    m1 <- lmm(y ~ x + (1 + x | a), d)
    m2 <- m1
    keep <- list(dev = m1@deviance + 0, fe = m1@fixef + 0, u = m1@u + 0,
                 st = lapply(m1@ST, function(s) s + 0), L = m1@L@x + 0,
                 dims = m1@dims + 0L)
    invisible(logLik(m1, REML = FALSE))
    invisible(suppressMessages(anova(m1, m1)))
    invisible(ranef(m1, condVar = TRUE))
    invisible(simulate(m1, seed = 1))
    invisible(update(m1, REML = FALSE))
    invisible(bootstrap(m1, nsim = 2L, seed = 1))
    invisible(mcmc_sample(m1, 20L, burnin = 5L))
    expect_identical(d, d0)
    for (m in list(m1, m2)) {
        expect_identical(m@deviance, keep$dev)
        expect_identical(m@fixef, keep$fe)
        expect_identical(m@u, keep$u)
        expect_identical(m@ST, keep$st)
        expect_identical(m@L@x, keep$L)
        expect_identical(m@dims, keep$dims)
    }
})

test_that("an optimizer that stops early warns in words", {
    expect_warning(m <- lmm(distance ~ age + (1 + age | Subject), orth,
                            control = ruvo_control(maxIter = 1)),
                   "iteration limit reached without convergence")
    expect_identical(m@dims[["convCode"]], 10L)
    expect_output(print(m), "NOT CONVERGED")
    expect_match(ns$convergence_message(8L), "false convergence")
    expect_match(ns$convergence_message(7L), "singular convergence")
    expect_match(ns$convergence_message(9L), "function evaluation limit")
    expect_true(all(ns$converged(3:6)))
    expect_false(any(ns$converged(c(7:10, 14L))))
})

## ---- generalized, nonlinear, sampling and sparse front ends -------------

test_that("glmm agrees with glmmML (Laplace and quadrature) on real data", {
    skip_if_not_installed("glmmML")
    b <- MASS::bacteria
    for (k in c(1L, 9L)) {
        m <- glmm(y ~ trt + I(week > 2) + (1 | ID), b, family = binomial,
                  nAGQ = k)
        r <- suppressWarnings(glmmML::glmmML(y ~ trt + I(week > 2), data = b,
                                             cluster = ID,
                                             method = if (k == 1L) "Laplace" else "ghq",
                                             n.points = k))
        expect_equal(unname(fixef(m)), unname(r$coefficients), tolerance = 1e-4,
                     info = paste("nAGQ", k))
        expect_equal(sqrt(VarCorr(m)$ID[1, 1]), r$sigma, tolerance = 1e-3)
        ## 0/1 responses: the deviance is -2 log-likelihood
        expect_equal(-2 * as.numeric(logLik(m)), r$deviance, tolerance = 1e-6)
        expect_equal(AIC(m), r$aic, tolerance = 1e-6)
    }
    expect_equal(sigma(m), 1)
    expect_equal(predict(m, b, type = "response"), fitted(m))
    expect_equal(unname(predict(m, type = "response")), unname(fitted(m)))
    expect_identical(simulate(m, 2, seed = 3), simulate(m, 2, seed = 3))
    expect_true(all(unlist(simulate(m, 2, seed = 3)) %in% c(0, 1)))
    expect_output(print(summary(m)), "z value")
})

test_that("Poisson log-likelihood against integrate()", {
    ep <- MASS::epil
    m <- glmm(y ~ lbase + trt + (1 | subject), ep, family = "poisson",
              nAGQ = 15)
    eta <- drop(m@X %*% fixef(m))
    s <- sqrt(VarCorr(m)$subject[1, 1])
    ll <- sum(vapply(split(seq_len(nrow(ep)), ep$subject), function(j) {
        f <- function(b) vapply(b, function(bb)
            exp(sum(stats::dpois(ep$y[j], exp(eta[j] + bb), log = TRUE))), 1) *
            stats::dnorm(b, 0, s)
        log(stats::integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
    }, 1))
    expect_equal(as.numeric(logLik(m)), ll, tolerance = 1e-6)
    ## the Laplace fit is close, on the same scale
    m1 <- update(m, nAGQ = 1)
    expect_equal(as.numeric(logLik(m1)), ll, tolerance = 1e-3)
})

test_that("binomial responses in every form give one fit", {
    es <- esoph
    f1 <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), es,
               family = binomial())
    es$tot <- es$ncases + es$ncontrols
    es$prop <- es$ncases / es$tot
    f2 <- glmm(prop ~ tobgp + (1 | agegp), es, family = binomial,
               weights = tot)
    expect_equal(fixef(f1), fixef(f2), tolerance = 1e-6)
    expect_equal(logLik(f1), logLik(f2), tolerance = 1e-8)
    b <- MASS::bacteria
    g0 <- glmm(as.numeric(y == "y") ~ trt + (1 | ID), b, family = binomial)
    gf <- glmm(y ~ trt + (1 | ID), b, family = binomial)
    gl <- glmm(y == "y" ~ trt + (1 | ID), b, family = binomial)
    expect_equal(fixef(gf), fixef(g0))
    expect_equal(fixef(gl), fixef(g0))
    expect_message(gg <- glmm(distance ~ age + (1 | Subject), orth),
                   "linear mixed model")
    expect_equal(logLik(gg), logLik(lmm(distance ~ age + (1 | Subject), orth,
                                        REML = FALSE)))
})

test_that("nlmm agrees with nlme::nlme; expressions are differentiated", {
    O <- as.data.frame(datasets::Orange)
    m <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
              random = Asym ~ 1 | Tree)
    r <- nlme::nlme(circumference ~ SSlogis(age, Asym, xmid, scal), data = O,
                    fixed = Asym + xmid + scal ~ 1, random = Asym ~ 1 | Tree,
                    start = c(Asym = 200, xmid = 700, scal = 350),
                    method = "ML")
    expect_equal(fixef(m), nlme::fixef(r), tolerance = 1.5e-2)
    expect_equal(sigma(m), r$sigma, tolerance = 1e-2)
    expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)), tolerance = 1e-3)
    expect_gte(as.numeric(logLik(m)), as.numeric(logLik(r)))
    expect_equal(attr(logLik(m), "df"), 5)
    e <- suppressWarnings(
        nlmm(circumference ~ Asym / (1 + exp((xmid - age) / scal)), O,
             random = Asym ~ 1 | Tree,
             start = c(Asym = 192, xmid = 728, scal = 348)))
    expect_equal(fixef(e), fixef(m), tolerance = 1e-3)
    expect_equal(unname(fitted(m) + residuals(m)), O$circumference)
    expect_output(print(m), "Nonlinear mixed model")
    expect_equal(predict(m), fitted(m))
    expect_equal(predict(m, O), fitted(m))
    nd <- data.frame(age = c(100, 1000), Tree = c("1", "9"))
    expect_error(predict(m, nd), "new levels")
    fe <- fixef(m)
    pop <- as.vector(SSlogis(nd$age, fe[["Asym"]], fe[["xmid"]], fe[["scal"]]))
    expect_equal(unname(predict(m, nd, level = 0)), pop)
    a1 <- ranef(m)$Tree["1", "Asym"]
    expect_equal(unname(predict(m, nd, allow.new.levels = TRUE)),
                 c(as.vector(SSlogis(100, fe[["Asym"]] + a1, fe[["xmid"]],
                                     fe[["scal"]])), pop[2]))
})

test_that("mcmc_sample: reproducible chains and their summaries", {
    m <- lmm(distance ~ age + (age | Subject), orth)
    keep <- m@fixef + 0
    set.seed(7); a <- mcmc_sample(m, 200, chains = 2)
    set.seed(7); b <- mcmc_sample(m, 200, chains = 2, progress = FALSE)
    expect_identical(as.matrix(a), as.matrix(b))
    expect_identical(m@fixef, keep)
    M <- as.matrix(a)
    expect_identical(dim(M), c(400L, 7L))
    expect_identical(colnames(M),
                     c(names(fixef(m)), "sd((Intercept) | Subject)",
                       "sd(age | Subject)", "cor((Intercept),age | Subject)",
                       "sigma", "deviance"))
    ## standard deviations and correlation from the variances
    V <- VarCorr(a)
    expect_equal(unname(sqrt(V[, c(1, 2, 4)])), unname(M[, c(3, 4, 6)]))
    expect_equal(unname(V[, 3] / sqrt(V[, 1] * V[, 2])), unname(M[, 5]))
    expect_true(all(abs(M[, 5]) <= 1))
    s <- summary(a)
    expect_equal(s$table[, "Mean"], colMeans(M))
    expect_equal(unname(s$table[, "Median"]), unname(apply(M, 2, stats::median)))
    expect_identical(dim(as.data.frame(a)), c(400L, 8L))
    expect_identical(as.data.frame(a)$chain, rep(1:2, each = 200))
    expect_output(print(a), "MCMC sample of 400 draws (2 chains of 200)",
                  fixed = TRUE)
    grDevices::pdf(NULL); on.exit(grDevices::dev.off())
    expect_silent(plot(a))
    skip_if_not_installed("coda")
    ## effective sizes and R-hat as coda gives them for the two chains
    ml <- coda::as.mcmc.list(a)
    expect_s3_class(ml, "mcmc.list")
    expect_equal(unname(s$table[, "ESS"]), unname(coda::effectiveSize(ml)))
    expect_equal(unname(s$table[, "Rhat"]),
                 unname(coda::gelman.diag(ml, autoburnin = FALSE,
                                          multivariate = FALSE)$psrf[, 1]))
    expect_s3_class(coda::as.mcmc(mcmc_sample(m, 20)), "mcmc")
    one <- mcmc_sample(m, 20)
    expect_true(all(is.na(summary(one)$table[, "Rhat"])))
    ## printed: no Rhat column for one chain, each mean to four significant
    ## digits without padding (444.6, not 444.6000)
    out <- utils::capture.output(print(one))
    expect_false(any(grepl("Rhat", out)))
    M1 <- as.matrix(one)
    for (j in seq_len(ncol(M1))) {
        line <- out[startsWith(out, colnames(M1)[j])]
        fields <- strsplit(trimws(substring(line, nchar(colnames(M1)[j]) + 1L)),
                           " +")[[1L]]
        expect_identical(fields[1L], as.character(signif(mean(M1[, j]), 4)),
                         info = colnames(M1)[j])
    }
})

test_that("sparse_glm agrees with glm", {
    f <- cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp
    s <- sparse_glm(f, esoph, family = binomial)
    g <- stats::glm(f, esoph, family = binomial)
    expect_equal(coef(s), coef(g), tolerance = 1e-6)
    expect_equal(vcov(s), vcov(g), tolerance = 1e-5)
    expect_equal(deviance(s), deviance(g), tolerance = 1e-8)
    expect_equal(fitted(s), fitted(g), tolerance = 1e-6)
    expect_equal(predict(s, esoph[3:9, ], type = "response"),
                 predict(g, esoph[3:9, ], type = "response"), tolerance = 1e-6)
    expect_equal(residuals(s, "pearson"), residuals(g, "pearson"),
                 tolerance = 1e-5)
    l <- sparse_glm(mpg ~ wt + factor(cyl), mtcars)
    lm0 <- stats::lm(mpg ~ wt + factor(cyl), mtcars)
    expect_equal(summary(l)$coefficients, summary(lm0)$coefficients,
                 tolerance = 1e-6)
    p <- sparse_glm(count ~ spray, InsectSprays, family = poisson)
    expect_equal(coef(p), coef(stats::glm(count ~ spray, InsectSprays,
                                          family = poisson)), tolerance = 1e-6)
    expect_output(print(summary(p)), "z value")
})

test_that("conditional variances of terms sharing a grouping factor", {
    ## (age || Subject): two terms of one factor, one 2 x 2 block per level
    ## with the covariance of the two terms; checked against the dense
    ## sigma^2 Lambda (Lambda'Z'WZ Lambda + I)^-1 Lambda'
    w <- rep(c(1, 2, 0.5), 36)
    nl <- nlevels(orth$Subject)
    for (f in list(distance ~ age + (age || Subject),
                   distance ~ age + (1 + age | Subject))) {
        m <- lmm(f, orth, weights = w)
        Lam <- dense_Lambda(m)
        Z <- t(as.matrix(m@Zt))
        V <- sigma(m)^2 * Lam %*% solve(crossprod(Z %*% Lam * sqrt(w)) +
                                        diag(ncol(Lam)), t(Lam))
        cv <- attr(ranef(m, condVar = TRUE)$Subject, "condVar")
        expect_equal(dim(cv), c(2L, 2L, nl))
        for (l in c(1L, 5L, nl))
            expect_equal(cv[, , l], V[c(l, nl + l), c(l, nl + l)],
                         tolerance = 1e-8, info = deparse(f))
    }
    ## the conditional correlation of intercept and slope is far from 0
    m <- lmm(distance ~ age + (age || Subject), orth)
    cv <- attr(ranef(m, condVar = TRUE)$Subject, "condVar")
    expect_true(all(cv[1, 2, ] / sqrt(cv[1, 1, ] * cv[2, 2, ]) < -0.5))
})

test_that("nonlinear fits whose optimizer reads noise as false convergence end at a checked optimum", {
    L <- as.data.frame(datasets::Loblolly)
    expect_no_warning(m <- nlmm(height ~ SSasymp(age, Asym, R0, lrc), L,
                                random = Asym ~ 1 | Seed))
    expect_identical(m@info$optimum$status, "converged")
    O <- as.data.frame(datasets::Orange)
    expect_no_warning(
        e <- nlmm(circumference ~ Asym / (1 + exp((xmid - age) / scal)), O,
                  random = Asym ~ 1 | Tree,
                  start = c(Asym = 192, xmid = 728, scal = 348)))
    r <- nlme::nlme(circumference ~ SSlogis(age, Asym, xmid, scal), data = O,
                    fixed = Asym + xmid + scal ~ 1, random = Asym ~ 1 | Tree,
                    start = c(Asym = 200, xmid = 700, scal = 350), method = "ML")
    expect_gte(as.numeric(logLik(e)), as.numeric(logLik(r)))
})
