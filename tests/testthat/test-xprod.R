## Linear models evaluated from their crossproducts: the same numbers as the
## direct route (factorization from A, explicit residuals), the factor's
## structure kept, and every slot current when a routine or R reads it.

## A copy of x that takes the direct route (no crossproducts).
direct_copy <- function(x) {
    d <- ns$mer_copy(x)
    d@xprod <- list()
    d
}

rel_diff <- function(a, b) {
    a <- as.vector(a); b <- as.vector(b)
    if (!length(b)) return(0)
    max(abs(a - b)) / max(abs(b), 1e-300)
}

## Evaluates x and its direct copy at pars; the slots that an evaluation
## and the end of a fit write, side by side.
both_routes <- function(x, pars) {
    d <- direct_copy(x)
    for (m in list(x, d)) {
        .Call(rt("mer_ST_setPars"), m, pars)
        .Call(rt("mer_update_dev"), m)
        .Call(rt("mer_update_ranef"), m)
    }
    list(x = x, d = d)
}

xprod_cases <- function() {
    set.seed(21)
    n <- 3000
    a <- factor(sample(30, n, TRUE)); b <- factor(sample(12, n, TRUE))
    g <- gl(300, 10)                                # 300 groups nested in 6
    h <- factor(rep(1:6, each = 500))
    z <- rnorm(n); t <- runif(n)
    y <- 2 + z + rnorm(30)[a] + 2 * rnorm(12)[b] + rnorm(300)[g] + rnorm(n)
    X <- cbind(1, z, t)
    list(
        crossed = list(y = y, X = X, pars = c(0.9, 1.7),
                       terms = list(list(f = a), list(f = b))),
        nested = list(y = y, X = X, pars = c(0.6, 0.8),
                      terms = list(list(f = g), list(f = h))),
        slopes = list(y = y, X = X, pars = c(0.8, 0.4, -0.3, 1.2),
                      terms = list(list(f = a, Z = cbind(1, z)), list(f = b))),
        three_effects = list(y = y, X = X,
                             pars = c(0.9, 0.5, 0.3, 0.2, -0.4, 0.1),
                             terms = list(list(f = b, Z = cbind(1, z, t)))),
        weighted_offset = list(y = y, X = X, pars = c(1.1, 0.4, -0.6, 0.9),
                               weights = runif(n, 0.2, 3), offset = rnorm(n),
                               terms = list(list(f = a, Z = cbind(1, z)),
                                            list(f = b))),
        far_from_zero = list(y = y + 1e8, X = X, pars = c(0.9, 1.7),
                             terms = list(list(f = a), list(f = b))),
        no_fixed = list(y = y, X = X[, 0, drop = FALSE], pars = c(0.9, 1.7),
                        terms = list(list(f = a), list(f = b))),
        ## residuals tiny against the effects: the criterion from the
        ## crossproducts would cancel, the solution takes the direct route
        cancelling = list(y = 2 + 1e3 * rnorm(30)[a] + 1e-2 * rnorm(n), X = X,
                          pars = 1e5, terms = list(list(f = a)))
    )
}

test_that("evaluations from the crossproducts write what the direct route writes", {
    slots <- c("fixef", "u", "ranef", "RZX", "RX", "Cx")
    for (nm in names(xprod_cases())) {
        cs <- xprod_cases()[[nm]]
        for (reml in c(FALSE, TRUE)) {
            x <- mer_build(cs$y, cs$X, cs$terms, weights = cs$weights,
                           offset = cs$offset, REML = reml)
            expect_length(x@xprod, 12L)
            r <- both_routes(x, cs$pars)
            for (s in slots)
                expect_lt(rel_diff(slot(r$x, s), slot(r$d, s)), 1e-10,
                          label = paste(nm, reml, s))
            ## residuals are known to the rounding of the response
            expect_lt(max(abs(r$x@resid - r$d@resid)) / max(abs(cs$y)), 1e-12)
            for (k in 1:10)
                expect_lt(rel_diff(r$x@deviance[[k]], r$d@deviance[[k]]), 1e-10,
                          label = paste(nm, reml, names(r$d@deviance)[k]))
            expect_lt(rel_diff(r$x@L@x, r$d@L@x), 1e-10, label = paste(nm, "L"))
            expect_identical(r$x@A@x, r$d@A@x)
        }
    }
})

test_that("the crossproduct factorization keeps L's permutation and structure", {
    for (cs in xprod_cases()[c("crossed", "slopes", "nested")]) {
        x <- mer_build(cs$y, cs$X, cs$terms)
        before <- x@L
        .Call(rt("mer_ST_setPars"), x, cs$pars)
        .Call(rt("mer_update_dev"), x)
        for (s in setdiff(slotNames(before), "x"))
            expect_identical(slot(x@L, s), slot(before, s), label = s)
        ## the factor is that of the dense P (Lambda'Z'Z Lambda + I) P'
        ZL <- t(as.matrix(x@Zt)) %*% dense_Lambda(x)
        P <- x@L@perm + 1L
        Lm <- as.matrix(as(x@L, "Matrix"))
        expect_equal(tcrossprod(Lm), (crossprod(ZL) + diag(ncol(ZL)))[P, P],
                     tolerance = 1e-12)
    }
    ## supernodal factors whose leading levels meet only the trailing
    ## block (crossed scalar terms): the trailing update by dense panels
    ## (most level pairs observed) and column by column (few), against
    ## CHOLMOD's factorization of the direct route; an argument that is not
    ## finite makes the factor fail, as CHOLMOD's does
    set.seed(4)
    for (cs in list(c(300, 60, 20000), c(1500, 300, 45000))) {
        x <- crossed_scalar_build(cs[1], cs[2], cs[3])
        expect_s4_class(x@L, "dCHMsuper")
        r <- both_routes(x, c(0.7, 1.3))
        expect_true(attr(r$x@L, "ruvo.tail")[[1]][1] == 1L)
        for (s in setdiff(slotNames(r$d@L), "x"))
            expect_identical(slot(r$x@L, s), slot(r$d@L, s), label = s)
        expect_lt(rel_diff(r$x@L@x, r$d@L@x), 1e-10)
        expect_lt(rel_diff(r$x@deviance[1:10], r$d@deviance[1:10]), 1e-10)
        for (m in r[c("x", "d")]) {
            .Call(rt("mer_ST_setPars"), m, c(NaN, 1))
            expect_identical(.Call(rt("mer_update_dev"), m), Inf)
        }
    }
})

test_that("Z'WZ is kept as its upper triangle and L is factored once, at the start", {
    ## the crossproducts against the dense Z'WZ, and the factor the builder
    ## leaves against the dense factor at the starting values (a supernodal
    ## factor's values wait for that first factorization: the analysis
    ## does not factor)
    cs <- xprod_cases()
    set.seed(6)
    fits <- list(crossed = with(cs$crossed, mer_build(y, X, terms)),
                 slopes = with(cs$slopes, mer_build(y, X, terms)),
                 weighted = with(cs$weighted_offset,
                                 mer_build(y, X, terms, weights = weights, offset = offset)),
                 supernodal = crossed_scalar_build(300, 60, 20000))
    expect_s4_class(fits$supernodal@L, "dCHMsuper")
    for (nm in names(fits)) {
        x <- fits[[nm]]
        xp <- x@xprod
        q <- length(xp$Gp) - 1L
        Z <- t(as.matrix(x@Zt))
        w <- if (length(x@sqrtXWt)) x@sqrtXWt[, 1]^2 else rep(1, nrow(Z))
        G <- crossprod(Z, w * Z)
        G[lower.tri(G)] <- 0
        col <- rep.int(seq_len(q), diff(xp$Gp))
        expect_true(all(xp$Gi + 1L <= col), label = nm)
        U <- matrix(0, q, q)
        U[cbind(xp$Gi + 1L, col)] <- xp$Gx
        expect_equal(U, G, tolerance = 1e-12, label = nm)
        ZL <- Z %*% dense_Lambda(x)
        P <- x@L@perm + 1L
        Lm <- as.matrix(as(x@L, "Matrix"))
        expect_equal(tcrossprod(Lm), (crossprod(ZL, w * ZL) + diag(q))[P, P],
                     tolerance = 1e-10, label = nm)
    }
    ## crossproducts of both triangles, as older builds stored them, are
    ## not read as the upper one: such a model takes the direct route
    x <- fits$slopes
    old <- ns$mer_copy(x)
    F <- methods::as(Matrix::forceSymmetric(new("dgCMatrix", p = x@xprod$Gp,
                                                i = x@xprod$Gi, x = x@xprod$Gx,
                                                Dim = dim(x@L)), "U"), "generalMatrix")
    old@xprod[c("Gp", "Gi", "Gx")] <- list(F@p, F@i, F@x)
    d <- direct_copy(x)
    for (m in list(old, d)) .Call(rt("mer_ST_setPars"), m, cs$slopes$pars)
    expect_equal(.Call(rt("mer_update_dev"), old), .Call(rt("mer_update_dev"), d),
                 tolerance = 1e-12)
})

test_that("the crossed factor is the same to the bit for 1, 2 and 4 threads", {
    ## the trailing update and the dense factor's panel updates split over
    ## threads by the columns they write: dense panels (most level pairs
    ## observed; a trailing block large enough for threads) and column by
    ## column (few pairs observed)
    set.seed(5)
    for (cs in list(c(400, 120, 60000), c(800, 400, 90000))) {
        x <- crossed_scalar_build(cs[1], cs[2], cs[3])
        expect_s4_class(x@L, "dCHMsuper")
        fits <- lapply(c(1L, 2L, 4L), function(nt) {
            op <- options(ruvo.threads = nt)
            on.exit(options(op))
            m <- ns$mer_copy(x)
            .Call(rt("mer_ST_setPars"), m, c(0.7, 1.3))
            dev <- .Call(rt("mer_update_dev"), m)
            list(L = m@L, dev = dev)
        })
        expect_true(attr(fits[[1]]$L, "ruvo.tail")[[1]][1] == 1L)
        for (f in fits[-1]) {
            expect_identical(f$L@x, fits[[1]]$L@x)
            expect_identical(f$dev, fits[[1]]$dev)
        }
        ## CHOLMOD's own numeric factorization of the same matrix
        d <- direct_copy(x)
        .Call(rt("mer_ST_setPars"), d, c(0.7, 1.3))
        .Call(rt("mer_update_dev"), d)
        expect_lt(rel_diff(fits[[3]]$L@x, d@L@x), 1e-10)
    }
    op <- options(ruvo.threads = 0)
    on.exit(options(op))
    m <- ns$mer_copy(x)
    .Call(rt("mer_ST_setPars"), m, c(0.7, 1.3))
    expect_error(.Call(rt("mer_update_dev"), m), "ruvo.threads")
})

test_that("A, Cx and resid are current whenever a routine or a fit reads them", {
    cs <- xprod_cases()$weighted_offset
    x <- mer_build(cs$y, cs$X, cs$terms, weights = cs$weights, offset = cs$offset)
    d <- direct_copy(x)
    ## setting the parameters from R updates A at once
    .Call(rt("mer_ST_setPars"), x, cs$pars)
    .Call(rt("mer_ST_setPars"), d, cs$pars)
    expect_identical(x@A@x, d@A@x)
    ## routines run after an evaluation from the crossproducts read the
    ## slots it left behind only after they are brought up to date
    .Call(rt("mer_update_dev"), x)
    .Call(rt("mer_update_dev"), d)
    ## the optimizer's parameter step leaves A for later ...
    .Call(rt("mer_optimize"), x)
    .Call(rt("mer_ST_setPars"), d, .Call(rt("mer_ST_getPars"), x))
    .Call(rt("mer_update_dev"), d)
    .Call(rt("mer_update_ranef"), d)
    ## ... and a fit ends with every slot at its final parameters
    for (s in c("A", "Cx", "resid", "fixef", "u", "ranef"))
        expect_lt(rel_diff(if (s == "A") x@A@x else slot(x, s),
                           if (s == "A") d@A@x else slot(d, s)), 1e-9, label = s)
    for (rtn in c("mer_update_L", "mer_update_RX", "mer_update_mu")) {
        .Call(rt("mer_ST_setPars"), x, cs$pars * 0.9)
        .Call(rt("mer_update_dev"), x)
        .Call(rt("mer_ST_setPars"), d, cs$pars * 0.9)
        .Call(rt("mer_update_dev"), d)
        .Call(rt(rtn), x)
        .Call(rt(rtn), d)
        for (s in c("RZX", "RX", "resid", "eta", "mu"))
            expect_lt(rel_diff(slot(x, s), slot(d, s)), 1e-10,
                      label = paste(rtn, s))
        expect_lt(rel_diff(x@L@x, d@L@x), 1e-10, label = rtn)
    }
    ## the explicit entry
    .Call(rt("mer_ST_setPars"), x, cs$pars)
    .Call(rt("mer_update_dev"), x)
    .Call(rt("mer_sync_slots"), x)
    .Call(rt("mer_ST_setPars"), d, cs$pars)
    .Call(rt("mer_update_dev"), d)
    expect_lt(rel_diff(x@resid, d@resid), 1e-10)
    expect_lt(rel_diff(x@Cx, d@Cx), 1e-10)
})

test_that("replaced inputs give crossproducts of the new data; copies stay apart", {
    cs <- xprod_cases()$crossed
    x <- mer_build(cs$y, cs$X, cs$terms)
    .Call(rt("mer_update_dev"), x)
    x2 <- ns$mer_copy(x)
    ## a copy of the same inputs keeps its crossproducts (the key, taken by
    ## value: the library rewrites it in place when it forms them again)
    key <- x2@xprod$key[seq_along(x2@xprod$key)]
    .Call(rt("mer_update_dev"), x2)
    expect_identical(x2@xprod$key, key)
    x2@y <- rev(cs$y)                       # a new vector in the slot
    want <- mer_build(rev(cs$y), cs$X, cs$terms)
    wd <- direct_copy(want)
    expect_lt(rel_diff(.Call(rt("mer_update_dev"), x2),
                       .Call(rt("mer_update_dev"), wd)), 1e-10)
    expect_lt(rel_diff(x2@fixef, wd@fixef), 1e-10)
    ## x is untouched by x2's evaluations
    expect_identical(x@xprod$ZtWr, mer_build(cs$y, cs$X, cs$terms)@xprod$ZtWr)
})

test_that("models whose crossproducts would outgrow Zt keep the direct route", {
    ## one observation per level pair: Z'Z holds as many entries as Zt
    set.seed(8)
    n <- 300
    a <- factor(1:n %% 150); b <- factor(sample(n) %% 149)
    x <- mer_build(rnorm(n), matrix(1, n, 1), list(list(f = a), list(f = b)))
    expect_length(x@xprod, 0L)
    .Call(rt("mer_ST_setPars"), x, c(0.5, 0.5))
    expect_true(is.finite(.Call(rt("mer_update_dev"), x)))
    ## built crossproducts take no more memory than Zt (refs holds the
    ## model's own input vectors, no copies)
    cs <- xprod_cases()$slopes
    x <- mer_build(cs$y, cs$X, cs$terms)
    own <- x@xprod[setdiff(names(x@xprod), c("key", "refs"))]
    expect_lte(sum(vapply(own, function(v) as.numeric(object.size(v)), 1)),
               object.size(x@Zt))
    expect_identical(x@xprod$refs[[5]], x@y)
    ## generalized models have none
    g <- mer_build(rbinom(3000, 1, 0.5), cs$X, cs$terms, kind = "glmm")
    expect_length(g@xprod, 0L)
})

test_that("objects saved before the crossproduct slot existed work with every method", {
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
    old <- fm
    attr(old, "xprod") <- NULL                  # as an older build stored it
    expect_false(.hasSlot(old, "xprod"))
    same <- function(f) expect_equal(f(old), f(direct_copy(fm)), tolerance = 1e-6)
    same(function(m) coef(summary(m)))
    same(function(m) logLik(update(m, . ~ . - Sex)))
    same(function(m) attr(ranef(m, condVar = TRUE)$Subject, "postVar"))
    same(function(m) anova(m))
    same(function(m) confint(m, parm = "sigma"))
    same(function(m) bootstrap(m, nsim = 3, seed = 1)$t)
    same(function(m) { set.seed(2); as.matrix(mcmc_sample(m, 20, progress = FALSE)) })
    expect_equal(predict(old, nlme::Orthodont[1:3, ]),
                 predict(fm, nlme::Orthodont[1:3, ]))
    expect_false(.hasSlot(old, "xprod"))        # the methods leave it as it was
})
