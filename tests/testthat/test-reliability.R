## Error paths in the middle of a computation: each error is provoked, then
## the session must still work, the object must still print and a fit in
## the same session must succeed.  (Work memory left behind on these paths
## is looked for by the memory-checked run of the suite, tools/memcheck.)

rel_data <- function(seed = 1, ng = 10, per = 6) {
    set.seed(seed)
    n <- ng * per
    g <- gl(ng, per)
    x <- rnorm(n)
    list(n = n, g = g, x = x, X = cbind(1, x),
         y = 2 + x + rnorm(ng)[g] + rnorm(ng, sd = 0.3)[g] * x + rnorm(n))
}

rel_lmm <- function(d = rel_data(), ...)
    mer_build(d$y, d$X, list(list(f = d$g, Z = cbind(1, d$x))), kind = "lmm",
              ...)

## Text of an object as a user sees it: the print method where the package
## has one, else str().
shown <- function(x) {
    out <- if (methods::existsMethod("show", "mer"))
        utils::capture.output(methods::show(x))
    else utils::capture.output(utils::str(x, max.level = 1L))
    expect_true(length(out) > 0L)
    invisible(out)
}

## A reference fit, computed afresh, to compare refits with bit for bit.
ref_fit <- function(x) ns$mer_optimize(x)

same_fit <- function(a, b) {
    expect_identical(a@fixef, b@fixef)
    expect_identical(a@ST, b@ST)
    expect_identical(a@deviance, b@deviance)
    expect_identical(a@dims[["convCode"]], b@dims[["convCode"]])
}

## memory in use by R's heap (Mb), after a full collection
heap_mb <- function() sum(gc(full = TRUE)[, 2L])

test_that("errors in the middle of a fit leave the session, the object and later fits intact", {
    d <- rel_data()
    x <- rel_lmm(d)
    good <- ref_fit(x)
    expect_true(good@dims[["convCode"]] %in% 3:6)

    ## each case: a function that provokes the error, and its message
    other <- mer_build(d$y, d$X, list(list(f = gl(12, 5))), kind = "lmm")
    cases <- list(
        cholmod_handler = list(
            run = function() { b <- ns$mer_copy(x); b@L <- other@L
                               ns$mer_optimize(b, copy = FALSE) },
            msg = "Cholmod error 'A and L dimensions do not match'"),
        downdate = list(
            run = function() ns$lmm_fit(d$y, cbind(d$X, d$x),
                                        list(list(f = d$g))),
            msg = "Downdated X'X is not positive definite, 3."),
        not_pd = list(
            ## a factor that cannot be positive definite: A holds a NaN
            run = function() { b <- ns$mer_copy(x); b@A@x[1] <- NaN
                               .Call(rt("mer_update_L"), b) },
            msg = "the sparse Cholesky factor is not positive definite"))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        expect_error(cs$run(), cs$msg, fixed = TRUE, info = nm)
        ## the same error again and again does not pile up R heap memory
        before <- heap_mb()
        for (i in 1:20) try(cs$run(), silent = TRUE)
        expect_lt(heap_mb() - before, 1, label = nm)
        shown(x)
        same_fit(ref_fit(x), good)
    }
})

test_that("an object whose optimization stopped with an error can be shown and refitted in place", {
    x <- rel_lmm()
    good <- ref_fit(x)
    ## the error strikes in the factorization, after the optimizer has
    ## written its parameters into y
    y <- ns$mer_copy(x)
    L_good <- y@L
    y@L <- mer_build(1:60 + 0, cbind(rep(1, 60)),
                     list(list(f = gl(12, 5))), kind = "lmm")@L
    expect_error(ns$mer_optimize(y, copy = FALSE), "Cholmod error")
    shown(y)
    y@L <- L_good
    same_fit(ns$mer_optimize(y, copy = FALSE), good)
})

test_that("a failing nonlinear-model evaluation mid-fit leaves the model usable", {
    O <- as.data.frame(datasets::Orange)
    count <- new.env()
    count$k <- 0L
    count$fail_at <- 25L
    flaky <- function(v) {
        count$k <- count$k + 1L
        if (count$k == count$fail_at) stop("model evaluation failed")
        v
    }
    x <- mer_build(O$circumference, NULL, list(list(f = O$Tree, par = "Asym")),
                   kind = "nlmm",
                   nlmodel = quote(flaky(SSlogis(age, Asym, xmid, scal))),
                   data = list(age = O$age),
                   start = c(Asym = 192, xmid = 728, scal = 348),
                   envir = environment())
    expect_error(ns$mer_optimize(x), "model evaluation failed")
    expect_equal(count$k, count$fail_at)
    shown(x)
    count$fail_at <- -1L
    a <- ns$mer_optimize(x)
    b <- ns$mer_optimize(x)
    expect_true(all(is.finite(a@fixef)))
    same_fit(a, b)
    ## in place: the environment and slots written before the error still
    ## allow a complete fit
    count$k <- 0L
    count$fail_at <- 25L
    y <- ns$mer_copy(x)
    expect_error(ns$mer_optimize(y, copy = FALSE), "model evaluation failed")
    count$fail_at <- -1L
    shown(y)
    expect_true(all(is.finite(ns$mer_optimize(y)@fixef)))
})

test_that("an interrupt at the optimizer's check leaves an object that refits in place", {
    ## R's time limit is raised where the optimizer checks for interrupts,
    ## the same point a user interrupt stops the loop
    set.seed(3)
    ng <- 2000L
    n <- ng * 10L
    g <- gl(ng, 10L)
    xx <- rnorm(n)
    h <- gl(50, 1, n)
    y <- 1 + xx + rnorm(ng)[g] + rnorm(ng, sd = 0.5)[g] * xx +
         rnorm(50, sd = 0.5)[h] + rnorm(n)
    x <- mer_build(y, cbind(1, xx),
                   list(list(f = g, Z = cbind(1, xx)), list(f = h)),
                   kind = "lmm")
    good <- ref_fit(x)
    z <- ns$mer_copy(x)
    r <- tryCatch({
        setTimeLimit(elapsed = 0.05, transient = TRUE)
        ns$mer_optimize(z, copy = FALSE)
        "finished"
    }, error = function(e) conditionMessage(e),
    finally = setTimeLimit(elapsed = Inf))
    expect_match(r, "time limit")
    shown(z)
    ## a fit continued from the interrupted state converges to the same
    ## optimum; one from the untouched object is bit for bit the first
    zz <- ns$mer_optimize(z, copy = FALSE)
    expect_true(zz@dims[["convCode"]] %in% 3:6)
    expect_equal(zz@deviance[["devREML"]], good@deviance[["devREML"]],
                 tolerance = 1e-6)
    same_fit(ref_fit(x), good)
})

test_that("a user interrupt (SIGINT) during a long fit leaves the R process answering and able to refit", {
    skip_if_not_installed("callr")
    skip_on_os("windows")
    rs <- callr::r_session$new(
        options = callr::r_session_options(libpath = .libPaths()))
    on.exit(rs$close(), add = TRUE)
    rs$run(function() {
        ns <- asNamespace("ruvo")
        set.seed(2)
        n <- 1e5
        g <- gl(1e4, 10)
        xx <- rnorm(n)
        h <- gl(100, 1, n)
        y <- 1 + xx + rnorm(1e4)[g] + rnorm(1e4, sd = 0.5)[g] * xx +
             rnorm(100, sd = 0.5)[h] + rnorm(n)
        big <<- ns$mer_build(y, cbind(1, xx),
                             list(list(f = g, Z = cbind(1, xx)),
                                  list(f = h)), kind = "lmm")
        z <<- ns$mer_copy(big)
        NULL
    })
    rs$call(function() {
        asNamespace("ruvo")$mer_optimize(z, copy = FALSE)
        "finished"
    })
    Sys.sleep(1.5)
    expect_identical(rs$get_state(), "busy")
    rs$interrupt()
    expect_identical(rs$poll_process(20000), "ready")
    res <- rs$read()
    expect_s3_class(res$error$parent, "interrupt")
    expect_identical(rs$get_state(), "idle")
    out <- rs$run(function() {
        ns <- asNamespace("ruvo")
        txt <- utils::capture.output(utils::str(z, max.level = 1L))
        a <- ns$mer_optimize(z)
        b <- ns$mer_optimize(big)
        list(txt = length(txt), code = a@dims[["convCode"]],
             dev = c(a@deviance[["devML"]], b@deviance[["devML"]]))
    })
    expect_gt(out$txt, 0L)
    expect_true(out$code %in% 3:6)
    expect_equal(out$dev[1], out$dev[2], tolerance = 1e-6)
})

test_that("the sampler refuses a sample object of another model or with short slots, writing nothing", {
    d <- rel_data()
    x <- ns$mer_optimize(mer_build(d$y, d$X, list(list(f = d$g)),
                                   kind = "lmm"))
    x3 <- ns$mer_optimize(mer_build(d$y, cbind(d$X, d$x^2),
                                    list(list(f = d$g), list(f = gl(6, 1, 60))),
                                    kind = "lmm"))
    samp <- rt("mer_MCMCsamp")
    other <- ns$mcmc_object(x3, 5L, ranef = TRUE)
    before <- ns$mer_copy(x)
    expect_error(.Call(samp, other, x), "does not belong to this model")
    short <- ns$mcmc_object(x, 5L)
    short@ST <- short@ST[, 1:2, drop = FALSE]
    expect_error(.Call(samp, short, x), "do not hold 5 samples")
    short <- ns$mcmc_object(x, 5L)
    short@sigma <- 1
    expect_error(.Call(samp, short, x), "do not hold 5 samples")
    y <- ns$mer_copy(x)
    y@fixef <- 1
    expect_error(.Call(samp, ns$mcmc_object(x, 5L), y), "size its dims give")
    ## nothing was drawn or written
    expect_identical(x@fixef, before@fixef)
    expect_identical(x@u, before@u)
    ## the variances of a sample whose term sizes outnumber its parameters
    s <- .Call(samp, ns$mcmc_object(x, 5L), ns$mer_copy(x))
    s@nc <- c(1L, 1L, 1L)
    expect_error(.Call(rt("merMCMC_VarCorr"), s, 0L), "do not agree")
})

test_that("at the interface: after failed fits the earlier model still prints and refits to the same bits", {
    set.seed(21)
    d <- data.frame(g = gl(12, 5), x = rnorm(60))
    d$y <- 1 + d$x + rnorm(12)[d$g] + rnorm(60)
    m <- lmm(y ~ x + (1 | g), d)
    txt <- utils::capture.output(print(m))
    ## a response in the span of the fixed effects: the library's negative
    ## PWRSS, or a residual of rounding error, refused
    for (s in c(1, 1e6))
        expect_error(lmm(I(s * (1 + x)) ~ x + (1 | g), d),
                     "^(Calculated PWRSS for a LMM is negative|the fixed effects fit the response exactly)")
    ## a nonlinear model that fails after some evaluations
    O <- as.data.frame(datasets::Orange)
    calls <- 0L
    flaky <- function(age, Asym, xmid, scal) {
        calls <<- calls + 1L
        if (calls == 20L) stop("model evaluation failed")
        SSlogis(age, Asym, xmid, scal)
    }
    expect_error(nlmm(circumference ~ flaky(age, Asym, xmid, scal), O,
                      random = Asym ~ 1 | Tree,
                      start = c(Asym = 192, xmid = 728, scal = 348)),
                 "model evaluation failed")
    expect_identical(utils::capture.output(print(m)), txt)
    m2 <- update(m)
    expect_identical(m2@fixef, m@fixef)
    expect_identical(m2@ST, m@ST)
    expect_identical(m2@deviance, m@deviance)
    ## and the failing model fits once it stops failing
    calls <- -1e6L
    nm <- nlmm(circumference ~ flaky(age, Asym, xmid, scal), O,
               random = Asym ~ 1 | Tree,
               start = c(Asym = 192, xmid = 728, scal = 348))
    expect_true(nm@dims[["convCode"]] %in% 3:6)
})
