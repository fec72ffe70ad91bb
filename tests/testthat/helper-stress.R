## Generators of the optimizer's stress cases (deterministic in the case
## number) and the comparison of one fit with the dense optimum.

stress_design <- function(i, sizes = c(5, 8, 15, 30, 60)) {
    set.seed(1000 + i)
    ng <- sample(sizes, 1)
    m <- sample(2:10, ng, replace = TRUE)
    g <- factor(rep(seq_len(ng), m))
    n <- length(g)
    xk <- sample(c("centred", "days", "years", "tiny", "huge"), 1)
    x <- switch(xk, centred = rnorm(n),
                days = unlist(lapply(m, function(k) sort(sample(100, k)))),
                years = 2000 + unlist(lapply(m, function(k) sort(sample(0:20, k)))),
                tiny = rnorm(n) * 1e-6, huge = rnorm(n) * 1e6)
    xs <- (x - mean(x)) / sd(x)
    list(ng = ng, g = g, n = n, x = x, xs = xs, xk = xk,
         sd_b = sample(c(0, 0, 0.1, 0.3, 1, 2), 1),
         sd_s = sample(c(0, 0, 0.2, 0.5), 1),
         form = sample(c("int", "slope", "crossed"), 1, prob = c(0.4, 0.4, 0.2)))
}

stress_terms <- function(d) {
    switch(d$form,
           int = list(list(f = d$g)),
           slope = list(list(f = d$g, Z = cbind(1, d$x))),
           crossed = list(list(f = d$g),
                          list(f = factor(sample(4, d$n, replace = TRUE)))))
}

## One case: fit, dense optimum, shortfall in log-likelihood.
stress_compare <- function(fit_fun, dense_fun, th_beta, lower, starts,
                           own_value) {
    warned <- FALSE
    fit <- withCallingHandlers(fit_fun(), warning = function(w) {
        warned <<- TRUE; invokeRestart("muffleWarning") })
    own <- th_beta(fit)
    ours <- dense_fun(own)
    best <- dense_min(dense_fun, c(starts, list(own)), lower)
    o <- fit@info$optimum
    data.frame(shortfall = (ours - best$value) / 2,
               crit_err = abs(own_value(fit) - ours) / 2,
               status = o$status, singular = o$status == "singular",
               warned = warned, evals = o$evals, check_evals = o$check_evals,
               restarts = o$restarts)
}

stress_case_lmm <- function(i) {
    d <- stress_design(i)
    REML <- i %% 2 == 0
    terms <- stress_terms(d)
    b <- rnorm(d$ng, sd = d$sd_b)
    s <- rnorm(d$ng, sd = d$sd_s)
    scale <- 10^sample(c(-3, 0, 0, 3), 1)
    shift <- sample(c(0, 0, 50), 1)
    y <- scale * (shift + 1 + d$xs + b[d$g] + s[d$g] * d$xs + rnorm(d$n))
    if (d$form == "crossed")
        y <- y + scale * rnorm(4, sd = 0.5)[terms[[2]]$f]
    X <- cbind(1, d$x)
    Z <- dense_Z(terms)
    f <- function(th) dense_lmm_dev(th, y, X, Z, terms, REML)
    cbind(case = i, family = "gaussian", form = d$form, x = d$xk, REML = REML,
          stress_compare(
              function() ruvo:::lmm_fit(y, X, terms, REML = REML),
              f, dense_th_of, dense_lower(terms), dense_starts(terms),
              function(fit) fit@deviance[[if (REML) "devREML" else "devML"]]))
}

stress_case_glmm <- function(i) {
    d <- stress_design(10000 + i, c(5, 8, 15, 25))
    if (d$form == "crossed") d$form <- "int"
    if (d$xk %in% c("huge")) d$xk <- "tiny"
    terms <- stress_terms(d)
    fam <- if (i %% 3 == 0) stats::poisson() else stats::binomial()
    b <- rnorm(d$ng, sd = d$sd_b)
    s <- rnorm(d$ng, sd = d$sd_s)
    eta <- -0.3 + 0.5 * d$xs + b[d$g] + s[d$g] * d$xs
    y <- if (fam$family == "poisson") rpois(d$n, exp(eta))
         else rbinom(d$n, 1, plogis(eta))
    X <- cbind(1, d$x)
    Z <- dense_Z(terms)
    nth <- dense_nth(terms)
    f <- function(tb) dense_glmm_dev(tb[seq_len(nth)], tb[-seq_len(nth)],
                                     y, X, Z, terms, fam)
    b0 <- stats::glm.fit(X, y, family = fam)$coefficients
    starts <- lapply(dense_starts(terms, c(0.2, 1)), function(s) c(s, b0))
    cbind(case = i, family = fam$family, form = d$form, x = d$xk, REML = FALSE,
          stress_compare(
              function() ruvo:::glmm_fit(y, X, terms, family = fam),
              f, function(fit) c(dense_th_of(fit), fit@fixef),
              c(dense_lower(terms), rep(-Inf, 2)), starts,
              function(fit) fit@deviance[["devML"]]))
}
