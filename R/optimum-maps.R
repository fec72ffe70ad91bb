## The working parametrization of a fit: column maps of the random-effects
## terms (Z' = Z M per term) and of the fixed effects (X' = X N), the
## covariance parameters between the model's columns and the working ones,
## and the working object that carries those columns.

## Linear map of the columns of a model matrix Z (n x nc) to centred and
## scaled ones: Z %*% M.  A constant nonzero column becomes 1 and the other
## columns are centred on it; without one, columns are scaled by their
## root mean square.  Columns that are constant or 0 stay as they are.
## Z is a matrix or a column source (see column_source).
std_map <- function(Z) {
    src <- column_source(Z)
    nc <- src$nc
    nobs <- src$n
    M <- diag(nc)
    if (!nc || !nobs) return(M)
    cs <- if (is.matrix(Z) && is.double(Z)) matrix_col_stats(Z, src)
          else vapply(seq_len(nc), function(j) col_summary(src, j), col_stats)
    first <- cs["first", ]
    const <- which(first != 0 & cs["min", ] == cs["max", ])
    c0 <- if (length(const)) const[1L] else 0L
    if (c0) M[c0, c0] <- 1 / first[c0]
    for (j in seq_len(nc)) {
        if (j %in% const) next
        if (c0) {
            m <- cs["mean", j]
            s <- if (nobs > 1L) sqrt(cs["var", j] * (nobs - 1) / nobs) else 0
            if (!is.finite(s) || s == 0) next
            M[j, j] <- 1 / s
            M[c0, j] <- -m / (s * first[c0])
        } else {
            s <- sqrt(cs["sumsq", j] / nobs)
            if (!is.finite(s) || s == 0) next
            M[j, j] <- 1 / s
        }
    }
    M
}

## Extremes of columns (the rows of Zt's entries, its column pointers) are
## read in blocks of rows, so that they make no temporary longer than
## col_block.
col_block <- 65536L

## A column source: n rows, nc columns, get(j, rows), rows 'rows' of
## column j, and column(j), the column whole (the object itself where it
## is one, else a copy); from a matrix, or as it is.
column_source <- function(Z) {
    if (!is.matrix(Z)) return(Z)
    list(n = nrow(Z), nc = ncol(Z), get = function(j, rows) Z[rows, j],
         column = function(j) if (ncol(Z) == 1L) Z else Z[, j])
}

## The source of entry e of every column of Zt's slot v (values or row
## indices), when each column holds 'per' entries (the builder's layout):
## with one entry per column, v itself.
entry_source <- function(v, per, n) {
    force(v)
    list(n = n, nc = per,
         get = if (per == 1L) function(e, rows) v[rows]
               else function(e, rows) v[(rows - 1L) * per + e],
         column = function(e) if (per == 1L) v
                              else v[seq.int(e, by = per, length.out = n)])
}

## The blocks of rows 1..n: their first rows, and the rows of the block
## from b.
block_starts <- function(n) seq.int(1L, n, by = col_block)
block_rows <- function(b, n) seq.int(b, min(n, b + col_block - 1L))

## Column j of a source: its first, least and greatest values, mean,
## variance and sum of squares, by the functions of base R on the column
## whole (sums over blocks would not give its mean and variance to the
## last bit); min and max, unlike range(), make no copy.
col_stats <- c(first = NA_real_, min = NA_real_, max = NA_real_,
               mean = NA_real_, var = NA_real_, sumsq = NA_real_)

col_summary <- function(src, j) {
    z <- src$column(j)
    out <- col_stats
    r <- c(min(z), max(z))
    out[c("first", "min", "max", "sumsq")] <- c(z[[1L]], r, drop(base::crossprod(z)))
    if (!is.na(r[1L]) && r[1L] != r[2L])
        out[c("mean", "var")] <- c(mean(z), stats::var(z))
    out
}

## col_summary of every column of a double matrix Z (source src), its
## extremes read in one compiled pass without copies, the rest (base R's,
## on a copy of the column) only for the columns that are not constant: of
## a constant column std_map reads nothing more, but the sum of squares of
## one that is 0 throughout, which is 0.
matrix_col_stats <- function(Z, src) {
    r <- .Call(C_ruvo_col_range, Z)
    out <- matrix(col_stats, length(col_stats), ncol(Z),
                  dimnames = list(names(col_stats), NULL))
    for (j in seq_len(ncol(Z))) {
        if (is.na(r[2L, j]) || r[2L, j] != r[3L, j])
            out[, j] <- col_summary(src, j)
        else {
            out[c("first", "min", "max"), j] <- r[, j]
            if (r[1L, j] == 0) out[["sumsq", j]] <- 0
        }
    }
    out
}

## Least and greatest value of column j of a source.
col_range <- function(src, j) {
    n <- src$n
    lo <- hi <- src$get(j, 1L)[[1L]]
    for (b in block_starts(n)) {
        z <- src$get(j, block_rows(b, n))
        lo <- min(lo, z)
        hi <- max(hi, z)
    }
    c(lo, hi)
}

## Per-term column maps of a model whose Zt has the builder's layout
## (every column holds every effect of its level, term by term, effect by
## effect); NULL when the layout is another or no map differs from I.
## With mild = FALSE the maps standardize every term, however little they
## change it (mild_maps makes the others of them).
re_maps <- function(x, mild = TRUE) {
    Zt <- x@Zt
    nc <- vapply(x@ST, nrow, 1L)
    per <- sum(nc)
    n <- Zt@Dim[[2L]]
    ## random intercepts only (every value of Zt 1): every map is 1,
    ## whatever the layout (the standardizing map of a column of ones)
    if (all(nc == 1L) && length(Zt@x) && isTRUE(min(Zt@x) == 1) &&
        isTRUE(max(Zt@x) == 1))
        return(if (mild) NULL else lapply(nc, function(k) diag(1)))
    if (!re_layout_ok(x)) return(NULL)
    ## entry e of every column: its row indices and values
    rows <- entry_source(Zt@i, per, n)
    vals <- entry_source(Zt@x, per, n)
    Gp <- x@Gp
    off <- 0L
    maps <- vector("list", length(nc))
    for (k in seq_along(nc)) {
        nlev <- (Gp[k + 1L] - Gp[k]) %/% nc[k]
        ## (one effect in all: Zt's rows are those of the term)
        for (j in seq_len(nc[k])) {
            if (per == 1L && Gp[1L] == 0L && Gp[2L] == Zt@Dim[[1L]]) break
            r <- col_range(rows, off + j) - Gp[k]
            if (r[1L] < (j - 1L) * nlev || r[2L] >= j * nlev) return(NULL)
        }
        e <- off + seq_len(nc[k])
        maps[[k]] <- std_map(list(n = n, nc = nc[k],
                                  get = function(j, r) vals$get(e[j], r),
                                  column = function(j) vals$column(e[j])))
        off <- off + nc[k]
    }
    if (mild) mild_maps(maps) else maps
}

## The maps of a fit from standardizing ones: those that change their
## columns little are the identity (mild_to_identity); NULL when all are.
mild_maps <- function(maps) {
    if (is.null(maps)) return(NULL)
    maps <- lapply(maps, mild_to_identity)
    if (all(vapply(maps, function(M) identical(M, diag(nrow(M))), TRUE)))
        return(NULL)
    maps
}

## Whether Zt has the builder's layout, every column holding every effect
## of its level, term by term.
re_layout_ok <- function(x) {
    Zt <- x@Zt
    per <- sum(vapply(x@ST, nrow, 1L))
    n <- Zt@Dim[[2L]]
    if (!(x@dims[["s"]] == 1L && per > 0 && length(Zt@x) == per * n))
        return(FALSE)
    ## Zt@p against the regular sequence: with one entry per column, n + 1
    ## strictly increasing pointers from 0 to n (read in place); else
    ## block by block
    zp <- Zt@p
    per <- as.integer(per)
    if (per == 1L) return(zp[1L] == 0L && !is.unsorted(zp, strictly = TRUE))
    for (b in block_starts(n + 1L)) {
        len <- min(n + 1L, b + col_block - 1L) - b + 1L
        if (!identical(zp[block_rows(b, n + 1L)],
                       seq.int((b - 1L) * per, by = per, length.out = len)))
            return(FALSE)
    }
    TRUE
}

## The maps of a linear model with prior weights, with every column also
## divided by the square root of the weights' mean (over the positive
## ones): weights c w give sigma sqrt(c) times and relative covariance
## factors 1 / sqrt(c) times those of w, so that in the working columns
## the optimizer, its start and its checks see the same problem whatever
## the weights' units (constant weights: the unweighted problem).
weight_maps <- function(x, maps) {
    k <- weight_unit(x)
    if (model_kind(x) != "lmm" || k == 1) return(maps)
    if (is.null(maps)) maps <- lapply(x@ST, function(S) diag(nrow(S)))
    lapply(maps, function(M) M / sqrt(k))
}

## The unit of the prior weights of a model with a residual scale (linear,
## or nonlinear without a link): the mean of the positive weights; 1 for
## other models, whose weights are counts or precisions of known size.
weight_unit <- function(x) {
    if (no_rows(x)) return(x@info$weight_unit)
    if (!length(x@pWt) || length(x@muEta)) return(1)
    k <- mean(x@pWt[x@pWt > 0])
    if (is.finite(k) && k > 0) k else 1
}

## The columns the start of a linear model's scale factors is taken from:
## Zt with each column times the square root of its prior weight.
start_columns <- function(w) {
    if (model_kind(w) != "lmm" || !length(w@pWt)) return(w@Zt)
    Zt <- fresh_sparse(w@Zt)
    Zt@x <- Zt@x * rep.int(sqrt(w@pWt), diff(Zt@p))
    Zt
}

## A column map that changes little (centring by at most one standard
## deviation, scales within a factor of 4) is replaced by the identity:
## the optimizer copes with such columns as they are, and its path from
## the builder's start is then the one of the model's own columns.
mild_to_identity <- function(M) {
    d <- diag(M)
    off <- M[row(M) != col(M)]
    if (all(d >= 0.25 & d <= 4) && all(abs(off) <= 1)) diag(nrow(M)) else M
}

## The ST matrix (unit lower triangular T below the diagonal, S on it) of
## the lower triangular factor C of Lam %*% t(Lam), the inverse of
## TS_factor (covfactor.R), from the QR decomposition of t(Lam) (C = R', no
## squaring); a pivot that is zero to rounding gives S = 0 and a zero
## column of T.
st_from_lambda <- function(Lam) {
    nc <- nrow(Lam)
    if (nc == 1L) return(matrix(abs(Lam[1L, 1L]), 1L, 1L))
    C <- t(qr.R(qr(t(Lam))))
    sg <- sign(diag(C))
    sg[sg == 0] <- 1
    C <- C %*% diag(sg, nc)
    s <- diag(C)
    rn <- sqrt(rowSums(Lam^2))
    out <- matrix(0, nc, nc)
    for (j in seq_len(nc)) {
        if (s[j] <= 1e-14 * rn[j]) next
        out[, j] <- C[, j] / s[j]
        out[j, j] <- s[j]
    }
    out[upper.tri(out)] <- 0
    out
}

## The covariance parameter vector of a list of ST matrices, and the ST
## list of a vector (term by term: diagonal, then the strict lower
## triangle column by column).
st_pars <- function(ST)
    unlist(lapply(ST, function(S) c(diag(S), S[lower.tri(S)])),
           use.names = FALSE)

st_list <- function(pars, ST) {
    pos <- 0L
    for (k in seq_along(ST)) {
        nc <- nrow(ST[[k]])
        S <- matrix(0, nc, nc)
        diag(S) <- pars[pos + seq_len(nc)]
        m <- (nc * (nc - 1L)) %/% 2L
        S[lower.tri(S)] <- pars[pos + nc + seq_len(m)]
        ST[[k]] <- S
        pos <- pos + nc + m
    }
    ST
}

## The relative covariance factors T S of the terms (of nc effects each)
## from a covariance parameter vector, one matrix per term.
theta_lambdas <- function(theta, nc)
    lapply(st_list(theta, lapply(nc, function(m) matrix(0, m, m))), TS_factor)

## Maps covariance parameters between the model's columns and the working
## columns Z M: Lam = M Lam' (to = "model") or Lam' = M^-1 Lam.
map_theta <- function(theta, ST, maps, to = c("model", "work")) {
    to <- match.arg(to)
    if (is.null(maps)) return(theta)
    L <- st_list(theta, ST)
    for (k in seq_along(L)) {
        M <- maps[[k]]
        Lam <- TS_factor(L[[k]])
        ## (a diagonal M divides the rows, as solve() does it, exactly)
        L[[k]] <- st_from_lambda(if (to == "model") M %*% Lam
                                 else if (all(M[row(M) != col(M)] == 0))
                                     Lam / M[seq.int(1L, length(M), nrow(M) + 1L)]
                                 else solve(M, Lam))
    }
    st_pars(L)
}

## Positions in the covariance parameter vector: for each scale factor its
## term, effect and the positions of the T entries of its column.
theta_layout <- function(ST) {
    out <- list()
    pos <- 0L
    for (k in seq_along(ST)) {
        nc <- nrow(ST[[k]])
        tpos <- matrix(0L, nc, nc)
        tpos[lower.tri(tpos)] <- pos + nc + seq_len((nc * (nc - 1L)) %/% 2L)
        for (j in seq_len(nc))
            out[[length(out) + 1L]] <-
                list(pos = pos + j, term = k, effect = j,
                     tcol = tpos[lower.tri(tpos)[, j] & seq_len(nc) > j, j])
        pos <- pos + nc + (nc * (nc - 1L)) %/% 2L
    }
    out
}

## The working object of x: its own Zt (columns Z M per term), A, ST, X
## (X N) and fixef; the other slots are shared with x.  The covariance
## parameters theta (model's parametrization) are installed.
## x's Zt in the columns Z M of the maps (diagonal: each a scale per
## effect), with storage of its own.
mapped_Zt <- function(x, maps, diagonal) {
    Zt <- fresh_sparse(x@Zt)
    if (diagonal) {
        ## a scale per effect: rows of Zt, whatever its layout
        cs <- unlist(lapply(seq_along(maps), function(k)
            rep(diag(maps[[k]]), each = (x@Gp[k + 1L] - x@Gp[k]) %/%
                                           nrow(maps[[k]]))))
        Zt@x <- Zt@x * cs[Zt@i + 1L]
        return(Zt)
    }
    V <- matrix(Zt@x, length(Zt@x) / Zt@Dim[[2L]])
    off <- 0L
    for (k in seq_along(maps)) {
        r <- off + seq_len(nrow(maps[[k]]))
        V[r, ] <- crossprod(maps[[k]], V[r, , drop = FALSE])
        off <- off + length(r)
    }
    Zt@x <- as.vector(V)
    Zt
}

work_object <- function(x, maps, N, theta) {
    w <- x
    diagonal <- all(vapply(maps, function(M) all(M[row(M) != col(M)] == 0),
                           TRUE))
    ## (no rows: the maps act on the crossproducts, below)
    if (!is.null(maps) && !no_rows(x)) {
        Zt <- mapped_Zt(x, maps, diagonal)
        w@Zt <- Zt
        w@A <- fresh_sparse(Zt)
    }
    w@ST <- lapply(x@ST, fresh)
    w@fixef <- fresh(x@fixef)
    if (!is.null(N)) {
        w@X <- x@X %*% N
        w@fixef[] <- solve(N, x@fixef)
        if (model_kind(x) == "lmm") w@RX <- fresh(x@RX)
        if (model_kind(x) == "lmm") w@RZX <- fresh(x@RZX)
    }
    ## crossproducts of its own columns (shared ones would be formed anew,
    ## in place, at every switch between x and w)
    if (length(xprod_slot(x)) && (!is.null(maps) || !is.null(N)))
        w@xprod <- if (no_rows(x)) db_xprod_mapped(x, maps)
                   else .Call(C_mer_create_xprod, w)
    .Call(C_mer_ST_assignPars, w,
          if (is.null(theta)) builder_start(w, x, maps)
          else map_theta(theta, x@ST, maps, "work"))
    w
}

## The builder's start of x in the working columns of w (maps), as a
## covariance parameter vector: from the working columns weighted, so that
## it follows the weights' units as weight_maps does.  w's ST matrices,
## its own, may hold it afterwards.
builder_start <- function(w, x, maps) {
    if (no_rows(x)) return(st_pars(db_start_ST(x, maps)))
    .Call(C_mer_ST_initialize, w@ST, w@Gp, start_columns(w))
    st_pars(w@ST)
}

## Column maps that put last, in every term with a singular factor, the
## effects whose scale factor vanished (in the chart where a later pivot
## vanishes the remaining variance may take any direction); NULL when no
## term has a vanished pivot before its last one.
permuted_maps <- function(maps, theta_w, ST) {
    L <- st_list(theta_w, ST)
    hit <- FALSE
    for (k in seq_along(L)) {
        d <- diag(L[[k]])
        nc <- length(d)
        if (nc < 2L || max(d) == 0) next
        zero <- d < 1e-4 * max(d) | d < 2e-3
        if (!any(zero[-nc]) || all(zero)) next
        o <- c(which(!zero), which(zero))
        if (is.null(maps)) maps <- lapply(ST, function(S) diag(nrow(S)))
        maps[[k]] <- maps[[k]][, o, drop = FALSE]
        hit <- TRUE
    }
    if (hit) maps else NULL
}

## The whitening column maps of the point theta_w (chart of maps): for
## each term M G, G = T diag(s) from its factor T S with s the scale
## factors, except that one near 0 (below 1e-3 of the term's largest, or
## 1e-3) keeps its column.  NULL when every G is near I (scales within a
## factor of 2, T entries within 0.5) or a term with two or more effects
## lacks the builder's layout.
whitened_maps <- function(maps, theta_w, ST, layout_ok) {
    L <- st_list(theta_w, ST)
    if (!layout_ok && any(vapply(ST, nrow, 1L) > 1L)) return(NULL)
    if (is.null(maps)) maps <- lapply(ST, function(S) diag(nrow(S)))
    near_I <- TRUE
    for (k in seq_along(L)) {
        S <- L[[k]]
        nc <- nrow(S)
        s <- diag(S)
        keep <- !(s > 1e-3 * max(s) & s > 1e-3)
        s[keep] <- 1
        T <- diag(nc)
        T[lower.tri(T)] <- S[lower.tri(S)]
        T[, keep] <- diag(nc)[, keep]
        G <- T %*% diag(s, nc)
        if (any(s < 0.5 | s > 2) || any(abs(T[lower.tri(T)]) > 0.5))
            near_I <- FALSE
        maps[[k]] <- maps[[k]] %*% G
    }
    if (near_I) NULL else maps
}
