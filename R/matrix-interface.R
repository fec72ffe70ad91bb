## The compiled library reads and writes CHOLMOD's objects (the factor L
## above all) through the layout that the Matrix package's headers gave it
## when it was compiled.  That layout is fixed within the range of Matrix
## versions that DESCRIPTION names (fields Config/ruvo/MatrixMin and
## Config/ruvo/MatrixBelow); with a Matrix outside it the library would read
## and write the wrong fields.  The library's load hook calls
## check_matrix_interface() before it starts CHOLMOD, so a mismatch stops the
## load with this message instead.

## The Matrix version the package was installed against (evaluated when the
## package is installed, alongside the compilation).
matrix_built <- utils::packageDescription("Matrix")[["Version"]]

check_matrix_interface <- function() {
    path <- getNamespaceInfo(asNamespace("ruvo"), "path")
    desc <- read.dcf(file.path(path, "DESCRIPTION"),
                     fields = c("Config/ruvo/MatrixMin", "Config/ruvo/MatrixBelow"))
    lo <- desc[1L, 1L]; hi <- desc[1L, 2L]
    loaded <- unname(getNamespaceVersion("Matrix"))
    inside <- function(v)
        package_version(v) >= package_version(lo) && package_version(v) < package_version(hi)
    if (!inside(loaded) || !inside(matrix_built))
        stop(gettextf(paste(
            "ruvo's compiled library was built with Matrix %s and works with the",
            "CHOLMOD objects of the Matrix versions from %s up to (not including) %s, but Matrix %s",
            "is loaded: install a Matrix version in that range (then reinstall",
            "ruvo), or a ruvo release made for Matrix %s"),
            matrix_built, lo, hi, loaded, loaded), call. = FALSE)
    invisible(TRUE)
}
