## Shared helpers of the benchmark scripts (not part of the package).
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
C <- function(name) get(paste0("C_", name), envir = ns)

## Smallest elapsed seconds of `reps` evaluations of expr (the least
## disturbed by other work on the machine).
timeit <- function(expr, reps = 3L) {
    e <- substitute(expr); env <- parent.frame()
    min(vapply(seq_len(reps), function(i)
        system.time(eval(e, env), gcFirst = FALSE)[["elapsed"]], 0))
}

## Peak resident memory (MiB) of a child R process running `code`.
peak_mib <- function(code) {
    f <- tempfile(fileext = ".R")
    writeLines(c(code, 'cat(grep("VmHWM", readLines("/proc/self/status"), value = TRUE), "\n")'), f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE,
                   stderr = FALSE, env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    line <- grep("VmHWM", out, value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}
