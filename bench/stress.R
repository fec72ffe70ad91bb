## Stress suite of the optimizer: simulated linear and generalized mixed
## models over numbers and sizes of groups, variance ratios (0 included),
## random slopes, uncentred and rescaled covariates and response scales.
## Each fit is compared with an optimum of the same criterion computed
## densely in plain R (tests/testthat/helper-dense.R) and minimized from
## several starts (plus the fit's own point as one more start).  Prints one
## table: cases, worst shortfall in log-likelihood (independent optimum
## minus ours; must stay below 1e-6), largest error of our criterion at our
## point, fits reported as not converged, warnings, mean evaluations.
## RUVO_STRESS_LMM / RUVO_STRESS_GLMM set the numbers of cases,
## RUVO_STRESS_CORES the number of processes.
source("bench/common.R")
source("tests/testthat/helper-dense.R")
source("tests/testthat/helper-stress.R")
n_lmm <- as.integer(Sys.getenv("RUVO_STRESS_LMM", "300"))
n_glmm <- as.integer(Sys.getenv("RUVO_STRESS_GLMM", "100"))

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
