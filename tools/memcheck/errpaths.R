## One path of the memory check of the error paths (errpaths.sh runs each
## in its own R process under valgrind): provokes an error on the path
## named by the argument, or runs it to its end, then checks that the
## session goes on (a small fit).  CHOLMOD failures that no input provokes
## come from inject.c (its shared library is the second argument).
## Prints the path, the message of the error caught and "session usable".
args <- commandArgs(trailingOnly = TRUE)
path <- args[[1L]]
suppressPackageStartupMessages(library(Matrix))
dyn.load(args[[2L]])
invisible(.Call("inject_install"))
suppressPackageStartupMessages(library(ruvo))
ns <- asNamespace("ruvo")
rt <- function(name) get(paste0("C_", name), envir = ns)
fail_at <- function(routine, k = 1L, warn = FALSE)
    invisible(.Call("inject_at", routine, as.integer(k), warn))

orth <- as.data.frame(nlme::Orthodont)
## random intercept and slope: a factor that is not diagonal
glmm_model <- function(nAGQ = 1L, ng = 30L) {
    set.seed(1)
    n <- 6L * ng
    g <- factor(rep(seq_len(ng), each = 6L))
    x <- rnorm(n)
    y <- rbinom(n, 1, plogis(0.2 + 0.5 * x + rnorm(ng)[g] + 0.4 * rnorm(ng)[g] * x))
    ns$glmm_fit(y, cbind(1, x), list(list(f = g, Z = cbind(1, x))),
                family = binomial(), nAGQ = nAGQ)
}
## (0 + a | g) + (0 + b | g) + (1 | h) with the natural order: the blocks
## of a level come from sparse solves
postvar_solves <- function() {
    set.seed(4)
    n <- 80
    g <- factor(sample(5, n, TRUE)); h <- factor(sample(4, n, TRUE))
    a <- rep(0:1, n / 2)
    x <- ns$mer_build(rnorm(n), matrix(1, n, 1),
                      list(list(f = g, Z = a, name = "g"),
                           list(f = g, Z = 1 - a, name = "g"), list(f = h)))
    .Call(rt("mer_update_dev"), x)
    w <- rep(1, n)
    ZL <- Matrix::drop0(Matrix::crossprod(
        Matrix::Matrix(as.matrix(Matrix::bdiag(lapply(seq_along(x@ST), function(k) {
            nlev <- (x@Gp[k + 1] - x@Gp[k]) %/% nrow(x@ST[[k]])
            diag(x@ST[[k]][1, 1], nlev)
        }))), sparse = TRUE), x@Zt))
    H <- Matrix::forceSymmetric(Matrix::tcrossprod(ZL) + Matrix::Diagonal(nrow(ZL)))
    x@L <- Matrix::Cholesky(H, perm = FALSE, LDL = FALSE, super = FALSE)
    x
}
## a factor level that no observation has: a zero column, so the
## weighted model matrix is rank-deficient
spr_singular <- function() {
    f <- factor(mtcars$cyl, levels = c(4, 6, 8, 10))
    X <- Matrix::sparse.model.matrix(~ wt + f, data.frame(wt = mtcars$wt, f = f))
    ns$spR_build(X, mtcars$mpg, gaussian(), start = numeric(5))
}
## models whose fit takes some seconds (minutes under valgrind), built
long_glmm <- function() {
    set.seed(2)
    n <- 20000L
    g <- factor(sample(2000L, n, TRUE)); h <- factor(sample(500L, n, TRUE))
    x <- rnorm(n)
    y <- rbinom(n, 1, plogis(0.3 * x + rnorm(2000)[g] + rnorm(500)[h]))
    ns$mer_build(y, cbind(1, x), list(list(f = g, Z = cbind(1, x)), list(f = h)),
                 kind = "glmm", family = binomial())
}
long_lmm <- function() {
    set.seed(3)
    n <- 50000L
    g <- factor(sample(5000L, n, TRUE)); h <- factor(sample(800L, n, TRUE))
    x <- rnorm(n)
    y <- x + rnorm(5000)[g] + rnorm(800)[h] + rnorm(n)
    ns$mer_build(y, cbind(1, x), list(list(f = g, Z = cbind(1, x)), list(f = h)),
                 kind = "lmm")
}
## while the given call runs, an interrupt after `secs` seconds
interrupted <- function(secs, expr) {
    setTimeLimit(elapsed = secs, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    expr
}

paths <- list(
    ## ---- successful paths ----
    idle = function() NULL,
    ok_lmm = function() {
        m <- ns$lmm(distance ~ age + (1 + age | Subject), orth)
        .Call(rt("mer_postVar"), m, TRUE)
    },
    ok_glmm_gradient = function() .Call(rt("mer_gradient"), glmm_model()),
    ok_agq_gradient = function() .Call(rt("mer_agq_gradient"), glmm_model(5L)),
    ok_postvar_solves = function() .Call(rt("mer_postVar"), postvar_solves(),
                                         c(TRUE, TRUE)),
    ok_spr = function() {
        X <- Matrix::sparse.model.matrix(~ wt + factor(cyl), mtcars)
        x <- ns$spR_build(X, mtcars$mpg, gaussian(), start = numeric(4))
        .Call(rt("spR_optimize"), x, 0L)
    },
    ok_nlmm = function() ns$nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                                 as.data.frame(datasets::Orange),
                                 random = Asym ~ 1 | Tree),
    ## ---- a factor that fails ----
    notpd_spr = function() .Call(rt("spR_optimize"), spr_singular(), 0L),
    cholmod_error_update_L = function() {
        X <- model.matrix(~ age, orth)
        x <- ns$mer_build(orth$distance, X,
                          list(list(f = orth$Subject, Z = cbind(1, orth$age))))
        small <- ns$mer_build(orth$distance[1:40], X[1:40, ],
                              list(list(f = orth$Subject[1:40])))
        x@L <- small@L       # a factor whose order does not match A
        .Call(rt("mer_update_L"), x)
    },
    fail_create_L = function() {
        fail_at("cholmod_factorize_p")
        ns$mer_build(orth$distance, model.matrix(~ age, orth),
                     list(list(f = orth$Subject, Z = cbind(1, orth$age))))
    },
    ## ---- options(warn = 2): a CHOLMOD warning becomes an error ----
    warn2_spr = function() {
        options(warn = 2)
        on.exit(options(warn = 0))
        .Call(rt("spR_optimize"), spr_singular(), 0L)
    },
    warn2_create_L = function() {
        options(warn = 2)
        on.exit(options(warn = 0))
        fail_at("cholmod_factorize_p", warn = TRUE)
        ns$mer_build(orth$distance, model.matrix(~ age, orth),
                     list(list(f = orth$Subject, Z = cbind(1, orth$age))))
    },
    ## ---- an interrupt (raised at an interrupt check point) ----
    interrupt_glmm = function() {
        x <- long_glmm()
        interrupted(1, .Call(rt("mer_optimize"), x))
    },
    interrupt_lmm = function() {
        x <- long_lmm()
        interrupted(1, .Call(rt("mer_optimize"), x))
    },
    ## ---- an error of the user's nonlinear model during PIRLS ----
    nlmodel_error = function() {
        calls <- 0L
        f <- function(age, Asym, xmid, scal) {
            calls <<- calls + 1L
            if (calls > 5L) stop("the model fails")
            SSlogis(age, Asym, xmid, scal)
        }
        ns$nlmm(circumference ~ f(age, Asym, xmid, scal),
                as.data.frame(datasets::Orange), random = Asym ~ 1 | Tree,
                start = c(Asym = 170, xmid = 700, scal = 350))
    },
    ## ---- errors in the gradient of the Laplace criterion ----
    fail_gradient = function() {
        m <- glmm_model()
        fail_at("cholmod_solve")
        .Call(rt("mer_gradient"), m)
    },
    warn2_gradient = function() {
        m <- glmm_model()
        options(warn = 2)
        on.exit(options(warn = 0))
        fail_at("cholmod_solve", warn = TRUE)
        .Call(rt("mer_gradient"), m)
    },
    ## ---- errors in the quadrature gradient's evaluation ----
    fail_agq_gradient = function() {
        m <- glmm_model(5L)
        fail_at("cholmod_factorize_p")
        .Call(rt("mer_agq_gradient"), m)
    },
    ## ---- errors in the conditional variances ----
    fail_postvar_spsolve = function() {
        x <- postvar_solves()
        fail_at("cholmod_spsolve", 2L)
        .Call(rt("mer_postVar"), x, c(TRUE, TRUE))
    },
    fail_postvar_aat = function() {
        x <- postvar_solves()
        fail_at("cholmod_aat", 3L)
        .Call(rt("mer_postVar"), x, c(TRUE, TRUE))
    },
    fail_postvar_to_dense = function() {
        x <- postvar_solves()
        fail_at("cholmod_sparse_to_dense")
        .Call(rt("mer_postVar"), x, c(TRUE, TRUE))
    },
    warn2_postvar = function() {
        x <- postvar_solves()
        options(warn = 2)
        on.exit(options(warn = 0))
        fail_at("cholmod_spsolve", 2L, warn = TRUE)
        .Call(rt("mer_postVar"), x, c(TRUE, TRUE))
    })

if (path == "list") {
    cat(names(paths), sep = "\n")
    quit(status = 0L)
}
msg <- tryCatch({
    paths[[path]]()
    "(no error)"
}, error = function(e) conditionMessage(e))
fail_at("", 0L)
setTimeLimit(elapsed = Inf)
invisible(gc())
## the session goes on
m <- ns$lmm(distance ~ age + (1 | Subject), orth)
stopifnot(is.finite(deviance(m)))
cat(sprintf("%s: %s\n", path, gsub("\n", " ", msg)))
cat("session usable\n")
