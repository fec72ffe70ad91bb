## The object builder: the one place where mer objects are made.
##
## mer_build(y, X, terms, ...) returns a complete, consistent mer object:
##
##  * y: the response (numeric, length n);
##  * X: the dense fixed-effects model matrix, n x p (p may be 0);
##  * terms: a list of random-effects terms, each a list with
##      f     the grouping factor (length n; unused levels are dropped),
##      Z     the term's raw model matrix, n x nc (a vector means nc = 1),
##      name  (optional) the grouping factor's name; terms with the same
##            name share one element of flist;
##  * weights, offset: optional prior weights and offset (length n);
##  * REML: the criterion of a linear model;
##  * kind: "lmm" (linear), "glmm" (generalized linear) or "nlmm"
##    (nonlinear with Gaussian residuals); further arguments below.
##
## Layout.  Term k owns rows Gp[k] .. Gp[k+1]-1 of Zt, ordered by effect,
## then level: row Gp[k] + j * nlev_k + l is effect j of level l.  Every
## column (observation) stores every effect of its level for each term,
## zeros included, so that A can share Zt's pattern.  The starting
## covariance factors come from mer_ST_initialize, A from them, and L is the
## factor created from the matrix whose pattern later factorizations use.
##
## Ownership.  The library writes slots in place, so every slot that it
## writes gets storage of its own here: none of them shares a vector with
## the caller's arguments or with another slot.  X and y, which it only
## reads, keep the caller's vectors (no copy of the data's size).

## A fresh copy of a numeric or raw vector or matrix (attributes kept, bits
## kept); a list becomes a new list of the same elements (its elements
## are not copied); anything else is returned as it is.
fresh <- function(v) {
    ## classed vectors (dates, factors) are copied without their arithmetic
    a <- attributes(v)
    out <- if (is.double(v)) unclass(v) * 1 else if (is.integer(v)) unclass(v) + 0L
           else if (is.raw(v)) as.raw(as.integer(v))
           else if (is.list(v) && !is.object(v)) lapply(v, identity)
           else return(v)
    attributes(out) <- a
    out
}

## A dgCMatrix with storage of its own.  A dgCMatrix (valid already) gets
## its new vectors as attributes, without new()'s initialize and validity
## methods, which cost more than the copies on small models.
fresh_sparse <- function(M) {
    if (!identical(class(M), structure("dgCMatrix", package = "Matrix")))
        return(new("dgCMatrix", i = M@i + 0L, p = M@p + 0L, x = fresh(M@x),
                   Dim = M@Dim + 0L, Dimnames = M@Dimnames))
    attr(M, "i") <- M@i + 0L
    attr(M, "p") <- M@p + 0L
    attr(M, "x") <- fresh(M@x)
    attr(M, "Dim") <- M@Dim + 0L
    attr(M, "factors") <- list()
    M
}

empty_matrix <- function() matrix(numeric(0), 0L, 0L)
empty_sparse <- function(nrow = 0L)
    csc_matrix(integer(0), 0L, numeric(0), c(as.integer(nrow), 0L))

## A dgCMatrix of the given slots (those of a valid one: row indices sorted
## within columns, column pointers from 0), made from the class's
## prototype: new() runs Matrix's initialize method, whose first call in a
## session compiles a coerce method, a cost of the order of a whole small
## fit in a fresh process.
csc_matrix <- function(i, p, x, Dim, Dimnames = list(NULL, NULL)) {
    M <- methods::getClassDef("dgCMatrix", package = "Matrix")@prototype
    attr(M, "i") <- if (is.integer(i)) i else as.integer(i)
    attr(M, "p") <- if (is.integer(p)) p else as.integer(p)
    attr(M, "Dim") <- as.integer(Dim)
    attr(M, "Dimnames") <- Dimnames
    attr(M, "x") <- if (is.double(x)) x else as.double(x)
    attr(M, "factors") <- list()
    class(M) <- structure("dgCMatrix", package = "Matrix")
    asS4(M)
}

## An object of S4 class 'class' (of package 'package') from the values of
## its slots, made from the class's prototype as csc_matrix makes a
## dgCMatrix: new() runs initialize and validity methods whose first call in
## a session looks up and caches a coerce method for each slot, a cost of
## the order of a whole small fit in a fresh process.  The values must be of
## their slots' classes already (the builder makes them so).
s4_object <- function(class, package, slots) {
    M <- methods::getClassDef(class, package = package)@prototype
    ## a slot is an attribute; NULL is stored as slot<- stores it
    for (nm in names(slots)) {
        v <- slots[[nm]]
        if (is.null(v)) methods::slot(M, nm, check = FALSE) <- NULL
        else attr(M, nm) <- v
    }
    class(M) <- structure(class, package = package)
    asS4(M)
}

named_vector <- function(values, names) {
    v <- values
    names(v) <- names
    v
}

## The model matrix Z of term k, checked for its n rows, as a double matrix
## with column names.
term_matrix <- function(Z, n, k) {
    Z <- as.matrix(Z)
    if (!is.double(Z)) storage.mode(Z) <- "double"
    if (nrow(Z) != n)
        stop(gettextf("model matrix of term %d has %d rows, not %d",
                      k, nrow(Z), n))
    if (is.null(colnames(Z)))
        colnames(Z) <- if (ncol(Z) == 1L) "(Intercept)"
                       else paste0("V", seq_len(ncol(Z)))
    Z
}

## Random-effects structure of a list of terms: Zt, Gp, flist with its
## "assign" attribute, the effect names and the zero ST list.  With keep =
## TRUE the result also holds the per-column rows and values of Zt as
## matrices (rows, vals), which the nonlinear builder needs; otherwise Zt
## takes over the storage of rows and vals, so that no copy of Zt's size
## is made.  A term without Z has the single effect "(Intercept)", whose
## values are 1 (no n x 1 matrix of ones is made for it).
re_structure <- function(terms, n, keep = TRUE) {
    if (!is.list(terms) || !length(terms))
        stop("'terms' must be a non-empty list of random-effects terms")
    nt <- length(terms)
    fac <- vector("list", nt)
    Zs <- vector("list", nt)
    nc <- integer(nt)
    nlev <- integer(nt)
    fnames <- character(nt)
    for (k in seq_len(nt)) {
        tk <- terms[[k]]
        f <- tk$f
        if (!is.factor(f)) f <- factor(f)
        if (length(f) != n)
            stop(gettextf("grouping factor of term %d has length %d, not %d",
                          k, length(f), n))
        ## the level counts tell missing values (not counted) and unused
        ## levels, without a vector of length n
        tab <- tabulate(f, nlevels(f))
        if (sum(tab) < n)
            stop(gettextf("grouping factor of term %d has missing values", k))
        if (any(tab == 0L)) f <- droplevels(f)
        Z <- tk$Z
        if (!is.null(Z)) Z <- term_matrix(Z, n, k)
        fac[[k]] <- f
        Zs[k] <- list(Z)
        nc[k] <- if (is.null(Z)) 1L else ncol(Z)
        nlev[k] <- nlevels(f)
        fnames[k] <- if (is.null(tk$name)) paste0("g", k) else tk$name
    }
    Gp <- as.integer(c(0L, cumsum(nc * nlev)))
    q <- Gp[nt + 1L]
    ## rows and values of every column, term after term, effect after
    ## effect, written by the library into Zt's slots in one pass
    per_col <- sum(nc)
    zs <- .Call(C_ruvo_zt_slots, fac, Gp, nc, nlev, Zs)
    rows <- vals <- NULL
    if (keep) {
        rows <- matrix(zs[[1L]], per_col, n)
        vals <- matrix(zs[[3L]], per_col, n)
    }
    Zt <- csc_matrix(zs[[1L]], zs[[2L]], zs[[3L]], c(q, n))
    rm(zs)
    ## one flist element per distinct grouping factor
    ufn <- unique(fnames)
    flist <- fac[match(ufn, fnames)]
    names(flist) <- ufn
    attr(flist, "assign") <- match(fnames, ufn)
    ST <- lapply(nc, function(m) matrix(0, m, m))
    names(ST) <- fnames
    cnames <- lapply(Zs, function(Z) if (is.null(Z)) "(Intercept)" else colnames(Z))
    names(cnames) <- fnames
    if (!keep) Zs <- fac <- NULL
    list(Zt = Zt, Gp = Gp, flist = flist, ST = ST, cnames = cnames,
         nc = nc, nlev = nlev, fac = fac, Zs = Zs, rows = rows, vals = vals)
}

## Makes room in R's heap, in one step, for the vectors of the data's length
## that mer_build allocates for a linear or generalized model and keeps in
## the object (Zt's and A's slots, the observation-length slots): without it
## the heap grows by a fifth at a time, each step after a full collection.
## A linear model gets a quarter more, the free share R keeps after a
## collection; a generalized one, whose evaluations make more garbage, none
## (room beyond the object's lets garbage stay resident longer, raising the
## peak memory), nor do the work vectors of the first evaluations count.
## Models below 32 MB of such vectors are left to R's own steps.
reserve_heap <- function(n, p, terms, kind, weighted, offset) {
    per_col <- sum(vapply(terms, function(t) if (is.null(t$Z)) 1L
                                             else as.integer(NCOL(t$Z)), 1L))
    nnz <- as.double(n) * per_col
    bytes <- 20 * nnz + 4 * n + 24 * n +
        (if (weighted) 24 * n else 0) + (if (offset) 8 * n else 0) +
        (if (kind == "lmm") 0 else 40 * n + 8 * nnz)
    bytes <- (if (kind == "lmm") 1.25 else 1) * bytes
    if (bytes >= 32 * 2^20)
        tryCatch(.Call(C_ruvo_reserve_heap, bytes), error = function(e) NULL)
    invisible(bytes)
}

## Family codes of the library: link code (dims lnkTyp) and variance code
## (dims vTyp) of a stats family object; an error for what it lacks.
family_codes <- function(family) {
    lnk <- link_codes[family$link]
    vt <- variance_codes[family$family]
    if (is.na(vt))
        stop(gettextf("family '%s' is not available", family$family))
    if (is.na(lnk) || !family$link %in% library_links)
        stop(gettextf("link '%s' is not available", family$link))
    c(lnkTyp = unname(lnk), vTyp = unname(vt))
}

## The response of a generalized model and its prior weights: a binomial
## response may be a 0/1 vector, a factor (first level = failure), a
## logical or a two-column matrix of successes and failures, which becomes
## proportions weighted by the totals.
glm_response <- function(y, weights, family) {
    if (family$family == "binomial") {
        if (is.factor(y)) y <- as.numeric(y != levels(y)[1L])
        if (is.matrix(y) && ncol(y) == 2L) {
            tot <- y[, 1L] + y[, 2L]
            if (any(tot <= 0))
                stop("a binomial response needs positive totals")
            weights <- if (is.null(weights)) tot else weights * tot
            y <- y[, 1L] / tot
        }
    }
    if (is.matrix(y) && ncol(y) != 1L)
        stop("the response must be a vector")
    list(y = as.vector(as.double(y)), weights = weights)
}

## Starting fixed effects of a generalized model: a few steps of
## iteratively reweighted least squares from the family's starting means,
## as glm.fit begins, without iterating to its convergence (the fit moves
## the fixed effects with the covariance parameters anyway).  Stops when X
## does not have full column rank.
glm_start <- function(X, y, weights, offset, family, steps = 2L) {
    p <- ncol(X)
    if (!p) return(numeric(0))
    ## rank from the p x p crossproduct (no copy of X): pivoted Cholesky
    XtX <- base::crossprod(X)
    dg <- diag(XtX)
    dg[dg < .Machine$double.xmin] <- .Machine$double.xmin   # (pmax, without its first call)
    sc <- sqrt(dg)
    ## (chol(pivot = TRUE)'s rank, without R's LAPACK module)
    R <- .Call(C_ruvo_chol, XtX / base::tcrossprod(sc), TRUE, 1e-12)
    if (attr(R, "rank") < p)
        stop("fixed-effects model matrix is rank deficient")
    ## binomial and Poisson: the same steps in the library, without R's
    ## work vectors
    codes <- tryCatch(family_codes(family), error = function(e) NULL)
    if (!is.null(codes) && codes[["vTyp"]] %in% variance_codes[c("binomial", "poisson")]) {
        beta <- .Call(C_glmm_start, X, as.double(y),
                      if (is.null(weights)) numeric(0) else as.double(weights),
                      if (is.null(offset)) numeric(0) else as.double(offset),
                      as.integer(codes), as.integer(steps))
        if (!is.null(beta)) return(beta)
        return(glm_fit_start(X, y, weights, offset, family))
    }
    irls_start(X, y, weights, offset, family, steps)
}

## glm_start's steps in R, for the families the library has no steps for;
## a plain GLM fit when they fail.
irls_start <- function(X, y, weights, offset, family, steps) {
    w0 <- if (is.null(weights)) rep(1, length(y)) else weights
    off <- if (is.null(offset)) 0 else offset
    mu <- family_start(family, y, w0)$mustart
    eta <- family$linkfun(mu)
    beta <- NULL
    for (it in seq_len(steps)) {
        me <- family$mu.eta(eta)
        w <- w0 * me^2 / family$variance(mu)
        z <- eta - off + (y - mu) / me
        bad <- !(is.finite(w) & is.finite(z) & w > 0)
        if (all(bad)) break
        if (any(bad)) w[bad] <- z[bad] <- 0
        Xw <- X * w
        b <- tryCatch(drop(solve(base::crossprod(Xw, X), base::crossprod(Xw, z))),
                      error = function(e) NULL)
        rm(Xw, me, z)
        if (is.null(b) || !all(is.finite(b))) break
        eta_b <- drop(X %*% b) + off
        mu_b <- family$linkinv(eta_b)
        if (!all(is.finite(mu_b)) || !family$valideta(eta_b) ||
            !family$validmu(mu_b))
            break
        beta <- b
        eta <- eta_b
        mu <- mu_b
    }
    if (is.null(beta)) beta <- glm_fit_start(X, y, weights, offset, family)
    beta
}

## The fixed effects of a plain GLM fit (stats::glm.fit); stops when some
## are not estimable.
glm_fit_start <- function(X, y, weights, offset, family) {
    beta <- stats::glm.fit(X, y, weights = weights, offset = offset,
                           family = family)$coefficients
    if (anyNA(beta)) stop("fixed-effects model matrix is rank deficient")
    beta
}

## A single whole number from min to .Machine$integer.max, as an integer
## (as.integer would turn a larger one into NA).
as_count <- function(v, nm, min = 1) {
    if (is.logical(v) && length(v) == 1L && !is.na(v)) v <- as.integer(v)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < min ||
        v > .Machine$integer.max || v != round(v))
        stop(if (min == 1)
                 gettextf("'%s' must be a positive whole number no larger than %d",
                          nm, .Machine$integer.max)
             else gettextf("'%s' must be a whole number of at most %d in size",
                           nm, .Machine$integer.max), call. = FALSE)
    as.integer(v)
}

## The number of quadrature points: a whole number from 1 to ghq_max.
check_nAGQ <- function(nAGQ) {
    if (!is.numeric(nAGQ) || length(nAGQ) != 1L || !is.finite(nAGQ) ||
        nAGQ < 1 || nAGQ != round(nAGQ))
        stop("'nAGQ' must be a positive whole number", call. = FALSE)
    if (nAGQ > ghq_max)
        stop(gettextf("'nAGQ' must be at most %d (the Gauss-Hermite rule is limited to %d points)",
                      ghq_max, ghq_max), call. = FALSE)
    invisible(nAGQ)
}

## The product rule of a nonlinear model evaluates the model at nAGQ^d
## points per level for d random effects per level: at most ghq_max, the
## limit of a single rule, so that no quadrature costs more model
## evaluations than the longest one-dimensional rule.
check_agq_grid <- function(nAGQ, d) {
    if (nAGQ < 2L || d < 2L || nAGQ^d <= ghq_max) return(invisible(nAGQ))
    most <- floor(ghq_max^(1 / d) + 1e-9)
    stop(gettextf("'nAGQ' = %d with %d random effects per level needs %s evaluations of the model per quadrature (nAGQ^%d), more than the %d allowed: use nAGQ <= %d",
                  as.integer(nAGQ), as.integer(d), format(nAGQ^d, big.mark = ","),
                  as.integer(d), ghq_max, as.integer(most)), call. = FALSE)
}

## Gauss-Hermite nodes and weights as the deviance evaluation reads them:
## for the rule (x, w) of weight exp(-x^2), ghx = sqrt(2) x and
## ghw = w exp(x^2), so that sum_k ghw[k] f(ghx[k]) / sqrt(pi) approximates
## the integral of f(z) (2 pi)^(-1/2) dz over the real line: one factor
## 1 / sqrt(pi) per random effect.
## At most ghq_max points (the library's limit, codes.R: beyond about 360
## points the outermost weight underflows and exp(x^2) overflows).

gh_rule <- function(nAGQ) {
    check_nAGQ(nAGQ)
    r <- .Call(C_ruvo_ghq, nAGQ)
    list(ghx = sqrt(2) * r[[1L]], ghw = r[[2L]] * exp(r[[1L]]^2))
}

## Random-effects model matrix of a nonlinear model: q x (n s), block b
## (columns b n + 1 .. b n + n) for parameter b.  A term enters block b
## when one of its effects belongs to parameter b; it then stores all of
## its effects (zeros for those of other parameters), so that A can share
## the pattern.  pars[[k]] names the parameter of each effect of term k.
nl_Zt <- function(re, pars, pnames, n) {
    nt <- length(re$nc)
    start <- c(0L, cumsum(re$nc))
    s <- length(pnames)
    iv <- list()
    xv <- list()
    cnt <- integer(0)
    for (b in seq_len(s)) {
        keep <- integer(0)
        for (k in seq_len(nt))
            if (any(pars[[k]] == pnames[b]))
                keep <- c(keep, start[k] + seq_len(re$nc[k]))
        scale <- unlist(lapply(seq_len(nt), function(k)
            as.numeric(pars[[k]] == pnames[b])))
        rows <- re$rows[keep, , drop = FALSE]
        vals <- re$vals[keep, , drop = FALSE] * scale[keep]
        iv[[b]] <- as.vector(rows)
        xv[[b]] <- as.vector(vals)
        cnt <- c(cnt, rep(length(keep), n))
    }
    csc_matrix(as.integer(unlist(iv)), as.integer(c(0L, cumsum(cnt))),
               as.double(unlist(xv)), c(re$Gp[nt + 1L], n * s))
}

## Fixed-effects matrix of a nonlinear model, n s x p: block b holds the
## model matrix of parameter b (fixed[[b]], n x p_b; NULL means an
## intercept), in its own columns.
nl_X <- function(fixed, pnames, n) {
    s <- length(pnames)
    mats <- lapply(pnames, function(nm) {
        M <- fixed[[nm]]
        if (is.null(M)) M <- matrix(1, n, 1L, dimnames = list(NULL, ""))
        M <- as.matrix(M)
        if (nrow(M) != n)
            stop(gettextf("fixed-effects matrix of '%s' has %d rows, not %d",
                          nm, nrow(M), n))
        colnames(M) <- nl_coef_names(nm, colnames(M), ncol(M))
        M
    })
    p <- vapply(mats, ncol, 1L)
    X <- matrix(0, n * s, sum(p), dimnames = list(NULL,
                unlist(lapply(mats, colnames))))
    off <- 0L
    for (b in seq_len(s)) {
        X[(b - 1L) * n + seq_len(n), off + seq_len(p[b])] <- mats[[b]]
        off <- off + p[b]
    }
    X
}

## The pieces of mer_build that only some kinds of models use, apart, so
## that a linear model's build does not load them.

## A nonlinear model's parameter names (checked) and fixed-effects matrix
## (nl_X, columns in coef_order when given).
nl_fixed_design <- function(nlmodel, pnames, start, X, coef_order, n) {
    if (!is.call(nlmodel) && !is.name(nlmodel))
        stop("'nlmodel' must be a call")
    if (is.null(pnames)) pnames <- names(start)
    pnames <- as.character(pnames)
    s <- length(pnames)
    if (s < 1L || anyDuplicated(pnames) || any(!nzchar(pnames)))
        stop("'pnames' must name the model parameters")
    X <- nl_X(if (is.null(X)) list() else X, pnames, n)
    if (!is.null(coef_order)) {
        if (!setequal(coef_order, colnames(X)) ||
            length(coef_order) != ncol(X))
            stop("'coef_order' must order the columns of the fixed-effects matrix")
        X <- X[, coef_order, drop = FALSE]
    }
    list(pnames = pnames, X = X)
}

## A nonlinear model's random-effects matrices (Cm, of the one-block
## pattern, and Zt, nl_Zt), the environment that evaluates the model and
## its gradient matrix V.
nl_random_design <- function(re, terms, pnames, data, envir, n) {
    pars <- lapply(seq_along(re$nc), function(k) {
        pk <- terms[[k]]$par
        if (is.null(pk) || length(pk) != re$nc[k] || !all(pk %in% pnames))
            stop(gettextf("term %d must name the parameter of each of its effects in 'par'", k))
        as.character(pk)
    })
    ## Cm's pattern is the union of the s blocks, which is the pattern
    ## of the one-block matrix (every term enters some block)
    Cm <- fresh_sparse(re$Zt)
    Zt <- nl_Zt(re, pars, pnames, n)
    env <- new.env(parent = envir)
    if (!is.null(data))
        for (nm in names(data)) assign(nm, fresh(data[[nm]]), envir = env)
    for (nm in pnames) assign(nm, numeric(n), envir = env)
    list(Cm = Cm, Zt = Zt, env = env,
         V = matrix(0, n, length(pnames), dimnames = list(NULL, pnames)))
}

## A nonlinear model's starting fixed effects, in the order of fixef.
nl_start_fixef <- function(start, fixef) {
    p <- length(fixef)
    if (is.null(start) || length(start) != p)
        stop(gettextf("'start' must give the %d fixed effects", p))
    start <- unlist(start)
    if (setequal(names(start), names(fixef))) start <- start[names(fixef)]
    as.double(start)
}

## Prior weights of the builder, checked.
build_weights <- function(weights, n) {
    weights <- as.vector(as.double(weights))
    if (length(weights) != n || any(!is.finite(weights)) ||
        any(weights < 0))
        stop("'weights' must be finite, non-negative and of length n")
    weights
}

## An offset of the builder (n s values), checked.
build_offset <- function(offset, n, s) {
    offset <- as.vector(as.double(offset))
    if (length(offset) != n * s)
        stop(if (s == 1L) "'offset' must have length n"
             else "'offset' must have length n * s")
    offset
}

## The quadrature points per random effect of a generalized or nonlinear
## model, checked against its terms and family.
agq_points <- function(nAGQ, kind, re, linked, family) {
    check_nAGQ(nAGQ)
    nAGQ <- as.integer(nAGQ)
    if (nAGQ > 1L && length(re$flist) != 1L)
        stop("'nAGQ' > 1 needs a single grouping factor")
    if (kind == "nlmm") check_agq_grid(nAGQ, sum(re$nc))
    if (nAGQ > 1L && linked &&
        !family$family %in% c("binomial", "poisson"))
        stop("'nAGQ' > 1 needs a family without a scale parameter")
    nAGQ
}

## The link and variance codes of a generalized or nonlinear model x (a
## nonlinear model without a link: normal residuals, the identity link
## and constant variance), whether it has a scale, and its family.
set_family_codes <- function(x, kind, linked, family, codes, pnames) {
    if (kind == "nlmm") {
        x@dims[c("lnkTyp", "vTyp")] <- c(link_codes[["identity"]],
                                         variance_codes[["gaussian"]])
        x@info$pnames <- pnames
    }
    if (linked) {
        x@dims[["useScale"]] <- as.integer(!family$family %in%
                                           c("binomial", "poisson"))
        x@dims[c("lnkTyp", "vTyp")] <- codes
        x@info$family <- family
    }
    x
}

## mer_build: see the head of this file.  Further arguments by kind:
##
##  * "glmm": family (a stats family object, default binomial()), nAGQ
##    (Gauss-Hermite points per random effect; more than 1 needs a single
##    grouping factor), start (fixed effects; default from a plain GLM fit).
##    y may be any binomial response that glm() takes.
##  * "nlmm": nlmodel, a call that, evaluated in an environment holding the
##    covariates (data) and one vector per model parameter, returns the
##    model values with a "gradient" attribute (n x s, columns in the order
##    of pnames); pnames the parameter names (default names(start)); X a
##    list of n x p_b model matrices by parameter (NULL: one intercept per
##    parameter); start the fixed effects (required); each term carries
##    par, the parameter of each of its effects; envir the enclosure in
##    which nlmodel finds its functions; family (optional) a stats family
##    object: the model then gives the linear predictor, which the family's
##    link maps to the mean (NULL, or gaussian with the identity link:
##    normal residuals about the model); coef_order (optional) the names of
##    the columns of X in the order of fixef (default: parameter after
##    parameter).
mer_build <- function(y, X, terms, weights = NULL, offset = NULL,
                      REML = FALSE, kind = c("lmm", "glmm", "nlmm"),
                      maxIter = 300L, maxFunEvals = 900L, verbose = 0L,
                      family = NULL, nAGQ = 1L, start = NULL,
                      nlmodel = NULL, pnames = NULL, data = NULL,
                      envir = parent.frame(), coef_order = NULL) {
    kind <- match.arg(kind)
    if (kind == "glmm" && is.null(family)) family <- stats::binomial()
    if (is.function(family)) family <- family()
    ## a model with a link: muEta and var are present
    linked <- kind == "glmm" ||
        (kind == "nlmm" && !is.null(family) &&
         !(family$family == "gaussian" && family$link == "identity"))
    if (linked) {
        codes <- family_codes(family)
        resp <- glm_response(y, weights, family)
        y <- resp$y
        weights <- resp$weights
    }
    y <- as.vector(as.double(y))
    n <- length(y)
    s <- 1L
    if (kind == "nlmm") {
        nl <- nl_fixed_design(nlmodel, pnames, start, X, coef_order, n)
        pnames <- nl$pnames
        s <- length(pnames)
        X <- nl$X
    } else {
        X <- as.matrix(X)
        if (nrow(X) != n)
            stop(gettextf("'X' has %d rows, not %d", nrow(X), n))
    }
    ## without row names (n strings the fit never reads); the library only
    ## reads X, so the slot may share the caller's matrix
    if (!is.double(X)) storage.mode(X) <- "double"
    if (!is.null(rownames(X))) rownames(X) <- NULL
    p <- ncol(X)
    if (kind != "nlmm")
        reserve_heap(n, p, terms, kind, weighted = !is.null(weights),
                     offset = !is.null(offset))
    re <- re_structure(terms, n, keep = kind == "nlmm")
    nt <- length(re$ST)
    q <- re$Gp[nt + 1L]
    np <- sum((re$nc * (re$nc + 1L)) %/% 2L)

    if (!is.null(weights)) weights <- build_weights(weights, n)
    if (!is.null(offset)) offset <- build_offset(offset, n, s)

    dims <- named_vector(integer(length(dims_names)), dims_names)
    dims[c("nt", "n", "p", "q", "s", "np")] <- c(nt, n, p, q, s, np)
    dims["isREML"] <- as.integer(isTRUE(REML) && kind == "lmm")
    dims["kind"] <- match(kind, c("lmm", "glmm", "nlmm")) - 1L
    dims["useScale"] <- 1L
    dims["verbose"] <- as_count(verbose, "verbose", min = -.Machine$integer.max)
    dims["maxIter"] <- as_count(maxIter, "maxIter")
    dims["maxFunEvals"] <- as_count(maxFunEvals, "maxFunEvals")

    nAGQ <- if (kind != "lmm") agq_points(nAGQ, kind, re, linked, family)
            else 1L
    dims["nAGQ"] <- nAGQ
    gh <- if (nAGQ > 1L) gh_rule(nAGQ)
          else list(ghx = numeric(0), ghw = numeric(0))

    Zt <- re$Zt
    Cm <- empty_sparse()
    env <- new.env(parent = emptyenv())
    Vmat <- empty_matrix()
    if (kind == "nlmm") {
        nr <- nl_random_design(re, terms, pnames, data, envir, n)
        Cm <- nr$Cm
        Zt <- nr$Zt
        env <- nr$env
        Vmat <- nr$V
    }
    ## A's values are its own; its pattern, which nothing writes, is Zt's
    A <- Zt
    A@x <- fresh(Zt@x)
    .Call(C_mer_ST_initialize, re$ST, re$Gp, Zt)

    ## fixed effects: zero (linear), a plain GLM fit (generalized), given
    ## (nonlinear)
    fixef <- named_vector(numeric(p), colnames(X))
    if (kind == "glmm") {
        beta <- start
        if (is.null(beta)) beta <- glm_start(X, y, weights, offset, family)
        fixef[] <- as.double(beta)
    } else if (kind == "nlmm") fixef[] <- nl_start_fixef(start, fixef)

    weighted <- !is.null(weights)
    ## every slot owns its storage
    x <- s4_object("mer", "ruvo", list(
             dims = dims, Gp = re$Gp, flist = re$flist, Zt = Zt,
             X = X, y = y,
             offset = if (is.null(offset)) numeric(0) else offset * 1,
             pWt = if (weighted) weights * 1 else numeric(0),
             nlmodel = if (kind == "nlmm") nlmodel else NULL, env = env,
             ghx = gh$ghx, ghw = gh$ghw,
             ST = re$ST, fixef = fixef,
             u = numeric(q),
             A = A,
             ## a linear model's factor is analysed on its crossproducts,
             ## formed below; until then the identity's of order q
             L = .Call(C_mer_create_L, if (kind == "lmm") empty_sparse(q)
                                       else if (kind == "nlmm") Cm else A),
             Cm = Cm,
             ## A's pattern with weighted values stands for the weighted
             ## matrix of models with one parameter per observation; a
             ## nonlinear model sums its parameter blocks into Cm
             Cx = if (kind != "nlmm" && (weighted || kind == "glmm"))
                      numeric(length(A@x))
                  else numeric(0),
             RZX = matrix(0, q, p), RX = matrix(0, p, p),
             deviance = named_vector(numeric(length(deviance_names)),
                                     deviance_names),
             eta = numeric(n), mu = numeric(n),
             muEta = if (linked) numeric(n) else numeric(0),
             var = if (linked) numeric(n) else numeric(0),
             sqrtrWt = if (weighted) sqrt(weights)
                       else if (linked) numeric(n) else numeric(0),
             sqrtXWt = if (kind != "lmm") matrix(0, n, s)
                       else if (weighted) matrix(sqrt(weights), n, 1L)
                       else empty_matrix(),
             resid = numeric(n), ranef = numeric(q), V = Vmat,
             cnames = re$cnames, info = list(kind = kind)))
    if (kind != "lmm") x <- set_family_codes(x, kind, linked, family, codes, pnames)
    ## L was analysed on the pattern of the matrix it factors; A from the
    ## starting factors, the mean (other kinds), then the numeric factor
    .Call(C_mer_ST_setPars, x, .Call(C_mer_ST_getPars, x))
    if (kind != "lmm") .Call(C_mer_update_mu, x)
    if (kind == "lmm") {
        ## a linear model is evaluated from its crossproducts, formed once
        ## here (an empty list when they would take more memory than Zt);
        ## L is analysed on Z'WZ, whose pattern is A's product's, and
        ## factored from it
        x@xprod <- .Call(C_mer_create_xprod, x)
        x@L <- .Call(C_mer_create_L, if (length(x@xprod)) x@xprod else x@A)
        ## the numeric factor from the crossproducts (A's values, current,
        ## count as waiting until update_L has run)
        .Call(C_mer_ST_assignPars, x, .Call(C_mer_ST_getPars, x))
    }
    .Call(C_mer_update_L, x)
    if (kind == "lmm") .Call(C_mer_sync_slots, x)
    x
}

## The crossproducts of x: an empty list (the direct route) also for objects
## saved before the slot existed.
xprod_slot <- function(x) if (.hasSlot(x, "xprod")) x@xprod else list()

## A deep copy of a mer object: every vector that the library writes is
## new, so running in-place routines on the copy leaves x unchanged.
mer_copy <- function(x) {
    for (nm in c("dims", "deviance", "fixef", "u", "ranef", "eta", "mu",
                 "muEta", "var", "sqrtrWt", "resid", "Cx", "RZX", "RX",
                 "sqrtXWt", "V"))
        slot(x, nm) <- fresh(slot(x, nm))
    x@ST <- lapply(x@ST, fresh)
    ## the crossproducts' key and the list of the vectors it names are
    ## rewritten in place too
    x@xprod <- lapply(xprod_slot(x), fresh)
    x@A <- fresh_sparse(x@A)
    x@Cm <- fresh_sparse(x@Cm)
    L <- x@L
    for (nm in slotNames(L)) {
        v <- slot(L, nm)
        if (is.numeric(v)) slot(L, nm) <- fresh(v)
    }
    x@L <- L
    env <- new.env(parent = parent.env(x@env))
    for (nm in ls(x@env, all.names = TRUE))
        assign(nm, fresh(get(nm, envir = x@env)), envir = env)
    x@env <- env
    x
}
