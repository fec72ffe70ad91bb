## The codes of the compiled library's object layout, defined once in the
## library (src/layout.h) and handed over by name when the namespace loads
## (load_library_codes, run by .onLoad):
##  * dims_names, deviance_names: the names of the positions of the dims
##    and deviance vectors, in position order;
##  * link_codes, variance_codes: the link codes by the name of the link in
##    a stats family object, the variance codes by the name of the family
##    whose variance function they compute;
##  * ghq_max: the largest order of the Gauss-Hermite rule (and of nAGQ).
## Nothing else assigns them; they are NULL until the namespace is loaded.
dims_names <- NULL
deviance_names <- NULL
link_codes <- NULL
variance_codes <- NULL
ghq_max <- NULL

load_library_codes <- function(ns) {
    codes <- .Call(C_ruvo_codes)
    assign("dims_names", names(codes$dims), envir = ns)
    assign("deviance_names", names(codes$deviance), envir = ns)
    assign("link_codes", codes$lnkTyp, envir = ns)
    assign("variance_codes", codes$vTyp, envir = ns)
    assign("ghq_max", codes$ghq_max, envir = ns)
    invisible(codes)
}
