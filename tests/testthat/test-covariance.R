## Covariance parameters, starting values, upper triangular factors and A.

## Terms with 1, 2 and 3 effects on three grouping factors.
three_term_model <- function(seed = 1, n = 60, slope_first = FALSE) {
    set.seed(seed)
    d <- data.frame(g1 = gl(10, 1, n), g2 = gl(6, 2, n), g3 = gl(4, 3, n),
                    x = rnorm(n), z = runif(n))
    d$y <- rnorm(n)
    terms <- list(list(f = d$g1, name = "g1"),
                  list(f = d$g2, Z = if (slope_first) cbind(d$x, 1)
                                    else cbind(1, d$x), name = "g2"),
                  list(f = d$g3, Z = cbind(1, d$x, d$z), name = "g3"))
    mer_build(d$y, model.matrix(~ x, d), terms)
}

dense_A <- function(x) t(dense_Lambda(x)) %*% as.matrix(x@Zt)

test_that("update_A gives Lambda' Zt for terms with 1, 2 and 3 effects", {
    x <- three_term_model()
    pars <- c(0.7, 1.3, 0.4, -0.6, 0.9, 1.1, 0.5, 0.3, -0.2, 0.8)
    expect_equal(x@dims[["np"]], length(pars))
    .Call(rt("mer_ST_setPars"), x, pars)
    expect_equal(as.matrix(x@A), dense_A(x), tolerance = 1e-12)
    ## A shares Zt's pattern, and Zt itself is not touched
    expect_identical(x@A@i, x@Zt@i)
    expect_identical(x@A@p, x@Zt@p)
    expect_false(isTRUE(all.equal(x@A@x, x@Zt@x)))
})

test_that("update_A on a pattern larger than Zt's fills the extra entries", {
    x <- three_term_model(2, slope_first = TRUE)
    ## Zt without some first-effect entries of term 2 (its slope, set to 0);
    ## A with every row stored in every column
    drop <- x@Zt@i >= x@Gp[2] & x@Zt@i < x@Gp[2] + 6L & x@Zt@x < 0
    x@Zt@x[drop] <- 0
    x@Zt <- Matrix::drop0(x@Zt)
    q <- nrow(x@Zt); n <- ncol(x@Zt)
    x@A <- as(Matrix::Matrix(1, q, n, sparse = TRUE), "dgCMatrix")
    pars <- c(0.5, 1.2, 0.7, 0.45, 0.9, 1.1, 0.5, -0.3, 0.6, -0.8)
    .Call(rt("mer_ST_setPars"), x, pars)
    expect_equal(as.matrix(x@A), dense_A(x), tolerance = 1e-12)
    ## entries that Zt lacks become nonzero through the T product
    missing <- as.matrix(x@Zt) == 0 & as.matrix(x@A) != 0
    expect_true(any(missing))
    ## a Zt entry without a place in A is refused
    x@A <- as(Matrix::Matrix(0, q, n, sparse = TRUE), "dgCMatrix")
    x@A@p <- c(0L, rep(1L, n)); x@A@i <- 0L; x@A@x <- 0
    expect_error(.Call(rt("mer_ST_setPars"), x, pars),
                 "nonconforming Zt and A structures, j = 0")
})

test_that("the parameter vector holds diagonals, then strict lower triangles", {
    set.seed(3)
    n <- 30
    g <- gl(5, 6); h <- gl(3, 1, n); xx <- rnorm(n)
    x <- mer_build(rnorm(n), matrix(1, n, 1),
                   list(list(f = g), list(f = h, Z = cbind(1, xx))))
    expect_equal(x@dims[["np"]], 4L)
    .Call(rt("mer_ST_setPars"), x, c(0.5, 2, 3, -0.25))
    expect_equal(x@ST[[1]], matrix(0.5, 1, 1))
    expect_equal(x@ST[[2]][c(1, 4, 2)], c(2, 3, -0.25))
    ## round trip exact, integers coerced
    v <- c(pi, exp(1), sqrt(2), -1 / 3)
    .Call(rt("mer_ST_setPars"), x, v)
    expect_identical(.Call(rt("mer_ST_getPars"), x), v)
    .Call(rt("mer_ST_setPars"), x, 1:4)
    expect_identical(.Call(rt("mer_ST_getPars"), x), as.double(1:4))
    ## the strict upper triangle is not part of the vector
    x@ST[[2]][1, 2] <- 99
    expect_identical(.Call(rt("mer_ST_getPars"), x), as.double(1:4))
    ## a wrong length changes nothing
    ST0 <- lapply(x@ST, function(m) m * 1); A0 <- x@A@x * 1
    expect_error(.Call(rt("mer_ST_setPars"), x, 1:5),
                 "^pars must be a real vector of length 4$")
    expect_identical(x@ST, ST0)
    expect_identical(x@A@x, A0)
})

test_that("mer_ST_initialize sets T = I and S from the row sums of squares", {
    ## two terms: nc = 1 with 2 levels, nc = 2 with 2 levels; 4 observations
    Zt <- new("dgCMatrix", Dim = c(6L, 4L), p = c(0L, 3L, 6L, 9L, 12L),
              i = c(0L, 2L, 4L, 0L, 3L, 5L, 1L, 2L, 4L, 1L, 3L, 5L),
              x = c(1, 1, 2, 1, 1, -1, 1, 1, 3, 1, 1, 0.5))
    ST <- list(matrix(7, 1, 1), matrix(7, 2, 2))
    expect_null(.Call(rt("mer_ST_initialize"), ST, c(0L, 2L, 6L), Zt))
    ## term 1: rows 0,1 have sums of squares 2 and 2 -> d = 4, nlev = 2
    expect_equal(ST[[1]], matrix(sqrt(2 / (0.375 * 4)), 1, 1))
    ## term 2: effect 0 rows 2,3 (4 entries of 1); effect 1 rows 4,5
    d1 <- 2^2 + 3^2 + 1 + 0.25
    expect_equal(ST[[2]], diag(c(sqrt(2 / (0.375 * 4)), sqrt(2 / (0.375 * d1)))))
    ## all-zero rows give +Inf, a term without levels NaN
    Z0 <- Zt; Z0@x[Z0@i %in% c(0L, 1L)] <- 0
    ST <- list(matrix(0, 1, 1), matrix(0, 2, 2), matrix(0, 1, 1))
    .Call(rt("mer_ST_initialize"), ST, c(0L, 2L, 6L, 6L), Z0)
    expect_identical(ST[[1]][1, 1], Inf)
    expect_true(is.nan(ST[[3]][1, 1]))
})

test_that("mer_ST_chol returns S T' and leaves the model alone", {
    set.seed(4)
    n <- 20
    x <- mer_build(rnorm(n), matrix(1, n, 1),
                   list(list(f = gl(4, 5)), list(f = gl(5, 4), Z = cbind(1, rnorm(n)))))
    a <- 1.5; b <- 0.5; t10 <- -0.75
    .Call(rt("mer_ST_setPars"), x, c(0.3, a, b, t10))
    R <- .Call(rt("mer_ST_chol"), x)
    expect_equal(R[[2]], rbind(c(a, t10 * a), c(0, b)))
    expect_equal(R[[1]], matrix(0.3, 1, 1))
    expect_equal(crossprod(R[[2]]),
                 { T <- diag(2); T[2, 1] <- t10; T %*% diag(c(a, b))^2 %*% t(T) })
    expect_equal(x@ST[[2]][2, 1], t10)
})

test_that("a column off the builder's layout is handled after the others", {
    x <- three_term_model(5)
    n <- ncol(x@Zt)
    ## the last observation also loads on a second level of term 1
    Zt <- x@Zt
    Zt[1L + (x@Zt@i[x@Zt@p[n] + 1L] + 1L) %% 10L, n] <- 0.5
    x@Zt <- as(Zt, "dgCMatrix")
    x@A <- ns$fresh_sparse(x@Zt)
    pars <- c(0.7, 1.3, 0.4, -0.6, 0.9, 1.1, 0.5, 0.3, -0.2, 0.8)
    .Call(rt("mer_ST_setPars"), x, pars)
    expect_equal(as.matrix(x@A), dense_A(x), tolerance = 1e-12)
})
