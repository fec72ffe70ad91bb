## Cost of one PIRLS iteration of a random-intercept GLMM, binomial and
## Poisson (10 observations per group), against a lower bound and against
## glm.fit's iteration, measured in one process, the three in turn for
## RUVO_BENCH_REPS rounds (5; smallest time of each):
##
##  ruvo_ms      one evaluation of the fitted model at its optimum (from its
##               own modes, so that PIRLS takes its fewest steps) divided by
##               the factorizations it made (deviance["nPIRLS"])
##  bound_ms     one compiled pass over the data that a random intercept's
##               iteration cannot do without: eta from X beta + b[g], mu and
##               the weights, the residuals, the grouped sums of Z'WZ and
##               Z'Wr (a diagonal and a vector) and the p x p sums of X'WX
##  glm_ms       glm.fit's time per iteration on the fixed effects alone
##
## The fits also give evaluations per fit and PIRLS factorizations per
## evaluation.  RUVO_BENCH_N sets the sizes ("1e5 1e6").  The bound is
## compiled with R CMD SHLIB into the temporary directory.  Prints one table.
source(file.path("bench", "common.R"))
sizes <- as.numeric(strsplit(Sys.getenv("RUVO_BENCH_N", "1e5 1e6"), " ")[[1]])
reps <- as.integer(Sys.getenv("RUVO_BENCH_REPS", "5"))
options(width = 200)

bound_src <- '
#include <R.h>
#include <Rinternals.h>
#include <math.h>
/* one pass: eta, mu, weights and residuals, grouped sums and X\'WX; binomial
   (logit) when bin is 1, Poisson (log) otherwise */
SEXP pirls_bound(SEXP X, SEXP y, SEXP g, SEXP beta, SEXP b, SEXP bin)
{
    int n = LENGTH(y), p = LENGTH(beta), q = LENGTH(b), logit = asInteger(bin);
    const double *Xp = REAL(X), *yp = REAL(y), *be = REAL(beta), *bp = REAL(b);
    const int *gp = INTEGER(g);
    SEXP ans = PROTECT(allocVector(REALSXP, 2 * q + p * p));
    double *zwz = REAL(ans), *zwr = zwz + q, *xwx = zwr + q;
    for (int k = 0; k < 2 * q + p * p; k++) zwz[k] = 0;
    for (int i = 0; i < n; i++) {
        double eta = bp[gp[i] - 1];
        for (int j = 0; j < p; j++) eta += Xp[i + (size_t) j * n] * be[j];
        double e = exp(eta), mu, w;
        if (logit) { mu = e / (1 + e); w = mu * (1 - mu); }
        else { mu = e; w = e; }
        double r = yp[i] - mu;
        int k = gp[i] - 1;
        zwz[k] += w;
        zwr[k] += r;
        for (int a = 0; a < p; a++) {
            double xa = Xp[i + (size_t) a * n] * w;
            for (int c = 0; c <= a; c++) xwx[a + c * p] += xa * Xp[i + (size_t) c * n];
        }
    }
    UNPROTECT(1);
    return ans;
}
'
dir <- tempfile("pirls_bound")
dir.create(dir)
writeLines(bound_src, file.path(dir, "bound.c"))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", file.path(dir, "bound.so"), file.path(dir, "bound.c")),
                  stdout = FALSE, stderr = FALSE)
if (status != 0) {
    cat("bench/pirls_cost.R: skipped, the bound did not compile\n")
    quit(save = "no")
}
dll <- dyn.load(file.path(dir, "bound.so"))

## seconds per call of f: the smallest of 3 timings of k calls
best_of <- function(f, k) {
    f()
    min(vapply(seq_len(3L), function(i)
        system.time(for (j in seq_len(k)) f(), gcFirst = FALSE)[["elapsed"]], 0)) / k
}
rows <- list()
for (fam in c("binomial", "poisson")) for (n in sizes) {
    d <- glmm_sim_ri(n, fam)
    X <- cbind("(Intercept)" = 1, x = d$x)
    family <- if (fam == "binomial") binomial() else poisson()
    m <- ns$glmm_fit(d$y, X, list(list(f = d$g)), family = family)
    evals <- m@deviance[["nEval"]]
    pirls <- m@deviance[["nPIRLS"]]
    ## the random effects by level: element k of u belongs to level perm[k]
    b <- numeric(length(m@u))
    b[m@L@perm + 1L] <- m@ST[[1]][1] * m@u
    g <- as.integer(d$g)
    k <- max(1L, as.integer(1e6 / n))
    tr <- tb <- tg <- Inf
    for (r in seq_len(reps)) {
        p0 <- m@deviance[["nPIRLS"]]
        t1 <- best_of(function() .Call(C("mer_update_dev"), m), k)
        tr <- min(tr, t1 / ((m@deviance[["nPIRLS"]] - p0) / (3 * k + 1)))
        tb <- min(tb, best_of(function() .Call(dll$pirls_bound, X, as.double(d$y), g,
                                               m@fixef, b, as.integer(fam == "binomial")), k))
        t0 <- system.time(gf <- glm.fit(X, d$y, family = family))[["elapsed"]]
        tg <- min(tg, t0 / gf$iter)
    }
    rows[[length(rows) + 1L]] <- data.frame(
        family = fam, n = format(n, scientific = TRUE), evals = evals,
        pirls_per_eval = round(pirls / evals, 2), ruvo_ms = 1000 * tr,
        bound_ms = 1000 * tb, glm_ms = 1000 * tg, ruvo_over_bound = tr / tb,
        glm_over_ruvo = tg / tr)
}
tab <- do.call(rbind, rows)
cat("One PIRLS iteration of (1 | g), 10 per group: ruvo against one compiled pass",
    "(the lower bound) and glm.fit's iteration (ms, smallest of", reps, "rounds)\n")
print(format(tab, digits = 3), row.names = FALSE)
