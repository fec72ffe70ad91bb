## Bad input to the fitting functions: each case must stop with a message
## that names the argument or variable at fault (or, for aliased columns and
## an early stop of the optimizer, say so), and none may bring R down.  The
## cases run in a child R process, since some reach compiled code.

bad_input_cases <- function() {
    ## name, expression (text), pattern of the message, kind of condition
    list(
        list("missing fixed variable", "lmm(distance ~ agex + (1 | Subject), d)",
             "variable 'agex'.*not found"),
        list("missing grouping variable", "lmm(distance ~ age + (1 | Subj), d)",
             "variable 'Subj'.*not found"),
        list("no random-effects term", "lmm(distance ~ age, d)",
             "no random-effects term"),
        list("not a formula", "lmm(d$distance, d)", "'formula'"),
        list("factor response", "lmm(yf ~ age + (1 | Subject), d)",
             "response 'yf' must be a numeric"),
        list("matrix response", "lmm(cbind(distance, age) ~ 1 + (1 | Subject), d)",
             "response .* must be a numeric"),
        list("one-level factor", "lmm(distance ~ age + (1 | one), d)",
             "'one' has only one level"),
        list("a level per observation", "lmm(distance ~ age + (1 | obs), d)",
             "'obs' has as many levels as observations"),
        list("negative weights", "lmm(distance ~ age + (1 | Subject), d, weights = wneg)",
             "'weights' must not be negative"),
        list("infinite weights", "lmm(distance ~ age + (1 | Subject), d, weights = winf)",
             "'weights' must be finite"),
        list("infinite covariate", "lmm(distance ~ xinf + (1 | Subject), d)",
             "variable 'xinf' has infinite values"),
        list("infinite response", "lmm(yinf ~ age + (1 | Subject), d)",
             "variable 'yinf' has infinite values"),
        list("infinite offset", "lmm(distance ~ age + (1 | Subject), d, offset = xinf)",
             "'offset' has infinite values"),
        list("NA with na.fail", "lmm(distance ~ xna + (1 | Subject), d, na.action = na.fail)",
             "missing values"),
        list("NA in the grouping factor, na.fail",
             "lmm(distance ~ age + (1 | gna), d, na.action = na.fail)",
             "missing values"),
        list("all observations missing", "lmm(distance ~ allna + (1 | Subject), d)",
             "no observations"),
        list("bar inside a function", "lmm(distance ~ log(1 + (1 | Subject)), d)",
             "random-effects term inside"),
        list("bad REML", "lmm(distance ~ age + (1 | Subject), d, REML = 'yes')",
             "'REML' must be TRUE or FALSE"),
        list("bad control", "lmm(distance ~ age + (1 | Subject), d, control = list(tol = 1))",
             "unknown setting.*tol"),
        list("bad maxIter", "ruvo_control(maxIter = -2)", "'maxIter' must be"),
        list("data not a frame", "lmm(distance ~ age + (1 | Subject), data = 3)",
             "'data' must be a data frame"),
        list("new levels in predict", "predict(lmm(distance ~ age + (1 | Subject), d), newdata = nd)",
             "new levels of grouping factor 'Subject'"),
        list("aliased column", "lmm(distance ~ age + age2 + (1 | Subject), d)",
             "rank deficient: dropping 1 column.*age2", "message"),
        list("binomial response out of range",
             "glmm(distance ~ age + (1 | Subject), d, family = binomial)",
             "response 'distance' must lie between 0 and 1"),
        list("negative Poisson response",
             "glmm(I(distance - 30) ~ age + (1 | Subject), d, family = poisson)",
             "must not be negative for family 'poisson'"),
        list("factor Poisson response",
             "glmm(yf ~ age + (1 | Subject), d, family = poisson)",
             "response 'yf' must be a numeric vector for family 'poisson'"),
        list("link not implemented",
             "glmm(yf ~ age + (1 | Subject), d, family = binomial('cauchit'))",
             "link 'cauchit' is not available.*available links: logit, probit, cloglog, log"),
        list("family not implemented",
             "glmm(yb ~ age + (1 | Subject), d, family = quasibinomial)",
             "family 'quasibinomial' is not available"),
        list("unknown family name",
             "glmm(yb ~ age + (1 | Subject), d, family = 'binomal')",
             "family 'binomal' not found"),
        list("nAGQ > 1 with two factors",
             "glmm(yb ~ age + (1 | Subject) + (1 | Sex), d, family = binomial, nAGQ = 5)",
             "'nAGQ' > 1 needs a single grouping factor"),
        list("nAGQ > 1 for a linear model",
             "glmm(distance ~ age + (1 | Subject), d, nAGQ = 3)",
             "'nAGQ' > 1 does not apply"),
        list("nAGQ not positive",
             "glmm(yb ~ age + (1 | Subject), d, family = binomial, nAGQ = 0)",
             "'nAGQ' must be a positive whole number"),
        list("binomial counts not whole",
             "glmm(cbind(distance, age) ~ 1 + (1 | Subject), d, family = binomial)",
             "whole counts"),
        list("nlmm without random",
             "nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O)",
             "'random' must say"),
        list("nlmm unknown parameter",
             "nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O, random = Asim ~ 1 | Tree)",
             "unknown parameter.*Asim"),
        list("nlmm parameter not in model",
             "nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O, fixed = Asym + xmid + scal + k ~ 1, random = Asym ~ 1 | Tree)",
             "'k' do not occur in the model"),
        list("nlmm missing variable",
             "nlmm(circumference ~ SSlogis(agex, Asym, xmid, scal), O, random = Asym ~ 1 | Tree, start = c(Asym = 190, xmid = 700, scal = 350))",
             "variable 'agex'"),
        list("nlmm without start, not self-starting",
             "nlmm(circumference ~ Asym / (1 + exp((xmid - age) / scal)), O, random = Asym ~ 1 | Tree)",
             "'start' is needed"),
        list("sparse_glm bad response",
             "sparse_glm(yf ~ age, d, family = poisson)",
             "response 'yf' must be a numeric vector"),
        list("iteration limit", "lmm(distance ~ age + (1 + age | Subject), d, control = ruvo_control(maxIter = 1))",
             "iteration limit reached without convergence", "warning")
    )
}

test_that("bad input stops with a message naming the culprit, in a child process", {
    skip_if_not_installed("callr")
    cases <- bad_input_cases()
    exprs <- vapply(cases, `[[`, "", 2L)
    lib <- .libPaths()
    res <- callr::r(function(exprs, lib) {
        .libPaths(lib)
        suppressPackageStartupMessages(library(ruvo))
        d <- as.data.frame(nlme::Orthodont)
        n <- nrow(d)
        d$one <- factor(rep("a", n))
        d$obs <- factor(seq_len(n))
        d$yf <- factor(d$distance > 25)
        d$wneg <- rep(c(1, -1), n / 2)
        d$winf <- rep(c(1, Inf), n / 2)
        d$xinf <- replace(d$age, 5, Inf)
        d$yinf <- replace(d$distance, 7, -Inf)
        d$xna <- replace(d$age, 5, NA)
        d$gna <- replace(as.character(d$Subject), 3, NA)
        d$allna <- NA_real_
        d$age2 <- 2 * d$age
        d$yb <- as.numeric(d$distance > 25)
        O <- as.data.frame(datasets::Orange)
        nd <- d[1:2, ]
        nd$Subject <- factor(c("Z99", "M01"))
        vapply(exprs, function(e) {
            out <- "no condition"
            withCallingHandlers(
                tryCatch({
                    eval(str2lang(e))
                    if (out == "no condition") out <- "value"
                }, error = function(c) out <<- paste("error:", conditionMessage(c))),
                warning = function(c) {
                    out <<- paste("warning:", conditionMessage(c))
                    invokeRestart("muffleWarning")
                },
                message = function(c) {
                    out <<- paste("message:", conditionMessage(c))
                    invokeRestart("muffleMessage")
                })
            out
        }, "")
    }, args = list(exprs = exprs, lib = lib))
    for (k in seq_along(cases)) {
        cs <- cases[[k]]
        kind <- if (length(cs) > 3L) cs[[4L]] else "error"
        expect_match(res[[k]], paste0("^", kind, ":"), info = cs[[1L]])
        expect_match(res[[k]], cs[[3L]], info = cs[[1L]])
    }
})
