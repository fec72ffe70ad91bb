## Generalized linear mixed models (binomial with the logit link, Poisson
## with the log link) on a table in a database, by the Laplace
## approximation.  Each pass is one aggregate query over the table, grouped by
## the levels of all grouping factors and the fixed factors' cells (one row
## per observed cell): the linear predictor of every row is formed in the
## query from the fixed effects (numbers, or a joined table of the fixed
## factors' cells) and the current random effects (a small temporary table
## per grouping factor, joined on its columns); the query returns the sums
## that give Z'WZ, Z'WX, X'WX, Z'r, X'r (r = w (y - mu)), the deviance and,
## with the derivative W' of the working weights, the gradient of the
## Laplace criterion in the covariance parameters and the fixed effects.
##
## The fit: for given covariance parameters theta, Newton steps in the
## random effects u and the fixed effects beta together (each from one
## pass) reach the conditional modes and the fixed effects that minimize
## the Laplace criterion D(theta, beta); PORT (nlminb) minimizes the
## profiled criterion over theta with its exact gradient.  Every
## evaluation starts from the modes and fixed effects of the one before.

db_glm_family <- function(family) {
    ok <- (family$family == "binomial" && family$link == "logit") ||
        (family$family == "poisson" && family$link == "log")
    if (!ok)
        stop(gettextf("a table in a database takes the binomial family with the logit link or the Poisson family with the log link (not %s with the %s link)",
                      family$family, family$link), call. = FALSE)
    family$family
}

## The source as a subquery that adds, to every row of the table, the
## linear predictor, the working weight, the working residual and the
## deviance residual at beta and the random effects in the joined tables.
db_glm_from <- function(src, plan, ref, lay, beta, btabs, fam) {
    rs <- db_row_sql(src, plan)
    fx <- db_residual_sql(src, plan, utils::modifyList(ref, list(beta0 = beta)))
    ## the fixed part: y0 - (y0 - X beta) = X beta + offset, written out
    off <- if (length(plan$offset))
               paste(vapply(plan$offset, function(o) sql_num(src, o), ""), collapse = " + ")
           else "0.0e+00"
    eta <- sprintf("(%s + (%s)", off, fx$xb)
    join <- fx$join
    for (i in seq_along(btabs)) {
        bt <- btabs[[i]]
        al <- paste0("ruvo_b", i)
        on <- paste(sprintf("%s = %s", vapply(bt$parts, function(v) sql_col(src, v), ""),
                            vapply(bt$parts, function(v) sql_col(src, v, al), "")),
                    collapse = " AND ")
        join <- paste0(join, sprintf(" JOIN %s AS %s ON %s", sql_id(src, bt$name),
                                     sql_id(src, al), on))
        for (e in bt$effects)
            eta <- sprintf("%s + %s", eta,
                           sql_prod(c(sql_col(src, e$col, al),
                                      vapply(e$mono, function(v) sql_num(src, v), ""))))
    }
    eta <- paste0(eta, ")")
    id <- function(v) sql_id(src, v)
    y <- sql_num(src, plan$y[1L])
    w <- if (is.null(rs$w)) "1.0e+00" else rs$w
    inner <- sprintf("SELECT %s.*, %s AS %s FROM %s AS %s%s%s", id("ruvo_s"), eta,
                     id("ruvo_eta"), src$from, id("ruvo_s"), join, db_no_flatten(src))
    mu <- if (fam == "binomial") sprintf("1.0e+00 / (1.0e+00 + EXP(-%s))", id("ruvo_eta"))
          else if (fam == "poisson") sprintf("EXP(%s)", id("ruvo_eta"))
          else id("ruvo_eta")
    mid <- sprintf("SELECT %s.*, %s AS %s FROM (%s) AS %s%s", id("ruvo_i"), mu, id("ruvo_mu"),
                   inner, id("ruvo_i"), db_no_flatten(src))
    m <- id("ruvo_mu")
    yy <- sprintf("CAST(%s AS %s)", id(plan$y[1L]),
                  if (src$engine == "postgres") "DOUBLE PRECISION" else "DOUBLE")
    wcol <- if (is.null(plan$weights)) "1.0e+00"
            else sprintf("CAST(%s AS %s)", id(plan$weights),
                         if (src$engine == "postgres") "DOUBLE PRECISION" else "DOUBLE")
    lnf <- if (src$engine == "sqlite") "log" else "LN"
    if (fam == "binomial") {
        W <- sprintf("%s * %s * (1.0e+00 - %s)", wcol, m, m)
        dW <- sprintf("%s * (1.0e+00 - 2.0e+00 * %s)", W, m)
        e <- sprintf("(%s - %s) / (%s * (1.0e+00 - %s))", yy, m, m, m)
        dev <- sprintf("2.0e+00 * %s * (CASE WHEN %s > 0 THEN %s * %s(%s / %s) ELSE 0.0e+00 END + CASE WHEN %s < 1 THEN (1.0e+00 - %s) * %s((1.0e+00 - %s) / (1.0e+00 - %s)) ELSE 0.0e+00 END)",
                       wcol, yy, yy, lnf, yy, m, yy, yy, lnf, yy, m)
    } else if (fam == "gaussian") {
        W <- wcol
        dW <- "0.0e+00"
        e <- sprintf("(%s - %s)", yy, m)
        dev <- sprintf("%s * (%s - %s) * (%s - %s)", wcol, yy, m, yy, m)
    } else {
        W <- sprintf("%s * %s", wcol, m)
        dW <- W
        e <- sprintf("(%s - %s) / %s", yy, m, m)
        dev <- sprintf("2.0e+00 * %s * (CASE WHEN %s > 0 THEN %s * %s(%s / %s) ELSE 0.0e+00 END - (%s - %s))",
                       wcol, yy, yy, lnf, yy, m, yy, m)
    }
    outer <- sprintf("SELECT %s.*, %s AS %s, %s AS %s, %s AS %s, %s AS %s FROM (%s) AS %s",
                     id("ruvo_m"), W, id("ruvo_W"), dW, id("ruvo_dW"), e, id("ruvo_e"),
                     dev, id("ruvo_dev"), mid, id("ruvo_m"))
    list(from = sprintf("(%s%s)", outer, db_no_flatten(src)), y = y, w = w)
}

## SQLite substitutes a subquery's expressions into the query around it
## (each use of the mean a copy of the whole linear predictor): an OFFSET
## keeps the subquery's rows computed once.  Other engines share them.
db_no_flatten <- function(src) if (src$engine == "sqlite") " LIMIT -1 OFFSET 0" else ""

## Temporary tables of the random effects b (a list by term of level x
## effect matrices), one per grouping factor: its columns and the effects
## of its terms.
db_b_tables <- function(src, plan, ref, lay, b) {
    btabs <- list()
    for (nm in names(lay$glev)) {
        terms <- which(vapply(plan$random, `[[`, "", "name") == nm)
        parts <- plan$random[[terms[1L]]]$parts
        tab <- as.data.frame(lapply(lay$gparts[[nm]], identity), stringsAsFactors = FALSE)
        names(tab) <- parts
        for (v in parts) tab[[v]] <- db_cast_back(tab[[v]], plan$types[[v]])
        effects <- list()
        for (k in terms) {
            cols <- b[[k]]
            mono <- ref$zstats[[k]]$mono
            for (j in seq_len(ncol(cols))) {
                cn <- sprintf("b%d_%d", k, j)
                tab[[cn]] <- cols[, j]
                effects[[length(effects) + 1L]] <- list(col = cn, mono = mono[[j]])
            }
        }
        btabs[[length(btabs) + 1L]] <- list(name = db_temp(src, tab, scratch = TRUE), parts = parts,
                                            effects = effects)
    }
    btabs
}

## Lambda (block diagonal, q x q) of covariance parameters theta.
db_lambda <- function(theta, lay) {
    Ls <- theta_lambdas(theta, lay$nc)
    methods::as(Matrix::bdiag(lapply(seq_along(Ls), function(k)
        kronecker(Ls[[k]], Matrix::Diagonal(lay$nlev[k])))), "CsparseMatrix")
}

## b of u as a list of level x effect matrices.
db_b_list <- function(bvec, lay) {
    lapply(seq_along(lay$nc), function(k)
        matrix(bvec[(lay$Gp[k] + 1L):lay$Gp[k + 1L]], lay$nlev[k], lay$nc[k]))
}


## ------------------------------------------------------------ the passes

## The effects of the random terms: term, effect, monomial and factor.
db_glmm_effects <- function(plan, ref) {
    E <- list()
    for (k in seq_along(plan$random))
        for (j in seq_along(ref$zstats[[k]]$mono))
            E[[length(E) + 1L]] <- list(k = k, j = j, mono = ref$zstats[[k]]$mono[[j]],
                                        name = plan$random[[k]]$name)
    E
}

## The moments a pass fetches: W m_a m_b (Z'WZ), W' m_a m_b m_f and W' m_a
## m_b x (the gradient's terms in the conditional variances), W m_a x
## (Z'WX), r m_a (Z'r), r x (X'r), W x x' (X'WX); a, b, f effects, x the
## monomials of X.
db_glmm_keys <- function(E, xmono) {
    ne <- length(E)
    mk <- character(0)
    for (a in seq_len(ne)) for (b in a:ne) {
        mab <- c(E[[a]]$mono, E[[b]]$mono)
        mk <- c(mk, mom_key(mab, TRUE))
        for (f in seq_len(ne)) mk <- c(mk, mom_key(c(mab, E[[f]]$mono), "d"))
        for (m in xmono) mk <- c(mk, mom_key(c(mab, m), "d"))
    }
    for (a in seq_len(ne)) {
        for (m in xmono) mk <- c(mk, mom_key(c(E[[a]]$mono, m), TRUE))
        mk <- c(mk, mom_key(E[[a]]$mono, TRUE, 1L))
    }
    for (m in xmono) {
        mk <- c(mk, mom_key(m, TRUE, 1L))
        for (m2 in xmono) mk <- c(mk, mom_key(c(m, m2), TRUE))
    }
    unique(mk)
}

## The grouping columns of a pass: the parts of every grouping factor and
## the fixed factors.
db_glmm_groupcols <- function(plan)
    unique(c(unlist(lapply(plan$random, `[[`, "parts")), plan$fixed$factors))

## The SQL of one pass at beta and the random effects in the temporary
## tables btabs, with its cells in a fixed order.
db_glmm_sql <- function(src, plan, ref, lay, beta, btabs, fam, mk) {
    gf <- db_glm_from(src, plan, ref, lay, beta, btabs, fam)
    rs <- db_row_sql(src, plan)
    ms <- mom_select(src, mk, sql_num(src, "ruvo_W"), sql_num(src, "ruvo_e"),
                     sql_num(src, "ruvo_dW"))
    keys <- db_glmm_groupcols(plan)
    kc <- vapply(keys, function(v) sql_col(src, v), "")
    cond <- rs$complete
    if (!is.null(rs$w)) cond <- sprintf("%s AND %s > 0", cond, rs$w)
    sel <- c(sprintf("%s AS %s", kc, sql_id(src, keys)),
             sprintf("COUNT(*) AS %s", sql_id(src, "ruvo_n")), ms$sql,
             sprintf("SUM(%s) AS %s", sql_col(src, "ruvo_dev"), sql_id(src, "ruvo_xdev")))
    sprintf("SELECT %s FROM %s AS %s WHERE %s GROUP BY %s ORDER BY %s",
            paste(sel, collapse = ", "), gf$from, sql_id(src, "ruvo_s"), cond,
            paste(kc, collapse = ", "), paste(kc, collapse = ", "))
}

## One pass (b: a list by term of level x effect matrices, or NULL for no
## random effects); the pass's temporary tables are removed at once.
db_glmm_pass <- function(src, plan, ref, lay, beta, b, fam, mk) {
    had <- src$log$temp
    on.exit(for (nm in setdiff(src$log$temp, had)) db_drop_temp(src, nm))
    btabs <- if (!is.null(b)) db_b_tables(src, plan, ref, lay, b) else list()
    ## under the connection's memory limit: a pass's aggregate (some 30
    ## sums per cell) spills to disk under the scans' lower one, and the
    ## blocks it caches serve the next pass
    db_fetch(src, db_glmm_sql(src, plan, ref, lay, beta, btabs, fam, mk),
             "a pass of the generalized fit", low = FALSE)
}

## The cells of a pass (their order is the query's): per effect the
## position of its level in u (0-based), the fixed parts of X, and for
## every effect an indicator matrix (q x cells) that sums over the cells
## of each level.
db_glmm_cells <- function(res, plan, ref, lay, E) {
    nc <- nrow(res)
    q <- lay$Gp[length(lay$Gp)]
    codes <- lapply(plan$random, function(r) group_codes(res, r$parts, lay$lev)$code - 1L)
    idx <- vapply(E, function(e) lay$Gp[e$k] + (e$j - 1L) * lay$nlev[e$k] + codes[[e$k]],
                  numeric(nc))
    idx <- matrix(as.integer(idx), nc)
    DX <- row_parts(plan$fixed, res, lay$lev)$D[, ref$keep, drop = FALSE]
    if (nrow(DX) != nc) DX <- DX[rep.int(1L, nc), , drop = FALSE]
    ind <- lapply(seq_along(E), function(a)
        Matrix::sparseMatrix(i = idx[, a], j = seq_len(nc) - 1L, x = rep(1, nc),
                             dims = c(q, nc), index1 = FALSE))
    keys <- db_glmm_groupcols(plan)
    list(idx = idx, DX = DX, ind = ind, n = nc, keys = res[keys])
}

## Lambda's block of the effects of one cell (effects of one term mix
## within a level, those of different terms do not), from the terms'
## factors Ls.
db_lambda_E <- function(Ls, E) {
    ne <- length(E)
    LE <- matrix(0, ne, ne)
    for (a in seq_len(ne)) for (b in seq_len(ne))
        if (E[[a]]$k == E[[b]]$k) LE[a, b] <- Ls[[E[[a]]$k]][E[[a]]$j, E[[b]]$j]
    LE
}

## ------------------------------------------------------- the criterion

## Everything one pass gives at (theta, beta, u): the Laplace criterion
## D = dev + |u|^2 + log|M| (M = Lambda' Z'WZ Lambda + I), the Newton steps
## of u and beta, and, with grad = TRUE, the gradient of D in theta and beta
## (u at its mode): with C = Lambda M^-1 Lambda', h_i = z_i' C z_i,
## alpha = W' h, v = M^-1 Lambda' Z' alpha and s = alpha - 2 r - W Z Lambda v,
##   dD/dbeta = X's,
##   dD/dtheta_k = (Z's)' dLambda_k u + (Z'r)' dLambda_k v
##                 + 2 tr(M^-1 Lambda' Z'WZ dLambda_k).
## The entries of M^-1 these need lie on the pattern of Z'WZ: per cell, the
## block of its effects, from a selected inversion.
db_glmm_eval <- function(res, cells, mk, E, lay, ref, theta, beta, u, grad = TRUE) {
    q <- lay$Gp[length(lay$Gp)]
    p <- length(beta)
    ne <- length(E)
    xmono <- ref$mono
    mm <- function(k) mom(res, mk, k)
    idx <- cells$idx
    ## Z'WZ from the cells (both triangles)
    pr <- which(upper.tri(diag(ne), diag = TRUE), arr.ind = TRUE)
    gi <- gj <- gx <- vector("list", nrow(pr))
    Gcell <- matrix(0, cells$n, ne * ne)
    for (t in seq_len(nrow(pr))) {
        a <- pr[t, 1L]; b <- pr[t, 2L]
        v <- mm(mom_key(c(E[[a]]$mono, E[[b]]$mono), TRUE))
        Gcell[, a + (b - 1L) * ne] <- v
        Gcell[, b + (a - 1L) * ne] <- v
        if (a == b) { gi[[t]] <- idx[, a]; gj[[t]] <- idx[, a]; gx[[t]] <- v }
        else {
            gi[[t]] <- c(idx[, a], idx[, b]); gj[[t]] <- c(idx[, b], idx[, a])
            gx[[t]] <- c(v, v)
        }
    }
    G <- Matrix::sparseMatrix(i = unlist(gi), j = unlist(gj), x = unlist(gx),
                              dims = c(q, q), index1 = FALSE)
    rm(gi, gj, gx)
    ## Z'WX, Z'r, X'r, X'WX
    ZWX <- matrix(0, q, p)
    zr <- numeric(q)
    for (a in seq_len(ne)) {
        for (j in seq_len(p))
            ZWX[, j] <- ZWX[, j] + as.vector(cells$ind[[a]] %*%
                (cells$DX[, j] * mm(mom_key(c(E[[a]]$mono, xmono[[j]]), TRUE))))
        zr <- zr + as.vector(cells$ind[[a]] %*% mm(mom_key(E[[a]]$mono, TRUE, 1L)))
    }
    xr <- vapply(seq_len(p), function(j)
        sum(cells$DX[, j] * mm(mom_key(xmono[[j]], TRUE, 1L))), 1)
    XWX <- matrix(0, p, p)
    for (j in seq_len(p)) for (l in j:p)
        XWX[j, l] <- XWX[l, j] <- sum(cells$DX[, j] * cells$DX[, l] *
                                      mm(mom_key(c(xmono[[j]], xmono[[l]]), TRUE)))
    dev <- sum(as.double(res$ruvo_xdev))
    ## the factor of M and the Newton steps
    Ls <- theta_lambdas(theta, lay$nc)
    Lam <- db_lambda(theta, lay)
    M <- Matrix::forceSymmetric(Matrix::crossprod(Lam, G %*% Lam) + Matrix::Diagonal(q))
    ch <- Matrix::Cholesky(M, perm = TRUE, LDL = FALSE, super = FALSE)
    logdet <- 2 * Matrix::determinant(ch, sqrt = TRUE)$modulus[[1L]]
    LZWX <- as.matrix(Matrix::crossprod(Lam, ZWX))
    MZ <- as.matrix(Matrix::solve(ch, LZWX, system = "A"))
    RXtRX <- XWX - crossprod(LZWX, MZ)
    gu <- as.vector(Matrix::crossprod(Lam, zr)) - u
    out <- list(D = dev + sum(u^2) + logdet, pdev = dev + sum(u^2), dev = dev,
                logdet = logdet, G = G, ZWX = ZWX, XWX = XWX, zr = zr, xr = xr,
                RXtRX = RXtRX, ch = ch, MZ = MZ, LZWX = LZWX, gu = gu,
                du = as.vector(Matrix::solve(ch, gu, system = "A")))
    if (!grad) return(out)
    ## the blocks of M^-1 of the cells' effects
    V <- matrix(0, cells$n, ne * ne)
    for (t in seq_len(nrow(pr))) {
        a <- pr[t, 1L]; b <- pr[t, 2L]
        v <- .Call(C_ruvo_factor_inverse, ch, idx[, a], idx[, b])
        ## an entry off the factor's pattern couples an effect whose scale
        ## factor is 0 (its block of M is the identity): 0
        v[is.na(v)] <- 0
        V[, a + (b - 1L) * ne] <- v
        V[, b + (a - 1L) * ne] <- v
    }
    LE <- db_lambda_E(Ls, E)
    Ccell <- V %*% t(kronecker(LE, LE))
    ## sum over a cell's rows of W' t h, for a monomial t
    hsum <- function(tm) {
        acc <- numeric(cells$n)
        for (a in seq_len(ne)) for (b in seq_len(ne))
            acc <- acc + Ccell[, a + (b - 1L) * ne] *
                mm(mom_key(c(E[[a]]$mono, E[[b]]$mono, tm), "d"))
        acc
    }
    za <- numeric(q)
    for (f in seq_len(ne)) za <- za + as.vector(cells$ind[[f]] %*% hsum(E[[f]]$mono))
    xa <- vapply(seq_len(p), function(j) sum(cells$DX[, j] * hsum(xmono[[j]])), 1)
    v <- as.vector(Matrix::solve(ch, as.vector(Matrix::crossprod(Lam, za)), system = "A"))
    Lv <- as.vector(Lam %*% v)
    zs <- za - 2 * zr - as.vector(G %*% Lv)
    gbeta <- xa - 2 * xr - as.vector(crossprod(ZWX, Lv))
    S <- crossprod(V, Gcell)
    gtheta <- vapply(seq_along(theta), function(k) {
        th1 <- theta
        th1[k] <- th1[k] + 1
        ## Lambda is linear in each parameter: the difference is the derivative
        dLam <- db_lambda(th1, lay) - Lam
        dLE <- db_lambda_E(theta_lambdas(th1, lay$nc), E) - LE
        K <- matrix(0, ne * ne, ne * ne)
        for (a in seq_len(ne)) for (b in seq_len(ne))
            for (x in seq_len(ne)) for (y in seq_len(ne))
                K[a + (b - 1L) * ne, x + (y - 1L) * ne] <- LE[x, b] * dLE[y, a]
        sum(zs * as.vector(dLam %*% u)) + sum(zr * as.vector(dLam %*% v)) + 2 * sum(S * K)
    }, 1)
    out$grad <- c(gtheta, gbeta)
    out
}

## ------------------------------------------------------------- the fit

## The inner iteration at theta: Newton steps in (u, beta) from the state
## st (its u, beta, passes), each from one pass, until the predicted
## decrease is below tol; fix_beta (TRUE, or one value per fixed effect)
## keeps those fixed effects where they are.  Returns the evaluation at
## the last pass (its point in st).
db_glmm_inner <- function(st, theta, fix_beta = FALSE, tol = 1e-13, maxit = 40L) {
    lay <- st$lay
    u <- st$u
    beta <- st$beta
    free <- !rep_len(as.logical(fix_beta), length(beta))
    prev <- NULL
    for (it in seq_len(maxit)) {
        res <- db_glmm_pass(st$src, st$plan, st$ref, lay, beta,
                            db_b_list(as.vector(db_lambda(theta, lay) %*% u), lay),
                            st$fam, st$mk)
        st$passes <- st$passes + 1L
        db_glmm_same_cells(res, st$cells)
        ev <- db_glmm_eval(res, st$cells, st$mk, st$E, lay, st$ref, theta, beta, u)
        rm(res)
        if (!is.finite(ev$D)) stop("the Laplace criterion is not finite", call. = FALSE)
        ## a step that made the penalized deviance far worse than its
        ## predicted change (the steps in beta trade it against the
        ## log-determinant): halved
        if (!is.null(prev) && it < maxit &&
            ev$pdev > prev$pdev + max(1, 10 * prev$dec)) {
            u <- (u + prev$u) / 2
            beta <- (beta + prev$beta) / 2
            next
        }
        ev$u <- u
        ev$beta <- beta
        ## the Newton step of (u, beta) for the mode and the root of the
        ## gradient of D in beta, with the Jacobian of the penalized deviance
        ## (the log-determinant's share of it left out):
        ##   M du + Lambda'Z'WX db = gu,  X'WZ Lambda du + X'WX db = -gbeta / 2
        gb <- ev$grad[length(theta) + seq_along(beta)]
        db <- numeric(length(beta))
        if (any(free))
            db[free] <- solve(ev$RXtRX[free, free, drop = FALSE],
                              (-gb / 2 - as.vector(crossprod(ev$LZWX, ev$du)))[free])
        du <- ev$du - as.vector(ev$MZ %*% db)
        dec <- sum(ev$gu * ev$du) + sum(db * (-gb / 2))
        ev$dec <- abs(dec)
        prev <- ev
        if (dec < tol * (1 + abs(ev$D))) break
        u <- u + du
        beta <- beta + db
    }
    st$u <- ev$u
    st$beta <- ev$beta
    st$last <- ev
    ev
}

## Stops when a pass's cells are not those of the first (the table changed
## during the fit).
db_glmm_same_cells <- function(res, cells) {
    if (nrow(res) != cells$n || !isTRUE(all.equal(res[names(cells$keys)], cells$keys,
                                                    check.attributes = FALSE)))
        stop("the table changed during the fit (the cells of the grouping factors differ between passes)",
             call. = FALSE)
}

## The generalized fit: a merDB object of a generalized model.
db_glmm <- function(mc, formula, data, family, contrasts, control) {
    na_fail <- db_check_args(mc)
    fam <- db_glm_family(family)
    formula <- db_formula(formula)
    src <- db_source(data)
    on.exit(db_cleanup(src), add = TRUE)
    plan <- db_plan(formula, src, db_arg_column(mc$weights, "weights"),
                    db_arg_column(mc$offset, "offset"), contrasts, glm = TRUE)
    if (length(plan$y) > 1L)
        stop("a two-column binomial response is not taken from a database: give the proportion as the response and the totals as 'weights'",
             call. = FALSE)
    for (r in plan$random) if (length(r$design$factors))
        stop("random-effects terms of a generalized model on a database take numeric columns only",
             call. = FALSE)
    rs <- db_row_sql(src, plan)
    t0 <- proc.time()[["elapsed"]]
    ref <- db_reference(db_pass1(src, plan, rs), plan, na_fail)
    for (k in seq_along(plan$random)) {
        des <- plan$random[[k]]$design
        ref$zstats[[k]]$mono <- db_cell_matrix(des, data.frame(row.names = 1L))$mono
    }
    st <- new.env(parent = emptyenv())
    st$src <- src; st$plan <- plan; st$ref <- ref; st$fam <- fam
    st$E <- db_glmm_effects(plan, ref)
    st$mk <- db_glmm_keys(st$E, ref$mono)
    p <- length(ref$beta0)
    ## the start: the fixed effects at the link of the mean response (the
    ## intercept, where there is one), no random effects
    beta <- numeric(p)
    i0 <- which(vapply(ref$mono, length, 1L) == 0L & ref$assign == 0L)
    if (length(i0)) {
        ybar <- ref$ywmean
        beta[i0[1L]] <- if (fam == "binomial") stats::qlogis(min(max(ybar, 1e-4), 1 - 1e-4))
                        else log(max(ybar, 1e-8))
    }
    res <- db_glmm_pass(src, plan, ref, NULL, beta, NULL, fam, st$mk)
    st$passes <- 1L
    lay <- db_layout(plan, res, ref)
    db_check_groups(lay, ref$n)
    st$lay <- lay
    st$cells <- db_glmm_cells(res, plan, ref, lay, st$E)
    rm(res)
    q <- lay$Gp[length(lay$Gp)]
    st$u <- numeric(q)
    st$beta <- beta
    np <- sum((lay$nc * (lay$nc + 1L)) %/% 2L)
    ST0 <- lapply(lay$nc, function(m) diag(m))
    layout <- theta_layout(ST0)
    lower <- rep(-Inf, np)
    for (e in layout) lower[e$pos] <- 0
    ## the profiled criterion over theta and its gradient; each evaluation
    ## starts from the last one's modes (on the scale of b = Lambda u) and
    ## fixed effects
    cache <- new.env(parent = emptyenv())
    evaluate <- function(theta) {
        if (identical(cache$theta, theta)) return(cache$ev)
        if (!is.null(cache$theta)) st$u <- db_rescale_u(st$u, cache$theta, theta, lay)
        ev <- tryCatch(db_glmm_inner(st, theta), error = function(e) {
            if (!DBI::dbIsValid(src$con)) stop(e)
            NULL
        })
        cache$theta <- theta
        cache$ev <- ev
        ev
    }
    f <- function(theta) {
        ev <- evaluate(theta)
        if (is.null(ev)) Inf else ev$D
    }
    g <- function(theta) {
        ev <- evaluate(theta)
        if (is.null(ev)) rep(NA_real_, np) else ev$grad[seq_len(np)]
    }
    o <- stats::nlminb(st_pars(ST0), f, g, lower = lower,
                       control = list(eval.max = control$maxFunEvals,
                                      iter.max = control$maxIter))
    theta <- o$par
    fin <- evaluate(theta)
    if (is.null(fin)) stop("the Laplace criterion could not be evaluated at the optimum",
                           call. = FALSE)
    ## PORT's code from its message; the end point is checked by its exact
    ## gradient (at a bound only its sign counts), which settles PORT's
    ## singular and false convergence where the criterion is flat to its
    ## rounding
    code <- suppressWarnings(as.integer(sub(".*\\(([0-9]+)\\).*", "\\1", o$message)))
    if (is.na(code)) code <- if (o$convergence == 0L) 4L else 8L
    gt <- fin$grad[seq_len(np)]
    gt[theta <= lower & gt > 0] <- 0
    ok <- code %in% 3:6 || (code %in% 7:8 && max(abs(gt)) < 1e-4)
    fin$u <- st$u; fin$beta <- st$beta
    H <- db_glmm_hessian(st, theta, fin, lower)
    sat <- db_saturated(src, plan, fam, rs)
    t1 <- proc.time()[["elapsed"]]
    x <- db_glmm_object(plan, ref, lay, fin, theta, H, control, fam, family)
    x@dims[["convCode"]] <- code
    x <- set_info(x, db_info(plan, ref, lay), mc, control, REML = FALSE,
                  family = family)
    x@info$optimum <- optimum_status(ok, code, if (!ok) o$message,
                                     singular_terms(theta, x@ST, x@cnames),
                                     o$evaluations[["function"]], 0L, 0L, FALSE)
    x@db <- list(label = src$label, engine = src$engine, queries = src$log$sql,
                 scans = src$log$scans, passes = st$passes, rows = ref$nall,
                 dropped = ref$dropped_rows, sumlogw = 0, saturated = sat,
                 vcov = H$V,
                 source = list(con = src$con, from = src$from, label = src$label,
                               close = src$close),
                 plan = plan, ref = db_ref_small(ref, plan), layout = lay,
                 family = fam, time_queries = t1 - t0, time_fit = 0)
    check_convergence(x)
    x
}

## u for new covariance parameters such that b = Lambda u stays (where the
## new Lambda is invertible; else u stays).
db_rescale_u <- function(u, th_old, th_new, lay) {
    L1 <- db_lambda(th_new, lay)
    if (any(abs(Matrix::diag(L1)) < 1e-8)) return(u)
    b <- as.vector(db_lambda(th_old, lay) %*% u)
    as.vector(Matrix::solve(L1, b))
}

## The Hessian of D in (theta, beta) at the optimum by forward differences
## of the exact gradient (the covariance parameters on their bound left
## out), and the covariance of the fixed effects from it (2 H^-1), NULL
## when H is not positive definite.
db_glmm_hessian <- function(st, theta, fin, lower) {
    np <- length(theta)
    p <- length(fin$beta)
    free <- c(!(theta <= lower + 1e-8), rep(TRUE, p))
    par0 <- c(theta, fin$beta)
    g0 <- fin$grad
    H <- matrix(0, np + p, np + p)
    for (k in which(free)) {
        h <- 1e-4 * max(abs(par0[k]), 0.1)
        par <- par0
        par[k] <- par[k] + h
        st$u <- fin$u
        st$beta <- par[np + seq_len(p)]
        ev <- db_glmm_inner(st, par[seq_len(np)], fix_beta = TRUE)
        H[, k] <- (ev$grad - g0) / h
    }
    st$u <- fin$u
    st$beta <- fin$beta
    H <- (H + t(H)) / 2
    Hf <- H[free, free, drop = FALSE]
    V <- hessian_cov(Hf)
    if (!is.null(V)) {
        i <- sum(free[seq_len(np)]) + seq_len(p)
        V <- V[i, i, drop = FALSE]
        dimnames(V) <- list(st$ref$cols, st$ref$cols)
    }
    list(H = H, V = V)
}

## The saturated log-likelihood (the constant between the deviance and -2
## log-likelihood): 0 for 0/1 responses without weights; else from the
## distinct pairs of response and weight, counted in the database.
db_saturated <- function(src, plan, fam, rs) {
    if (fam == "binomial" && is.null(plan$weights)) return(0)
    d <- db_get(src, db_saturated_sql(src, plan, rs), "the saturated log-likelihood")
    w <- if (is.null(d$w)) rep(1, nrow(d)) else as.double(d$w)
    f <- if (fam == "binomial") stats::binomial() else stats::poisson()
    yy <- as.double(d$y)
    sum(as.double(d$n) * vapply(seq_len(nrow(d)), function(i)
        -f$aic(yy[i], w[i], yy[i], w[i], 0) / 2, 1))
}

## The query of the distinct pairs of response and weight, with counts.
db_saturated_sql <- function(src, plan, rs) {
    y <- sql_num(src, plan$y[1L])
    cols <- c(y, if (!is.null(rs$w)) rs$w)
    cond <- rs$complete
    if (!is.null(rs$w)) cond <- sprintf("%s AND %s > 0", cond, rs$w)
    sql <- sprintf("SELECT %s, COUNT(*) AS %s FROM %s AS %s WHERE %s GROUP BY %s",
                   paste(sprintf("%s AS %s", cols, sql_id(src, c("y", "w")[seq_along(cols)])),
                         collapse = ", "),
                   sql_id(src, "n"), src$from, sql_id(src, "ruvo_s"), cond,
                   paste(cols, collapse = ", "))
    sql
}

## The fitted object: the model without rows of db_build from the last
## pass's crossproducts with the working weights (its factor L, RZX and RX
## are those of the generalized model at the modes), with the fixed
## effects, modes and criterion of the fit.
db_glmm_object <- function(plan, ref, lay, fin, theta, H, control, fam, family) {
    G <- methods::as(fin$G, "CsparseMatrix")
    as <- list(G = list(p = G@p, i = G@i, x = G@x), ZWX = fin$ZWX, ZWr = fin$zr,
               XWr = fin$xr, rWr = max(fin$dev, 1), XWX = fin$XWX)
    r2 <- ref
    r2$XWX <- fin$XWX
    r2$beta0 <- fin$beta
    x <- db_build(plan, r2, lay, as, FALSE, control)
    .Call(C_mer_ST_setPars, x, theta)
    .Call(C_mer_update_dev, x)
    u <- fin$u
    b <- as.vector(db_lambda(theta, lay) %*% u)
    x@fixef[] <- fin$beta
    x@ranef[] <- b
    x@u[] <- u[x@L@perm + 1L]
    d <- x@deviance
    d[] <- NA_real_
    d[c("devML", "logDetL2", "pwrss", "discrep", "sumSqU")] <-
        c(fin$D, fin$logdet, fin$pdev, fin$dev, sum(u^2))
    x@deviance <- d
    x@dims[["useScale"]] <- 0L
    x@dims[c("lnkTyp", "vTyp")] <- family_codes(family)
    x@info$kind <- "glmm"
    x
}

## ------------------------------------------------- profile intervals

## Profile intervals of a generalized database fit: for each parameter (a
## fixed effect, or a standard deviation or correlation of a term, on the
## scale of cov_layout) the values where the Laplace criterion minimized
## over the other parameters rises by the chi-square quantile of 'level'
## above its minimum.  Every point of the profile is a refit by passes over
## the table, from the modes of the one before; the ends are found on the
## signed square root of the rise, which is close to linear in the
## parameter, by regula falsi.  NULL (Wald intervals instead) when the
## fit's connection is closed.
db_glmm_confint <- function(x, parm, level) {
    s <- x@db$source
    if (is.null(s) || !DBI::dbIsValid(s$con)) return(NULL)
    src <- db_source(structure(list(con = s$con, name = "x"), class = "ruvo_db_table"))
    src$from <- s$from
    src$label <- s$label
    on.exit(db_cleanup(src), add = TRUE)
    st <- db_glmm_state(x, src)
    theta0 <- .Call(C_mer_ST_getPars, x)
    beta0 <- unname(x@fixef)
    u0 <- st$u
    np <- length(theta0)
    D0 <- x@deviance[["devML"]]
    q2 <- stats::qchisq(level, 1)
    lay <- cov_layout(x)
    cv <- list(lay = lay, nc = vapply(x@ST, nrow, 1L))
    cv$phi0 <- phi_from_theta(theta0, 1, cv$nc, FALSE)
    bnd <- cov_bounds(lay)
    se_b <- sqrt(diag(as.matrix(vcov(x))))
    ci <- matrix(NA_real_, length(parm), 2L)
    bd <- matrix(FALSE, length(parm), 2L)
    for (r in seq_along(parm)) {
        nm <- parm[r]
        jb <- match(nm, names(x@fixef))
        jc <- match(nm, lay$name)
        if (is.na(jb) && is.na(jc)) next
        if (!is.na(jb)) {
            est <- beta0[jb]; h <- sqrt(q2) * se_b[jb]; lim <- c(-Inf, Inf)
            z_est <- theta0
            point <- function(v, w) db_glmm_profile_beta(st, jb, v, w)
        } else {
            est <- cv$phi0[jc]; lim <- c(bnd$lower[jc], bnd$upper[jc])
            h <- if (lay$type[jc] == "cor") 0.25 * max(1 - abs(est), 0.1)
                 else max(0.5 * est, 0.05)
            z_est <- sds_to_variances(cv$phi0, lay$type == "sd")[-jc]
            point <- function(v, w) db_glmm_profile_cov(st, jc, v, w, cv)
        }
        for (side in 1:2) {
            ## each side from the estimates; each point from those before
            st$u <- u0
            st$beta <- beta0
            st$at <- theta0
            w <- db_walk(est, z_est)
            zeta <- function(v) sign(v - est) * sqrt(max(point(v, w) - D0, 0))
            e <- db_profile_end(zeta, est, c(-1, 1)[side] * sqrt(q2), h, lim[side], tol = 1e-4)
            ci[r, side] <- e$v
            bd[r, side] <- e$bound
        }
    }
    ci_matrix(ci, parm, level, bd, "profile")
}

## The state of the fit's passes (as db_glmm builds it) at the fit's
## estimates, from one pass.
db_glmm_state <- function(x, src) {
    st <- new.env(parent = emptyenv())
    st$src <- src
    st$plan <- x@db$plan
    st$ref <- x@db$ref
    st$lay <- x@db$layout
    st$fam <- x@db$family
    st$E <- db_glmm_effects(st$plan, st$ref)
    st$mk <- db_glmm_keys(st$E, st$ref$mono)
    st$beta <- unname(x@fixef)
    u <- numeric(length(x@u))
    u[x@L@perm + 1L] <- x@u
    st$u <- u
    res <- db_glmm_pass(src, st$plan, st$ref, st$lay, st$beta, db_b_list(x@ranef, st$lay),
                        st$fam, st$mk)
    st$cells <- db_glmm_cells(res, st$plan, st$ref, st$lay, st$E)
    st$passes <- 1L
    st
}

## The inner iteration at theta from the state's modes carried over from
## the covariance parameters of the last evaluation (st$at; b = Lambda u
## kept); NULL where the criterion cannot be evaluated.
db_glmm_inner_at <- function(st, theta, fix) {
    if (!is.null(st$at)) st$u <- db_rescale_u(st$u, st$at, theta, st$lay)
    st$at <- theta
    tryCatch(db_glmm_inner(st, theta, fix_beta = fix, tol = 1e-11), error = function(e) {
        if (!DBI::dbIsValid(st$src$con)) stop(e)
        NULL
    })
}

## The points of one side of a profile: the profiled parameter's values v
## and the optima z of the others there, the estimates first.  A new
## point's optimization starts on the line through the two points nearest
## to its value (the optimum moves smoothly along the profile), clamped to
## the bounds, or from the nearest point when that start lies outside the
## parameter space.
db_walk <- function(v, z) {
    w <- new.env(parent = emptyenv())
    w$v <- v
    w$z <- list(z)
    w
}
db_walk_start <- function(w, v, lower, upper, ok = function(z) TRUE) {
    o <- order(abs(w$v - v))
    z <- w$z[[o[1L]]]
    if (length(o) < 2L || w$v[o[2L]] == w$v[o[1L]]) return(z)
    a <- o[1L]; b <- o[2L]
    z1 <- pmin(pmax(z + (v - w$v[a]) * (w$z[[b]] - z) / (w$v[b] - w$v[a]), lower), upper)
    if (ok(z1)) z1 else z
}
db_walk_add <- function(w, v, z) {
    w$v <- c(w$v, v)
    w$z <- c(w$z, list(z))
}

## The criterion minimized over theta (and the other fixed effects) with
## fixed effect j at v (walk w of theta).
db_glmm_profile_beta <- function(st, j, v, w) {
    fix <- replace(logical(length(st$beta)), j, TRUE)
    st$beta[j] <- v
    nt <- length(st$at)
    lower <- rep(-Inf, nt)
    for (e in theta_layout(lapply(st$lay$nc, diag))) lower[e$pos] <- 0
    upper <- rep(Inf, nt)
    o <- db_profile_min(st, db_walk_start(w, v, lower, upper), function(th) th,
                        function(th, g) g, lower, upper, fix)
    db_walk_add(w, v, o$par)
    o$objective
}

## The criterion minimized over the other covariance parameters with
## covariance parameter i (a standard deviation or correlation, cv$lay's
## row i) at v, the fixed effects profiled by the inner iteration (walk w
## of the others, their standard deviations as variances).  They are mapped to theta
## by theta_from_phi; the gradient in them is the exact one in theta
## through the Jacobian of that map, by central differences (one-sided at
## a bound), except for a variance at 0, where the criterion's slope in it
## is a difference of the criterion itself.
db_glmm_profile_cov <- function(st, i, v, w, cv) {
    lay <- cv$lay
    others <- setdiff(seq_along(cv$phi0), i)
    vs <- lay$type[others] == "sd"
    bnd <- cov_bounds(lay)
    lower <- bnd$lower[others]
    upper <- bnd$upper[others]
    sdscale <- max(cv$phi0[lay$type == "sd"], 1e-3)
    to_theta <- function(z) {
        ph <- numeric(length(cv$phi0))
        ph[i] <- v
        ph[others] <- variances_to_sds(z, vs)
        theta_from_phi(ph, cv$nc, FALSE)
    }
    if (!length(others)) {
        ev <- db_glmm_inner_at(st, to_theta(numeric(0)), FALSE)
        return(if (is.null(ev)) Inf else ev$D)
    }
    chain <- function(z, g) {
        out <- numeric(length(z))
        for (a in seq_along(z)) {
            h <- if (vs[a]) 1e-7 * max(z[a], (0.1 * sdscale)^2) else 1e-7
            zp <- zm <- z
            zp[a] <- min(z[a] + h, upper[a])
            zm[a] <- max(z[a] - h, lower[a])
            tp <- to_theta(zp)
            tm <- to_theta(zm)
            if (is.null(tp)) { tp <- to_theta(z); zp <- z }
            if (is.null(tm)) { tm <- to_theta(z); zm <- z }
            if (is.null(tp) || is.null(tm) || zp[a] == zm[a]) return(rep(NA_real_, length(z)))
            out[a] <- sum(g * (tp - tm)) / (zp[a] - zm[a])
        }
        out
    }
    z0 <- db_walk_start(w, v, lower, upper, function(z) !is.null(to_theta(z)))
    o <- db_profile_min(st, z0, to_theta, chain, lower, upper, FALSE,
                        zero = which(vs), dz = (1e-4 * sdscale)^2)
    db_walk_add(w, v, o$par)
    o$objective
}

## The minimum of the criterion over z (theta = to_theta(z), NULL outside
## the parameter space) between lower and upper by PORT, with the gradient
## chain(z, dD/dtheta); the coordinates 'zero' at their lower bound take
## the forward difference of the criterion over dz as their slope.
db_profile_min <- function(st, z0, to_theta, chain, lower, upper, fix, zero = integer(0),
                           dz = 0) {
    cache <- new.env(parent = emptyenv())
    get <- function(z) {
        if (!identical(cache$z, z)) {
            th <- to_theta(z)
            cache$z <- z
            cache$ev <- if (is.null(th)) NULL else db_glmm_inner_at(st, th, fix)
        }
        cache$ev
    }
    f <- function(z) { ev <- get(z); if (is.null(ev)) Inf else ev$D }
    g <- function(z) {
        ev <- get(z)
        if (is.null(ev)) return(rep(NA_real_, length(z)))
        gr <- chain(z, ev$grad[seq_along(st$at)])
        for (a in zero[z[zero] <= lower[zero]]) {
            D <- ev$D
            z1 <- z
            z1[a] <- z[a] + dz
            gr[a] <- (f(z1) - D) / dz
        }
        gr
    }
    stats::nlminb(pmin(pmax(z0, lower), upper), f, g, lower = lower, upper = upper,
                  control = list(rel.tol = 1e-8))
}

## The end of a profile interval on one side: v with zeta(v) = target
## (zeta increasing, 0 at est), searched from est by steps of h (doubled
## until the target is passed) and then regula falsi (Illinois); an end
## at the parameter's bound on that side, lim, when zeta stays short of
## the target there.
db_profile_end <- function(zeta, est, target, h, lim, tol = 1e-5) {
    side <- sign(target)
    a <- est; za <- 0
    b <- est + side * h; zb <- NA
    for (k in 1:30) {
        if (side * (b - lim) > 0) b <- lim
        zb <- zeta(b)
        if (side * zb >= side * target) break
        if (b == lim) return(list(v = lim, bound = TRUE))
        ## the next try from the secant through the last two points
        step <- if (zb != za) (target - zb) * (b - a) / (zb - za) else side * h
        a <- b; za <- zb
        b <- b + side * min(max(side * step * 1.2, h / 4), 4 * abs(b - est) + h)
    }
    fa <- za - target; fb <- zb - target
    keep <- 0L
    for (it in 1:40) {
        v <- b - fb * (b - a) / (fb - fa)
        fv <- zeta(v) - target
        if (abs(fv) < tol) return(list(v = v, bound = FALSE))
        if (sign(fv) == sign(fb)) {
            if (keep == -1L) fa <- fa / 2
            keep <- -1L
        } else {
            a <- b; fa <- fb
            keep <- 1L
        }
        b <- v; fb <- fv
    }
    list(v = b, bound = FALSE)
}
