## Loading, registration and the CHOLMOD error handler.

routine_table <- c(
    ruvo_ghq = 1L, mer_MCMCsamp = 2L, mer_ST_chol = 1L, mer_ST_getPars = 1L,
    mer_ST_initialize = 3L, mer_ST_setPars = 2L, mer_ST_assignPars = 2L,
    mer_create_L = 1L,
    mer_optimize = 1L, mer_postVar = 2L, mer_update_L = 1L,
    mer_update_RX = 1L, mer_update_dev = 1L, mer_update_dev_beta = 1L,
    mer_update_projection = 1L,
    mer_update_ranef = 1L, mer_update_mu = 1L, mer_update_u = 1L,
    mer_validate = 1L, merMCMC_validate = 1L, merMCMC_VarCorr = 2L,
    spR_optimize = 2L, spR_update_mu = 1L, mer_create_xprod = 1L,
    mer_sync_slots = 1L, mer_gradient = 1L, mer_agq_gradient = 1L,
    glmm_start = 6L, ruvo_factor_inverse = 3L)

test_that("loading registers exactly the routine table, without dynamic lookup", {
    dll <- getLoadedDLLs()[["ruvo"]]
    expect_false(unclass(dll)[["dynamicLookup"]])
    reg <- getDLLRegisteredRoutines(dll)
    expect_length(reg$.C, 0)
    expect_length(reg$.Fortran, 0)
    expect_length(reg$.External, 0)
    calls <- vapply(reg$.Call, function(r) r$numParameters, 1L)
    expect_setequal(names(calls), names(routine_table))
    expect_equal(calls[names(routine_table)], routine_table)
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
