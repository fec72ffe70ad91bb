## Pieces of the methods that nonlinear fits need: the model matrices of
## their parameters on new data, simulation, the description of the model
## in tables, the argument that holds the model in their call.

## TRUE for models with a link (generalized linear and generalized
## nonlinear): muEta and var are present.
has_link <- function(x) length(x@muEta) > 0L

## The model matrix of a parameter's (or random-effects term's) right side
## rhs on data, with the factor levels of the fit (xlev: levels by variable):
## one row per row of data, NA where a variable is missing, and an error
## naming a factor level the fit did not see, as predict() of lmm gives.
nl_model_matrix <- function(rhs, data, env, xlev) {
    tt <- stats::terms(stats::as.formula(call("~", rhs), env = env))
    xl <- xlev[intersect(all.vars(tt), names(xlev))]
    xl <- xl[!vapply(xl, is.null, TRUE)]
    mf <- stats::model.frame(tt, data, na.action = stats::na.pass,
                             xlev = if (length(xl)) xl)
    stats::model.matrix(tt, mf)
}

## Responses simulated from a nonlinear fit: for each simulation, spherical
## random effects u drawn with variance sigma^2 (1 without a scale), the
## model evaluated by the library at the fixed effects and these effects,
## then the residuals (normal, variance sigma^2 / w) or the family's draws.
## Returns a list of nsim vectors.
simulate_nlmm <- function(object, nsim) {
    x <- mer_copy(object)
    sc <- scale_of(object)
    w <- prior_weights(object)
    n <- object@dims[["n"]]
    q <- object@dims[["q"]]
    fam <- family.mer(object)
    lapply(seq_len(nsim), function(i) {
        x@u[] <- sc * stats::rnorm(q)
        .Call(C_mer_update_mu, x)
        mu <- x@mu + 0
        if (has_link(object)) simulate_family(fam, mu, w, sc)
        else mu + sc * stats::rnorm(n) / sqrt(w)
    })
}

## One line describing a model for the heading of a table: the formula, and
## for a nonlinear model its fixed and random formulas.
model_label <- function(x) {
    info <- x@info
    if (model_kind(x) != "nlmm" || is.null(info$nl))
        return(deparse1(info$formula))
    fix <- info$nl$fix
    fixed <- paste(vapply(names(fix), function(p)
        paste(p, "~", deparse1(fix[[p]])), ""), collapse = ", ")
    rnd <- info$random
    rnd <- if (inherits(rnd, "formula")) deparse1(rnd)
           else paste(vapply(rnd, deparse1, ""), collapse = ", ")
    sprintf("%s; fixed: %s; random: %s", deparse1(info$formula), fixed, rnd)
}

## Name of the argument of the fitting call that holds the model formula.
formula_arg <- function(x)
    if (model_kind(x) == "nlmm") "model" else "formula"

## The term of each fixed effect, as a row name of the table of sequential
## tests: "(Intercept)" or the term's label; for a nonlinear model the
## parameter, or parameter.label for the terms of its fixed formula.
fixef_groups <- function(x) {
    p <- x@dims[["p"]]
    nl <- x@info$nl
    if (model_kind(x) == "nlmm" && !is.null(nl$assign)) {
        grp <- character(0)
        for (pn in nl$pnames) {
            labs <- attr(stats::terms(stats::as.formula(call("~", nl$fix[[pn]]))),
                         "term.labels")
            a <- nl$assign[[pn]]
            grp <- c(grp, ifelse(a == 0L, pn, paste(pn, c("", labs)[a + 1L],
                                                    sep = ".")))
        }
        ## in the order of the fixed effects
        return(grp[match(names(x@fixef), unlist(nl$coefs, use.names = FALSE))])
    }
    asgn <- attr(x@X, "assign")
    if (is.null(asgn) || length(asgn) != p) return(names(x@fixef))
    labs <- attr(x@info$terms, "term.labels")
    ifelse(asgn == 0L, "(Intercept)", c("", labs)[asgn + 1L])
}

## The offset given through the 'offset' argument of the fitting call,
## evaluated on new data for the rows of their model frame mf (0 without
## one).  An offset written into the formula is in mf already.
call_offset <- function(object, newdata, mf) {
    e <- object@info$call$offset
    if (is.null(e)) return(0)
    env <- environment(object@info$formula)
    if (is.null(env)) env <- parent.frame()
    off <- eval(e, as.data.frame(newdata), env)
    nd <- NROW(newdata)
    if (!is.numeric(off) || NCOL(off) != 1L || !length(off) %in% c(1L, nd))
        stop(gettextf("the offset of the model, %s, must give one number per row of 'newdata' (%d)",
                      deparse1(e), nd), call. = FALSE)
    off <- rep_len(as.vector(off), nd)
    rows <- match(rownames(mf), rownames(as.data.frame(newdata)))
    if (anyNA(rows)) rows <- seq_len(nrow(mf))
    off[rows]
}
