## Runs one test file (argument) with the package's helpers, for the memory
## check; exits non-zero when a test fails or errors.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages({
    library(testthat)
    library(ruvo)
})
res <- testthat::test_dir("tests/testthat", filter = args[[1L]],
                          reporter = "summary", stop_on_failure = FALSE,
                          load_package = "none")
df <- as.data.frame(res)
quit(status = if (any(df$failed > 0 | df$error)) 1L else 0L)
