## Parametric bootstrap of a fitted mixed model: responses simulated from
## the fit, each refitted on a deep copy of the fit (the factorization's
## set-up and the starting point are the fit's).  Replicate i draws from
## its own L'Ecuyer-CMRG stream, the i-th after the seed, so the results
## for a seed are the same whatever the number of workers.

## Parameters of a fit on the user's scale, the default statistic.
boot_params <- function(m) {
    v <- c(criterion_estimates(m), m@fixef)
    names(v) <- all_par_names(m)
    v
}

## One RNG stream per replicate, from 'seed'.
rng_streams <- function(seed, n) {
    old_kind <- RNGkind()
    had <- exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)
    if (had) old <- get(".Random.seed", envir = .GlobalEnv)
    on.exit({
        RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
        if (had) assign(".Random.seed", old, envir = .GlobalEnv)
        else rm(".Random.seed", envir = .GlobalEnv)
    })
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- get(".Random.seed", envir = .GlobalEnv)
    out <- vector("list", n)
    for (i in seq_len(n)) {
        s <- parallel::nextRNGStream(s)
        out[[i]] <- s
    }
    out
}

## The fit refitted to response y, on a copy; NULL when the refit fails.
refit_response <- function(fit, y) {
    x <- mer_copy(fit)
    x@y <- as.double(y) + 0
    x@u <- fit@u + 0
    tryCatch(fit_mer(x), error = function(e) NULL)
}

## Replicates 'idx': simulate with stream i, refit, apply stat.  The caller's
## RNG state is left as it was.
boot_chunk <- function(idx, fit, streams, stat, use.u) {
    had <- exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)
    if (had) old <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(if (had) assign(".Random.seed", old, envir = .GlobalEnv)
            else if (exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE))
                rm(".Random.seed", envir = .GlobalEnv))
    lapply(idx, function(i) {
        assign(".Random.seed", streams[[i]], envir = .GlobalEnv)
        y <- simulate.mer(fit, nsim = 1L, use.u = use.u)[[1L]]
        m <- refit_response(fit, y)
        if (is.null(m)) return(list(value = NULL, code = NA_integer_))
        v <- tryCatch(stat(m), error = function(e) NULL)
        list(value = v, code = m@dims[["convCode"]])
    })
}

bootstrap <- function(fit, nsim = 100L, FUN = NULL, seed = NULL,
                      parallel = c("no", "fork", "socket"), ncpus = 1L,
                      cl = NULL, use.u = FALSE, progress = interactive(),
                      verbose = 0L) {
    check_model(fit, "fit")
    db_refuse(fit, "bootstrap()")
    verbose <- as_verbose(verbose)
    if (model_kind(fit) == "nlmm")
        stop("bootstrap() is not available for nonlinear models", call. = FALSE)
    if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) ||
        nsim < 1 || nsim != round(nsim))
        stop("'nsim' must be a positive whole number", call. = FALSE)
    nsim <- as.integer(nsim)
    parallel <- match.arg(parallel)
    if (!is.numeric(ncpus) || length(ncpus) != 1L || ncpus < 1)
        stop("'ncpus' must be a positive whole number", call. = FALSE)
    ncpus <- as.integer(ncpus)
    if (parallel == "fork" && .Platform$OS.type == "windows")
        stop("parallel = \"fork\" is not available on Windows; use \"socket\"",
             call. = FALSE)
    if (is.null(FUN)) FUN <- boot_params
    FUN <- match.fun(FUN)
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
        stop("'seed' must be a single number", call. = FALSE)
    t0 <- FUN(fit)
    if (!is.numeric(t0))
        stop("'FUN' must return a numeric vector", call. = FALSE)
    streams <- rng_streams(seed, nsim)
    ## the refits are as verbose as asked here, not as the fit was
    fit <- method_copy(fit, verbose)
    workers <- if (parallel == "no") 1L else if (!is.null(cl)) length(cl) else ncpus
    workers <- min(workers, nsim)
    if (parallel == "socket" && is.null(cl) && workers > 1L) {
        cl <- parallel::makePSOCKcluster(workers)
        on.exit(parallel::stopCluster(cl), add = TRUE)
    }
    if (parallel == "socket" && !is.null(cl)) {
        ## the workers attach the package from where this session loaded
        ## it (a statistic may call its functions)
        lib <- dirname(getNamespaceInfo("ruvo", "path"))
        parallel::clusterCall(cl, function(lib, lp) {
            .libPaths(unique(c(lib, lp)))
            ns <- loadNamespace("ruvo", lib.loc = lib)
            if (!"package:ruvo" %in% search()) attachNamespace(ns)
            NULL
        }, lib, .libPaths())
    }
    pb <- if (progress) utils::txtProgressBar(0, nsim, style = 3, file = stderr())
    res <- vector("list", nsim)
    first <- 1L
    if (parallel == "fork" && workers > 1L) {
        ## forking costs some hundredths of a second: when the first
        ## replicate shows that the rest would gain less than 0.1 s, the
        ## rest runs here (the results are the same either way)
        tic <- proc.time()[["elapsed"]]
        res[1L] <- boot_chunk(1L, fit, streams, FUN, use.u)
        t1 <- proc.time()[["elapsed"]] - tic
        first <- 2L
        if (!is.null(pb)) utils::setTxtProgressBar(pb, 1L)
        if ((nsim - 1L) * t1 * (1 - 1 / workers) < 0.1) workers <- 1L
        workers <- min(workers, nsim - 1L)
    }
    rest <- if (first <= nsim) first:nsim else integer(0)
    if (workers <= 1L || parallel == "no") {
        ## serial: the progress bar moves with every replicate
        for (i in rest) {
            res[i] <- boot_chunk(i, fit, streams, FUN, use.u)
            if (!is.null(pb)) utils::setTxtProgressBar(pb, i)
        }
    } else {
        ## one pool for all replicates: one contiguous chunk per worker,
        ## scheduled once (replicate i uses stream i wherever it runs)
        idx <- split(rest, cut(seq_along(rest), workers, labels = FALSE))
        parts <- if (parallel == "fork")
            parallel::mclapply(idx, boot_chunk, fit = fit, streams = streams,
                               stat = FUN, use.u = use.u, mc.cores = workers,
                               mc.preschedule = TRUE)
        else parallel::clusterApply(cl, idx, boot_chunk, fit = fit,
                                    streams = streams, stat = FUN,
                                    use.u = use.u)
        for (k in seq_along(parts)) {
            if (inherits(parts[[k]], "try-error") || length(parts[[k]]) != length(idx[[k]]))
                stop(gettextf("a bootstrap worker failed: %s",
                              paste(as.character(parts[[k]]), collapse = " ")),
                     call. = FALSE)
            res[idx[[k]]] <- parts[[k]]
        }
        if (!is.null(pb)) utils::setTxtProgressBar(pb, nsim)
    }
    if (!is.null(pb)) close(pb)
    k <- length(t0)
    tt <- matrix(NA_real_, nsim, k, dimnames = list(NULL, names(t0)))
    for (i in seq_len(nsim)) {
        v <- res[[i]]$value
        if (length(v) == k && is.numeric(v)) tt[i, ] <- v
    }
    codes <- vapply(res, function(r) as.integer(r$code), 1L)
    failed <- sum(!stats::complete.cases(tt))
    if (failed)
        warning(gettextf("%d of %d bootstrap refits failed or gave no value",
                         failed, nsim), call. = FALSE)
    structure(list(t0 = t0, t = tt, nsim = nsim, seed = seed,
                   convCode = codes, failed = failed, use.u = use.u),
              class = "ruvo_boot")
}

print.ruvo_boot <- function(x, digits = max(3, getOption("digits") - 3), ...) {
    cat(sprintf("Parametric bootstrap of a mixed model: %d replicates (seed %s)",
                x$nsim, format(x$seed)))
    if (x$failed) cat(sprintf(", %d failed", x$failed))
    nc <- sum(!is.na(x$convCode) & !converged(x$convCode))
    if (nc) cat(sprintf(", %d refit(s) not converged", nc))
    cat("\n\n")
    tab <- cbind(original = x$t0,
                 bias = colMeans(x$t, na.rm = TRUE) - x$t0,
                 "std. error" = apply(x$t, 2L, stats::sd, na.rm = TRUE))
    print(tab, digits = digits)
    invisible(x)
}

## Percentile intervals from a bootstrap.
confint.ruvo_boot <- function(object, parm, level = 0.95, ...) {
    check_dots(list(...), "confint")
    if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
        stop("'level' must be a single number between 0 and 1", call. = FALSE)
    nms <- colnames(object$t)
    if (missing(parm) || is.null(parm)) parm <- nms
    else if (is.numeric(parm)) parm <- nms[parm]
    bad <- setdiff(parm, nms)
    if (length(bad))
        stop(gettextf("the bootstrap has no statistic named %s",
                      paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
    a <- (1 - level) / 2
    ci <- t(apply(object$t[, parm, drop = FALSE], 2L, stats::quantile,
                  probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
    if (length(parm) == 1L) ci <- matrix(ci, 1L)
    bd <- matrix(FALSE, length(parm), 2L)
    sdp <- grepl(": sd ", parm, fixed = TRUE)
    corp <- grepl(": cor ", parm, fixed = TRUE)
    bd[, 1L] <- (sdp & ci[, 1L] <= 0) | (corp & ci[, 1L] <= -1)
    bd[, 2L] <- corp & ci[, 2L] >= 1
    ci_matrix(ci, parm, level, bd, "boot")
}
