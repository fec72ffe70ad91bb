## Linear mixed models: factor, fixed-effects factors, solution, deviance and
## the optimizer, against dense computations in plain R and nlme.

## Penalized least squares at the covariance parameters installed in x,
## computed densely: Lambda, Z, X, weights and offset by solve()/chol().
dense_lmm <- function(x) {
    Lambda <- dense_Lambda(x)
    Z <- t(as.matrix(x@Zt)); X <- x@X
    n <- nrow(X); p <- ncol(X); q <- ncol(Z)
    w <- if (length(x@pWt)) x@pWt else rep(1, n)
    off <- if (length(x@offset)) x@offset else rep(0, n)
    sw <- sqrt(w)
    ZL <- sw * (Z %*% Lambda); Xw <- sw * X; yw <- sw * (x@y - off)
    C <- cbind(ZL, Xw)
    H <- crossprod(C) + diag(c(rep(1, q), rep(0, p)), q + p)
    sol <- solve(H, crossprod(C, yw))
    u <- sol[seq_len(q)]; beta <- sol[q + seq_len(p)]
    pwrss <- sum((yw - C %*% sol)^2) + sum(u^2)
    Lq <- crossprod(ZL) + diag(q)
    ldL2 <- 2 * sum(log(diag(chol(Lq))))
    ldRX2 <- 0
    if (p) {
        RX2 <- crossprod(Xw) - crossprod(Xw, ZL) %*% solve(Lq, crossprod(ZL, Xw))
        ldRX2 <- 2 * sum(log(diag(chol(RX2))))
    }
    nmp <- n - p
    list(fixef = beta, ranef = drop(Lambda %*% u), u = u, pwrss = pwrss,
         logDetL2 = ldL2, logDetRX2 = ldRX2,
         devML = ldL2 + n * (1 + log(2 * pi * pwrss / n)),
         devREML = ldL2 + ldRX2 + nmp * (1 + log(2 * pi * pwrss / nmp)),
         sigmaML = sqrt(pwrss / n), sigmaREML = sqrt(pwrss / nmp))
}

## Evaluates x at pars through the library and returns what it stored.
lib_lmm <- function(x, pars) {
    .Call(rt("mer_ST_setPars"), x, pars)
    val <- .Call(rt("mer_update_dev"), x)
    .Call(rt("mer_update_ranef"), x)
    dv <- x@deviance
    list(value = val, fixef = unname(x@fixef), ranef = x@ranef,
         pwrss = dv[["pwrss"]], logDetL2 = dv[["logDetL2"]],
         logDetRX2 = dv[["logDetRX2"]], devML = dv[["devML"]],
         devREML = dv[["devREML"]], sigmaML = dv[["sigmaML"]],
         sigmaREML = dv[["sigmaREML"]])
}

sim_data <- function(seed, n = 120) {
    set.seed(seed)
    d <- data.frame(a = gl(8, 15, n), b = gl(5, 1, n), c = gl(6, 3, n),
                    x = rnorm(n), z = runif(n))
    d$ab <- interaction(d$a, gl(3, 5, n), drop = TRUE)   # nested in a
    d$y <- 1 + d$x + rnorm(8)[d$a] + rnorm(5)[d$b] + rnorm(n)
    d$w <- runif(n, 0.5, 2)
    d$off <- rnorm(n, sd = 0.3)
    d
}

design_cases <- function() {
    d <- sim_data(11)
    X <- model.matrix(~ x + z, d)
    list(
        nested = list(d = d, X = X, pars = c(0.8, 0.5),
                      terms = list(list(f = d$a, name = "a"),
                                   list(f = d$ab, name = "ab"))),
        crossed = list(d = d, X = X, pars = c(0.6, 1.4),
                       terms = list(list(f = d$a, name = "a"),
                                    list(f = d$b, name = "b"))),
        slopes_2_3 = list(d = d, X = X, pars = c(0.9, 0.4, 0.3, 0.7, 0.2, 0.5,
                                                 -0.4, 0.25, 0.1),
                          terms = list(list(f = d$a, Z = cbind(1, d$x), name = "a"),
                                       list(f = d$c, Z = cbind(1, d$x, d$z),
                                            name = "c"))),
        weights_offset = list(d = d, X = X, pars = c(0.7, 0.3, -0.5, 1.1),
                              weights = d$w, offset = d$off,
                              terms = list(list(f = d$b, name = "b"),
                                           list(f = d$a, Z = cbind(1, d$x),
                                                name = "a")))
    )
}

test_that("Zt is the transposed random-effects design, term after term, effect after level", {
    ## the columns of term k: effect e of level l in column Gp[k] + e nlev + l,
    ## built here from model.matrix and the factors' indicators
    set.seed(5)
    n <- 60
    d <- data.frame(x = rnorm(n), z = runif(n), g = factor(sample(7, n, TRUE)),
                    h = factor(sample(c("a", "b", "c"), n, TRUE)))
    cases <- list(list(list(f = d$g)),
                  list(list(f = d$g, Z = cbind(1, d$x)), list(f = d$h, Z = cbind(d$z))),
                  list(list(f = d$h, Z = cbind(1, d$x, d$z)), list(f = d$g)))
    for (terms in cases) {
        x <- mer_build(rnorm(n), matrix(1, n, 1), terms)
        Z <- do.call(cbind, lapply(terms, function(t) {
            Zk <- if (is.null(t$Z)) matrix(1, n, 1) else t$Z
            J <- outer(as.integer(t$f), seq_len(nlevels(t$f)), "==") * 1
            do.call(cbind, lapply(seq_len(ncol(Zk)), function(e) J * Zk[, e]))
        }))
        expect_identical(dim(x@Zt), rev(dim(Z)))
        expect_identical(unname(as.matrix(x@Zt)), t(Z))
        expect_identical(x@Zt@p, as.integer(seq(0, by = length(x@Zt@i) / n, length.out = n + 1)))
    }
})

test_that("criteria and solutions agree with the dense computation", {
    for (nm in names(design_cases())) {
        cs <- design_cases()[[nm]]
        for (reml in c(FALSE, TRUE)) {
            x <- mer_build(cs$d$y, cs$X, cs$terms, weights = cs$weights,
                           offset = cs$offset, REML = reml)
            got <- lib_lmm(x, cs$pars)
            want <- dense_lmm(x)
            for (q in c("fixef", "ranef", "pwrss", "logDetL2", "logDetRX2",
                        "devML", "devREML", "sigmaML", "sigmaREML"))
                expect_equal(got[[q]], want[[q]], tolerance = 1e-10,
                             label = paste(nm, q))
            expect_identical(got$value,
                             if (reml) got$devREML else got$devML)
        }
    }
})

test_that("the routines write what the dense computation says", {
    cs <- design_cases()$weights_offset
    x <- mer_build(cs$d$y, cs$X, cs$terms, weights = cs$weights, offset = cs$offset)
    .Call(rt("mer_ST_setPars"), x, cs$pars)
    want <- dense_lmm(x)
    pw <- .Call(rt("mer_update_L"), x)
    expect_identical(pw, x@deviance[["pwrss"]])
    expect_equal(x@sqrtrWt, sqrt(cs$weights))
    expect_equal(x@deviance[["logDetL2"]], want$logDetL2, tolerance = 1e-10)
    x@deviance[["devML"]] <- NA
    expect_identical(.Call(rt("mer_update_RX"), x), NA_real_)
    expect_equal(x@deviance[["logDetRX2"]], want$logDetRX2, tolerance = 1e-10)
    proj <- .Call(rt("mer_update_projection"), x)
    expect_null(names(proj))
    expect_equal(lengths(proj), c(x@dims[["q"]], x@dims[["p"]]))
    expect_equal(x@deviance[["pwrss"]], want$pwrss, tolerance = 1e-10)
    ## cu is in the permuted order of L
    ZL <- sqrt(cs$weights) * (t(as.matrix(x@Zt)) %*% dense_Lambda(x))
    Lm <- as.matrix(as(x@L, "Matrix"))
    cu <- solve(Lm, crossprod(ZL, sqrt(cs$weights) * (x@y - x@offset))[x@L@perm + 1L])
    expect_equal(proj[[1]], drop(cu), tolerance = 1e-10)
})

test_that("edge cases: p = 0, n = p, zero and rounding-level pwrss, bad downdate", {
    d <- sim_data(5, n = 40)
    terms <- list(list(f = d$a))
    ## p = 0: no fixed effects, REML uses n and logDetRX2 = 0
    x <- mer_build(d$y, matrix(0, 40, 0), terms, REML = TRUE)
    got <- lib_lmm(x, 0.9); want <- dense_lmm(x)
    expect_equal(got$devREML, want$devREML, tolerance = 1e-10)
    expect_identical(got$logDetRX2, 0)
    expect_length(x@fixef, 0)
    ## n = p: with u = 0 and X = I the fit is exact (pwrss = 0), and the
    ## REML criterion 0 * (1 + log(0 / 0)) is NaN; no error is raised
    n <- 6
    x <- mer_build(c(3, -1, 4, 1, -5, 9), diag(n), list(list(f = gl(2, 3))),
                   REML = TRUE)
    .Call(rt("mer_ST_setPars"), x, 0)
    expect_no_error(v <- .Call(rt("mer_update_dev"), x))
    expect_identical(x@deviance[["pwrss"]], 0)
    expect_true(is.nan(v))
    expect_false(is.finite(x@deviance[["sigmaREML"]]))
    ## pwrss exactly 0: both criteria -Inf
    x <- mer_build(rep(0, 40), model.matrix(~ x, d), terms)
    expect_identical(.Call(rt("mer_update_dev"), x), -Inf)
    expect_identical(x@deviance[["devREML"]], -Inf)
    expect_identical(x@deviance[["sigmaML"]], 0)
    ## y in the column space of X, u = 0: pwrss is a sum of squared
    ## residuals, rounding error of y's size and never negative
    X <- model.matrix(~ x + z, d)
    for (s in 1:20) {
        set.seed(s)
        yx <- drop(X %*% rnorm(3, sd = 100))
        x <- mer_build(yx, X, terms)
        .Call(rt("mer_ST_setPars"), x, 0)
        .Call(rt("mer_update_dev"), x)
        expect_gte(x@deviance[["pwrss"]], 0)
        expect_lt(x@deviance[["pwrss"]], 1e-26 * sum(yx^2))
    }
    ## a rank-deficient X: the downdate names dpotrf's leading minor
    x <- mer_build(d$y, cbind(1, 1, d$x), terms)
    expect_error(.Call(rt("mer_update_dev"), x),
                 "^Downdated X'X is not positive definite, 2\\.$")
})

test_that("the criterion does not depend on the location or scale of the response", {
    ## the library on (y + c sd(y)) s against the dense computation on y:
    ## pwrss scales by s^2, the criteria move by the log-scale term, only the
    ## intercept takes the shift
    d <- sim_data(4)
    X <- model.matrix(~ x + z, d)
    terms <- list(list(f = d$a, Z = cbind(1, d$x)), list(f = d$b))
    pars <- c(0.8, 0.4, -0.3, 0.6)
    sdy <- sd(d$y)
    cases <- expand.grid(shift = c(0, 1e4, 1e8), scale = c(1, 1e-6, 1e6),
                         weighted = c(FALSE, TRUE))
    for (i in seq_len(nrow(cases))) {
        cs <- cases[i, ]
        w <- if (cs$weighted) d$w
        off <- if (cs$weighted) d$off
        x0 <- mer_build(d$y, X, terms, weights = w, offset = off, REML = TRUE)
        .Call(rt("mer_ST_setPars"), x0, pars)
        want <- dense_lmm(x0)
        y1 <- cs$scale * (d$y + cs$shift * sdy)
        x1 <- mer_build(y1, X, terms, weights = w,
                        offset = if (cs$weighted) cs$scale * off, REML = TRUE)
        got <- lib_lmm(x1, pars)
        n <- nrow(X); p <- ncol(X); ls2 <- 2 * log(cs$scale)
        lab <- paste(unlist(cs), collapse = " ")
        expect_equal(got$pwrss, cs$scale^2 * want$pwrss, tolerance = 1e-8,
                     label = lab)
        expect_equal(got$sigmaML, cs$scale * want$sigmaML, tolerance = 1e-8,
                     label = lab)
        expect_equal(got$devML, want$devML + n * ls2, tolerance = 1e-8,
                     label = lab)
        expect_equal(got$devREML, want$devREML + (n - p) * ls2,
                     tolerance = 1e-8, label = lab)
        expect_equal(got$fixef[-1], cs$scale * want$fixef[-1],
                     tolerance = 1e-8, label = lab)
        expect_equal(got$fixef[1], cs$scale * (want$fixef[1] + cs$shift * sdy),
                     tolerance = 1e-8, label = lab)
        expect_equal(got$ranef, cs$scale * want$ranef, tolerance = 1e-8,
                     label = lab)
        ## the projection routine leaves the same pwrss
        .Call(rt("mer_update_projection"), x1)
        expect_equal(x1@deviance[["pwrss"]], cs$scale^2 * want$pwrss,
                     tolerance = 1e-8, label = lab)
    }
})

test_that("fits on a response shifted by 1e8 of its spread agree with fits on it", {
    O <- as.data.frame(nlme::Orthodont)
    sdy <- sd(O$distance)
    O$big <- O$distance + 1e8 * sdy
    ## tol: agreement of the end points.  With two covariance parameters in
    ## a flat direction the optimizer's own stopping rule (relative function
    ## convergence) leaves them uncertain to about 1e-5 whatever the
    ## response; there the two criteria are compared as functions instead.
    cases <- list(list("(1 | Subject)", TRUE, 1e-8),
                  list("(1 | Subject)", FALSE, 1e-8),
                  list("(age | Subject)", TRUE, 1e-4),
                  list("(age | Subject)", FALSE, 1e-4))
    for (cs in cases) {
        re <- cs[[1]]; REML <- cs[[2]]; tol <- cs[[3]]
        f0 <- lmm(as.formula(paste("distance ~ age +", re)), O, REML = REML)
        f1 <- lmm(as.formula(paste("big ~ age +", re)), O, REML = REML)
        lab <- paste(re, REML)
        crit <- if (REML) "devREML" else "devML"
        sig <- if (REML) "sigmaREML" else "sigmaML"
        expect_equal(f1@deviance[[crit]], f0@deviance[[crit]],
                     tolerance = 1e-8, label = lab)
        expect_equal(f1@deviance[[sig]], f0@deviance[[sig]], tolerance = tol,
                     label = lab)
        expect_equal(f1@ST, f0@ST, tolerance = tol, label = lab)
        expect_equal(f1@fixef[[2]], f0@fixef[[2]], tolerance = tol, label = lab)
        expect_equal(f1@fixef[[1]] - 1e8 * sdy, f0@fixef[[1]],
                     tolerance = max(tol, 1e-6), label = lab)
        expect_equal(f1@ranef, f0@ranef, tolerance = 10 * tol, label = lab)
        ## the same criterion as a function of the parameters: each model at
        ## the other's end point
        th0 <- .Call(rt("mer_ST_getPars"), f0)
        th1 <- .Call(rt("mer_ST_getPars"), f1)
        g0 <- ns$mer_copy(f0); g1 <- ns$mer_copy(f1)
        .Call(rt("mer_ST_setPars"), g0, th1)
        .Call(rt("mer_ST_setPars"), g1, th0)
        expect_equal(.Call(rt("mer_update_dev"), g1), f0@deviance[[crit]],
                     tolerance = 1e-9, label = lab)
        expect_equal(.Call(rt("mer_update_dev"), g0), f1@deviance[[crit]],
                     tolerance = 1e-9, label = lab)
    }
})

test_that("a factor that is not finite makes the evaluation +Inf, with its status", {
    d <- sim_data(2)
    x <- mer_build(d$y, model.matrix(~ x, d), list(list(f = d$a)))
    .Call(rt("mer_ST_setPars"), x, NaN)
    expect_identical(.Call(rt("mer_update_dev"), x), Inf)
    expect_identical(x@dims[["evalStatus"]], 2L)
    expect_identical(x@deviance[["devREML"]], Inf)
    expect_error(.Call(rt("mer_update_L"), x),
                 "the sparse Cholesky factor is not positive definite or not finite",
                 fixed = TRUE)
    .Call(rt("mer_ST_setPars"), x, 0.5)
    expect_true(is.finite(.Call(rt("mer_update_dev"), x)))
    expect_identical(x@dims[["evalStatus"]], 0L)
    x@dims[["evalStatus"]] <- 2L
    expect_warning(ns$check_evaluation(x), "not positive definite")
})

## Variance-covariance matrices of the random effects of a fitted object.
fitted_varcov <- function(x) {
    sig <- x@deviance[[if (x@dims[["isREML"]]) "sigmaREML" else "sigmaML"]]
    lapply(x@ST, function(S) {
        T <- diag(nrow(S)); T[lower.tri(T)] <- S[lower.tri(S)]
        TS <- T %*% diag(diag(S), nrow(S))
        sig^2 * TS %*% t(TS)
    })
}

nlme_cases <- function() {
    O <- nlme::Orthodont; R <- nlme::Rail; P <- nlme::Pixel
    list(
        Orthodont = list(y = O$distance, X = model.matrix(~ age + Sex, O),
                         terms = list(list(f = O$Subject, Z = cbind(1, O$age))),
                         fit = function(method)
                             nlme::lme(distance ~ age + Sex, O, ~ age | Subject,
                                       method = method,
                                       control = nlme::lmeControl(tolerance = 1e-10))),
        Rail = list(y = R$travel, X = matrix(1, nrow(R), 1),
                    terms = list(list(f = R$Rail)),
                    fit = function(method)
                        nlme::lme(travel ~ 1, R, ~ 1 | Rail, method = method)),
        Pixel = list(y = P$pixel, X = model.matrix(~ day + I(day^2), P),
                     terms = list(list(f = P$Dog, Z = cbind(1, P$day)),
                                  list(f = P$Dog:P$Side)),
                     fit = function(method)
                         nlme::lme(pixel ~ day + I(day^2), P,
                                   list(Dog = ~ day, Side = ~ 1), method = method,
                                   control = nlme::lmeControl(tolerance = 1e-10)))
    )
}

test_that("fits agree with nlme::lme (ML and REML)", {
    for (nm in names(nlme_cases())) {
        cs <- nlme_cases()[[nm]]
        for (method in c("ML", "REML")) {
            reml <- method == "REML"
            x <- ns$lmm_fit(cs$y, cs$X, cs$terms, REML = reml)
            m <- cs$fit(method)
            ll <- -x@deviance[[if (reml) "devREML" else "devML"]] / 2
            lab <- paste(nm, method)
            expect_gt(ll, as.numeric(logLik(m)) - 1e-5, label = lab)
            expect_lt(abs(ll - as.numeric(logLik(m))), 1e-3)
            expect_equal(unname(x@fixef), unname(nlme::fixef(m)),
                         tolerance = 1e-4, label = lab)
            ours <- fitted_varcov(x)
            re <- m$modelStruct$reStruct
            theirs <- lapply(rev(seq_along(re)), function(i)
                unname(as.matrix(re[[i]]) * m$sigma^2))
            for (k in seq_along(ours))
                expect_equal(unname(ours[[k]]), theirs[[k]], tolerance = 1e-3,
                             label = paste(lab, "varcov", k))
            expect_true(x@dims[["convCode"]] %in% 3:6)
        }
    }
})

test_that("a crossed design agrees with the dense criterion minimized by nlminb", {
    d <- sim_data(21, n = 150)
    X <- model.matrix(~ x, d)
    terms <- list(list(f = d$a), list(f = d$b, Z = cbind(1, d$z)))
    for (reml in c(FALSE, TRUE)) {
        x <- ns$lmm_fit(d$y, X, terms, REML = reml)
        probe <- mer_build(d$y, X, terms, REML = reml)
        crit <- function(th) {
            .Call(rt("mer_ST_setPars"), probe, th)   # ST only; dense from here
            r <- dense_lmm(probe)
            if (reml) r$devREML else r$devML
        }
        opt <- nlminb(c(1, 1, 1, 0), crit, lower = c(0, 0, 0, -Inf))
        val <- x@deviance[[if (reml) "devREML" else "devML"]]
        expect_lt(val, opt$objective + 1e-6)
        expect_lt(abs(val - opt$objective), 1e-4)
    }
})

test_that("the optimizer respects bounds, limits and verbosity", {
    ## no group variation: the variance parameter ends on its bound 0
    set.seed(7)
    n <- 200
    g <- gl(20, 10); xx <- rnorm(n); y <- 2 + xx + rnorm(n)
    y <- y - ave(y, g) + mean(y)     # group means exactly equal
    x <- ns$lmm_fit(y, cbind(1, xx), list(list(f = g)), REML = FALSE)
    expect_identical(x@ST[[1]][1, 1], 0)
    ## off-diagonal parameters are unbounded
    O <- nlme::Orthodont
    f <- ns$lmm_fit(O$distance, model.matrix(~ age, O),
                    list(list(f = O$Subject, Z = cbind(1, O$age))))
    expect_lt(f@ST[[1]][2, 1], 0)
    ## limits reach the optimizer and its code is stored
    cs <- nlme_cases()$Orthodont
    x1 <- ns$lmm_fit(cs$y, cs$X, cs$terms, maxIter = 1L)
    expect_identical(x1@dims[["convCode"]], 10L)
    x2 <- ns$lmm_fit(cs$y, cs$X, cs$terms, maxFunEvals = 2L)
    expect_identical(x2@dims[["convCode"]], 9L)
    ## the output level is the absolute value of verbose
    out_neg <- capture.output(f <- ns$lmm_fit(cs$y, cs$X, cs$terms, verbose = -1L))
    out_pos <- capture.output(f <- ns$lmm_fit(cs$y, cs$X, cs$terms, verbose = 1L))
    out_0 <- capture.output(f <- ns$lmm_fit(cs$y, cs$X, cs$terms))
    expect_gt(length(out_pos), 0)
    expect_identical(out_neg, out_pos)
    expect_length(out_0, 0)
})

test_that("objects own their storage and keep value semantics", {
    cs <- nlme_cases()$Orthodont
    y <- cs$y * 1; y0 <- y * 1
    m1 <- mer_build(y, cs$X, cs$terms)
    m2 <- m1
    snapshot <- serialize(m1, NULL)
    fit <- ns$mer_optimize(m1)
    expect_identical(serialize(m1, NULL), snapshot)
    expect_identical(serialize(m2, NULL), snapshot)
    expect_identical(y, y0)
    expect_false(identical(fit@ST, m1@ST))
    ## A is not Zt: changing the parameters never touches Zt
    z0 <- m1@Zt@x * 1
    .Call(rt("mer_ST_setPars"), m1, c(2, 3, 0.5))
    expect_identical(m1@Zt@x, z0)
    ## a deep copy is independent of its origin
    m3 <- ns$mer_copy(fit)
    .Call(rt("mer_ST_setPars"), m3, c(1, 1, 0))
    .Call(rt("mer_update_dev"), m3)
    expect_false(identical(m3@deviance, fit@deviance))
    expect_false(identical(m3@L@x, fit@L@x))
})

test_that("a supernodal factor gives the dense criteria too", {
    set.seed(2)
    n <- 3000
    a <- factor(sample(60, n, TRUE)); b <- factor(sample(60, n, TRUE))
    g <- factor(sample(40, n, TRUE)); xx <- rnorm(n)
    y <- 1 + xx + rnorm(60)[a] + rnorm(60)[b] + rnorm(n)
    x <- mer_build(y, cbind(1, xx), list(list(f = a), list(f = b, Z = cbind(1, xx)),
                                        list(f = g)), weights = runif(n, 0.5, 2))
    expect_s4_class(x@L, "dCHMsuper")
    got <- lib_lmm(x, c(0.8, 1.3, 0.4, 0.2, 0.5))
    want <- dense_lmm(x)
    for (q in c("fixef", "ranef", "pwrss", "logDetL2", "logDetRX2", "devML"))
        expect_equal(got[[q]], want[[q]], tolerance = 1e-10, label = q)
})

test_that("A whose runs do not follow the effects of a term is refused", {
    set.seed(8)
    n <- 12
    x <- mer_build(rnorm(n), matrix(1, n, 1),
                   list(list(f = gl(3, 4), Z = cbind(1, rnorm(n)))))
    ## the second effect of observation 1 moved to another level's row
    x@A@i[2] <- x@A@i[2] + 1L
    expect_error(.Call(rt("mer_ST_setPars"), x, c(1, 1, 0.5)),
                 "column 0 of A does not hold equal runs of the effects of term 1")
})

test_that("a fitted model's state belongs to its final parameters, bit for bit", {
    for (nm in c("Orthodont", "Pixel")) {
        cs <- nlme_cases()[[nm]]
        fit <- ns$lmm_fit(cs$y, cs$X, cs$terms, REML = TRUE)
        probe <- ns$mer_copy(fit)
        .Call(rt("mer_ST_setPars"), probe, .Call(rt("mer_ST_getPars"), fit))
        .Call(rt("mer_update_dev"), probe)
        .Call(rt("mer_update_ranef"), probe)
        expect_identical(probe@deviance, fit@deviance, label = nm)
        expect_identical(probe@fixef, fit@fixef, label = nm)
        expect_identical(probe@ranef, fit@ranef, label = nm)
        again <- ns$lmm_fit(cs$y, cs$X, cs$terms, REML = TRUE)
        ## the crossproducts' key records where their inputs are stored
        if (length(again@xprod)) again@xprod$key <- fit@xprod$key
        expect_identical(serialize(again, NULL), serialize(fit, NULL))
    }
})

test_that("a fitted linear model's eta and mu are its fitted values", {
    d <- nlme::Orthodont
    off <- (d$age - 11) / 10
    fit <- lmm(distance ~ age + (age | Subject), d, offset = off)
    ## lme has no offset: the response less the offset, and it added back
    ref <- nlme::lme(y0 ~ age, random = ~ age | Subject,
                     data = cbind(d, y0 = d$distance - off))
    expect_equal(fit@eta, as.vector(fitted(ref)) + off, tolerance = 1e-6)
    expect_identical(fit@mu, fit@eta)
})
