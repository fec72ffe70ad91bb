## Consistency of objects handed to the exported functions that run the
## library's in-place routines on them.  The library trusts the sizes that
## dims gives and writes that many values into the slots, so an object
## altered by hand is checked first: the class's validity method and the
## sizes it does not cover.  Each stops with a message naming the first
## inconsistency and returns its argument invisibly otherwise.

check_model <- function(x, what = "x") {
    if (!is(x, "mer")) stop(gettextf("'%s' must be a mer object", what),
                            call. = FALSE)
    bad <- function(msg)
        stop(gettextf("'%s' is not a consistent model object: %s", what, msg),
             call. = FALSE)
    ## objects saved before the crossproducts existed take the direct route
    if (!.hasSlot(x, "xprod")) x@xprod <- list()
    msg <- tryCatch({ validObject(x); NULL },
                    error = function(e) conditionMessage(e))
    if (!is.null(msg)) bad(msg)
    d <- x@dims
    nc <- vapply(x@ST, nrow, 1L)
    if (sum((nc * (nc + 1L)) %/% 2L) != d[["np"]])
        bad("the orders of the ST matrices do not give dims['np'] parameters")
    span <- diff(x@Gp)
    if (any(nc < 1L) || any(span %% nc != 0L))
        bad("the terms' rows in Gp are not whole multiples of their effects")
    n <- d[["n"]]
    if (any(vapply(x@flist, length, 1L) != n))
        bad("the grouping factors must have one value per observation")
    if (length(x@A@x) < length(x@Zt@x))
        bad("A must hold at least the entries of Zt")
    if (!length(x@Cx) %in% c(0L, length(x@A@x)))
        bad("Cx must be empty or hold one value per entry of A")
    if (!length(x@sqrtXWt) %in% c(0L, n * d[["s"]]))
        bad("sqrtXWt must be empty or hold n * s values")
    invisible(x)
}

check_sample <- function(x, what = "x") {
    if (!is(x, "merMCMC"))
        stop(gettextf("'%s' must be a merMCMC object", what), call. = FALSE)
    msg <- tryCatch({ validObject(x); NULL },
                    error = function(e) conditionMessage(e))
    if (!is.null(msg))
        stop(gettextf("'%s' is not a consistent sample object: %s", what, msg),
             call. = FALSE)
    invisible(x)
}
