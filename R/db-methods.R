## Methods of models fitted where the data live.  Everything that needs only
## the criterion and the crossproducts is the mer method (print, summary
## with Satterthwaite df, fixef, ranef with condVar, VarCorr, logLik, AIC,
## BIC, vcov, confint, anova, tidy, glance); what needs the rows refuses.

db_needs_rows <- function(what)
    stop(gettextf("%s needs the observations, which stay in the database for this fit: compute it there (the fixed effects are fixef(), the random effects ranef())",
                  what), call. = FALSE)

## Stops for a function that refits or draws new responses.
db_refuse <- function(x, what) {
    if (rowless(x))
        stop(gettextf("%s is not available for a model fitted on a table in a database (it needs new responses for every row)",
                      what), call. = FALSE)
    invisible(x)
}

fitted.merDB <- function(object, ...) db_needs_rows("fitted()")
residuals.merDB <- function(object, ...) db_needs_rows("residuals()")
predict.merDB <- function(object, newdata = NULL, ...) {
    if (is.null(newdata)) db_needs_rows("predict() without 'newdata'")
    NextMethod()
}
augment.merDB <- function(x, ...) db_needs_rows("augment()")
model.frame.merDB <- function(formula, ...) db_needs_rows("model.frame()")
model.matrix.merDB <- function(object, ...) db_needs_rows("model.matrix()")
weights.merDB <- function(object, ...) db_needs_rows("weights()")
simulate.merDB <- function(object, ...) db_refuse(object, "simulate()")

## The SQL of the queries a fit ran, in order (pass 1 first), and their
## count of scans of the table.
db_queries <- function(fit) {
    if (!is(fit, "merDB")) stop("'fit' must be a model fitted on a table in a database",
                                call. = FALSE)
    structure(fit@db$queries, scans = fit@db$scans, class = "ruvo_db_queries")
}

print.ruvo_db_queries <- function(x, ...) {
    cat(sprintf("%d queries, %d scans of the table\n", length(x), attr(x, "scans")))
    for (i in seq_along(x)) cat(sprintf("-- query %d\n%s\n", i, x[[i]]))
    invisible(x)
}

## A copy of a fit without rows with fixed effect j held at a value, for
## profiles: the column leaves X and its multiple enters the reduced
## response, r' = r - (value - beta0_j) x_j, in every crossproduct.
db_reduced_fit <- function(fit, j) {
    x <- mer_copy(fit)
    xp0 <- fit@xprod
    p1 <- fit@dims[["p"]] - 1L
    x@X <- matrix(numeric(0), 0L, p1, dimnames = list(NULL, colnames(fit@X)[-j]))
    x@fixef <- fit@fixef[-j] + 0
    x@RZX <- matrix(0, fit@dims[["q"]], p1)
    x@RX <- matrix(0, p1, p1)
    x@dims[["p"]] <- p1
    x@dims[["isREML"]] <- 0L
    e <- new.env(parent = emptyenv())
    e$x <- x
    function(value, theta, beta) {
        dlt <- value - xp0$beta0[j]
        xp <- lapply(xp0, fresh)
        xp$ZtWr <- xp0$ZtWr - dlt * xp0$ZtWX[, j]
        xp$XtWr <- (xp0$XtWr - dlt * xp0$XtWX[, j])[-j]
        xp$scalars <- xp0$scalars - 2 * dlt * xp0$XtWr[j] + dlt^2 * xp0$XtWX[j, j]
        xp$ZtWX <- xp0$ZtWX[, -j, drop = FALSE] + 0
        xp$XtWX <- xp0$XtWX[-j, -j, drop = FALSE] + 0
        xp$beta0 <- xp0$beta0[-j] + 0
        e$x@xprod <- xp
        .Call(C_mer_ST_setPars, e$x, theta)
        ok <- tryCatch({ e$x <- fit_mer(e$x); TRUE }, error = function(err) FALSE)
        if (!ok) return(list(dev = Inf))
        d <- e$x@deviance
        list(dev = d[["devML"]], theta = .Call(C_mer_ST_getPars, e$x),
             beta = e$x@fixef + 0, sigma = sqrt(d[["pwrss"]] / fit@dims[["n"]]))
    }
}
