## Installs, when missing, the packages the benchmarks alone compare with:
## gpboost, and MatrixModels (glm4, the sparse GLM fit).  From the
## repositories R is configured with.  The current MatrixModels needs a
## newer Matrix than some installations have; it then falls back to the
## repository's archived release 0.5-1, which needs Matrix 1.4-2 or later.
## Never fails: what could not be installed is said, and the benchmarks
## leave those peers out.
repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
have <- function(p) requireNamespace(p, quietly = TRUE)
try_install <- function(p) {
    if (have(p) || !length(repos)) return(invisible())
    ## warnings (a dependency's own, say) must not abandon the install
    withCallingHandlers(
        tryCatch(utils::install.packages(p, repos = repos),
                 error = function(e) NULL),
        warning = function(w) invokeRestart("muffleWarning"))
}
try_install("gpboost")
try_install("MatrixModels")
if (!have("MatrixModels") && length(repos) &&
    utils::packageVersion("Matrix") >= "1.4-2") {
    f <- file.path(tempdir(), "MatrixModels_0.5-1.tar.gz")
    src <- file.path(repos[[1L]], "src/contrib/Archive/MatrixModels",
                     basename(f))
    ok <- tryCatch(utils::download.file(src, f, quiet = TRUE) == 0L,
                   error = function(e) FALSE, warning = function(w) FALSE)
    if (ok) tryCatch(utils::install.packages(f, repos = NULL, type = "source"),
                     error = function(e) NULL)
}
for (p in c("gpboost", "MatrixModels"))
    if (!have(p)) cat(sprintf("make bench-deps: %s is not installed; the benchmarks leave it out\n", p))
