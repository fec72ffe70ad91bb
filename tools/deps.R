## Installs, when missing, what the package needs and what its tests compare
## with, from the repositories R is configured with (options("repos"), set in
## R's Rprofile.site or the user's .Rprofile).
##
##   Rscript tools/deps.R [peer ...]
##
## The packages DESCRIPTION lists in Depends, Imports and LinkingTo are
## required: when one of them is missing (or older than DESCRIPTION asks) and
## cannot be installed, the script says which and exits with status 1, since
## the package cannot be installed without it.  The peers named on the
## command line are optional: a peer that cannot be installed is reported and
## the tests that need it are skipped.
##
## Packages go into the first library on .libPaths() that is writable, else
## into the library RUVO_LIB names (the checkout's own, .rlib, under make).
desc <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo"))

## name and version requirement of each entry of a DESCRIPTION field
parse_deps <- function(field) {
    if (is.na(field)) return(NULL)
    entries <- trimws(strsplit(gsub("\n", " ", field), ",")[[1]])
    entries <- entries[nzchar(entries)]
    name <- trimws(sub("\\(.*$", "", entries))
    req <- ifelse(grepl("\\(", entries),
                  trimws(sub("^[^(]*\\(([^)]*)\\).*$", "\\1", entries)), "")
    data.frame(name = name, req = req, stringsAsFactors = FALSE)
}
deps <- do.call(rbind, lapply(desc[1, ], parse_deps))
base <- rownames(installed.packages(priority = "base"))
deps <- deps[!deps$name %in% c("R", base), , drop = FALSE]

## TRUE when package p is installed and meets every requirement given for it
satisfied <- function(p) {
    v <- tryCatch(utils::packageVersion(p), error = function(e) NULL)
    if (is.null(v)) return(FALSE)
    for (r in deps$req[deps$name == p & nzchar(deps$req)]) {
        op <- sub("^([<>=!]+).*$", "\\1", r)
        want <- trimws(sub("^[<>=!]+", "", r))
        if (!do.call(op, list(v, package_version(want)))) return(FALSE)
    }
    TRUE
}

required <- unique(deps$name)
peers <- setdiff(commandArgs(trailingOnly = TRUE), required)
need <- required[!vapply(required, satisfied, NA)]
want <- peers[!vapply(peers, requireNamespace, NA, quietly = TRUE)]
if (!length(need) && !length(want)) quit(status = 0L)

repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
writable <- function(d) dir.exists(d) && file.access(d, 2L) == 0L
lib <- Filter(writable, .libPaths())
lib <- if (length(lib)) lib[[1L]] else {
    d <- Sys.getenv("RUVO_LIB", ".rlib")
    dir.create(d, showWarnings = FALSE, recursive = TRUE)
    .libPaths(c(d, .libPaths()))
    d
}

install <- function(pkgs) {
    warns <- character(0)
    if (length(pkgs) && length(repos))
        withCallingHandlers(
            tryCatch(utils::install.packages(
                         pkgs, lib = lib, repos = repos,
                         Ncpus = max(1L, min(8L, parallel::detectCores(), na.rm = TRUE))),
                     error = function(e) warns <<- c(warns, conditionMessage(e))),
            warning = function(w) {
                warns <<- c(warns, conditionMessage(w))
                invokeRestart("muffleWarning")
            })
    warns
}
where <- if (length(repos)) {
    sprintf("the configured repositories (%s)", paste(names(repos), collapse = ", "))
} else "no repository: R has none configured (set options(repos = ...) in an Rprofile)"

if (length(need)) {
    cat(sprintf("make: installing the packages ruvo needs into %s: %s\n",
                lib, paste(need, collapse = ", ")))
    warns <- install(need)
    still <- need[!vapply(need, satisfied, NA)]
    if (length(still)) {
        reqs <- vapply(still, function(p) {
            r <- deps$req[deps$name == p & nzchar(deps$req)]
            if (length(r)) sprintf("%s (%s)", p, paste(r, collapse = ", ")) else p
        }, "")
        cat(sprintf("make: ruvo needs %s, which %s did not provide%s\n",
                    paste(reqs, collapse = ", "), where,
                    if (length(warns)) paste0(": ", warns[1L]) else ""))
        quit(status = 1L)
    }
}
if (length(want)) {
    cat(sprintf("make: installing the peers the tests compare with into %s: %s\n",
                lib, paste(want, collapse = ", ")))
    warns <- install(want)
    still <- want[!vapply(want, requireNamespace, NA, quietly = TRUE)]
    if (length(still))
        cat(sprintf("make: %s did not provide %s%s. The tests that need them will be skipped (make test counts them).\n",
                    where, paste(still, collapse = ", "),
                    if (length(warns)) paste0(": ", warns[1L]) else ""))
}
