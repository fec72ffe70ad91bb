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

## Stress cases of vector-valued terms: (1 + x | g), (x || g), (1 | g/h)
## and (1 + x | g) + (1 | b) (weighted in half of them), over small and
## larger groups, variance ratios up to 1e4 (0 included), correlations near
## -1, and covariates centred, uncentred (x of 1000 to 2000, years 2000 to
## 2020, days 1 to 100).  Each fit is compared with the criterion computed
## densely on centred, scaled columns (the same model: uncentred columns
## lose digits at large variances) and minimized from several starts, and
## with nlme's point where nlme fits the structure; the correlated forms
## are refitted with x centred.
vstress_forms <- c("slope", "uncorr", "nested", "slope_crossed")

vstress_design <- function(i) {
    set.seed(7000 + i)
    form <- vstress_forms[(i - 1L) %% 4L + 1L]
    ng <- sample(c(3, 5, 8, 15, 30), 1)
    small <- runif(1) < 0.3
    if (form == "nested") {
        nh <- sample(2:4, ng, TRUE)
        mh <- lapply(nh, function(k) sample(if (small) 1:2 else 1:6, k, TRUE))
        g <- factor(rep(seq_len(ng), vapply(mh, sum, 1)))
        h <- factor(unlist(lapply(mh, function(v) rep(seq_along(v), v))))
    } else {
        g <- factor(rep(seq_len(ng), sample(if (small) 2:3 else 3:12, ng, TRUE)))
        h <- NULL
    }
    n <- length(g)
    xk <- sample(c("centred", "years", "big", "days"), 1)
    tab <- table(g)
    x <- switch(xk, centred = rnorm(n),
                years = 2000 + unlist(lapply(tab, function(k) sort(sample(0:20, k, replace = k > 21)))),
                big = runif(n, 1000, 2000),
                days = unlist(lapply(tab, function(k) sort(sample(100, k, replace = k > 100)))))
    if (sd(x) == 0) x <- x + seq_len(n)
    xs <- (x - mean(x)) / sd(x)
    sigma <- 10^sample(c(-2, 0, 2), 1)
    vb <- sample(c(0, 0.01, 1, 100, 1e4), 1)       # variance ratios
    vs <- sample(c(0, 0, 1e-4, 0.01, 1, 100, 1e4), 1)
    rho <- sample(c(-0.99, -0.5, 0, 0.9), 1)
    S <- matrix(c(vb, rho * sqrt(vb * vs), rho * sqrt(vb * vs), vs), 2)
    if (form == "uncorr") S[1, 2] <- S[2, 1] <- 0
    e <- eigen(S, symmetric = TRUE)
    B <- matrix(rnorm(2 * ng), ng) %*% t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), 2))
    w <- if (form == "slope_crossed" && runif(1) < 0.5) sample(c(0.5, 1, 2, 4), n, TRUE)
    y <- 1 + 0.5 * xs + B[g, 1] + B[g, 2] * xs
    if (form == "nested")
        y <- 1 + 0.5 * xs + B[g, 1] + sqrt(sample(c(0, 0.01, 1, 100, 1e4), 1)) *
            rnorm(nlevels(g:h))[g:h]
    b <- NULL
    if (form == "slope_crossed") {
        b <- factor(sample(sample(3:6, 1), n, TRUE))
        y <- y + sqrt(sample(c(0, 0.25, 1, 100), 1)) * rnorm(nlevels(b))[b]
    }
    y <- sigma * (y + rnorm(n) / sqrt(if (is.null(w)) 1 else w))
    dat <- data.frame(y = y, x = x, g = g)
    if (!is.null(h)) dat$h <- h
    if (!is.null(b)) dat$b <- b
    if (!is.null(w)) dat$w <- w
    list(form = form, data = dat, w = w, REML = i %% 2L == 0L, xk = xk,
         vb = vb, vs = vs, n = n)
}

## The model formula and the dense terms (list of f, Z in the formula's
## order) of a form, for x as given.
vstress_model <- function(form, dat, x = dat$x) {
    g <- dat$g
    switch(form,
           slope = list(f = y ~ x + (1 + x | g),
                        terms = list(list(f = g, Z = cbind(1, x)))),
           uncorr = list(f = y ~ x + (x || g),
                         terms = list(list(f = g), list(f = g, Z = x))),
           nested = list(f = y ~ x + (1 | g/h),
                         terms = list(list(f = g), list(f = factor(g:dat$h)))),
           slope_crossed = list(f = y ~ x + (1 + x | g) + (1 | b),
                                terms = list(list(f = g, Z = cbind(1, x)),
                                             list(f = dat$b))))
}

## The lower triangular L with L L' = A A' (from the QR decomposition of A').
vstress_lower <- function(A) {
    if (nrow(A) == 1L) return(abs(A))
    C <- t(qr.R(qr(t(A))))
    sg <- sign(diag(C)); sg[sg == 0] <- 1
    C %*% diag(sg, nrow(A))
}

## th (lower triangles by columns, term by term) with each factor L
## replaced by the lower triangular equivalent of A[[k]] L.
vstress_map_th <- function(th, nc, A) {
    pos <- 0
    unlist(lapply(seq_along(nc), function(k) {
        L <- matrix(0, nc[k], nc[k])
        L[lower.tri(L, diag = TRUE)] <- th[pos + seq_len(nc[k] * (nc[k] + 1) / 2)]
        pos <<- pos + nc[k] * (nc[k] + 1) / 2
        L <- vstress_lower(A[[k]] %*% L)
        L[lower.tri(L, diag = TRUE)]
    }))
}

## Profiled ML or REML deviance of y (prior weights w) at Z Lambda = ZL,
## densely: V = (W^-1 + ZL ZL') sigma^2 through the q x q matrix I + ZL' W ZL.
## The quadratic forms a'V^-1 b are formed from residuals, e'f + g'h with g
## the modes of a (ZL' a = (I + ZL'ZL) g) and e = a - ZL g (f, h those of
## b): a difference of squares would lose digits where a column lies near
## the span of columns of ZL with large variances.
vstress_dev_ZL <- function(ZL, y, X, REML, w = NULL) {
    if (is.null(w)) w <- rep(1, length(y))
    sw <- sqrt(w)
    ZL <- ZL * sw; X <- X * sw; y <- y * sw
    n <- length(y); p <- ncol(X)
    R <- chol(crossprod(ZL) + diag(ncol(ZL)))
    modes <- function(a) backsolve(R, backsolve(R, crossprod(ZL, a), transpose = TRUE))
    vform <- function(a, b) {
        ga <- modes(a); gb <- modes(b)
        crossprod(a - ZL %*% ga, b - ZL %*% gb) + crossprod(ga, gb)
    }
    XVX <- vform(X, X)
    r <- drop(y - X %*% solve(XVX, vform(X, y)))
    rss <- drop(vform(r, r))
    ldV <- 2 * sum(log(diag(R))) - sum(log(w))
    if (!REML) return(n * log(2 * pi * rss / n) + ldV + n)
    m <- n - p
    m * log(2 * pi * rss / m) + ldV + as.numeric(determinant(XVX)$modulus) + m
}

## The dense criterion of case d as a function of th (the fit's factors
## T S, lower triangles by columns), evaluated on centred, scaled columns
## x_c = (x - m) / s: b = M b_c for Z_c = Z M, L_c = M^-1 L; for (x || g)
## the two scalar terms of g as one term of (1, x_c) with L_c = M^-1
## diag(th).  The REML criterion is shifted by 2 log s, the change of X's
## columns.  Also the lower bounds and starts in the chart of Z_c.
vstress_dense <- function(d) {
    dat <- d$data
    xm <- mean(dat$x); xsd <- sd(dat$x)
    xc <- (dat$x - xm) / xsd
    Xc <- cbind(1, xc)
    Mi <- matrix(c(1, 0, xm, xsd), 2)
    cterms <- vstress_model(d$form, dat, xc)$terms
    if (d$form == "uncorr") cterms <- list(list(f = dat$g, Z = cbind(1, xc)))
    nc <- vapply(cterms, function(t) NCOL(if (is.null(t$Z)) 1 else t$Z), 1)
    blocks <- lapply(cterms, function(t) {
        J <- stats::model.matrix(~ 0 + t$f)
        Z <- as.matrix(if (is.null(t$Z)) rep(1, length(t$f)) else t$Z)
        lapply(seq_len(ncol(Z)), function(j) J * Z[, j])
    })
    fc <- function(thc) {
        pos <- 0
        ZL <- do.call(cbind, lapply(seq_along(blocks), function(k) {
            L <- matrix(0, nc[k], nc[k])
            L[lower.tri(L, diag = TRUE)] <- thc[pos + seq_len(nc[k] * (nc[k] + 1) / 2)]
            pos <<- pos + nc[k] * (nc[k] + 1) / 2
            do.call(cbind, lapply(seq_len(nc[k]), function(j)
                Reduce(`+`, lapply(j:nc[k], function(i) blocks[[k]][[i]] * L[i, j]))))
        }))
        tryCatch(vstress_dev_ZL(ZL, dat$y, Xc, d$REML, d$w), error = function(e) Inf) +
            if (d$REML) 2 * log(xsd) else 0
    }
    to_c <- function(th) {
        if (d$form == "uncorr") {
            L <- vstress_lower(Mi %*% diag(th, 2))
            return(L[lower.tri(L, diag = TRUE)])
        }
        vstress_map_th(th, nc, lapply(nc, function(k) if (k == 2L) Mi else diag(1)))
    }
    lower_c <- unlist(lapply(nc, function(k) {
        L <- matrix(-Inf, k, k); diag(L) <- 0; L[lower.tri(L, diag = TRUE)] }))
    starts_c <- lapply(c(0.1, 1, 10, 100), function(v) unlist(lapply(nc, function(k) {
        L <- diag(v, k); L[lower.tri(L, diag = TRUE)] })))
    f <- function(th) fc(to_c(th))
    ## the optimum from several starts and the points given (as th); (x || g)
    ## over its own two scale factors, the others in the chart of Z_c
    optimum <- function(points) {
        if (d$form == "uncorr") {
            rms <- sqrt(mean(dat$x^2))
            st <- lapply(c(0.1, 1, 10, 100), function(v) c(v, v / rms))
            return(dense_min(f, c(st, points), c(0, 0))$value)
        }
        dense_min(fc, c(starts_c, lapply(points, to_c)), lower_c)$value
    }
    list(f = f, optimum = optimum)
}

## nlme's relative covariance factors as th, where nlme fits the form
## (NULL when it fails).
vstress_nlme_th <- function(d) {
    dat <- d$data
    ctl <- nlme::lmeControl(maxIter = 500, msMaxIter = 500, niterEM = 100,
                            returnObject = TRUE)
    meth <- if (d$REML) "REML" else "ML"
    r <- tryCatch(suppressWarnings(switch(d$form,
        slope = nlme::lme(y ~ x, dat, random = ~ x | g, method = meth, control = ctl),
        uncorr = nlme::lme(y ~ x, dat, random = list(g = nlme::pdDiag(~ x)),
                           method = meth, control = ctl),
        nested = nlme::lme(y ~ x, dat, random = ~ 1 | g/h, method = meth, control = ctl),
        NULL)), error = function(e) NULL)
    if (is.null(r)) return(NULL)
    re <- rev(lapply(r$modelStruct$reStruct, as.matrix))  # outermost first
    th <- if (d$form == "uncorr") sqrt(diag(re[[1]]))
          else unlist(lapply(re, function(S) {
              L <- t(chol(S)); L[lower.tri(L, diag = TRUE)] }))
    if (all(is.finite(th))) th
}

## One case: shortfall of our fit's log-likelihood from the dense optimum
## (NA for a design whose random effects reproduce the response exactly,
## rank [X Z] = n, where sigma is not identifiable), the error of our
## log-likelihood at our estimates, the change of the log-likelihood when
## x is centred (correlated forms), the status and whether it warned.
vstress_case <- function(i, nlme = TRUE) {
    d <- vstress_design(i)
    dat <- d$data
    mod <- vstress_model(d$form, dat)
    fit <- function(data) {
        warned <- character(0)
        m <- withCallingHandlers(
            if (is.null(d$w)) lmm(mod$f, data, REML = d$REML)
            else lmm(mod$f, data, REML = d$REML, weights = w),
            warning = function(w) {
                warned <<- c(warned, conditionMessage(w))
                invokeRestart("muffleWarning")
            })
        list(m = m, warned = paste(unique(warned), collapse = " | "))
    }
    r <- fit(dat)
    m <- r$m
    D <- vstress_dense(d)
    own <- dense_th_of(m)
    ours <- D$f(own)
    nl <- if (nlme) vstress_nlme_th(d)
    best <- min(D$optimum(c(list(own), if (!is.null(nl)) list(nl))), ours)
    exact <- qr(cbind(1, dat$x, dense_Z(mod$terms)), tol = 1e-9)$rank >= d$n
    cen <- NA
    if (d$form != "uncorr") {
        dc <- dat
        dc$x <- dat$x - mean(dat$x)
        cen <- as.numeric(logLik(fit(dc)$m)) - as.numeric(logLik(m))
    }
    data.frame(case = i, form = d$form, x = d$xk, n = d$n, REML = d$REML,
               vb = d$vb, vs = d$vs, exact = exact,
               shortfall = if (exact) NA else (ours - best) / 2,
               crit_err = abs(-2 * as.numeric(logLik(m)) - ours) / 2,
               centring = cen, status = m@info$optimum$status,
               warned = nzchar(r$warned), evals = m@info$optimum$evals)
}

## Stress cases of binomial 0/1 models with a correlated random slope,
## (1 + x | g): 3 to 30 groups of 2 to 12 observations, intercept and slope
## standard deviations from 0 to 3 on the logit scale, correlations down to
## -0.9, x centred or uncentred.  Each fit is compared with the dense
## Laplace criterion (helper-dense.R) minimized from several starts and
## from the fit's own point; at the dense point the largest standard
## deviation and |linear predictor| say whether it lies where the criterion
## runs off to an infinite variance, and glm says whether the data are
## separated within the groups (y ~ x * g without random effects).
bstress_design <- function(i) {
    set.seed(9000 + i)
    ng <- sample(c(3, 5, 8, 15, 30), 1)
    g <- factor(rep(seq_len(ng), sample(if (runif(1) < 0.3) 2:4 else 4:12, ng, TRUE)))
    n <- length(g)
    xk <- sample(c("centred", "years"), 1, prob = c(0.7, 0.3))
    x <- if (xk == "centred") rnorm(n) else 2000 + sample(0:20, n, TRUE)
    xs <- (x - mean(x)) / sd(x)
    sb <- sample(c(0, 0.5, 1, 3), 1); ss <- sample(c(0, 0.3, 1), 1)
    rho <- sample(c(-0.9, 0, 0.5), 1)
    S <- matrix(c(sb^2, rho * sb * ss, rho * sb * ss, ss^2), 2)
    e <- eigen(S, symmetric = TRUE)
    B <- matrix(rnorm(2 * ng), ng) %*% t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), 2))
    y <- rbinom(n, 1, plogis(-0.3 + 0.7 * xs + B[g, 1] + B[g, 2] * xs))
    list(data = data.frame(y = y, x = x, g = g), xk = xk, n = n, ng = ng,
         sb = sb, ss = ss)
}

bstress_case <- function(i) {
    d <- bstress_design(i)
    dat <- d$data
    terms <- list(list(f = dat$g, Z = cbind(1, dat$x)))
    X <- cbind(1, dat$x)
    Z <- dense_Z(terms)
    fam <- stats::binomial()
    f <- function(tb) dense_glmm_dev(tb[1:3], tb[4:5], dat$y, X, Z, terms, fam)
    warned <- FALSE
    m <- withCallingHandlers(glmm(y ~ x + (1 + x | g), dat, family = binomial),
                             warning = function(w) {
                                 warned <<- TRUE; invokeRestart("muffleWarning") })
    own <- c(dense_th_of(m), m@fixef)
    ours <- f(own)
    b0 <- stats::glm.fit(X, dat$y, family = fam)$coefficients
    rms <- sqrt(mean(dat$x^2))
    starts <- lapply(c(0.2, 1, 3), function(v) c(v, 0, v / rms, b0))
    best <- dense_min(f, c(starts, list(own)), c(0, -Inf, 0, -Inf, -Inf))
    L <- matrix(c(best$par[1], best$par[2], 0, best$par[3]), 2)
    Sg <- L %*% t(L)
    sep <- suppressWarnings(stats::glm(y ~ x * g, dat, family = binomial))
    data.frame(case = i, n = d$n, ng = d$ng, x = d$xk, sb = d$sb, ss = d$ss,
               shortfall = (ours - best$value) / 2,
               crit_err = abs(m@deviance[["devML"]] - ours) / 2,
               status = m@info$optimum$status, warned = warned,
               evals = m@info$optimum$evals,
               dense_sd_int = sqrt(Sg[1, 1]),
               dense_max_eta = max(abs(drop(X %*% best$par[4:5]))),
               separated = !sep$converged || max(abs(stats::fitted(sep) - 0.5)) > 0.5 - 1e-6)
}
