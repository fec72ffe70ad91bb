## Fit times of generalized mixed models against the peers on the same
## simulated data: binomial and Poisson random intercepts (10 observations
## per group), Laplace and adaptive Gauss-Hermite with 9 points, a random
## intercept and slope with 9 points, and crossed designs (factors of 1000
## and 100 levels).  Every fit of a row runs once per round, ruvo and the
## peers in turn, for `reps` rounds; the table gives the median times.
## Each peer's convergence is checked (a peer that does not converge is
## shown as such, its time is not used); the log-likelihoods are on the
## full scale (saturated term included), as differences peer - ruvo.  The
## evaluations and PIRLS factorizations of ruvo are the counts the library
## keeps in the fitted object.  Prints one table.
##
## Settings (environment): RUVO_BENCH_N sizes of the random-intercept
## rows ("1e4 1e5 3e5"); RUVO_BENCH_CROSSED_N size of the crossed rows
## (1e5); RUVO_BENCH_REPS rounds (3); RUVO_BENCH_SKIP_SLOW=1 skips the
## GLMMadaptive fits beyond 1e5 observations; RUVO_BENCH_ONLY (a regular
## expression on "model nAGQ=k") keeps only the rows it matches.
source(file.path("bench", "common.R"))
have <- function(p) requireNamespace(p, quietly = TRUE)
env_num <- function(v, d) as.numeric(strsplit(Sys.getenv(v, d), " ")[[1]])
sizes <- env_num("RUVO_BENCH_N", "1e4 1e5 3e5")
ncross <- env_num("RUVO_BENCH_CROSSED_N", "1e5")
reps <- env_num("RUVO_BENCH_REPS", "3")
skip_slow <- Sys.getenv("RUVO_BENCH_SKIP_SLOW") == "1"
options(width = 220)

## ---- data (bench/common.R) -----------------------------------------------
sim_ri <- glmm_sim_ri
sim_crossed <- glmm_sim_crossed
family_of <- function(fam) if (fam == "binomial") binomial() else poisson()
saturated <- function(fam, y)
    if (fam == "binomial") 0 else sum(dpois(y, y, log = TRUE))

## ---- fits: each returns list(ok, ll, evals, pirls) ------------------------
fit_ruvo <- function(d, fam, nAGQ, crossed = FALSE, slope = FALSE) {
    X <- cbind("(Intercept)" = 1, x = d$x)
    terms <- if (crossed) list(list(f = d$g), list(f = d$h))
             else if (slope) list(list(f = d$g, Z = cbind(1, d$x)))
             else list(list(f = d$g))
    m <- ns$glmm_fit(d$y, X, terms, family = family_of(fam), nAGQ = nAGQ)
    list(ok = m@dims[["convCode"]] %in% 3:6,
         ll = -m@deviance[["devML"]] / 2 + saturated(fam, d$y),
         evals = m@deviance[["nEval"]], pirls = m@deviance[["nPIRLS"]])
}
fit_glmmML <- function(d, fam, nAGQ) {
    f <- glmmML::glmmML(y ~ x, data = d, cluster = g, family = family_of(fam),
                        method = if (nAGQ == 1L) "Laplace" else "ghq",
                        n.points = nAGQ)
    ## glmmML's deviance is taken against the saturated model
    list(ok = identical(as.integer(f$info), 0L),
         ll = -f$deviance / 2 + saturated(fam, d$y))
}
fit_GLMMadaptive <- function(d, fam, nAGQ, slope = FALSE) {
    f <- GLMMadaptive::mixed_model(y ~ x, random = if (slope) ~ x | g
                                                   else ~ 1 | g,
                                   data = d, family = family_of(fam),
                                   nAGQ = nAGQ)
    list(ok = isTRUE(f$converged), ll = as.numeric(logLik(f)))
}
fit_gpboost <- function(d, fam, crossed = FALSE) {
    grp <- if (crossed) cbind(d$g, d$h) else d$g
    m <- gpboost::GPModel(group_data = grp, num_parallel_threads = 1L,
                          likelihood = if (fam == "binomial") "bernoulli_logit"
                                       else "poisson")
    gpboost::fit(m, y = d$y, X = cbind(1, d$x), params = list(trace = FALSE))
    ## converged: stopped before its iteration limit (maxit, by default
    ## 1000 where the settings leave it unset, -999)
    it <- m$get_num_optim_iter()
    maxit <- m$get_optim_params()$maxit
    if (is.null(maxit) || maxit < 0) maxit <- 1000
    ll <- -m$get_current_neg_log_likelihood()
    list(ok = is.finite(it) && it < maxit && is.finite(ll), ll = ll)
}
timed <- function(f) {
    t <- system.time(v <- tryCatch(f(), error = function(e)
        list(ok = FALSE, ll = NA_real_, err = conditionMessage(e))))
    v$t <- t[["elapsed"]]
    v
}

## ---- the rows: data, ruvo's fit and the peers' -----------------------------
rows <- list()
add_row <- function(model, n, nAGQ, data, ruvo, peers) {
    rows[[length(rows) + 1L]] <<- list(model = model, n = n, nAGQ = nAGQ,
                                      data = data, ruvo = ruvo, peers = peers)
}
for (fam in c("binomial", "poisson")) {
    for (n in sizes) for (k in c(1L, 9L)) local({
        fam <- fam; n <- n; k <- k
        dd <- function() sim_ri(n, fam)
        peers <- list()
        if (k == 1L && have("gpboost"))
            peers$gpboost <- function(d) fit_gpboost(d, fam)
        if (have("glmmML")) peers$glmmML <- function(d) fit_glmmML(d, fam, k)
        ## GLMMadaptive's one-point rule is not the Laplace approximation
        if (k > 1L && have("GLMMadaptive") && !(skip_slow && n > 1e5))
            peers$GLMMadaptive <- function(d) fit_GLMMadaptive(d, fam, k)
        add_row(sprintf("%s (1|g)", fam), n, k, dd,
                function(d) fit_ruvo(d, fam, k), peers)
    })
    local({
        fam <- fam
        n <- min(sizes[sizes >= 1e4], 1e4)
        peers <- if (have("GLMMadaptive"))
            list(GLMMadaptive = function(d) fit_GLMMadaptive(d, fam, 9L, TRUE))
        else list()
        add_row(sprintf("%s (1+x|g)", fam), n, 9L,
                function() sim_ri(n, fam, slope = TRUE),
                function(d) fit_ruvo(d, fam, 9L, slope = TRUE), peers)
    })
    for (n in ncross) local({
        fam <- fam; n <- n
        peers <- list()
        if (have("gpboost"))
            peers$gpboost <- function(d) fit_gpboost(d, fam, crossed = TRUE)
        ## the yardstick of the issue: glmmML's one-factor model on the
        ## same data
        if (have("glmmML"))
            peers$glmmML_1f <- function(d) fit_glmmML(d, fam, 1L)
        add_row(sprintf("%s (1|f1)+(1|f2)", fam), n, 1L,
                function() sim_crossed(n, fam),
                function(d) fit_ruvo(d, fam, 1L, crossed = TRUE), peers)
    })
}

## RUVO_BENCH_ONLY: a regular expression on "model nAGQ=k" keeps those rows
only <- Sys.getenv("RUVO_BENCH_ONLY")
if (nzchar(only))
    rows <- Filter(function(r) grepl(only, sprintf("%s nAGQ=%d", r$model, r$nAGQ)),
                   rows)

## ---- rounds: every row's fits in turn, ruvo first in odd rounds ----------
res <- lapply(rows, function(r) list(ruvo = list(), peers = list()))
dat <- lapply(rows, function(r) r$data())
for (rep in seq_len(reps)) {
    for (i in seq_along(rows)) {
        r <- rows[[i]]
        run_ruvo <- function() res[[i]]$ruvo[[rep]] <<- timed(function() r$ruvo(dat[[i]]))
        run_peers <- function() for (p in names(r$peers))
            res[[i]]$peers[[p]][[rep]] <<- timed(function() r$peers[[p]](dat[[i]]))
        if (rep %% 2L) { run_ruvo(); run_peers() } else { run_peers(); run_ruvo() }
    }
}

## ---- table ----------------------------------------------------------------
med <- function(l, what) median(vapply(l, function(v) v[[what]], 0))
out <- list()
for (i in seq_along(rows)) {
    r <- rows[[i]]
    rv <- res[[i]]$ruvo
    tr <- med(rv, "t")
    ev <- rv[[1]]$evals
    base <- data.frame(model = r$model, n = format(r$n, scientific = FALSE),
                       nAGQ = r$nAGQ, ruvo_s = signif(tr, 3),
                       ruvo_ok = all(vapply(rv, `[[`, NA, "ok")),
                       evals = ev, pirls = rv[[1]]$pirls,
                       pirls_per_eval = round(rv[[1]]$pirls / ev, 2),
                       ms_per_eval = signif(1000 * tr / ev, 3),
                       logLik = round(rv[[1]]$ll, 3))
    if (!length(r$peers)) {
        out[[length(out) + 1L]] <- cbind(base, peer = NA, peer_s = NA,
                                         peer_ok = NA, ratio = NA, d_logLik = NA)
        next
    }
    for (p in names(r$peers)) {
        pv <- res[[i]]$peers[[p]]
        ok <- all(vapply(pv, function(v) isTRUE(v$ok), NA))
        tp <- med(pv, "t")
        out[[length(out) + 1L]] <- cbind(base, peer = p,
            peer_s = signif(tp, 3), peer_ok = ok,
            ratio = if (ok) signif(tp / tr, 3) else NA,
            d_logLik = signif(pv[[1]]$ll - rv[[1]]$ll, 3))
    }
}
tab <- do.call(rbind, out)
print(tab, row.names = FALSE)
cat(sprintf(paste("median of %d interleaved rounds; ratio = peer time / ruvo",
                  "time (NA: the peer did not converge); d_logLik = peer -",
                  "ruvo log-likelihood; evals, pirls = deviance evaluations",
                  "and PIRLS factorizations counted by the library;",
                  "glmmML_1f = glmmML's model with the first factor only, on",
                  "the crossed data; gpboost with one thread\n"), reps))
