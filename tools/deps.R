## Installs the peer packages that the tests and benchmarks compare with,
## when they are missing, from the repositories R is configured with
## (options("repos"), set in R's Rprofile.site or the user's .Rprofile).
## Never fails: when no repository is configured or none answers it says
## so, and the tests that need a missing peer are skipped.
peers <- commandArgs(trailingOnly = TRUE)
missing <- peers[!vapply(peers, requireNamespace, NA, quietly = TRUE)]
if (!length(missing)) quit(status = 0L)
repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
skipped <- function(why)
    cat(sprintf("make deps: %s; not installed: %s. The tests that need them will be skipped (make test counts them).\n",
                why, paste(missing, collapse = ", ")))
if (!length(repos)) {
    skipped("R has no package repository configured (set options(repos = ...) in an Rprofile)")
    quit(status = 0L)
}
warns <- character(0)
withCallingHandlers(
    tryCatch(utils::install.packages(missing, repos = repos),
             error = function(e) warns <<- c(warns, conditionMessage(e))),
    warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
still <- missing[!vapply(missing, requireNamespace, NA, quietly = TRUE)]
if (length(still)) {
    missing <- still
    skipped(sprintf("the configured repositories (%s) did not provide them%s",
                    paste(names(repos), collapse = ", "),
                    if (length(warns)) paste0(": ", warns[1L]) else ""))
}
