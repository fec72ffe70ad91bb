## Fits reach their optimum and say so: the end-point check, invariance to
## units and location, starts of nonlinear models, the report, and a
## sample of the stress cases against dense criteria.

test_that("the end-point check finds descent off a bound and in the interior", {
    ## even in s with a local maximum at 0: minimum at s^2 = 1/2
    f1 <- function(p) -p[1]^2 + p[1]^4
    lay <- list(list(pos = 1L, term = 1L, effect = 1L, tcol = integer(0)))
    chk <- ns$check_point(f1, 0, f1(0), 0, lay)
    expect_false(chk$ok)
    expect_match(chk$reason, "bound 0")
    expect_gt(chk$best, 0)
    ## a genuine boundary minimum and an interior minimum pass
    f2 <- function(p) p[1]^2 + (p[2] - 3)^2
    lay2 <- c(lay, list(list(pos = 2L, term = 1L, effect = 2L, tcol = integer(0))))
    expect_true(ns$check_point(f2, c(0, 3), f2(c(0, 3)), c(0, -Inf), lay2)$ok)
    ## an interior point with a slope too small for single probes, found
    ## by the Newton step of the central differences
    f3 <- function(p) 1e4 * (p[1] - 1e-4)^2 + (p[2] - 3)^2
    chk <- ns$check_point(f3, c(1, 3) * c(0, 1) + c(0, 0), f3(c(0, 3)),
                          c(-Inf, -Inf), lay2)
    expect_false(chk$ok)
    expect_lt(f3(chk$best), f3(c(0, 3)))
})

test_that("covariance parameters map between model and working columns", {
    set.seed(3)
    Z <- cbind(1, 2000 + rnorm(30), 1e-6 * rnorm(30))
    M <- ns$std_map(Z)
    Zs <- Z %*% M
    expect_equal(colMeans(Zs[, 2:3]), c(0, 0), tolerance = 1e-10)
    expect_equal(sqrt(colMeans(Zs[, 2:3]^2)), c(1, 1), tolerance = 1e-10)
    ST <- list(matrix(0, 3, 3))
    th <- c(0.5, 1e-3, 2e5, 0.1, -3, 40)
    maps <- list(M)
    back <- ns$map_theta(ns$map_theta(th, ST, maps, "work"), ST, maps, "model")
    ## same covariance of the random effects
    L0 <- ns$TS_factor(ns$st_list(th, ST)[[1]])
    L1 <- ns$TS_factor(ns$st_list(back, ST)[[1]])
    expect_equal(tcrossprod(L1), tcrossprod(L0), tolerance = 1e-9)
    ## a factor of rank 1: a zero pivot gives S = 0, T column 0
    S <- ns$st_from_lambda(cbind(c(0, 0), c(1, 2)))
    expect_equal(diag(S), c(1, 0))
    expect_equal(S[2, 1], 2)
})

test_that("fits do not depend on the units or location of covariates and response", {
    O <- as.data.frame(nlme::Orthodont)
    O$Subject <- factor(O$Subject, ordered = FALSE)
    ref <- lmm(distance ~ age + (1 + age | Subject), O, REML = FALSE)
    cases <- list(centred = list(a = function(v) v - 11, s = 1),
                  years = list(a = function(v) v + 2000, s = 1),
                  big = list(a = function(v) v * 1e6, s = 1),
                  small = list(a = function(v) v * 1e-6, s = 1),
                  resp_big = list(a = identity, s = 1e5),
                  resp_small = list(a = identity, s = 1e-5))
    for (nm in names(cases)) {
        d <- O
        d$age <- cases[[nm]]$a(d$age)
        d$distance <- d$distance * cases[[nm]]$s
        expect_no_warning(m <- lmm(distance ~ age + (1 + age | Subject), d,
                                   REML = FALSE))
        expect_equal(fitted(m) / cases[[nm]]$s, fitted(ref), tolerance = 1e-6,
                     info = nm)
        expect_equal(as.numeric(logLik(m)) + 108 * log(cases[[nm]]$s),
                     as.numeric(logLik(ref)), tolerance = 1e-8, info = nm)
        expect_identical(m@info$optimum$status, "converged")
    }
    ## a response shifted by 1e8 standard deviations (REML): the same
    ## sigma, covariance parameters and criterion
    reml <- lmm(distance ~ age + (1 + age | Subject), O)
    d <- O
    d$distance <- d$distance + 1e8 * sd(O$distance)
    sh <- lmm(distance ~ age + (1 + age | Subject), d)
    expect_equal(sigma(sh), sigma(reml), tolerance = 1e-8)
    expect_equal(.Call(rt("mer_ST_getPars"), sh), .Call(rt("mer_ST_getPars"), reml),
                 tolerance = 1e-7)
    expect_equal(sh@deviance[["devREML"]], reml@deviance[["devREML"]],
                 tolerance = 1e-8)
    ## against nlme on the exact likelihood
    r <- nlme::lme(distance ~ age, O, ~ age | Subject, method = "ML")
    expect_gte(as.numeric(logLik(ref)), as.numeric(logLik(r)) - 1e-7)
    ## a generalized model: a covariate times 1e-6 or uncentred
    set.seed(11)
    d <- data.frame(g = gl(20, 8), x = rnorm(160))
    d$y <- rbinom(160, 1, plogis(0.3 + 0.8 * d$x + rnorm(20)[d$g]))
    g0 <- glmm(y ~ x + (1 | g), d, family = binomial)
    for (sc in list(c(1e-6, 0), c(1, 1990), c(1e6, 0))) {
        d2 <- d
        d2$x <- d$x * sc[1] + sc[2]
        g1 <- glmm(y ~ x + (1 | g), d2, family = binomial)
        expect_equal(g1@fixef[["x"]] * sc[1], g0@fixef[["x"]], tolerance = 1e-5)
        expect_equal(fitted(g1), fitted(g0), tolerance = 1e-6)
    }
})

test_that("print and summary say converged, singular or not converged, and only the last warns", {
    O <- as.data.frame(nlme::Orthodont)
    m <- lmm(distance ~ age + (1 | Subject), O)
    expect_output(print(m), "Optimizer: converged \\(optimum checked\\)")
    ## group means exactly equal: the variance of g is 0 at the optimum
    set.seed(7)
    d <- data.frame(g = gl(20, 10), x = rnorm(200))
    d$y <- 2 + d$x + rnorm(200)
    d$y <- d$y - ave(d$y, d$g) + mean(d$y)
    expect_no_warning(s <- lmm(y ~ x + (1 | g), d, REML = FALSE))
    expect_identical(s@info$optimum$status, "singular")
    expect_output(print(summary(s)),
                  "converged with a singular covariance: variance of '\\(Intercept\\)' in term 'g' at 0")
    ## a perfectly correlated intercept and slope, named as such
    set.seed(5)
    d <- data.frame(g = gl(30, 6), x = rep(seq(-1, 1, length.out = 6), 30))
    u <- rnorm(30)
    d$y <- 1 + d$x + u[d$g] + 0.8 * u[d$g] * d$x + rnorm(180, sd = 0.3)
    c1 <- lmm(y ~ x + (1 + x | g), d, REML = FALSE)
    vc <- VarCorr(c1)
    if (c1@info$optimum$status == "singular")
        expect_match(c1@info$optimum$singular, "term 'g'")
    ## a stopped fit warns with the code, the reason and what to try
    expect_warning(n <- lmm(distance ~ age + (1 + age | Subject), O,
                            control = ruvo_control(maxIter = 2)),
                   "did not converge: iteration limit.*raise maxIter")
    expect_output(print(n), "NOT CONVERGED.*raise maxIter")
})

test_that("a criterion that cannot be evaluated is an infinitely bad point, not the end of the fit", {
    O <- as.data.frame(datasets::Orange)
    ## the model is NaN on part of the parameter space that the optimizer
    ## visits (xmid beyond 750), away from the optimum
    nanlogis <- function(age, Asym, xmid, scal) {
        v <- SSlogis(age, Asym, xmid, scal)
        if (any(xmid > 750)) v[] <- NaN
        v
    }
    m <- nlmm(circumference ~ nanlogis(age, Asym, xmid, scal), O,
              random = Asym ~ 1 | Tree,
              start = c(Asym = 192, xmid = 700, scal = 348))
    r <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
              random = Asym ~ 1 | Tree)
    expect_true(all(is.finite(m@fixef)))
    expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)), tolerance = 1e-7)
})

test_that("nonlinear models reach nlme's likelihood from self-start and rough starts", {
    ## SSlogis is linear in Asym: with a random Asym the Laplace criterion
    ## is the exact likelihood, as nlme's
    O <- as.data.frame(datasets::Orange)
    O$Tree <- factor(O$Tree, ordered = FALSE)
    L <- as.data.frame(datasets::Loblolly)
    L$Seed <- factor(L$Seed, ordered = FALSE)
    cases <- list(
        list(d = O, f = circumference ~ SSlogis(age, Asym, xmid, scal),
             r = Asym ~ 1 | Tree, st = c(Asym = 192, xmid = 728, scal = 348),
             rough = c(Asym = 300, xmid = 500, scal = 500)),
        list(d = L, f = height ~ SSasymp(age, Asym, R0, lrc),
             r = Asym ~ 1 | Seed, st = c(Asym = 94, R0 = -8.5, lrc = -3.2),
             rough = c(Asym = 150, R0 = -4, lrc = -2.5)))
    for (cs in cases) {
        g <- as.character(cs$r[[3]][[3]])
        ref <- nlme::nlme(cs$f, data = cs$d,
                          fixed = as.formula(paste(paste(names(cs$st), collapse = "+"), "~ 1")),
                          random = nlme::pdDiag(Asym ~ 1),
                          groups = as.formula(paste("~", g)), start = cs$st,
                          method = "ML")
        for (start in list(NULL, cs$rough)) {
            m <- if (is.null(start)) nlmm(cs$f, cs$d, random = cs$r)
                 else nlmm(cs$f, cs$d, random = cs$r, start = start)
            expect_gte(as.numeric(logLik(m)), as.numeric(logLik(ref)) - 1e-6)
            expect_identical(m@info$optimum$status, "converged")
        }
    }
    ## two and three random effects: at least nlme's approximate optimum
    e2 <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
               random = Asym + xmid ~ 1 | Tree)
    r2 <- nlme::nlme(circumference ~ SSlogis(age, Asym, xmid, scal), data = O,
                     fixed = Asym + xmid + scal ~ 1,
                     random = nlme::pdSymm(Asym + xmid ~ 1), groups = ~ Tree,
                     start = c(Asym = 192, xmid = 728, scal = 348), method = "ML")
    expect_gte(as.numeric(logLik(e2)), as.numeric(logLik(r2)))
})

test_that("simulated models reach the optimum of the dense criterion", {
    ## a sample of the stress suite (bench/stress.R runs all of it):
    ## boundary, singular, uncentred, rescaled and crossed cases
    res <- rbind(do.call(rbind, lapply(c(1:16), stress_case_lmm)),
                 do.call(rbind, lapply(c(2, 4, 5, 7), stress_case_glmm)))
    expect_true(all(res$shortfall < 1e-6), info = paste(which(res$shortfall >= 1e-6), collapse = ","))
    expect_true(all(res$crit_err < 1e-6))
    expect_false(any(res$warned))
})

test_that("vector-valued terms reach the dense optimum, unchanged by centring the covariate", {
    ## a sample of the vector-term stress cases (bench/stress.R runs 400):
    ## (x || g) on x of 1000 to 2000 with a far optimum, (1 + x | g) with a
    ## variance ratio of 1e4 that took more than the default iterations,
    ## (1 + x | g) + (1 | b) with a second, better basin off the boundary
    ## and one with a singular factor, nested intercepts, two designs
    ## whose random effects reproduce the response exactly, and (x || g) on
    ## years with an intercept variance near 1e9 (REML), where RX formed by
    ## a downdate loses 1e-6 of the criterion
    res <- do.call(rbind, lapply(c(122, 206, 225, 276, 68, 88, 561, 127, 12, 150),
                                 vstress_case, nlme = FALSE))
    fit <- !res$exact
    expect_true(all(res$shortfall[fit] < 1e-6), info = paste(res$case[fit][res$shortfall[fit] >= 1e-6], collapse = ","))
    expect_true(all(res$crit_err[fit] < 1e-6))
    expect_true(all(abs(res$centring[fit]) < 1e-6, na.rm = TRUE))
    expect_true(all(res$status[fit] %in% c("converged", "singular")))
    expect_false(any(res$warned[fit]))
    expect_true(all(res$status[!res$exact] != "not identifiable"))
    expect_true(all(res$status[res$exact] == "not identifiable" & res$warned[res$exact]))
})

test_that("a design whose random effects reproduce the response is reported as not identifiable", {
    ## two observations per group and two effects per group: rank [X Z] = n
    set.seed(2)
    d <- data.frame(g = gl(6, 2), x = rnorm(12))
    d$y <- 1 + d$x + rnorm(6)[d$g] + rnorm(12)
    expect_warning(m <- lmm(y ~ x + (1 + x | g), d),
                   "not identifiable: the random effects reproduce the response exactly")
    expect_identical(m@info$optimum$status, "not identifiable")
    expect_output(print(m), "NOT IDENTIFIABLE")
    ## one observation fewer per level than effects is an ordinary fit
    d3 <- data.frame(g = gl(6, 3), x = rnorm(18))
    d3$y <- 1 + d3$x + rnorm(6)[d3$g] + rnorm(18)
    expect_no_warning(m3 <- lmm(y ~ x + (1 + x | g), d3))
    expect_false(m3@info$optimum$status == "not identifiable")
})

test_that("a slope variance at 0 on an uncentred covariate is singular", {
    ## each group's least-squares slope equals the common one, so that the
    ## slope variance's optimum is 0 (x of 1000 to 2000)
    set.seed(3)
    g <- gl(12, 8)
    x <- 1000 + 1000 * runif(96)
    y <- 5 + 0.01 * x + rnorm(12, sd = 3)[g] + rnorm(96)
    for (l in levels(g)) {
        i <- g == l
        y[i] <- y[i] - (coef(lm(y[i] ~ x[i]))[[2]] - 0.01) * (x[i] - mean(x[i]))
    }
    d <- data.frame(y, x, g)
    m <- lmm(y ~ x + (1 + x | g), d, REML = FALSE)
    expect_identical(m@info$optimum$status, "singular")
    expect_match(m@info$optimum$singular, "variance of 'x' in term 'g' at 0")
    r <- nlme::lme(y ~ x, d, ~ x | g, method = "ML")
    expect_gte(as.numeric(logLik(m)), as.numeric(logLik(r)) - 1e-6)
})

test_that("the layout check and the column maps read Zt as the model's columns, past a block of rows", {
    set.seed(4)
    n <- ns$col_block + 3000L
    d <- data.frame(x = 50 + 3 * rnorm(n), g = factor(sample(400, n, TRUE)))
    d$y <- rnorm(n)
    ## every column of Zt holds `per` entries: diff(Zt@p) in plain R
    regular <- function(Zt, per) all(diff(Zt@p) == per)
    for (fo in list(y ~ x + (1 | g), y ~ x + (1 + x | g))) {
        inp <- ns$mixed_inputs(call("lmm", formula = fo, data = quote(d)), fo, d,
                               NULL, environment())
        x <- ns$mer_build(inp$y, inp$X, inp$terms)
        per <- nrow(x@ST[[1]])
        expect_true(ns$re_layout_ok(x))
        ## the standardizing map of the term from the model's own columns
        Zd <- cbind(1, d$x)[, seq_len(per), drop = FALSE]
        expect_equal(ns$re_maps(x, mild = FALSE)[[1]], ns$std_map(Zd),
                     tolerance = 1e-12)
        ## a column of 0 entries next to one of 2 per effect, in the first
        ## block and past it
        for (k in c(2L, n - 5L)) {
            y <- x
            y@Zt@p[k] <- y@Zt@p[k] + as.integer(per)
            expect_false(regular(y@Zt, per))
            expect_false(ns$re_layout_ok(y))
        }
    }
})

test_that("the standardizing map leaves zero, constant and NaN columns alone and centres on a constant one", {
    set.seed(5)
    x <- 3 + 2 * rnorm(40)
    n <- length(x)
    sdn <- sqrt(mean((x - mean(x))^2))
    rms <- sqrt(mean(x^2))
    cases <- list(
        ## constant 2: becomes 1, x centred on it and scaled; 0 stays
        list(Z = cbind(2, x, 0), M = rbind(c(0.5, -mean(x) / (sdn * 2), 0),
                                           c(0, 1 / sdn, 0), c(0, 0, 1))),
        ## no constant column: scaled by the root mean square
        list(Z = cbind(x, 0), M = diag(c(1 / rms, 1))),
        ## a column with NaN is left as it is
        list(Z = cbind(1, c(NaN, x[-1])), M = diag(2)),
        ## constant columns only: the first is the constant one
        list(Z = cbind(4, 4), M = diag(c(0.25, 1))))
    for (k in seq_along(cases)) {
        cs <- cases[[k]]
        expect_equal(unname(ns$std_map(cs$Z)), cs$M, tolerance = 1e-12, label = k)
        ## the same map from a column source that is not a matrix
        src <- ns$column_source(cs$Z)
        src2 <- list(n = src$n, nc = src$nc, get = src$get, column = src$column)
        expect_identical(ns$std_map(src2), ns$std_map(cs$Z), label = k)
    }
})
