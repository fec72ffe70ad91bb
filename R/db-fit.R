## The model object of a fit where the data live, and the fitting
## interface on top of it.

## A mixed model whose observations stay in a database: a mer object with
## no rows (Zt and A without columns, the observation slots empty) and dims
## n the number of rows used; its crossproducts, computed by the database,
## are in the xprod slot, and the library evaluates it from them alone.
## Slot db records where the rows are (source, query of the rows used) and
## what the fit cost (queries, scans).
setClass("merDB", contains = "mer", representation(db = "list"))

## TRUE for a model without rows.
rowless <- function(x) is(x, "merDB") && ncol(x@Zt) == 0L

## TRUE for a generalized model fitted where the data live (the library
## sees the linear model of its last pass's working weights).
db_generalized <- function(x) rowless(x) && identical(x@info$kind, "glmm")

## The column named by a fitting function's argument (a bare name or a
## string), or NULL.
db_arg_column <- function(e, what) {
    if (is.null(e)) return(NULL)
    if (is.name(e)) return(deparse1(e))
    if (is.character(e) && length(e) == 1L && !is.na(e)) return(e)
    stop(gettextf("'%s' must name a column of the table (compute it there first)", what),
         call. = FALSE)
}

## The arguments of the in-memory route that a table in a database does
## not take, and na.action.
db_check_args <- function(mc) {
    if (!is.null(mc$subset))
        stop("'subset' does not apply to a table in a database: filter the table first (dplyr::filter() on a lazy table, or a view)",
             call. = FALSE)
    na <- mc$na.action
    if (is.null(na)) return(FALSE)
    nm <- if (is.character(na)) na else deparse1(na)
    if (nm %in% c("na.omit", "na.exclude", "stats::na.omit")) return(FALSE)
    if (nm %in% c("na.fail", "stats::na.fail")) return(TRUE)
    stop("'na.action' for a table in a database must be na.omit or na.fail", call. = FALSE)
}

## Starting scale factors of the working columns Z M of each term (maps:
## the per-term M, NULL for none) from the unweighted sums of squares and
## products of its columns: the builder's start from Zt's rows.
db_start_ST <- function(x, maps = NULL) {
    zs <- x@info$zstats
    nc <- vapply(x@ST, nrow, 1L)
    nlev <- diff(x@Gp) %/% nc
    out <- lapply(seq_along(nc), function(k) {
        M <- if (is.null(maps)) diag(nc[k]) else maps[[k]]
        C <- if (is.null(zs[[k]]$wcross)) zs[[k]]$cross else zs[[k]]$wcross
        d <- diag(crossprod(M, C %*% M))
        S <- matrix(0, nc[k], nc[k])
        diag(S) <- sqrt(nlev[k] / (0.375 * d))
        S
    })
    names(out) <- names(x@ST)
    out
}

## The column maps of the optimizer (std_map, mild_to_identity) from the
## columns' sums, ranges and sums of squares; NULL when all are the
## identity.  With mild = FALSE, every term's standardizing map as it is.
db_maps <- function(x, mild = TRUE) {
    zs <- x@info$zstats
    n <- x@dims[["n"]]
    maps <- lapply(zs, function(z) {
        nc <- length(z$sum)
        M <- diag(nc)
        const <- which(z$range[, 1L] == z$range[, 2L] & z$range[, 1L] != 0)
        c0 <- if (length(const)) const[1L] else 0L
        first <- z$range[, 1L]
        if (c0) M[c0, c0] <- 1 / first[c0]
        for (j in seq_len(nc)) {
            if (j %in% const) next
            if (c0) {
                m <- z$sum[j] / n
                s <- sqrt(max(z$cross[j, j] / n - m^2, 0))
                if (!is.finite(s) || s == 0) next
                M[j, j] <- 1 / s
                M[c0, j] <- -m / (s * first[c0])
            } else {
                s <- sqrt(z$cross[j, j] / n)
                if (!is.finite(s) || s == 0) next
                M[j, j] <- 1 / s
            }
        }
        M
    })
    if (!mild) return(maps)
    maps <- lapply(maps, mild_to_identity)
    if (all(vapply(maps, function(M) identical(M, diag(nrow(M))), TRUE))) return(NULL)
    maps
}

## The crossproducts of the working columns Z B (B block diagonal: M of
## each term on the effects of every level), on the pattern of x's.
db_xprod_mapped <- function(x, maps) {
    xp <- x@xprod
    q <- length(xp$Gp) - 1L
    nc <- vapply(x@ST, nrow, 1L)
    nlev <- diff(x@Gp) %/% nc
    B <- Matrix::bdiag(lapply(seq_along(nc), function(k)
        kronecker(maps[[k]], Matrix::Diagonal(nlev[k]))))
    B <- methods::as(B, "CsparseMatrix")
    G <- new("dsCMatrix", p = xp$Gp, i = xp$Gi, x = xp$Gx, Dim = c(q, q), uplo = "U")
    P <- methods::as(Matrix::crossprod(B, G %*% B), "TsparseMatrix")
    col <- rep.int(seq_len(q) - 1L, diff(xp$Gp))
    at <- match(as.double(col) * q + xp$Gi, as.double(P@j) * q + P@i)
    out <- lapply(xp, fresh)
    out$Gx <- ifelse(is.na(at), 0, P@x[at])
    out$ZtWX <- matrix(as.matrix(Matrix::crossprod(B, xp$ZtWX)), q, ncol(xp$ZtWX))
    out$ZtWr <- as.vector(Matrix::crossprod(B, xp$ZtWr))
    out
}

## The checks of check_model() for a model without rows: its sizes and the
## layout of its crossproducts ('bad' stops with a message).
db_check_model <- function(x, bad) {
    d <- x@dims
    q <- d[["q"]]; p <- d[["p"]]
    xp <- x@xprod
    nc <- vapply(x@ST, nrow, 1L)
    if (length(x@Gp) != d[["nt"]] + 1L || x@Gp[length(x@Gp)] != q ||
        sum((nc * (nc + 1L)) %/% 2L) != d[["np"]] || any(diff(x@Gp) %% nc != 0L))
        bad("the terms do not match dims")
    if (length(xp$Gp) != q + 1L || length(xp$Gi) != xp$Gp[q + 1L] ||
        length(xp$Gx) != length(xp$Gi) || !identical(dim(xp$ZtWX), c(q, p)) ||
        length(xp$ZtWr) != q || length(xp$XtWr) != p || length(x@fixef) != p ||
        length(x@u) != q || length(x@ranef) != q || x@L@Dim[1L] != q)
        bad("the crossproducts do not match dims")
    x
}

## The crossproducts in the library's layout (Z'WZ: its upper triangle,
## kept as it is when as$G holds no more).
db_xprod <- function(as, ref) {
    q <- length(as$G$p) - 1L
    p <- length(ref$beta0)
    G <- .Call(C_ruvo_db_upper, as$G$p, as$G$i, as$G$x)
    list(Gp = G$p, Gi = G$i, Gx = G$x,
         ZtWX = matrix(as$ZWX + 0, q, p), XtWX = ref$XWX + 0,
         ZtWr = as$ZWr + 0, XtWr = as$XWr + 0, beta0 = as.double(ref$beta0),
         scalars = as.double(as$rWr), state = 0L,
         key = raw(14L * 8L), refs = vector("list", 7L))
}

## The model object from the assembled crossproducts.
db_build <- function(plan, ref, lay, as, REML, control) {
    nt <- length(lay$nc)
    q <- lay$Gp[nt + 1L]
    p <- length(ref$beta0)
    np <- sum((lay$nc * (lay$nc + 1L)) %/% 2L)
    tnames <- vapply(plan$random, `[[`, "", "name")
    ufn <- unique(tnames)
    flist <- lapply(ufn, function(nm) factor(character(0), levels = lay$glev[[nm]]))
    names(flist) <- ufn
    attr(flist, "assign") <- match(tnames, ufn)
    ST <- lapply(lay$nc, function(m) matrix(0, m, m))
    names(ST) <- tnames
    cnames <- lay$cnames
    names(cnames) <- tnames
    dims <- named_vector(integer(length(dims_names)), dims_names)
    dims[c("nt", "n", "p", "q", "s", "np")] <-
        c(nt, as.integer(ref$n), p, q, 1L, np)
    dims["isREML"] <- as.integer(isTRUE(REML))
    dims["useScale"] <- 1L
    dims["nAGQ"] <- 1L
    dims["verbose"] <- control$verbose
    dims["maxIter"] <- control$maxIter
    dims["maxFunEvals"] <- control$maxFunEvals
    xp <- db_xprod(as, ref)
    x <- new("merDB")
    x@dims <- dims
    x@Gp <- lay$Gp
    x@flist <- flist
    x@Zt <- new("dgCMatrix", Dim = c(q, 0L), p = 0L)
    x@A <- new("dgCMatrix", Dim = c(q, 0L), p = 0L)
    x@X <- matrix(numeric(0), 0L, p, dimnames = list(NULL, ref$cols))
    x@ST <- ST
    x@fixef <- named_vector(numeric(p), ref$cols)
    x@u <- numeric(q)
    x@ranef <- numeric(q)
    x@L <- .Call(C_mer_create_L, xp)
    x@Cm <- empty_sparse()
    x@RZX <- matrix(0, q, p)
    x@RX <- matrix(0, p, p)
    x@deviance <- named_vector(numeric(length(deviance_names)), deviance_names)
    x@sqrtXWt <- empty_matrix()
    x@V <- empty_matrix()
    x@env <- new.env(parent = emptyenv())
    x@xprod <- xp
    x@cnames <- cnames
    x@info <- list(kind = "lmm", zstats = ref$zstats, weight_unit = ref$weight_unit)
    x@ST <- db_start_ST(x)
    .Call(C_mer_ST_setPars, x, .Call(C_mer_ST_getPars, x))
    x
}

## The model formula of a database fit, given as a formula or a string.
db_formula <- function(formula) {
    if (is.character(formula)) formula <- stats::as.formula(formula)
    if (!inherits(formula, "formula")) stop("'formula' must be a formula", call. = FALSE)
    formula
}

## lmm() on a table in a database (see lmm's help): the queries, the
## object, the fit.  Temporary tables are removed on every way out.
db_lmm <- function(mc, formula, data, REML, contrasts, control) {
    na_fail <- db_check_args(mc)
    formula <- db_formula(formula)
    src <- db_source(data)
    on.exit(db_cleanup(src), add = TRUE)
    plan <- db_plan(formula, src, db_arg_column(mc$weights, "weights"),
                    db_arg_column(mc$offset, "offset"), contrasts)
    rs <- db_row_sql(src, plan)
    t0 <- proc.time()[["elapsed"]]
    ref <- db_reference(db_pass1(src, plan, rs), plan, na_fail)
    rsql <- db_residual_sql(src, plan, ref)
    pairs <- db_pairs(plan)
    acc <- db_pair_state(plan, ref)
    for (i in seq_along(pairs))
        db_pair_stream(src, acc, plan, ref, db_pass2(src, plan, ref, rsql, pairs[[i]], i == 1L))
    t_scan <- proc.time()[["elapsed"]]
    fin <- db_pair_finish(acc, plan, ref)
    rm(acc)
    lay <- fin$lay
    as <- fin$as
    rm(fin)
    db_check_groups(lay, ref$n)
    t1 <- proc.time()[["elapsed"]]
    x <- db_build(plan, ref, lay, as, REML, control)
    rm(as)
    x <- with_fit_messages(fit_mer(x))
    x <- set_info(x, db_info(plan, ref, lay), mc, control, REML = REML,
                  family = stats::gaussian())
    x@db <- list(label = src$label, engine = src$engine, queries = src$log$sql,
                 scans = src$log$scans, rows = ref$nall, dropped = ref$dropped_rows,
                 sumlogw = ref$sumlogw,
                 source = list(con = src$con, from = src$from, label = src$label,
                               close = src$close),
                 plan = plan, ref = db_ref_small(ref, plan), layout = lay,
                 time_queries = t_scan - t0, time_assembly = t1 - t_scan,
                 time_fit = proc.time()[["elapsed"]] - t1)
    check_evaluation(x)
    check_convergence(x)
    x
}

## What the queries of the fit's rows need of the reference fit.
db_ref_small <- function(ref, plan) {
    out <- ref[c("lev", "keep", "mono", "cols")]
    out$zstats <- lapply(seq_along(plan$random), function(k)
        list(mono = db_cell_matrix(plan$random[[k]]$design, data.frame(row.names = 1L))$mono))
    out
}

## The grouping factors' checks of the in-memory route.
db_check_groups <- function(lay, n) {
    for (nm in names(lay$glev)) {
        nl <- length(lay$glev[[nm]])
        if (nl < 2L)
            stop(gettextf("grouping factor '%s' has only one level", nm), call. = FALSE)
        if (nl >= n)
            stop(gettextf("grouping factor '%s' has as many levels as observations (%d): its random effects cannot be told from the residual",
                          nm, as.integer(n)), call. = FALSE)
    }
}

## What the methods read from a fit's info: formula, terms, levels.
db_info <- function(plan, ref, lay) {
    rterms <- plan$parsed$random
    for (k in seq_along(rterms)) {
        rterms[[k]]$levels <- lay$glev[[rterms[[k]]$name]]
        des <- plan$random[[k]]$design
        rterms[[k]]$xlev <- lay$lev[des$factors]
    }
    list(formula = plan$formula, fixed = plan$parsed$fixed, terms = plan$tX,
         xlevels = ref$lev[plan$fixed$factors], contrasts = ref$contrasts,
         dropped = ref$dropped, random = rterms, frame = NULL, na.action = NULL,
         yname = deparse1(plan$formula[[2L]]), assign = ref$assign,
         has_offset = length(plan$offset) > 0L)
}
