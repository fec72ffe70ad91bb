## Nonlinear mixed models against nlme on data shipped with R (and nlme's
## Soybean), the same model, the same starting values and ML on both
## sides: Theoph (first-order compartment model, correlated random lKa
## and lCl), CO2 with covariates in the asymptote, Orange, Loblolly and
## Soybean (three correlated random effects).  Each fit is timed as the
## first call of a fresh R process (Rscript, packages loaded beforehand),
## ours and nlme's interleaved in rotated order; seconds are medians over
## the rounds, and nlme / ours >= 1 means ours is at least as fast.
## dLL = logLik(ours) - logLik(nlme); evals: our criterion's evaluations
## in the fit (its start's search not counted).  RUVO_BENCH_ROUNDS sets
## the number of rounds (default 5); RUVO_BENCH_CASES a subset of the
## models (a list such as "Theoph CO2"; default all).

cases <- c("Theoph", "CO2", "Orange", "Loblolly", "Soybean")
only <- strsplit(Sys.getenv("RUVO_BENCH_CASES", ""), " ")[[1]]
if (length(only)) cases <- intersect(cases, only)

fit_case <- function(name, who) {
    d <- switch(name,
                Theoph = as.data.frame(datasets::Theoph),
                CO2 = as.data.frame(datasets::CO2),
                Orange = as.data.frame(datasets::Orange),
                Loblolly = as.data.frame(datasets::Loblolly),
                Soybean = as.data.frame(nlme::Soybean))
    g <- c(Theoph = "Subject", CO2 = "Plant", Orange = "Tree",
           Loblolly = "Seed", Soybean = "Plot")[[name]]
    d[[g]] <- factor(d[[g]], ordered = FALSE)
    mdl <- switch(name,
        Theoph = list(f = conc ~ SSfol(Dose, Time, lKe, lKa, lCl),
                      fixed = lKe + lKa + lCl ~ 1, re = c("lKa", "lCl"),
                      start = c(lKe = -2.5, lKa = 0.5, lCl = -3)),
        CO2 = list(f = uptake ~ SSasympOff(conc, Asym, lrc, c0),
                   fixed = list(Asym ~ Type * Treatment, lrc ~ 1, c0 ~ 1),
                   re = "Asym", start = c(32, -3, -4, 2, -4.5, 50)),
        Orange = list(f = circumference ~ SSlogis(age, Asym, xmid, scal),
                      fixed = Asym + xmid + scal ~ 1, re = "Asym",
                      start = c(Asym = 192, xmid = 728, scal = 348)),
        Loblolly = list(f = height ~ SSasymp(age, Asym, R0, lrc),
                        fixed = Asym + R0 + lrc ~ 1, re = "Asym",
                        start = c(Asym = 94, R0 = -8.5, lrc = -3.2)),
        Soybean = list(f = weight ~ SSlogis(Time, Asym, xmid, scal),
                       fixed = Asym + xmid + scal ~ 1,
                       re = c("Asym", "xmid", "scal"),
                       start = c(Asym = 19, xmid = 55, scal = 8)))
    lhs <- paste(mdl$re, collapse = " + ")
    if (who == "ours") {
        random <- stats::as.formula(paste(lhs, "~ 1 |", g))
        t <- system.time(m <- ruvo::nlmm(mdl$f, d, fixed = mdl$fixed,
                                         random = random,
                                         start = mdl$start))[["elapsed"]]
        ok <- m@info$optimum$status != "not converged"
        evals <- m@info$optimum$evals
    } else {
        random <- stats::as.formula(paste(lhs, "~ 1"))
        t <- system.time(m <- nlme::nlme(
            mdl$f, data = d, fixed = mdl$fixed, random = random,
            groups = stats::as.formula(paste("~", g)), start = mdl$start,
            method = "ML"))[["elapsed"]]
        ok <- TRUE
        evals <- NA
    }
    c(t = t, ll = as.numeric(stats::logLik(m)), ok = ok,
      n = nrow(d), evals = evals)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "worker") {
    suppressPackageStartupMessages({
        if (args[3L] == "ours") library(ruvo)
        library(nlme)
    })
    r <- fit_case(args[2L], args[3L])
    cat(sprintf("RESULT %.6f %.8f %d %d %d\n", r[["t"]], r[["ll"]],
                as.integer(r[["ok"]]), as.integer(r[["n"]]),
                as.integer(r[["evals"]])))
    quit(save = "no")
}

script <- normalizePath(file.path("bench", "nlme.R"))
rscript <- file.path(R.home("bin"), "Rscript")
run <- function(name, who) {
    out <- system2(rscript, c(shQuote(script), "worker", name, who),
                   stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    v <- grep("^RESULT", out, value = TRUE)
    if (!length(v)) return(c(t = NA, ll = NA, ok = NA, n = NA, evals = NA))
    v <- suppressWarnings(as.numeric(strsplit(v[1L], " ")[[1L]][-1L]))
    c(t = v[1L], ll = v[2L], ok = v[3L], n = v[4L], evals = v[5L])
}
rounds <- as.integer(Sys.getenv("RUVO_BENCH_ROUNDS", "5"))
rows <- list()
for (nm in cases) {
    res <- list(ours = list(), nlme = list())
    for (r in seq_len(rounds)) {
        who <- if (r %% 2L) c("ours", "nlme") else c("nlme", "ours")
        for (w in who) res[[w]][[r]] <- run(nm, w)
    }
    o <- do.call(rbind, res$ours)
    p <- do.call(rbind, res$nlme)
    to <- median(o[, "t"])
    tp <- median(p[, "t"])
    rows[[length(rows) + 1L]] <- data.frame(
        model = nm, n = o[1L, "n"], ours_s = signif(to, 3),
        nlme_s = signif(tp, 3), nlme_over_ours = signif(tp / to, 3),
        logLik_ours = round(o[1L, "ll"], 4), logLik_nlme = round(p[1L, "ll"], 4),
        dLL = signif(o[1L, "ll"] - p[1L, "ll"], 3),
        evals = o[1L, "evals"], converged = all(o[, "ok"] == 1))
}
cat("Nonlinear mixed models, ML, same model and start: seconds of the first fit in a fresh process,",
    "medians of", rounds, "rounds (nlme", as.character(utils::packageVersion("nlme")),
    "); nlme_over_ours >= 1: ours at least as fast\n")
print(do.call(rbind, rows), row.names = FALSE)
