## Data that several test files share: R's and the recommended packages'
## data sets as plain data frames.
orth <- as.data.frame(nlme::Orthodont)
oats <- as.data.frame(nlme::Oats)

## Theoph with two correlated random effects of a model with strong
## curvature (SSfol), fitted by ML from a fixed start.
theoph_two_effects <- function() {
    Th <- as.data.frame(datasets::Theoph)
    Th$Subject <- factor(Th$Subject, ordered = FALSE)
    nlmm(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), Th,
         random = lKa + lCl ~ 1 | Subject,
         start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
}

## An unfitted object of two crossed scalar terms with na and nb levels,
## n observations drawn at random, and an intercept and one covariate.
crossed_scalar_build <- function(na, nb, n) {
    a <- factor(sample(na, n, TRUE)); b <- factor(sample(nb, n, TRUE))
    y <- rnorm(na)[a] + rnorm(nb)[b] + rnorm(n)
    mer_build(y, cbind(1, rnorm(n)), list(list(f = a), list(f = b)))
}
