## The exact gradient of the Laplace deviance of canonical generalized
## models, against central differences of the library's criterion, and
## fits that use it against the dense Laplace optimum.

grad_fixture <- local({
    set.seed(3)
    n <- 600
    g <- factor(rep(1:60, each = 10))
    h <- factor(sample(rep(1:15, 40)))
    x <- rnorm(n)
    off <- runif(n, -0.2, 0.2)
    yb <- rbinom(n, 1, plogis(0.2 + 0.5 * x + rnorm(60)[g] + rnorm(15)[h]))
    tot <- sample(1:4, n, TRUE)
    yk <- rbinom(n, tot, plogis(-0.3 + 0.5 * x + rnorm(60)[g]))
    yp <- rpois(n, exp(0.2 + 0.5 * x + off + rnorm(60)[g] + 0.5 * rnorm(15)[h]))
    list(n = n, g = g, h = h, x = x, off = off, yb = yb, yk = yk, tot = tot,
         yp = yp, X = cbind(1, x))
})

## central differences of the criterion at par (covariance parameters,
## then fixed effects), and the library's gradient there
grad_pair <- function(m, par) {
    np <- length(.Call(rt("mer_ST_getPars"), m))
    f <- function(pp) {
        .Call(rt("mer_ST_setPars"), m, pp[seq_len(np)])
        m@fixef[] <- pp[-seq_len(np)]
        .Call(rt("mer_update_dev"), m)
    }
    fd <- vapply(seq_along(par), function(j) {
        e <- replace(numeric(length(par)), j, 1e-5 * max(1, abs(par[j])))
        (f(par + e) - f(par - e)) / (2 * e[j])
    }, 1)
    f(par)
    list(fd = fd, an = .Call(rt("mer_gradient"), m))
}

test_that("the gradient of the Laplace deviance agrees with central differences", {
    d <- grad_fixture
    tr <- function(...) list(...)
    cases <- list(
        list("binomial (1|g)", d$yb, tr(list(f = d$g)), binomial(), NULL, NULL,
             c(0.7, 0.1, 0.4)),
        list("binomial proportions, weights", d$yk / d$tot, tr(list(f = d$g)),
             binomial(), d$tot, NULL, c(1.1, -0.2, 0.3)),
        list("binomial crossed", d$yb, tr(list(f = d$g), list(f = d$h)),
             binomial(), NULL, NULL, c(0.7, 0.5, 0.1, 0.4)),
        list("binomial (1 + x|g)", d$yb, tr(list(f = d$g, Z = cbind(1, d$x))),
             binomial(), NULL, NULL, c(0.7, 0.3, 0.4, 0.1, 0.4)),
        list("Poisson crossed, offset", d$yp, tr(list(f = d$g), list(f = d$h)),
             poisson(), NULL, d$off, c(0.7, 0.5, 0.1, 0.4)),
        list("Poisson (1 + x|g) + (1|h)", d$yp,
             tr(list(f = d$g, Z = cbind(1, d$x)), list(f = d$h)),
             poisson(), NULL, d$off, c(0.7, 0.3, -0.4, 0.6, 0.1, 0.4)),
        list("Poisson, a variance at 0", d$yp, tr(list(f = d$g), list(f = d$h)),
             poisson(), NULL, NULL, c(0, 0.5, 0.1, 0.4)))
    for (cs in cases) {
        m <- ns$glmm_fit(cs[[2]], d$X, cs[[3]], family = cs[[4]],
                         weights = cs[[5]], offset = cs[[6]])
        gp <- grad_pair(m, cs[[7]])
        expect_false(is.null(gp$an), info = cs[[1]])
        expect_lt(max(abs(gp$an - gp$fd)) / max(1, abs(gp$fd)), 1e-6,
                  label = cs[[1]])
    }
})

test_that("models without the exact gradient say so", {
    d <- grad_fixture
    for (fam in list(binomial("probit"), binomial("cloglog"), poisson("sqrt"))) {
        y <- if (fam$family == "poisson") d$yp else d$yb
        m <- ns$glmm_fit(y, d$X, list(list(f = d$g)), family = fam)
        .Call(rt("mer_update_dev"), m)
        expect_null(.Call(rt("mer_gradient"), m), label = fam$link)
    }
})

test_that("crossed fits by Newton steps reach the dense Laplace optimum", {
    set.seed(21)
    n <- 240
    g <- factor(sample(rep(1:24, 10)))
    h <- factor(sample(rep(1:6, 40)))
    x <- rnorm(n)
    X <- cbind(1, x)
    terms <- list(list(f = g), list(f = h))
    Z <- dense_Z(terms)
    for (fam in list(binomial(), poisson())) {
        eta <- -0.2 + 0.5 * x + rnorm(24)[g] + rnorm(6, 0, 0.6)[h]
        y <- if (fam$family == "poisson") rpois(n, exp(eta))
             else rbinom(n, 1, plogis(eta))
        fit <- ns$glmm_fit(y, X, terms, family = fam)
        f <- function(tb) dense_glmm_dev(tb[1:2], tb[3:4], y, X, Z, terms, fam)
        b0 <- stats::glm.fit(X, y, family = fam)$coefficients
        own <- c(dense_th_of(fit), fit@fixef)
        best <- dense_min(f, list(c(0.5, 0.5, b0), c(1, 0.2, b0), own),
                          c(0, 0, -Inf, -Inf))
        expect_lt((f(own) - best$value) / 2, 1e-6, label = fam$family)
        expect_equal(fit@deviance[["devML"]], f(own), tolerance = 1e-8)
        expect_equal(fit@info$optimum$status, "converged")
    }
})
