## Generalized and nonlinear mixed models: family functions, mean update,
## PIRLS, Gauss-Hermite rule, Laplace and adaptive Gauss-Hermite deviance.

ghq <- function(n) .Call(rt("ruvo_ghq"), n)

test_that("ruvo_ghq: degenerate orders, small rules, symmetry", {
    for (n in list(1L, 0L, -3L, NA_integer_)) {
        r <- ghq(n)
        expect_identical(r[[1]], 0)
        expect_equal(r[[2]], 1.77245385090552, tolerance = 1e-14)
    }
    r <- ghq(2)
    expect_equal(r[[1]], c(1, -1) / sqrt(2), tolerance = 1e-14)
    expect_equal(r[[2]], rep(sqrt(pi) / 2, 2), tolerance = 1e-12)
    r <- ghq(3)
    expect_equal(r[[1]], c(sqrt(1.5), 0, -sqrt(1.5)), tolerance = 1e-14)
    expect_identical(r[[1]][2], 0)
    expect_equal(r[[2]], sqrt(pi) * c(1, 4, 1) / 6, tolerance = 1e-12)
    for (n in c(4L, 7L, 20L, 51L)) {
        r <- ghq(n)
        expect_true(all(diff(r[[1]]) < 0))
        expect_identical(r[[1]], -rev(r[[1]]))
        expect_identical(r[[2]], rev(r[[2]]))
        expect_equal(sum(r[[2]]), sqrt(pi), tolerance = 1e-12)
    }
})
