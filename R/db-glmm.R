## Generalized linear mixed models (binomial with the logit link, Poisson
## with the log link) on a table in a database, by the Laplace
## approximation.  Each pass of the penalized iteratively reweighted least
## squares is one aggregate query per pair of grouping factors: the linear
## predictor of every row is formed in the query from the fixed effects
## (numbers, or a joined table of the fixed factors' cells) and the current
## random effects (a small temporary table per grouping factor, joined on
## its columns); the query returns Z'WZ, Z'WX, X'WX, Z'We, X'We (e the
## working residual) and the sum of the deviance residuals.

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
    fx <- db_residual_sql(src, plan, modifyList(ref, list(beta0 = beta)))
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
    inner <- sprintf("SELECT %s.*, %s AS %s FROM %s AS %s%s", id("ruvo_s"), eta,
                     id("ruvo_eta"), src$from, id("ruvo_s"), join)
    mu <- if (fam == "binomial") sprintf("1.0e+00 / (1.0e+00 + EXP(-%s))", id("ruvo_eta"))
          else if (fam == "poisson") sprintf("EXP(%s)", id("ruvo_eta"))
          else id("ruvo_eta")
    mid <- sprintf("SELECT %s.*, %s AS %s FROM (%s) AS %s", id("ruvo_i"), mu, id("ruvo_mu"),
                   inner, id("ruvo_i"))
    m <- id("ruvo_mu")
    yy <- sprintf("CAST(%s AS %s)", id(plan$y[1L]),
                  if (src$engine == "postgres") "DOUBLE PRECISION" else "DOUBLE")
    wcol <- if (is.null(plan$weights)) "1.0e+00"
            else sprintf("CAST(%s AS %s)", id(plan$weights),
                         if (src$engine == "postgres") "DOUBLE PRECISION" else "DOUBLE")
    lnf <- if (src$engine == "sqlite") "log" else "LN"
    if (fam == "binomial") {
        W <- sprintf("%s * %s * (1.0e+00 - %s)", wcol, m, m)
        e <- sprintf("(%s - %s) / (%s * (1.0e+00 - %s))", yy, m, m, m)
        dev <- sprintf("2.0e+00 * %s * (CASE WHEN %s > 0 THEN %s * %s(%s / %s) ELSE 0.0e+00 END + CASE WHEN %s < 1 THEN (1.0e+00 - %s) * %s((1.0e+00 - %s) / (1.0e+00 - %s)) ELSE 0.0e+00 END)",
                       wcol, yy, yy, lnf, yy, m, yy, yy, lnf, yy, m)
    } else if (fam == "gaussian") {
        W <- wcol
        e <- sprintf("(%s - %s)", yy, m)
        dev <- sprintf("%s * (%s - %s) * (%s - %s)", wcol, yy, m, yy, m)
    } else {
        W <- sprintf("%s * %s", wcol, m)
        e <- sprintf("(%s - %s) / %s", yy, m, m)
        dev <- sprintf("2.0e+00 * %s * (CASE WHEN %s > 0 THEN %s * %s(%s / %s) ELSE 0.0e+00 END - (%s - %s))",
                       wcol, yy, yy, lnf, yy, m, yy, m)
    }
    outer <- sprintf("SELECT %s.*, %s AS %s, %s AS %s, %s AS %s FROM (%s) AS %s",
                     id("ruvo_m"), W, id("ruvo_W"), e, id("ruvo_e"), dev, id("ruvo_dev"),
                     mid, id("ruvo_m"))
    list(from = sprintf("(%s)", outer), y = y, w = w)
}

## One pass at beta and b (a list by grouping factor of level x effect
## matrices, or NULL for b = 0): the crossproducts at the current weights
## and the sum of the deviance residuals.  Temporary tables hold b.
db_glm_pass <- function(src, plan, ref, lay, beta, b, fam) {
    had <- src$log$temp
    btabs <- if (!is.null(b)) db_b_tables(src, plan, ref, lay, b) else list()
    gf <- db_glm_from(src, plan, ref, lay, beta, btabs, fam)
    s2 <- src
    s2$from <- gf$from
    rs <- db_row_sql(src, plan)
    rs$w <- sql_num(src, "ruvo_W")
    rsql <- list(r = sql_num(src, "ruvo_e"), join = "")
    extra <- sprintf("SUM(%s) AS %s", sql_col(src, "ruvo_dev"), sql_id(src, "ruvo_xdev"))
    pairs <- db_pairs(plan)
    qres <- lapply(seq_along(pairs), function(i)
        db_pass2(s2, plan, ref, rsql, pairs[[i]], i == 1L, rs, extra))
    ## the pass's temporary tables (random effects, cells) go at once
    for (nm in setdiff(src$log$temp, had))
        try(DBI::dbRemoveTable(src$con, nm), silent = TRUE)
    src$log$temp <- had
    qres
}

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
        btabs[[length(btabs) + 1L]] <- list(name = db_temp(src, tab), parts = parts,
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

## The generalized fit; returns an object of class ruvo_db_glmm.
db_glmm <- function(mc, formula, data, family, contrasts, control) {
    na_fail <- db_check_args(mc)
    fam <- db_glm_family(family)
    if (is.character(formula)) formula <- stats::as.formula(formula)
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
    p <- length(ref$beta0)
    passes <- 0L
    ## the fixed effects of the model without random effects (IRLS)
    beta <- numeric(p)
    lay <- NULL
    for (it in 1:30) {
        qres <- db_glm_pass(src, plan, ref, lay, beta, NULL, fam)
        passes <- passes + 1L
        if (is.null(lay)) {
            lay <- db_layout(plan, qres, ref)
            db_check_groups(lay, ref$n)
        }
        as <- db_assemble(plan, qres, ref, lay)
        step <- solve(as$XWX, as$XWr)
        beta <- beta + step
        if (max(abs(step)) < 1e-10 * (1 + max(abs(beta)))) break
    }
    q <- lay$Gp[length(lay$Gp)]
    state <- new.env(parent = emptyenv())
    state$u <- numeric(q)
    ## the Laplace criterion at theta and beta: PIRLS on u from the last mode
    laplace <- function(theta, beta, keep = FALSE) {
        Lam <- db_lambda(theta, lay)
        u <- state$u
        pdev_old <- Inf
        u_prev <- u
        for (it in 1:60) {
            b <- as.vector(Lam %*% u)
            qres <- db_glm_pass(src, plan, ref, lay, beta, db_b_list(b, lay), fam)
            passes <<- passes + 1L
            as <- db_assemble(plan, qres, ref, lay)
            pdev <- as$extra[["ruvo_xdev"]] + sum(u^2)
            if (!is.finite(pdev)) stop("the deviance is not finite")
            if (pdev > pdev_old + 1e-10 * abs(pdev_old)) {
                ## step halving toward the previous point
                u <- (u + u_prev) / 2
                next
            }
            G <- new("dgCMatrix", p = as$G$p, i = as$G$i, x = as$G$x, Dim = c(q, q))
            M <- Matrix::forceSymmetric(Matrix::crossprod(Lam, G %*% Lam) + Matrix::Diagonal(q))
            rhs <- as.vector(Matrix::crossprod(Lam, G %*% b + as$ZWr))
            u_new <- as.vector(Matrix::solve(M, rhs))
            if (max(abs(u_new - u)) < 1e-9 * (1 + max(abs(u)))) break
            u_prev <- u
            pdev_old <- pdev
            u <- u_new
        }
        state$u <- u
        ch <- Matrix::Cholesky(M, LDL = FALSE, perm = TRUE)
        ld <- 2 * Matrix::determinant(ch, sqrt = TRUE)$modulus[[1L]]
        dev <- pdev + ld
        if (keep) return(list(dev = dev, u = u, b = b, as = as, Lam = Lam, ch = ch, M = M))
        dev
    }
    np <- sum((lay$nc * (lay$nc + 1L)) %/% 2L)
    ST0 <- lapply(lay$nc, function(m) diag(m))
    layout <- theta_layout(ST0)
    lower <- rep(-Inf, np + p)
    for (e in layout) lower[e$pos] <- 0
    th0 <- st_pars(ST0)
    f <- function(par) {
        v <- tryCatch(laplace(par[seq_len(np)], par[np + seq_len(p)]),
                      error = function(e) Inf)
        if (is.finite(v)) v else Inf
    }
    o <- stats::nlminb(c(th0, beta), f, lower = lower,
                       control = list(eval.max = control$maxFunEvals,
                                      iter.max = control$maxIter, rel.tol = 1e-10))
    theta <- o$par[seq_len(np)]
    beta <- o$par[np + seq_len(p)]
    fin <- laplace(theta, beta, keep = TRUE)
    ## conditional covariance of the fixed effects
    ZWX <- Matrix::crossprod(fin$Lam, fin$as$ZWX)
    RZX <- Matrix::solve(fin$ch, Matrix::solve(fin$ch, ZWX, system = "P"), system = "L")
    V <- solve(fin$as$XWX - as.matrix(Matrix::crossprod(RZX)))
    names(beta) <- ref$cols
    dimnames(V) <- list(ref$cols, ref$cols)
    tn <- vapply(plan$random, `[[`, "", "name")
    bl <- db_b_list(fin$b, lay)
    ranef <- lapply(seq_along(bl), function(k) {
        B <- bl[[k]]
        dimnames(B) <- list(lay$glev[[tn[k]]], lay$cnames[[k]])
        as.data.frame(B)
    })
    names(ranef) <- tn
    vc <- lapply(theta_lambdas(theta, lay$nc), tcrossprod)
    for (k in seq_along(vc)) dimnames(vc[[k]]) <- list(lay$cnames[[k]], lay$cnames[[k]])
    names(vc) <- tn
    structure(list(call = mc, formula = formula, family = family, fixef = beta,
                   theta = theta, VarCorr = vc, ranef = ranef, vcov = V,
                   deviance = fin$dev, nobs = ref$n, convergence = o$convergence,
                   message = o$message, passes = passes, scans = src$log$scans,
                   queries = src$log$sql,
                   time = proc.time()[["elapsed"]] - t0),
              class = "ruvo_db_glmm")
}

print.ruvo_db_glmm <- function(x, digits = max(3, getOption("digits") - 3), ...) {
    cat(sprintf("Generalized linear mixed model fitted by the Laplace approximation on a table in a database (family %s)\n",
                x$family$family))
    cat(" Formula:", deparse1(x$formula), "\n")
    cat(sprintf(" Laplace deviance: %.*f   observations: %.0f\n", digits + 3, x$deviance, x$nobs))
    cat(sprintf(" PIRLS passes over the table: %d (%d scans in all)\n", x$passes, x$scans))
    cat("Random effects (variances):\n")
    for (nm in names(x$VarCorr)) {
        cat(" ", nm, ":\n")
        print(x$VarCorr[[nm]], digits = digits)
    }
    cat("Fixed effects:\n")
    print(x$fixef, digits = digits)
    if (x$convergence != 0) cat("Optimizer: ** NOT CONVERGED **:", x$message, "\n")
    invisible(x)
}

fixef.ruvo_db_glmm <- function(object, ...) object$fixef
ranef.ruvo_db_glmm <- function(object, ...) object$ranef
VarCorr.ruvo_db_glmm <- function(x, ...) x$VarCorr
vcov.ruvo_db_glmm <- function(object, ...) object$vcov
deviance.ruvo_db_glmm <- function(object, ...) object$deviance
nobs.ruvo_db_glmm <- function(object, ...) object$nobs
