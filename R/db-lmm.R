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
## moments of Z'WZ, Z'WX, Z'Wr (and, in the first, X'Wr and r'Wr).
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
    res <- db_get(src, sql, sprintf("the crossproducts of %s",
                                    paste(sprintf("'%s'", pair), collapse = " and ")))
    list(res = res, keys = ms$keys, terms = terms)
}

## ------------------------------------------------------ the assembly

## The random-effects layout: per term its levels, effects and rows.
db_layout <- function(plan, qres, ref) {
    nt <- length(plan$random)
    lev <- ref$lev
    glev <- list()
    gparts <- list()
    for (qr in qres) for (k in qr$terms) {
        nm <- plan$random[[k]]$name
        if (is.null(glev[[nm]])) {
            parts <- plan$random[[k]]$parts
            for (v in parts) if (is.null(lev[[v]])) lev[[v]] <- db_levels(qr$res[[v]])
            gc <- group_codes(qr$res, parts, lev)
            glev[[nm]] <- gc$levels
            gparts[[nm]] <- gc$parts
        }
    }
    nc <- integer(nt); nlev <- integer(nt); cn <- vector("list", nt)
    for (k in seq_len(nt)) {
        r <- plan$random[[k]]
        for (v in r$design$factors) if (is.null(lev[[v]])) lev[[v]] <- db_levels(qres[[1L]]$res[[v]])
        cn[[k]] <- ref$zstats[[k]]$cols
        nc[k] <- length(cn[[k]])
        nlev[k] <- length(glev[[r$name]])
    }
    list(glev = glev, gparts = gparts, lev = lev, nc = nc, nlev = nlev, cnames = cn,
         Gp = as.integer(c(0L, cumsum(nc * nlev))))
}

## Crossproducts of the random effects from the query results: Z'WZ as
## triplets (rows, cols, values, 0-based; both triangles), Z'WX, Z'Wr;
## X'Wr and r'Wr from the first query.
db_assemble <- function(plan, qres, ref, lay) {
    q <- lay$Gp[length(lay$Gp)]
    p <- length(ref$beta0)
    ZWX <- matrix(0, q, p)
    ZWr <- numeric(q)
    ti <- list(); tj <- list(); tv <- list()
    done <- character(0)
    XWr <- numeric(p); rWr <- 0; XWX <- NULL; extra <- NULL
    for (iq in seq_along(qres)) {
        qr <- qres[[iq]]
        res <- qr$res
        keys <- qr$keys
        xp <- row_parts(plan$fixed, res, lay$lev)
        DX <- xp$D[, ref$keep, drop = FALSE]
        if (iq == 1L) {
            for (j in seq_len(p))
                XWr[j] <- sum(DX[, j] * mom(res, keys, mom_key(ref$mono[[j]], TRUE, 1L)))
            rWr <- sum(mom(res, keys, mom_key(character(0), TRUE, 2L)))
            XWX <- matrix(0, p, p)
            for (j in seq_len(p)) for (l in j:p)
                XWX[j, l] <- XWX[l, j] <- sum(DX[, j] * DX[, l] *
                    mom(res, keys, mom_key(c(ref$mono[[j]], ref$mono[[l]]), TRUE)))
            extra <- res[1L, grepl("^ruvo_x", names(res)), drop = FALSE]
            if (length(extra)) extra <- colSums(res[, names(extra), drop = FALSE], na.rm = TRUE)
        }
        info <- lapply(qr$terms, function(k) {
            r <- plan$random[[k]]
            zp <- row_parts(r$design, res, lay$lev)
            gc <- group_codes(res, r$parts, lay$lev)
            list(k = k, D = zp$D, mono = zp$mono, code = gc$code - 1L,
                 name = r$name)
        })
        names_here <- unique(vapply(info, `[[`, "", "name"))
        new_names <- setdiff(names_here, done)
        for (a in info) {
            k <- a$k
            base <- lay$Gp[k]
            nl <- lay$nlev[k]
            fresh <- a$name %in% new_names
            if (fresh) {
                ## Z'WX and Z'Wr of the term
                for (i in seq_len(ncol(a$D))) {
                    rows <- base + (i - 1L) * nl + a$code
                    ZWr[rows + 1L] <- 0
                    v <- rowsum(a$D[, i] * mom(res, keys, mom_key(a$mono[[i]], TRUE, 1L)),
                                a$code, reorder = FALSE)
                    ZWr[base + (i - 1L) * nl + as.integer(rownames(v)) + 1L] <- v[, 1L]
                    for (j in seq_len(p)) {
                        v <- rowsum(a$D[, i] * DX[, j] *
                                    mom(res, keys, mom_key(c(a$mono[[i]], ref$mono[[j]]), TRUE)),
                                    a$code, reorder = FALSE)
                        ZWX[base + (i - 1L) * nl + as.integer(rownames(v)) + 1L, j] <- v[, 1L]
                    }
                }
            }
            for (b in info) {
                same <- a$name == b$name
                ## blocks within one factor once (from its first query);
                ## blocks between the pair's two factors, both triangles
                if (same && !fresh) next
                if (!same && a$name != pair_first(info)) next
                for (i in seq_len(ncol(a$D))) for (j in seq_len(ncol(b$D))) {
                    val <- a$D[, i] * b$D[, j] *
                        mom(res, keys, mom_key(c(a$mono[[i]], b$mono[[j]]), TRUE))
                    ca <- a$code
                    cb <- b$code
                    if (same) {
                        ## one entry per level: summed here
                        v <- rowsum(val, ca, reorder = FALSE)
                        val <- v[, 1L]
                        ca <- cb <- as.integer(rownames(v))
                    }
                    r0 <- lay$Gp[a$k] + (i - 1L) * lay$nlev[a$k] + ca
                    c0 <- lay$Gp[b$k] + (j - 1L) * lay$nlev[b$k] + cb
                    ti[[length(ti) + 1L]] <- r0; tj[[length(tj) + 1L]] <- c0
                    tv[[length(tv) + 1L]] <- val
                    if (!same) {
                        ti[[length(ti) + 1L]] <- c0; tj[[length(tj) + 1L]] <- r0
                        tv[[length(tv) + 1L]] <- val
                    }
                }
            }
        }
        done <- c(done, new_names)
    }
    G <- triplets_csc(unlist(ti), unlist(tj), unlist(tv), q)
    list(G = G, ZWX = ZWX, ZWr = ZWr, XWr = XWr, rWr = rWr, XWX = XWX, extra = extra)
}

pair_first <- function(info) info[[1L]]$name

## Compressed columns (both triangles, sorted rows, duplicates summed,
## explicit zeros kept) of a q x q matrix given by triplets.
triplets_csc <- function(i, j, x, q) {
    key <- as.double(j) * q + i
    rm(i, j)
    o <- order(key, method = "radix")
    key <- key[o]
    x <- x[o]
    rm(o)
    m <- length(key)
    if (m > 1L) {
        dup <- key[-1L] == key[-m]
        if (any(dup)) {
            ## entries met in several groups (cells of factor columns)
            start <- c(TRUE, !dup)
            x <- as.vector(rowsum(x, cumsum(start), reorder = FALSE))
            key <- key[start]
        }
    }
    col <- as.integer(key %/% q)
    list(p = as.integer(c(0L, cumsum(tabulate(col + 1L, q)))),
         i = as.integer(key - as.double(col) * q), x = as.double(x))
}
