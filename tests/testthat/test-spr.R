## Sparse-model-matrix regression: the mean update and the iteratively
## reweighted least-squares fit, against dense computations in plain R and
## against glm.fit on the dense model matrix.

spR_build <- ns$spR_build
## the numbers of trace lines, one row a line
parse_trace <- function(out)
    as.data.frame(do.call(rbind, lapply(strsplit(trimws(out), "[,: ]+"),
                                        as.numeric)))
spR_fit <- ns$spR_fit
smm <- Matrix::sparse.model.matrix

## glm.fit on the dense model matrix, iterated to full precision
glm_ref <- function(X, y, family, w, off)
    suppressWarnings(glm.fit(as.matrix(X), y, weights = w, offset = off,
                             family = family,
                             control = glm.control(epsilon = 1e-14,
                                                   maxit = 200)))

## Checks a fitted spR object x against glm.fit.  The fit stops when the
## squared length of the projected weighted residual, times n/p over the
## weighted residual sum of squares, is below 1e-10; with the Newton
## increment equal to the distance to the optimum to second order, the
## coefficients then lie within D' X'WX D <= 1e-10 wrss p / n of the
## maximum-likelihood estimate.  This is the agreement that the stopping
## rule guarantees; it is checked with a margin of 1.5.  The slots left by
## the fit must belong to its coefficients.
expect_glm_agreement <- function(x, X, y, family, w, off, info) {
    g <- glm_ref(X, y, family, w, off)
    n <- nrow(X); p <- ncol(X)
    Xd <- as.matrix(X)
    D <- x@fixef - g$coefficients
    mu <- g$fitted.values
    wrss <- sum(w * (y - mu)^2 / family$variance(mu))
    Q <- crossprod(Xd * sqrt(g$weights))
    expect_lt(c(D %*% Q %*% D), 1.5 * 1e-10 * wrss * p / n, label = info)
    expect_equal(unname(x@fixef), unname(g$coefficients), tolerance = 1e-4,
                 info = info)
    ## state of the object: means, weights, residuals at the estimates
    eta <- as.vector(Xd %*% x@fixef) + off
    mu <- family$linkinv(eta)
    expect_equal(x@mu, mu, tolerance = 1e-12, info = info)
    expect_equal(x@muEta, family$mu.eta(eta), tolerance = 1e-12, info = info)
    expect_equal(x@var, family$variance(mu), tolerance = 1e-12, info = info)
    expect_equal(x@sqrtrWt, sqrt(w / x@var), tolerance = 1e-12, info = info)
    expect_equal(x@resid, (y - x@mu) * x@sqrtrWt, tolerance = 1e-12,
                 info = info)
    expect_equal(x@deviance[["wrss"]], sum(x@resid^2), tolerance = 1e-12,
                 info = info)
    ## L is the factor of the final weighted cross-product, refreshed in
    ## place: L L' = P V V' P'
    V <- t(Xd * (x@sqrtrWt * x@muEta))
    P <- x@L@perm + 1L
    Lm <- as.matrix(as(x@L, "sparseMatrix"))
    expect_equal(tcrossprod(Lm), unname(tcrossprod(V)[P, P]),
                 tolerance = 1e-10, info = info)
    g
}

## Real data shipped with R, with prior weights and an offset.
real_cases <- function() {
    es <- esoph
    ins <- MASS::Insurance
    wb <- warpbreaks
    list(
        list(name = "binomial logit, esoph",
             X = smm(~ agegp + tobgp + alcgp, es),
             y = es$ncases / (es$ncases + es$ncontrols),
             w = es$ncases + es$ncontrols,
             off = seq(-0.2, 0.2, length.out = nrow(es)),
             family = binomial()),
        list(name = "Poisson log, Insurance",
             X = smm(~ District + Group + Age, ins), y = ins$Claims,
             w = rep(c(1, 2, 0.5), length.out = nrow(ins)),
             off = log(ins$Holders), family = poisson()),
        list(name = "Gamma inverse, mtcars",
             X = smm(~ wt + hp + factor(cyl), mtcars), y = mtcars$mpg,
             w = mtcars$qsec / 18, off = mtcars$drat / 100,
             family = Gamma()),
        list(name = "Gaussian identity, warpbreaks",
             X = smm(~ wool * tension, wb), y = wb$breaks,
             w = rep(1:3, length.out = nrow(wb)),
             off = seq(0, 5, length.out = nrow(wb)), family = gaussian()))
}

## A design with a factor of 300 levels and two covariates.
big_cases <- function() {
    set.seed(101)
    n <- 3000
    d <- data.frame(f = factor(sample(300, n, TRUE)), x1 = rnorm(n),
                    x2 = runif(n))
    X <- smm(~ x1 + x2 + f, d)
    b <- c(0.3, 0.5, -0.4, rnorm(299, sd = 0.3))
    eta <- as.vector(X %*% b)
    off <- rnorm(n, sd = 0.1)
    w <- runif(n, 0.5, 2)
    trials <- sample(5:20, n, TRUE)
    list(
        list(name = "binomial logit, 300 levels", X = X,
             y = rbinom(n, trials, plogis(eta + off)) / trials, w = trials,
             off = off, family = binomial()),
        list(name = "Poisson log, 300 levels", X = X,
             y = rpois(n, exp(1.5 + eta + off)), w = w, off = off,
             family = poisson()),
        list(name = "Gamma inverse, 300 levels", X = X,
             y = rgamma(n, shape = 5, rate = 5 * (eta + off + 3)), w = w,
             off = off, family = Gamma()),
        list(name = "Gaussian identity, 300 levels", X = X,
             y = eta + off + rnorm(n), w = w, off = off,
             family = gaussian()))
}

test_that("spR_update_mu: means, variances, residuals from fixef", {
    X <- smm(~ wt + hp, mtcars)
    n <- nrow(X)
    Xd <- as.matrix(X)
    off <- mtcars$drat / 10
    cases <- list(
        list("identity, no offset", gaussian(), c(30, -3, -0.03), NULL),
        list("identity with offset", gaussian(), c(30, -3, -0.03), off),
        list("logit at fixef 0: mu 1/2, muEta 1/4", binomial(), c(0, 0, 0),
             NULL),
        list("log with offset", poisson(), c(1, 0.2, 0.004), off),
        list("inverse", Gamma(), c(0.01, 0.01, 1e-4), off))
    for (cs in cases) {
        fam <- cs[[2]]
        y <- if (fam$family == "binomial") as.numeric(mtcars$am)
             else mtcars$mpg
        x <- spR_build(X, y, fam, offset = cs[[4]], start = cs[[3]])
        x@sqrtrWt <- seq(0.5, 2, length.out = n)
        expect_null(.Call(rt("spR_update_mu"), x))
        eta <- as.vector(Xd %*% cs[[3]]) + if (is.null(cs[[4]])) 0 else cs[[4]]
        expect_equal(x@mu, fam$linkinv(eta), tolerance = 1e-14, info = cs[[1]])
        expect_equal(x@muEta, fam$mu.eta(eta), tolerance = 1e-14,
                     info = cs[[1]])
        expect_equal(x@var, fam$variance(x@mu), tolerance = 1e-14,
                     info = cs[[1]])
        r <- (y - x@mu) * seq(0.5, 2, length.out = n)
        expect_equal(x@resid, r, tolerance = 1e-14, info = cs[[1]])
        expect_equal(x@deviance[["wrss"]], sum(r^2), tolerance = 1e-14,
                     info = cs[[1]])
    }
    x <- spR_build(X, as.numeric(mtcars$am), binomial(), start = c(0, 0, 0))
    .Call(rt("spR_update_mu"), x)
    expect_identical(x@mu, rep(0.5, n))
    expect_identical(x@muEta, rep(0.25, n))
    ## errors of the family functions pass through
    x <- spR_build(X, mtcars$mpg, Gamma("identity"), start = c(-1, 0, 0))
    expect_error(.Call(rt("spR_update_mu"), x),
                 "mu[i] must be positive: mu = -1, i = 0", fixed = TRUE)
})

test_that("spR_optimize agrees with glm.fit, with and without a fill-reducing permutation", {
    for (cs in c(real_cases(), big_cases())) {
        fits <- list()
        for (perm in c(FALSE, TRUE)) {
            info <- paste(cs$name, if (perm) "permuted" else "natural order")
            x <- spR_fit(cs$X, cs$y, cs$family, weights = cs$w,
                         offset = cs$off, perm = perm)
            if (!perm) expect_identical(x@L@perm, seq_len(ncol(cs$X)) - 1L)
            else if (ncol(cs$X) > 100)
                expect_false(identical(x@L@perm, seq_len(ncol(cs$X)) - 1L))
            g <- expect_glm_agreement(x, cs$X, cs$y, cs$family, cs$w, cs$off,
                                      info)
            fits[[length(fits) + 1L]] <- x@fixef
        }
        ## the two orders take the same steps
        expect_equal(fits[[1]], fits[[2]], tolerance = 1e-9, info = cs$name)
        if (cs$family$family == "gaussian")
            ## least squares: exact after one step
            expect_true(all(abs(fits[[2]] / g$coefficients - 1) < 1e-8),
                        info = cs$name)
    }
    ## a supernodal factor is refreshed in place as well
    cs <- big_cases()[[2]]
    x <- spR_fit(cs$X, cs$y, cs$family, weights = cs$w, offset = cs$off,
                 perm = TRUE, super = TRUE)
    expect_s4_class(x@L, "dCHMsuper")
    expect_glm_agreement(x, cs$X, cs$y, cs$family, cs$w, cs$off, "supernodal")
})

test_that("spR_optimize trace: one line per try, for negative or NA verbose", {
    trace_of <- function(x, verbose)
        capture.output(r <- .Call(rt("spR_optimize"), x, verbose))
    X <- smm(~ wt + hp, mtcars)
    ## least squares, natural order: one step of 1, then convergence
    x <- spR_build(X, mtcars$mpg, gaussian(), start = c(0, 0, 0),
                   perm = FALSE)
    out <- trace_of(x, -1L)
    expect_length(out, 1L)
    fit <- lm.fit(as.matrix(X), mtcars$mpg)
    expect_equal(unname(x@fixef), unname(fit$coefficients), tolerance = 1e-12)
    dev0 <- sum(mtcars$mpg^2)
    ## iteration, step, criterion, wrss after and before, fixef[2:3], each
    ## to the significant digits printed (4 for the criterion, 6 for the rest)
    got <- unlist(parse_trace(out), use.names = FALSE)
    want <- c(0, 1, sum(qr.qty(fit$qr, mtcars$mpg)[1:3]^2) * (32 / 3) / dev0,
              sum(fit$residuals^2), dev0, x@fixef[[2]], x@fixef[[3]])
    expect_length(got, 7L)
    expect_true(all(abs(got - want) <= c(0, 0, 5e-4, rep(5e-6, 4)) * abs(want)))
    ## a Poisson fit from a poor start: halving and several iterations
    x <- spR_build(X, mtcars$carb, poisson(), start = c(-3, 0, 0))
    out <- trace_of(x, -1L)
    f <- parse_trace(out)
    expect_true(any(f$V2 < 1))
    expect_identical(f$V1, sort(f$V1))                 # iteration counter
    expect_true(all(log2(f$V2) == round(log2(f$V2))))  # steps 1, 1/2, ...
    accepted <- c(diff(f$V1) > 0, TRUE)
    expect_true(all(f$V4[accepted] <= f$V5[accepted]))  # 6 digits printed
    expect_true(all(f$V4[!accepted] >= f$V5[!accepted]))
    ## verbose 0 or positive: silent; NA: traces
    for (v in list(0L, 3L)) {
        x <- spR_build(X, mtcars$carb, poisson(), start = c(-3, 0, 0))
        expect_length(trace_of(x, v), 0L)
    }
    x <- spR_build(X, mtcars$carb, poisson(), start = c(-3, 0, 0))
    expect_identical(trace_of(x, NA_integer_), out)
    ## fewer than three coefficients: NaN in the missing positions
    x <- spR_build(smm(~ 1, mtcars), mtcars$mpg, gaussian(), start = 0)
    out <- trace_of(x, -1L)
    expect_match(out, "nan +nan$")
})

test_that("spR_optimize at the optimum: one factorization, no step", {
    cs <- real_cases()[[2]]
    g <- glm_ref(cs$X, cs$y, cs$family, cs$w, cs$off)
    x <- spR_build(cs$X, cs$y, cs$family, weights = cs$w, offset = cs$off,
                   start = g$coefficients, perm = TRUE)
    before <- x@fixef + 0
    out <- capture.output(r <- .Call(rt("spR_optimize"), x, -1L))
    expect_null(r)
    expect_length(out, 0L)                      # no try
    expect_identical(x@fixef, before)
    ## L no longer holds the builder's factor of the pattern: it was
    ## factored once, for the weights at the optimum
    V <- t(as.matrix(cs$X) * (x@sqrtrWt * x@muEta))
    P <- x@L@perm + 1L
    expect_equal(tcrossprod(as.matrix(as(x@L, "sparseMatrix"))),
                 unname(tcrossprod(V)[P, P]), tolerance = 1e-10)
    ## a second call continues from there and stays
    out <- capture.output(r <- .Call(rt("spR_optimize"), x, -1L))
    expect_length(out, 0L)
    expect_identical(x@fixef, before)
})

test_that("spR_optimize without a decreasing step returns NULL with the last try", {
    ## all-ones binomial response started deep in the clamped range: no
    ## step changes the means, so every try fails
    X <- smm(~ wt + hp, mtcars)
    start <- c(40, 0, 0)
    x <- spR_build(X, rep(1, 32), binomial(), start = start)
    out <- capture.output(r <- .Call(rt("spR_optimize"), x, -1L))
    expect_null(r)
    expect_length(out, 17L)
    f <- parse_trace(out)
    expect_identical(f$V1, rep(0, 17))
    expect_equal(f$V2, round(2^-(0:16), 6))
    expect_true(all(f$V4 >= f$V5))
    ## fixef = start + 2^-16 delta, delta the increment at the start
    V <- t(as.matrix(X) * (x@sqrtrWt * x@muEta))
    delta <- solve(tcrossprod(V), V %*% ((x@y - x@mu) * x@sqrtrWt))
    expect_equal(unname(x@fixef), start + 2^-16 * as.vector(delta),
                 tolerance = 1e-12)
    expect_identical(x@mu, rep(1 - 2^-52, 32))
    expect_equal(x@deviance[["wrss"]], sum(x@resid^2), tolerance = 1e-14)
})

test_that("spR_optimize stops on a factor that is not positive definite", {
    ## a factor level that no observation has: a zero column
    f <- factor(mtcars$cyl, levels = c(4, 6, 8, 10))
    X <- smm(~ wt + f, data.frame(wt = mtcars$wt, f = f))
    x <- spR_build(X, mtcars$mpg, gaussian(), start = numeric(5))
    expect_error(suppressWarnings(.Call(rt("spR_optimize"), x, 0L)),
                 "cholmod_factorize_p failed: status 1, minor \\d+ from ncol 5")
})
