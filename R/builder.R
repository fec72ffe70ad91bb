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
##  * kind: "lmm" (more kinds as the package grows).
##
## Layout.  Term k owns rows Gp[k] .. Gp[k+1]-1 of Zt, ordered by effect,
## then level: row Gp[k] + j * nlev_k + l is effect j of level l.  Every
## column (observation) stores every effect of its level for each term,
## zeros included, so that A can share Zt's pattern.  The starting
## covariance factors come from mer_ST_initialize, A from them, and L is the
## factor created from the matrix whose pattern later factorizations use.
##
## Ownership.  The library writes slots in place, so every slot that it
## writes gets storage of its own here: no slot shares a vector with the
## caller's arguments or with another slot.

## A fresh copy of a numeric vector or matrix (attributes kept, bits kept).
fresh <- function(v) {
    if (is.double(v)) v * 1 else if (is.integer(v)) v + 0L else v
}

## A dgCMatrix with storage of its own.
fresh_sparse <- function(M)
    new("dgCMatrix", i = M@i + 0L, p = M@p + 0L, x = fresh(M@x),
        Dim = M@Dim + 0L, Dimnames = M@Dimnames)

empty_matrix <- function() matrix(numeric(0), 0L, 0L)
empty_sparse <- function() new("dgCMatrix")

named_vector <- function(values, names) {
    v <- values
    names(v) <- names
    v
}

## Random-effects structure of a list of terms: Zt, Gp, flist with its
## "assign" attribute, the effect names and the zero ST list.
re_structure <- function(terms, n) {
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
        f <- droplevels(f)
        if (length(f) != n)
            stop(gettextf("grouping factor of term %d has length %d, not %d",
                          k, length(f), n))
        if (anyNA(f))
            stop(gettextf("grouping factor of term %d has missing values", k))
        Z <- tk$Z
        if (is.null(Z)) Z <- matrix(1, n, 1L)
        Z <- as.matrix(Z)
        storage.mode(Z) <- "double"
        if (nrow(Z) != n)
            stop(gettextf("model matrix of term %d has %d rows, not %d",
                          k, nrow(Z), n))
        if (is.null(colnames(Z)))
            colnames(Z) <- if (ncol(Z) == 1L) "(Intercept)"
                           else paste0("V", seq_len(ncol(Z)))
        fac[[k]] <- f
        Zs[[k]] <- Z
        nc[k] <- ncol(Z)
        nlev[k] <- nlevels(f)
        fnames[k] <- if (is.null(tk$name)) paste0("g", k) else tk$name
    }
    Gp <- as.integer(c(0L, cumsum(nc * nlev)))
    q <- Gp[nt + 1L]
    ## rows and values of every column, term after term
    per_col <- sum(nc)
    rows <- matrix(0L, per_col, n)
    vals <- matrix(0, per_col, n)
    off <- 0L
    for (k in seq_len(nt)) {
        lev0 <- as.integer(fac[[k]]) - 1L
        for (j in seq_len(nc[k])) {
            rows[off + j, ] <- Gp[k] + (j - 1L) * nlev[k] + lev0
            vals[off + j, ] <- Zs[[k]][, j]
        }
        off <- off + nc[k]
    }
    Zt <- new("dgCMatrix", i = as.vector(rows), x = as.vector(vals),
              p = as.integer(seq.int(0, by = per_col, length.out = n + 1L)),
              Dim = c(q, as.integer(n)))
    ## one flist element per distinct grouping factor
    ufn <- unique(fnames)
    flist <- fac[match(ufn, fnames)]
    names(flist) <- ufn
    attr(flist, "assign") <- match(fnames, ufn)
    ST <- lapply(nc, function(m) matrix(0, m, m))
    names(ST) <- fnames
    cnames <- lapply(Zs, colnames)
    names(cnames) <- fnames
    list(Zt = Zt, Gp = Gp, flist = flist, ST = ST, cnames = cnames,
         nc = nc, nlev = nlev)
}

mer_build <- function(y, X, terms, weights = NULL, offset = NULL,
                      REML = FALSE, kind = c("lmm"),
                      maxIter = 300L, maxFunEvals = 900L, verbose = 0L) {
    kind <- match.arg(kind)
    y <- as.vector(as.double(y))
    n <- length(y)
    X <- as.matrix(X)
    if (nrow(X) != n) stop(gettextf("'X' has %d rows, not %d", nrow(X), n))
    storage.mode(X) <- "double"
    p <- ncol(X)
    re <- re_structure(terms, n)
    nt <- length(re$ST)
    q <- re$Gp[nt + 1L]
    np <- sum((re$nc * (re$nc + 1L)) %/% 2L)

    if (!is.null(weights)) {
        weights <- as.vector(as.double(weights))
        if (length(weights) != n || any(!is.finite(weights)) ||
            any(weights < 0))
            stop("'weights' must be finite, non-negative and of length n")
    }
    if (!is.null(offset)) {
        offset <- as.vector(as.double(offset))
        if (length(offset) != n) stop("'offset' must have length n")
    }

    dims <- named_vector(integer(length(dims_names)), dims_names)
    dims[c("nt", "n", "p", "q", "s", "np", "nf")] <-
        c(nt, n, p, q, 1L, np, length(re$flist))
    dims["isREML"] <- as.integer(isTRUE(REML))
    dims["useScale"] <- 1L
    dims["nAGQ"] <- 1L
    dims["verbose"] <- as.integer(verbose)
    dims["maxIter"] <- as.integer(maxIter)
    dims["maxFunEvals"] <- as.integer(maxFunEvals)

    Zt <- re$Zt
    A <- fresh_sparse(Zt)
    .Call(C_mer_ST_initialize, re$ST, re$Gp, Zt)

    weighted <- !is.null(weights)
    x <- new("mer",
             dims = dims, Gp = re$Gp, flist = re$flist, Zt = Zt,
             X = X * 1, y = y * 1,
             offset = if (is.null(offset)) numeric(0) else offset * 1,
             pWt = if (weighted) weights * 1 else numeric(0),
             nlmodel = NULL, env = new.env(parent = emptyenv()),
             ghx = numeric(0), ghw = numeric(0),
             ST = re$ST, fixef = named_vector(numeric(p), colnames(X)),
             u = numeric(q),
             A = A, L = .Call(C_mer_create_L, A), Cm = empty_sparse(),
             Cx = if (weighted) numeric(length(A@x)) else numeric(0),
             RZX = matrix(0, q, p), RX = matrix(0, p, p),
             deviance = named_vector(numeric(length(deviance_names)),
                                     deviance_names),
             eta = numeric(n), mu = numeric(n), muEta = numeric(0),
             var = numeric(0),
             sqrtrWt = if (weighted) sqrt(weights) else numeric(0),
             sqrtXWt = if (weighted) matrix(sqrt(weights), n, 1L)
                       else empty_matrix(),
             resid = numeric(n), ranef = numeric(q), V = empty_matrix(),
             cnames = re$cnames, info = list(kind = kind))
    ## L was analysed on A's pattern; A from the starting factors, then
    ## the numeric factor for it
    .Call(C_mer_ST_setPars, x, .Call(C_mer_ST_getPars, x))
    .Call(C_mer_update_L, x)
    x
}

## A deep copy of a mer object: every vector that the library writes is
## new, so running in-place routines on the copy leaves x unchanged.
mer_copy <- function(x) {
    for (nm in c("dims", "deviance", "fixef", "u", "ranef", "eta", "mu",
                 "muEta", "var", "sqrtrWt", "resid", "Cx", "RZX", "RX",
                 "sqrtXWt", "V"))
        slot(x, nm) <- fresh(slot(x, nm))
    x@ST <- lapply(x@ST, fresh)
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
