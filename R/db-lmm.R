## Linear mixed models fitted where the data live: the two passes of
## queries, the crossproducts they give, and the model object without rows
## that the optimizer fits from them.

## ------------------------------------------------------------- helpers

## Monomials of a design's columns (the intercept's is empty).
design_monos <- function(des) unique(c(list(character(0)), des$term_mono))

## Every product key a b of two monomial lists.
pair_keys <- function(A, B, w = TRUE, rpow = 0L)
    unlist(lapply(A, function(a) lapply(B, function(b) mom_key(c(a, b), w, rpow))))

## The cells of a query result for the factor variables vars: per row the
## index of its cell, and a frame of the cells with the variables as
## factors of the levels lev (a list by variable).
result_cells <- function(res, vars, lev) {
    n <- nrow(res)
    if (!length(vars))
        return(list(id = 1L, frame = data.frame(row.names = 1L)))
    codes <- lapply(vars, function(v) match(as.character(res[[v]]), lev[[v]]))
    id <- codes[[1L]]
    for (i in seq_along(vars)[-1L])
        id <- (id - 1) * length(lev[[vars[i]]]) + codes[[i]]
    u <- unique(id)
    first <- match(u, id)
    frame <- as.data.frame(lapply(stats::setNames(vars, vars), function(v)
        factor(lev[[v]][codes[[match(v, vars)]][first]], levels = lev[[v]])))
    list(id = match(id, u), frame = frame)
}

## The parts d of design des per row of a query result (rows x columns),
## with the column monomials.
row_parts <- function(des, res, lev) {
    cl <- result_cells(res, des$factors, lev)
    cm <- db_cell_matrix(des, cl$frame)
    ## a single cell: its row stands for every row (recycled)
    D <- if (nrow(cl$frame) == 1L) cm$D else cm$D[cl$id, , drop = FALSE]
    list(D = D, mono = cm$mono, cols = colnames(cm$D),
         assign = cm$assign, contrasts = cm$contrasts)
}

## Levels (as a factor's) and per-row codes of a grouping factor of parts
## in a query result; lev: the levels of each part.
group_codes <- function(res, parts, lev) {
    codes <- lapply(parts, function(v) match(as.character(res[[v]]), lev[[v]]))
    if (length(parts) == 1L)
        return(list(code = codes[[1L]], levels = lev[[parts]],
                    parts = stats::setNames(list(lev[[parts]]), parts)))
    key <- codes[[1L]]
    for (i in seq_along(parts)[-1L])
        key <- (key - 1) * length(lev[[parts[i]]]) + codes[[i]]
    u <- sort(unique(key))
    ## the part values of every level, from its key
    pv <- lapply(seq_along(parts), function(i) {
        div <- prod(vapply(parts[-seq_len(i)], function(v) length(lev[[v]]), 1))
        ci <- ((u - 1) %/% div) %% length(lev[[parts[i]]]) + 1
        lev[[parts[i]]][ci]
    })
    names(pv) <- parts
    list(code = match(key, u), levels = do.call(paste, c(unname(pv), sep = ":")),
         key = u, parts = pv)
}

## ----------------------------------------------------------- the passes

## Pass 1: per cell of the factor variables (fixed and random left sides),
## the row counts by status (1 used, 0 a missing value, 2 a weight <= 0),
## missing values by column, X'WX, X'W(y - offset), unweighted X'X, and
## the unweighted moments of each term's columns.
db_pass1 <- function(src, plan, rs, run = TRUE) {
    fx <- plan$fixed
    keys <- unique(c(fx$factors, unlist(lapply(plan$random, function(r)
        r$design$factors))))
    MX <- design_monos(fx)
    weighted <- !is.null(rs$w)
    mk <- c(pair_keys(MX, MX), if (weighted) pair_keys(MX, MX, FALSE),
            pair_keys(MX, list(character(0)), TRUE, 1L))
    for (r in plan$random) {
        MZ <- design_monos(r$design)
        mk <- c(mk, pair_keys(MZ, MZ, FALSE), pair_keys(MZ, list(character(0)), FALSE),
                if (weighted) pair_keys(MZ, MZ, TRUE))
    }
    ms <- mom_select(src, mk, rs$w, rs$y0)
    status <- if (weighted)
                  sprintf("CASE WHEN %s THEN (CASE WHEN %s > 0 THEN 1 ELSE 2 END) ELSE 0 END",
                          rs$complete, rs$w)
              else sprintf("CASE WHEN %s THEN 1 ELSE 0 END", rs$complete)
    nulls <- vapply(seq_along(plan$used), function(i)
        sprintf("SUM(CASE WHEN %s IS NULL THEN 1 ELSE 0 END) AS %s",
                sql_col(src, plan$used[i]), sql_id(src, paste0("na", i))), "")
    extra <- c(sprintf("MIN(%s) AS %s", rs$y0, sql_id(src, "y0min")),
               sprintf("MAX(%s) AS %s", rs$y0, sql_id(src, "y0max")),
               if (weighted) sprintf("MIN(%s) AS %s", rs$w, sql_id(src, "wmin")),
               if (weighted) sprintf("SUM(CASE WHEN %s > 0 THEN %s(%s) ELSE 0 END) AS %s",
                                     rs$w, if (src$engine == "sqlite") "log" else "LN",
                                     rs$w, sql_id(src, "sumlogw")))
    zmono <- unique(unlist(lapply(plan$random, function(r) r$design$term_mono),
                           recursive = FALSE))
    zmono <- zmono[lengths(zmono) > 0L]
    for (i in seq_along(zmono)) {
        e <- sql_prod(vapply(zmono[[i]], function(v) sql_num(src, v), ""))
        extra <- c(extra, sprintf("MIN(%s) AS %s", e, sql_id(src, paste0("zmin", i))),
                   sprintf("MAX(%s) AS %s", e, sql_id(src, paste0("zmax", i))))
    }
    kc <- vapply(keys, function(v) sql_col(src, v), "")
    sel <- c(if (length(keys)) sprintf("%s AS %s", kc, sql_id(src, keys)),
             sprintf("%s AS %s", status, sql_id(src, "ruvo_ok")),
             sprintf("COUNT(*) AS %s", sql_id(src, "ruvo_n")), nulls, extra, ms$sql)
    sql <- sprintf("SELECT %s FROM %s AS %s GROUP BY %s",
                   paste(sel, collapse = ", "), src$from, sql_id(src, "ruvo_s"),
                   paste(c(kc, status), collapse = ", "))
    if (!run) return(sql)
    res <- db_get(src, sql, "the reference fit of the fixed effects")
    list(res = res, keys = ms$keys, zmono = zmono, factors = keys)
}

## The reference fit from pass 1: counts, levels of the factor variables,
## the fixed design (rank-deficient columns dropped as the in-memory fit
## drops them), X'WX, beta0 and the per-term moments of Z's columns.
db_reference <- function(p1, plan, na_fail = FALSE) {
    res <- p1$res
    st <- as.integer(res$ruvo_ok)
    nall <- sum(as.double(res$ruvo_n))
    if (!nall) stop("the table has no rows", call. = FALSE)
    drop_na <- sum(as.double(res$ruvo_n[st == 0L]))
    if (drop_na > 0) {
        nas <- vapply(seq_along(plan$used), function(i)
            sum(as.double(res[[paste0("na", i)]][st == 0L]), na.rm = TRUE), 1)
        which_na <- plan$used[nas > 0]
        if (na_fail)
            stop(gettextf("missing values in column(s) %s", paste(which_na, collapse = ", ")),
                 call. = FALSE)
        if (drop_na == nall)
            stop(gettextf("no rows left after removing missing values (NULL in column(s) %s)",
                          paste(which_na, collapse = ", ")), call. = FALSE)
        message(gettextf("%.0f row(s) with missing values left out of the fit (NULL in %s)",
                         drop_na, paste(sprintf("%s: %.0f", which_na, nas[nas > 0]),
                                        collapse = ", ")))
    }
    if (!is.null(plan$weights) && any(st == 2L)) {
        if (any(res$wmin[st == 2L] < 0, na.rm = TRUE))
            stop("'weights' must not be negative", call. = FALSE)
        nz <- sum(as.double(res$ruvo_n[st == 2L]))
        message(gettextf("%.0f observation(s) with zero weight left out of the fit", nz))
    }
    ok <- res[st == 1L, , drop = FALSE]
    n <- sum(as.double(ok$ruvo_n))
    if (!n) stop("all weights are zero", call. = FALSE)
    if (n > .Machine$integer.max)
        stop(gettextf("%.0f rows: more than the %d observations a model can count",
                      n, .Machine$integer.max), call. = FALSE)
    lev <- lapply(stats::setNames(p1$factors, p1$factors), function(v) db_levels(ok[[v]]))
    for (v in plan$fixed$factors)
        if (length(lev[[v]]) < 2L)
            stop(gettextf("variable '%s' has a single level: contrasts need at least two",
                          v), call. = FALSE)
    y0r <- range(c(ok$y0min, ok$y0max))
    if (y0r[1L] == y0r[2L])
        stop("the response (less any offset) is constant: nothing is left to estimate the variances from",
             call. = FALSE)
    fx <- plan$fixed
    rp <- row_parts(fx, ok, lev)
    keys <- p1$keys
    p <- ncol(rp$D)
    xx <- function(w) {
        M <- matrix(0, p, p)
        for (j in seq_len(p)) for (k in j:p) {
            M[j, k] <- M[k, j] <- sum(rp$D[, j] * rp$D[, k] *
                                      mom(ok, keys, mom_key(c(rp$mono[[j]], rp$mono[[k]]), w)))
        }
        M
    }
    XWX <- xx(TRUE)
    XX <- if (is.null(plan$weights)) XWX else xx(FALSE)
    keep <- full_rank_columns(XX)
    dropped <- character(0)
    if (!all(keep)) {
        dropped <- rp$cols[!keep]
        message(gettextf("fixed-effects model matrix is rank deficient: dropping %d column(s): %s",
                         sum(!keep), paste(dropped, collapse = ", ")))
    }
    XWy <- vapply(seq_len(p), function(j)
        sum(rp$D[, j] * mom(ok, keys, mom_key(rp$mono[[j]], TRUE, 1L))), 1)
    XWX <- XWX[keep, keep, drop = FALSE]
    R <- chol(XWX)
    beta0 <- backsolve(R, backsolve(R, XWy[keep], transpose = TRUE))
    ## per term: unweighted sums of the columns and of their products
    zstats <- lapply(plan$random, function(r) {
        zp <- row_parts(r$design, ok, lev)
        nc <- ncol(zp$D)
        C <- matrix(0, nc, nc)
        CW <- NULL
        s1 <- numeric(nc)
        rng <- matrix(0, nc, 2L)
        for (i in seq_len(nc)) {
            s1[i] <- sum(zp$D[, i] * mom(ok, keys, mom_key(zp$mono[[i]], FALSE)))
            for (j in i:nc)
                C[i, j] <- C[j, i] <- sum(zp$D[, i] * zp$D[, j] *
                                          mom(ok, keys, mom_key(c(zp$mono[[i]], zp$mono[[j]]), FALSE)))
            if (!is.null(plan$weights)) {
                if (is.null(CW)) CW <- matrix(0, nc, nc)
                for (j in i:nc)
                    CW[i, j] <- CW[j, i] <- sum(zp$D[, i] * zp$D[, j] *
                        mom(ok, keys, mom_key(c(zp$mono[[i]], zp$mono[[j]]), TRUE)))
            }
            m <- zp$mono[[i]]
            if (!length(m)) lo <- hi <- zp$D[, i]
            else {
                zi <- match(list(m), p1$zmono)
                a <- zp$D[, i] * ok[[paste0("zmin", zi)]]
                b <- zp$D[, i] * ok[[paste0("zmax", zi)]]
                lo <- pmin(a, b); hi <- pmax(a, b)
            }
            rng[i, ] <- c(min(lo), max(hi))
        }
        list(sum = s1, cross = C, wcross = CW, range = rng, cols = zp$cols)
    })
    ywmean <- sum(mom(ok, keys, mom_key(character(0), TRUE, 1L))) /
        sum(mom(ok, keys, mom_key(character(0), TRUE)))
    list(n = n, nall = nall, dropped_rows = drop_na, lev = lev, keep = keep,
         ywmean = ywmean,
         sumlogw = if (is.null(plan$weights)) 0 else sum(as.double(ok$sumlogw)),
         weight_unit = if (is.null(plan$weights)) 1
                       else mom_total(ok, keys, rp) / n,
         cols = rp$cols[keep], dropped = dropped, XWX = XWX, beta0 = beta0,
         assign = rp$assign[keep], contrasts = rp$contrasts, zstats = zstats,
         mono = rp$mono[keep])
}

## The sum of the weights of the rows used (the intercept's X'WX entry,
## whatever X holds).
mom_total <- function(ok, keys, rp) sum(mom(ok, keys, mom_key(character(0), TRUE)))

## Columns of a crossproduct matrix kept as qr() keeps the columns of X:
## in order, a column whose norm after projection on the kept ones falls
## below 1e-7 of its own is dropped.
full_rank_columns <- function(XX, tol = 1e-7) {
    p <- ncol(XX)
    keep <- logical(p)
    for (j in seq_len(p)) {
        k <- which(keep)
        d <- XX[j, j]
        if (length(k)) {
            b <- tryCatch(solve(XX[k, k, drop = FALSE], XX[k, j]), error = function(e) NULL)
            if (!is.null(b)) d <- XX[j, j] - sum(XX[j, k] * b)
        }
        keep[j] <- XX[j, j] > 0 && d > tol^2 * XX[j, j]
    }
    keep
}

## The SQL of the reduced response r = y - offset - X beta0 in a row: the
## coefficients of each monomial are numbers, or columns of a small
## temporary table of the cells of the fixed factors, joined on them.
db_residual_sql <- function(src, plan, ref) {
    fx <- plan$fixed
    monos <- unique(ref$mono)
    ids <- vapply(ref$mono, function(m) match(list(m), monos), 1L)
    if (!length(fx$factors)) {
        cf <- vapply(seq_along(monos), function(a) sum(ref$beta0[ids == a]), 1)
        terms <- vapply(seq_along(monos), function(a)
            sql_prod(c(sql_lit(cf[a]), vapply(monos[[a]], function(v) sql_num(src, v), ""))), "")
        xb <- paste(terms, collapse = " + ")
        return(list(r = sprintf("(%s - (%s))", db_row_sql(src, plan)$y0, xb),
                    join = "", xb = xb))
    }
    ## one row per cell: the factor values and the coefficients
    lev <- ref$lev[fx$factors]
    cells <- expand.grid(lapply(lev, function(l) factor(l, levels = l)),
                         KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    D <- db_cell_matrix(fx, cells)$D[, ref$keep, drop = FALSE]
    tab <- data.frame(lapply(cells, as.character), stringsAsFactors = FALSE)
    for (a in seq_along(monos))
        tab[[paste0("c", a)]] <- drop(D[, ids == a, drop = FALSE] %*% ref$beta0[ids == a])
    ## the key columns with the source's own types
    for (v in fx$factors) tab[[v]] <- db_cast_back(tab[[v]], plan$types[[v]])
    name <- db_temp(src, tab)
    terms <- vapply(seq_along(monos), function(a)
        sql_prod(c(sql_col(src, paste0("c", a), "ruvo_k"),
                   vapply(monos[[a]], function(v) sql_num(src, v), ""))), "")
    on <- paste(sprintf("%s = %s", vapply(fx$factors, function(v) sql_col(src, v), ""),
                        vapply(fx$factors, function(v) sql_col(src, v, "ruvo_k"), "")),
                collapse = " AND ")
    xb <- paste(terms, collapse = " + ")
    list(r = sprintf("(%s - (%s))", db_row_sql(src, plan)$y0, xb), xb = xb,
         join = sprintf(" JOIN %s AS %s ON %s", sql_id(src, name), sql_id(src, "ruvo_k"), on))
}

## Level values (as read back into R) converted to the R type of the column.
db_cast_back <- function(v, type)
    switch(type, integer = as.integer(v), numeric = as.numeric(v),
           logical = as.logical(v), as.character(v))

## The grouping factors' pairs to query: all pairs of distinct factors, or
## the single factor.
db_pairs <- function(plan) {
    g <- plan$groups
    if (length(g) == 1L) return(list(g))
    utils::combn(g, 2L, simplify = FALSE)
}

## Pass 2: one query per pair of grouping factors, grouped by their parts,
## the left-side factors of their terms and the fixed factors, with the
## moments of Z'WZ, Z'WX, Z'Wr (and, in the first, X'Wr and r'Wr): the
## query (run = FALSE) or what db_pair_stream() needs to run it.
db_pass2 <- function(src, plan, ref, rsql, pair, first, rs = db_row_sql(src, plan),
                     extra = character(0), run = TRUE) {
    terms <- which(vapply(plan$random, `[[`, "", "name") %in% pair)
    parts <- unique(unlist(lapply(plan$random[terms], `[[`, "parts")))
    keys <- unique(c(parts, unlist(lapply(plan$random[terms], function(r) r$design$factors)),
                     plan$fixed$factors))
    MX <- unique(ref$mono)
    mk <- character(0)
    for (k in terms) {
        Mk <- design_monos(plan$random[[k]]$design)
        for (l in terms) mk <- c(mk, pair_keys(Mk, design_monos(plan$random[[l]]$design)))
        mk <- c(mk, pair_keys(Mk, MX), pair_keys(Mk, list(character(0)), TRUE, 1L))
    }
    if (first) mk <- c(mk, pair_keys(MX, list(character(0)), TRUE, 1L),
                       mom_key(character(0), TRUE, 2L), pair_keys(MX, MX))
    ms <- mom_select(src, mk, rs$w, rsql$r)
    kc <- vapply(keys, function(v) sql_col(src, v), "")
    cond <- rs$complete
    if (!is.null(rs$w)) cond <- sprintf("%s AND %s > 0", cond, rs$w)
    sel <- c(sprintf("%s AS %s", kc, sql_id(src, keys)),
             sprintf("COUNT(*) AS %s", sql_id(src, "ruvo_n")), ms$sql,
             if (first) extra)
    sql <- sprintf("SELECT %s FROM %s AS %s%s WHERE %s GROUP BY %s",
                   paste(sel, collapse = ", "), src$from, sql_id(src, "ruvo_s"),
                   rsql$join, cond, paste(kc, collapse = ", "))
    if (!run) return(sql)
    list(sql = sql, keys = ms$keys, terms = terms, first = first,
         what = sprintf("the crossproducts of %s",
                        paste(sprintf("'%s'", pair), collapse = " and ")))
}

## ------------------------------------------------------ the assembly
##
## The pair queries' results (at most one row per observed pair of levels
## and cell of the fixed factors) are read chunk by chunk: each chunk's
## level values become integer codes at once (a dictionary per grouping
## factor, grown as new values come), its per-level sums are added up by
## code, and only the entries between two different factors (one value
## per row and pair of effects) are kept, with the two codes.  Compressed
## columns of Z'WZ are written from them in one step (db_assemble.cpp).
## R holds O(q p + nnz(Z'WZ)) numbers at any time, never a whole result.

## A dictionary of the values of one column met in the chunks, in the
## order first met (codes 1, 2, ...), or of levels known beforehand.
part_dict <- function(known = NULL) {
    d <- new.env(parent = emptyenv())
    d$known <- known
    d$seen <- NULL
    d
}

## Codes of the values v in dictionary d (new values added).
part_codes <- function(d, v) {
    if (!is.null(d$known)) return(match(as.character(v), d$known))
    code <- match(v, d$seen)
    new <- is.na(code)
    if (any(new)) {
        old <- length(d$seen)
        u <- unique(v[new])
        d$seen <- c(d$seen, u)
        code[new] <- old + match(v[new], u)
    }
    code
}

## The levels of dictionary d (sorted as factor() sorts them) and the
## position (1-based) of every code among them.
part_final <- function(d) {
    if (!is.null(d$known)) return(list(lev = d$known, map = seq_along(d$known)))
    f <- factor(d$seen)
    list(lev = levels(f), map = as.integer(f))
}

## The dictionary of a grouping factor of parts (g, or g:h for g/h): one
## per part and, past the first, one of the combinations met (the code of
## the combination so far, the part's code).
group_dict <- function(parts, lev) {
    d <- new.env(parent = emptyenv())
    d$parts <- parts
    d$dicts <- lapply(parts, function(v) part_dict(lev[[v]]))
    d$folds <- lapply(parts[-1L], function(v) list(prev = integer(0), cur = integer(0)))
    d
}

## Combinations of codes met: a part's codes stay below this, so that a
## pair of codes is one exact double.
fold_base <- 4194304

## Codes of the grouping factor in the rows of a chunk.
group_ids <- function(d, res) {
    id <- part_codes(d$dicts[[1L]], res[[d$parts[1L]]])
    for (i in seq_along(d$parts)[-1L]) {
        cc <- part_codes(d$dicts[[i]], res[[d$parts[i]]])
        if (length(cc) && max(cc) >= fold_base)
            stop(gettextf("grouping column '%s' has more than %d levels within a level of the factor above it",
                          d$parts[i], fold_base - 1L), call. = FALSE)
        f <- d$folds[[i - 1L]]
        key <- as.double(id) * fold_base + cc
        code <- match(key, as.double(f$prev) * fold_base + f$cur)
        new <- which(is.na(code))
        if (length(new)) {
            u <- !duplicated(key[new])
            old <- length(f$prev)
            f$prev <- c(f$prev, id[new][u])
            f$cur <- c(f$cur, cc[new][u])
            code[new] <- old + match(key[new], key[new][u])
            d$folds[[i - 1L]] <- f
        }
        id <- code
    }
    id
}

## The levels of a grouping factor (combinations sorted by the parts'
## levels, as the in-memory route sorts g:h), the part values of each, and
## the position (1-based) of every code among them.
group_final <- function(d) {
    pf <- lapply(d$dicts, part_final)
    m <- length(d$parts)
    if (m == 1L)
        return(list(levels = pf[[1L]]$lev, map = pf[[1L]]$map,
                    parts = stats::setNames(list(pf[[1L]]$lev), d$parts)))
    ## the parts' codes of every combination, from the last fold back
    nt <- length(d$folds[[m - 1L]]$cur)
    codes <- vector("list", m)
    id <- seq_len(nt)
    for (i in m:2L) {
        f <- d$folds[[i - 1L]]
        codes[[i]] <- pf[[i]]$map[f$cur[id]]
        id <- f$prev[id]
    }
    codes[[1L]] <- pf[[1L]]$map[id]
    o <- do.call(order, codes)
    map <- integer(nt)
    map[o] <- seq_len(nt)
    pv <- lapply(seq_len(m), function(i) pf[[i]]$lev[codes[[i]][o]])
    names(pv) <- d$parts
    list(levels = do.call(paste, c(unname(pv), sep = ":")), map = map, parts = pv)
}

## The state of the assembly over the pair queries.
db_pair_state <- function(plan, ref) {
    acc <- new.env(parent = emptyenv())
    acc$dict <- list()
    acc$lsum <- list()
    acc$cross <- list()
    acc$blocks <- list()
    p <- length(ref$beta0)
    acc$XWr <- numeric(p)
    acc$rWr <- 0
    acc$XWX <- matrix(0, p, p)
    acc$extra <- NULL
    acc
}

## Runs pair query qq (from db_pass2) and adds its chunks to the state.
db_pair_stream <- function(src, acc, plan, ref, qq) {
    names_here <- unique(vapply(plan$random[qq$terms], `[[`, "", "name"))
    fresh <- setdiff(names_here, names(acc$dict))
    for (nm in fresh) {
        k <- qq$terms[vapply(plan$random[qq$terms], `[[`, "", "name") == nm][1L]
        acc$dict[[nm]] <- group_dict(plan$random[[k]]$parts, ref$lev)
    }
    acc$cross[[length(acc$cross) + 1L]] <- list(a = list(), b = list())
    db_stream(src, qq$sql, qq$what, function(res)
        db_pair_chunk(acc, res, plan, ref, qq, fresh, length(acc$cross)))
    invisible(acc)
}

## One chunk of a pair query's result.
db_pair_chunk <- function(acc, res, plan, ref, qq, fresh, qi) {
    if (!nrow(res)) return(invisible())
    keys <- qq$keys
    lev <- ref$lev
    p <- length(ref$beta0)
    DX <- row_parts(plan$fixed, res, lev)$D[, ref$keep, drop = FALSE]
    mono <- ref$mono
    if (qq$first) {
        for (j in seq_len(p))
            acc$XWr[j] <- acc$XWr[j] + sum(DX[, j] * mom(res, keys, mom_key(mono[[j]], TRUE, 1L)))
        acc$rWr <- acc$rWr + sum(mom(res, keys, mom_key(character(0), TRUE, 2L)))
        for (j in seq_len(p)) for (l in j:p) {
            v <- sum(DX[, j] * DX[, l] * mom(res, keys, mom_key(c(mono[[j]], mono[[l]]), TRUE)))
            acc$XWX[j, l] <- acc$XWX[l, j] <- acc$XWX[j, l] + v
        }
        ex <- grep("^ruvo_x", names(res), value = TRUE)
        if (length(ex)) {
            s <- colSums(res[ex], na.rm = TRUE)
            acc$extra <- if (is.null(acc$extra)) s else acc$extra + s
        }
    }
    info <- lapply(qq$terms, function(k) {
        r <- plan$random[[k]]
        zp <- row_parts(r$design, res, lev)
        list(k = k, D = zp$D, mono = zp$mono, name = r$name)
    })
    tn <- vapply(info, `[[`, "", "name")
    ids <- lapply(stats::setNames(unique(tn), unique(tn)), function(nm)
        group_ids(acc$dict[[nm]], res))
    val <- function(a, i, b, j)
        as.double(a$D[, i] * b$D[, j] *
                  mom(res, keys, mom_key(c(a$mono[[i]], b$mono[[j]]), TRUE)))
    ## sums per level of a factor first met in this query: Z'Wr, Z'WX and
    ## the blocks of Z'WZ within the factor (one triangle)
    for (nm in fresh) {
        cols <- list(); desc <- list()
        ia <- info[tn == nm]
        for (a in ia) for (i in seq_len(ncol(a$D))) {
            cols[[length(cols) + 1L]] <- a$D[, i] * mom(res, keys, mom_key(a$mono[[i]], TRUE, 1L))
            desc[[length(desc) + 1L]] <- list(type = "r", k = a$k, i = i)
            for (j in seq_len(p)) {
                cols[[length(cols) + 1L]] <- a$D[, i] * DX[, j] *
                    mom(res, keys, mom_key(c(a$mono[[i]], mono[[j]]), TRUE))
                desc[[length(desc) + 1L]] <- list(type = "x", k = a$k, i = i, j = j)
            }
        }
        for (a in ia) for (b in ia) {
            if (b$k < a$k) next
            for (i in seq_len(ncol(a$D))) for (j in seq_len(ncol(b$D))) {
                if (a$k == b$k && j < i) next
                cols[[length(cols) + 1L]] <- val(a, i, b, j)
                desc[[length(desc) + 1L]] <- list(type = "g", k = a$k, i = i, l = b$k, j = j)
            }
        }
        M <- matrix(0, nrow(res), length(cols))
        for (c in seq_along(cols)) M[, c] <- cols[[c]]
        rm(cols)
        s <- rowsum(M, ids[[nm]])
        rm(M)
        ls <- acc$lsum[[nm]]
        if (is.null(ls)) ls <- list(ids = list(), vals = list(), desc = desc)
        ls$ids[[length(ls$ids) + 1L]] <- as.integer(rownames(s))
        ls$vals[[length(ls$vals) + 1L]] <- unname(s)
        acc$lsum[[nm]] <- ls
    }
    ## the entries between the pair's two factors (the first's rows)
    if (length(unique(tn)) == 2L) {
        A <- tn[1L]
        B <- setdiff(unique(tn), A)
        cr <- acc$cross[[qi]]
        cr$a[[length(cr$a) + 1L]] <- ids[[A]]
        cr$b[[length(cr$b) + 1L]] <- ids[[B]]
        acc$cross[[qi]] <- cr
        for (a in info[tn == A]) for (b in info[tn == B])
            for (i in seq_len(ncol(a$D))) for (j in seq_len(ncol(b$D))) {
                key <- sprintf("%d.%d.%d.%d.%d", qi, a$k, i, b$k, j)
                bl <- acc$blocks[[key]]
                if (is.null(bl)) bl <- list(q = qi, fa = A, fb = B, k = a$k, i = i,
                                            l = b$k, j = j, x = list())
                bl$x[[length(bl$x) + 1L]] <- val(a, i, b, j)
                acc$blocks[[key]] <- bl
            }
    }
    invisible()
}

## The random-effects layout (per term its levels, effects and rows) and
## the crossproducts from the state of the pair queries: Z'WZ in
## compressed columns (its upper triangle), Z'WX, Z'Wr, X'Wr, r'Wr.
db_pair_finish <- function(acc, plan, ref) {
    nt <- length(plan$random)
    lev <- ref$lev
    glev <- list(); gparts <- list(); maps <- list()
    for (nm in names(acc$dict)) {
        d <- acc$dict[[nm]]
        gf <- group_final(d)
        glev[[nm]] <- gf$levels
        gparts[[nm]] <- gf$parts
        maps[[nm]] <- gf$map - 1L
        for (i in seq_along(d$parts))
            if (is.null(lev[[d$parts[i]]])) lev[[d$parts[i]]] <- part_final(d$dicts[[i]])$lev
    }
    nc <- integer(nt); nlev <- integer(nt); cn <- vector("list", nt)
    for (k in seq_len(nt)) {
        cn[[k]] <- ref$zstats[[k]]$cols
        nc[k] <- length(cn[[k]])
        nlev[k] <- length(glev[[plan$random[[k]]$name]])
    }
    Gp <- as.integer(c(0L, cumsum(nc * nlev)))
    lay <- list(glev = glev, gparts = gparts, lev = lev, nc = nc, nlev = nlev,
                cnames = cn, Gp = Gp)
    q <- Gp[nt + 1L]
    p <- length(ref$beta0)
    off <- function(k, i) as.integer(Gp[k] + (i - 1L) * nlev[k])
    ZWX <- matrix(0, q, p)
    ZWr <- numeric(q)
    blocks <- list()
    for (nm in names(acc$lsum)) {
        ls <- acc$lsum[[nm]]
        s <- rowsum(do.call(rbind, ls$vals), unlist(ls$ids))
        id <- as.integer(rownames(s))
        fc <- maps[[nm]][id]
        for (c in seq_along(ls$desc)) {
            e <- ls$desc[[c]]
            rows <- off(e$k, e$i) + fc + 1L
            if (e$type == "r") ZWr[rows] <- s[, c]
            else if (e$type == "x") ZWX[rows, e$j] <- s[, c]
            else blocks[[length(blocks) + 1L]] <-
                     list(list(id), list(id), list(as.double(s[, c])), maps[[nm]], maps[[nm]],
                          off(e$k, e$i), off(e$l, e$j))
        }
    }
    for (bl in acc$blocks) {
        cr <- acc$cross[[bl$q]]
        blocks[[length(blocks) + 1L]] <-
            list(cr$a, cr$b, bl$x, maps[[bl$fa]], maps[[bl$fb]], off(bl$k, bl$i), off(bl$l, bl$j))
    }
    G <- .Call(C_ruvo_db_csc, q, blocks)
    list(lay = lay,
         as = list(G = G, ZWX = ZWX, ZWr = ZWr, XWr = acc$XWr, rWr = acc$rWr,
                   XWX = acc$XWX, extra = acc$extra))
}

## The random-effects layout of a generalized fit from its first pass's
## result (one row per cell of all grouping factors).
db_layout <- function(plan, res, ref) {
    acc <- db_pair_state(plan, ref)
    for (nm in plan$groups) {
        k <- which(vapply(plan$random, `[[`, "", "name") == nm)[1L]
        acc$dict[[nm]] <- group_dict(plan$random[[k]]$parts, ref$lev)
        group_ids(acc$dict[[nm]], res)
    }
    db_pair_finish(acc, plan, ref)$lay
}
