## Runs every test file and prints one summary line counted from the results:
## "N passed, N failed, N skipped".  Exits non-zero on any failure or error.
suppressPackageStartupMessages({
    library(testthat)
    library(ruvo)
})
## from the package root (make test) or from tests/ (R CMD check)
tdir <- if (dir.exists("tests/testthat")) "tests/testthat" else "testthat"
res <- testthat::test_dir(tdir, reporter = "summary",
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(passed), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1L else 0L)
