## Loading, registration and the CHOLMOD error handler.

test_that("routines are reached only through the registration table", {
    dll <- getLoadedDLLs()[["ruvo"]]
    expect_false(unclass(dll)[["dynamicLookup"]])
    reg <- getDLLRegisteredRoutines(dll)
    expect_length(reg$.C, 0)
    expect_length(reg$.Fortran, 0)
    expect_length(reg$.External, 0)
    ## not found by searching the library's symbols
    expect_error(.Call("mer_ST_getPars", 1, PACKAGE = "ruvo"))
})

test_that("a wrong number of arguments is refused before the library is entered", {
    d <- nlme::Rail
    x <- mer_build(d$travel, matrix(1, nrow(d), 1), list(list(f = d$Rail)))
    expect_error(.Call(rt("mer_ST_getPars"), x, x),
                 "Incorrect number of arguments \\(2\\), expecting 1")
    expect_error(.Call(rt("mer_ST_setPars"), x), "expecting 2")
})

test_that("CHOLMOD errors reach R as errors with CHOLMOD's message and place", {
    d <- nlme::Orthodont
    X <- model.matrix(~ age, d)
    x <- mer_build(d$distance, X, list(list(f = d$Subject, Z = cbind(1, d$age))))
    small <- mer_build(d$distance[1:40], X[1:40, ], list(list(f = d$Subject[1:40])))
    x@L <- small@L       # a factor whose order does not match A
    expect_error(.Call(rt("mer_update_L"), x),
                 "^Cholmod error '.+' at file:.+, line [0-9]+$")
    ## the session goes on: a model refits afterwards
    y <- mer_build(d$distance, X, list(list(f = d$Subject)))
    expect_true(is.finite(.Call(rt("mer_update_dev"), y)))
})

test_that("CHOLMOD warnings are R warnings once CHOLMOD has returned, errors under warn = 2", {
    ## a factor level that no observation has: the weighted model matrix
    ## is rank-deficient and its factor not positive definite
    f <- factor(mtcars$cyl, levels = c(4, 6, 8, 10))
    X <- Matrix::sparse.model.matrix(~ wt + f, data.frame(wt = mtcars$wt, f = f))
    singular <- function() ns$spR_build(X, mtcars$mpg, gaussian(), start = numeric(5))
    good <- ns$spR_build(Matrix::sparse.model.matrix(~ wt, mtcars), mtcars$mpg,
                         gaussian(), start = numeric(2))
    warning_msg <- "^Cholmod warning 'not positive definite' at file:.+, line [0-9]+$"
    expect_warning(expect_error(.Call(rt("spR_optimize"), singular(), 0L),
                                "cholmod_factorize_p failed"), warning_msg)
    old <- options(warn = 2)
    expect_error(.Call(rt("spR_optimize"), singular(), 0L),
                 "Cholmod warning 'not positive definite' at file:")
    options(old)
    ## nothing is left over for the next CHOLMOD call of the session
    expect_silent(.Call(rt("spR_optimize"), good, 0L))
    expect_equal(unname(good@fixef), unname(coef(lm(mpg ~ wt, mtcars))),
                 tolerance = 1e-10)
})

test_that("a factor made by the library is LL', monotonic and factors P(AA'+I)P'", {
    d <- nlme::Orthodont
    x <- mer_build(d$distance, model.matrix(~ age, d),
                   list(list(f = d$Subject, Z = cbind(1, d$age))))
    .Call(rt("mer_ST_setPars"), x, c(0.8, 0.3, -0.4))
    .Call(rt("mer_update_L"), x)
    L <- x@L
    expect_equal(L@type[2], 1L)                    # is_ll
    expect_equal(L@type[4], 1L)                    # is_monotonic
    A <- as.matrix(x@A)
    P <- diag(nrow(A))[L@perm + 1L, ]
    Lm <- as.matrix(as(L, "Matrix"))
    expect_equal(Lm %*% t(Lm), P %*% (A %*% t(A) + diag(nrow(A))) %*% t(P),
                 tolerance = 1e-12)
})

test_that("a Matrix outside the CHOLMOD layouts the library was built for is refused", {
    check <- function(built, loaded) {
        f <- ns$check_matrix_interface
        environment(f) <- list2env(list(
            matrix_built = built,
            getNamespaceVersion = function(p) c(version = loaded)), parent = ns)
        f()
    }
    here <- ns$matrix_built
    expect_true(check(here, here))
    expect_error(check(here, "1.6-5"),
                 paste0("built with Matrix ", here, " .* but Matrix 1.6-5 is loaded"))
    expect_error(check("1.6-1", here), "built with Matrix 1.6-1")
    expect_error(check(here, "1.4-1"), "from 1.5-0 up to \\(not including\\) 1.6-0")
})

test_that("the library's codes are the names and codes the R side uses", {
    codes <- .Call(rt("ruvo_codes"))
    ## dims and deviance: R's names are the library's positions, 0-based
    d <- nlme::Rail
    objs <- list(lmm = mer_build(d$travel, matrix(1, nrow(d), 1),
                                 list(list(f = d$Rail))),
                 fit = lmm(travel ~ 1 + (1 | Rail), d),
                 spR = ns$spR_build(cbind(1, d$travel), d$travel))
    for (nm in names(objs)) {
        expect_identical(names(objs[[nm]]@dims), names(codes$dims), info = nm)
        expect_identical(names(objs[[nm]]@deviance), names(codes$deviance),
                         info = nm)
    }
    expect_identical(unname(codes$dims), seq_along(codes$dims) - 1L)
    expect_identical(unname(codes$deviance), seq_along(codes$deviance) - 1L)
    ## each link code computes the inverse link of its R name, and each
    ## variance code the variance function of its family
    x <- ns$spR_build(cbind(1, d$travel / 200), d$travel / 200,
                      start = c(0.1, 0.5))
    eta <- 0.1 + 0.5 * d$travel / 200
    for (nm in names(codes$lnkTyp)) {
        x@dims[c("lnkTyp", "vTyp")] <- c(codes$lnkTyp[[nm]], 1L)
        if (nm == "cauchit") {
            expect_error(.Call(rt("spR_update_mu"), x),
                         "cauchit link not yet coded")
            next
        }
        lk <- if (nm == "mu^2") power(2) else make.link(nm)
        expect_identical(lk$name, nm)
        .Call(rt("spR_update_mu"), x)
        expect_equal(x@mu, lk$linkinv(eta), tolerance = 1e-14, info = nm)
        expect_equal(x@muEta, lk$mu.eta(eta), tolerance = 1e-14, info = nm)
    }
    for (nm in names(codes$vTyp)) {
        x@dims[c("lnkTyp", "vTyp")] <- c(codes$lnkTyp[["identity"]],
                                         codes$vTyp[[nm]])
        .Call(rt("spR_update_mu"), x)
        expect_equal(x@var, get(nm)()$variance(eta), tolerance = 1e-14,
                     info = nm)
    }
    ## the largest rule: the library's and nAGQ's limit
    m <- codes$ghq_max
    expect_length(.Call(rt("ruvo_ghq"), m)[[1]], m)
    expect_error(.Call(rt("ruvo_ghq"), m + 1),
                 sprintf("limited to %d points", m))
    expect_silent(ns$check_nAGQ(m))
    expect_error(ns$check_nAGQ(m + 1), sprintf("must be at most %d", m))
})

test_that("the library's Cholesky factor is chol()'s, pivoted or not, and NULL where chol() fails", {
    set.seed(3)
    B <- matrix(rnorm(20), 5, 4)
    cases <- list(pd = crossprod(B) + diag(4), tiny = matrix(2, 1, 1),
                  ## rank 2 of 4, and a matrix that is not positive definite
                  rank2 = tcrossprod(B[1:4, 1:2]),
                  indefinite = diag(c(1, -1, 2)))
    for (nm in names(cases)) {
        A <- cases[[nm]]
        R0 <- tryCatch(chol(A), error = function(e) NULL)
        R <- .Call(rt("ruvo_chol"), A, FALSE, 0)
        if (is.null(R0)) expect_null(R, label = nm)
        else expect_identical(R, R0, label = nm)
        P0 <- suppressWarnings(chol(A, pivot = TRUE, tol = 1e-12))
        P <- .Call(rt("ruvo_chol"), A, TRUE, 1e-12)
        r <- attr(P0, "rank")
        expect_identical(attr(P, "rank"), r, label = nm)
        expect_identical(attr(P, "pivot"), attr(P0, "pivot"), label = nm)
        expect_identical(c(P[seq_len(r), ]), c(P0[seq_len(r), ]), label = nm)
    }
    ## the argument is left as it was
    A <- cases$pd; A0 <- A + 0
    .Call(rt("ruvo_chol"), A, TRUE, 1e-12)
    expect_identical(A, A0)
})
