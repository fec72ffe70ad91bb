## Hooks that R runs when the package's namespace is loaded.

.onLoad <- function(libname, pkgname) {
    ## the codes of the library's object layout (R/codes.R)
    load_library_codes(topenv())
    ## the emmeans methods, when emmeans is installed (R/emmeans.R)
    if (nzchar(system.file(package = "emmeans"))) register_emmeans(pkgname)
}
