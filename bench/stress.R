## Stress suite of the optimizer: simulated linear and generalized mixed
## models over numbers and sizes of groups, variance ratios (0 included),
## random slopes, uncentred and rescaled covariates and response scales.
## Each fit is compared with an optimum of the same criterion computed
## densely in plain R (tests/testthat/helper-dense.R) and minimized from
## several starts (plus the fit's own point as one more start).  Prints one
## table: cases, worst shortfall in log-likelihood (independent optimum
## minus ours; must stay below 1e-6), largest error of our criterion at our
## point, fits reported as not converged, warnings, mean evaluations.
## A second table covers vector-valued terms (tests/testthat/helper-stress.R,
## vstress_case): per structure the fits, those short of the dense optimum
## by more than 1e-6 in log-likelihood, the worst shortfall, the fits short
## while reported converged or singular, the refits with x centred whose
## log-likelihood differs by more than 1e-6, the log-likelihoods off the
## criterion at the reported estimates by more than 1e-6, and the designs
## whose random effects reproduce the response exactly (rank [X Z] = n)
## with those of them reported as not identifiable.
## A third table covers binomial 0/1 models with a correlated random slope
## (helper-stress.R, bstress_case) against the dense Laplace criterion, and
## lists the cases short of it with what marks a degenerate point there (the
## dense point's intercept sd and largest |linear predictor|, whether glm
## separates the data by group).
## RUVO_STRESS_LMM / RUVO_STRESS_GLMM / RUVO_STRESS_VECTOR /
## RUVO_STRESS_BINOMIAL set the numbers of cases, RUVO_STRESS_CORES the
## number of processes.
source("bench/common.R")
source("tests/testthat/helper-dense.R")
source("tests/testthat/helper-stress.R")
n_lmm <- as.integer(Sys.getenv("RUVO_STRESS_LMM", "300"))
n_glmm <- as.integer(Sys.getenv("RUVO_STRESS_GLMM", "100"))
n_vec <- as.integer(Sys.getenv("RUVO_STRESS_VECTOR", "400"))
n_bin <- as.integer(Sys.getenv("RUVO_STRESS_BINOMIAL", "120"))

cores <- as.integer(Sys.getenv("RUVO_STRESS_CORES", "6"))
res <- c(parallel::mclapply(seq_len(n_lmm), stress_case_lmm, mc.cores = cores),
         parallel::mclapply(seq_len(n_glmm), stress_case_glmm, mc.cores = cores))
tab <- do.call(rbind, res)
summ <- do.call(rbind, lapply(split(tab, tab$family), function(d)
    data.frame(family = d$family[1], cases = nrow(d),
               worst_shortfall = max(d$shortfall),
               over_1e6 = sum(d$shortfall > 1e-6),
               worst_crit_err = max(d$crit_err),
               boundary = sum(d$singular),
               not_converged = sum(d$status == "not converged"),
               warnings = sum(d$warned),
               mean_evals = mean(d$evals),
               mean_check_evals = mean(d$check_evals),
               restarts = sum(d$restarts))))
print(summ, row.names = FALSE, digits = 3)
bad <- tab[tab$shortfall > 1e-6, ]
if (nrow(bad)) { cat("\ncases short of the independent optimum:\n"); print(bad, row.names = FALSE) }

vec <- do.call(rbind, parallel::mclapply(seq_len(n_vec), vstress_case,
                                         mc.cores = cores, mc.preschedule = FALSE))
vsum <- do.call(rbind, lapply(split(vec, vec$form), function(d) {
    ok <- !d$exact
    short <- ok & d$shortfall > 1e-6
    data.frame(structure = d$form[1], fits = sum(ok),
               short_1e6 = sum(short), worst = max(d$shortfall[ok]),
               short_said_converged = sum(short & d$status %in% c("converged", "singular")),
               centring_1e6 = sum(abs(d$centring) > 1e-6 & ok, na.rm = TRUE),
               loglik_off_1e6 = sum(d$crit_err[ok] > 1e-6),
               exact = sum(d$exact), exact_flagged = sum(d$exact & d$status == "not identifiable" & d$warned),
               mean_evals = mean(d$evals))
}))
cat("\nvector-valued terms:\n")
print(vsum, row.names = FALSE, digits = 3)
vbad <- vec[which(!vec$exact & (vec$shortfall > 1e-6 | abs(vec$centring) > 1e-6 | vec$crit_err > 1e-6)), ]
if (nrow(vbad)) { cat("\ncases off:\n"); print(vbad, row.names = FALSE, digits = 3) }

bin <- do.call(rbind, parallel::mclapply(seq_len(n_bin), bstress_case,
                                         mc.cores = cores, mc.preschedule = FALSE))
cat("\nbinomial (1 + x | g):\n")
print(data.frame(fits = nrow(bin), short_1e6 = sum(bin$shortfall > 1e-6),
                 worst = max(bin$shortfall),
                 short_said_converged = sum(bin$shortfall > 1e-6 & bin$status == "converged"),
                 loglik_off_1e6 = sum(bin$crit_err > 1e-6),
                 mean_evals = mean(bin$evals)), row.names = FALSE, digits = 3)
bbad <- bin[bin$shortfall > 1e-6, ]
if (nrow(bbad)) { cat("\ncases short of the dense Laplace criterion:\n"); print(bbad, row.names = FALSE, digits = 3) }
