## Validity checks of mer and merMCMC objects: each case breaks a valid
## object (slots set with @<-, which runs no validity check) and expects the
## message of the first failing check, or TRUE.

## two terms on two grouping factors: (1 + age | Subject) and (1 | Sex)
vx <- mer_build(orth$distance, cbind(1, orth$age),
                list(list(f = orth$Subject, Z = cbind(1, orth$age),
                          name = "Subject"),
                     list(f = orth$Sex, name = "Sex")))
## one term on one grouping factor
vx1 <- mer_build(orth$distance, cbind(1, orth$age),
                 list(list(f = orth$Subject)))

msg_len <- function(slot, m) sprintf("Slot %s must have length %d.", slot, m)
msg_mat <- function(slot, r, c)
    sprintf("Slot %s must be a numeric matrix of size %d by %d", slot, r, c)
set_dims <- function(x, ...) {
    v <- list(...)
    for (nm in names(v)) x@dims[[nm]] <- as.integer(v[[nm]])
    x
}
set_assign <- function(x, a) {
    attr(x@flist, "assign") <- a
    x
}

## the first failing check, as the compiled routine and validObject see it
expect_validity <- function(x, expected, routine, info) {
    got <- .Call(rt(routine), x)
    expect_identical(got, expected, info = info)
    expect_identical(validObject(x, test = TRUE), expected, info = info)
}

test_that("mer_validate reports the first failing check, in check order", {
    n <- 108L; q <- 56L; p <- 2L
    ST_msg <- "Slot ST must have length dims['nt']"
    assign_msg <- paste("Slot flist must have integer attribute 'assign'",
                        "of length dims['nt']")
    dims_msg <- "dims slot not named or incorrect length"
    dev_msg <- "deviance slot not named or incorrect length"
    Gp_msg <- "Slot Gp must have length dims['nt'] + 1"
    L_msg <- "Slot L must be a monotonic LL' factorization of size dims['q']"
    ## s = 2: 54 observations with two model parameters each
    s2 <- set_dims(vx, n = 54L, s = 2L)
    for (nm in c("eta", "mu", "resid", "y")) slot(s2, nm) <- numeric(54)
    s2@V <- matrix(0, 54, 2)

    cases <- list(
        list("builder's object", identity, TRUE),
        list("builder's single-term object", identity, TRUE, vx1),
        list("nt = 0, whatever ST holds", function(x) set_dims(x, nt = 0L),
             ST_msg),
        list("ST one short", function(x) { x@ST <- x@ST[1]; x }, ST_msg),
        list("dims too short: reported before anything else",
             function(x) { x@dims <- x@dims[-18]; x@ST <- list(); x },
             dims_msg),
        list("double assign attribute with whole values",
             function(x) set_assign(x, c(1, 2)), assign_msg),
        list("factor assign attribute",
             function(x) set_assign(x, factor(1:2)), assign_msg),
        list("assign attribute too short",
             function(x) set_assign(x, 1L), assign_msg),
        list("no assign attribute",
             function(x) set_assign(x, NULL), assign_msg),
        list("nAGQ = 0", function(x) set_dims(x, nAGQ = 0L),
             "nAGQ must be positive"),
        list("nAGQ = 3 with two grouping factors",
             function(x) set_dims(x, nAGQ = 3L),
             "AGQ method requires a single grouping factor"),
        list("nAGQ = 3 with one grouping factor",
             function(x) set_dims(x, nAGQ = 3L), TRUE, vx1),
        list("assign value past length(flist)",
             function(x) set_assign(x, c(1L, 3L)),
             "All elements of the assign attribute must be in [1,length(flist)]"),
        list("assign value 0",
             function(x) set_assign(x, c(0L, 1L)),
             "All elements of the assign attribute must be in [1,length(flist)]"),
        list("Gp one short and deviance one short: Gp first",
             function(x) { x@Gp <- x@Gp[-3]; x@deviance <- x@deviance[-1]; x },
             Gp_msg),
        list("Gp[1] != 0", function(x) { x@Gp[1] <- 1L; x },
             "Gp[1] != 0 or Gp[dims['nt'] + 1] != dims['q']"),
        list("Gp[nt + 1] != q", function(x) { x@Gp[3] <- 55L; x },
             "Gp[1] != 0 or Gp[dims['nt'] + 1] != dims['q']"),
        list("deviance one short", function(x) { x@deviance <- x@deviance[-13]; x },
             dev_msg),
        list("deviance without names",
             function(x) { x@deviance <- unname(x@deviance); x }, dev_msg),
        list("dims without names",
             function(x) { x@dims <- unname(x@dims); x }, dims_msg),
        list("dims one long", function(x) { x@dims <- c(x@dims, extra = 0L); x },
             dims_msg),
        list("LDL' factor",
             function(x) {
                 x@L <- Matrix::Cholesky(Matrix::tcrossprod(x@A), LDL = TRUE,
                                         super = FALSE, Imult = 1)
                 x
             }, L_msg),
        list("factor of the wrong order",
             function(x) {
                 x@L <- Matrix::Cholesky(Matrix::tcrossprod(x@A[-1, ]),
                                         LDL = FALSE, Imult = 1)
                 x
             }, L_msg),
        list("Zt one column short", function(x) { x@Zt <- x@Zt[, -1]; x },
             "Slot Zt must by dims['q']  by dims['n']*dims['s']"),
        list("A one column short", function(x) { x@A <- x@A[, -1]; x },
             "Slot A must be dims['q']  by dims['n']*dims['s']"),
        list("empty eta", function(x) { x@eta <- numeric(0); x },
             msg_len("eta", n)),
        list("fixef one long", function(x) { x@fixef <- numeric(3); x },
             msg_len("fixef", p)),
        list("short muEta", function(x) { x@muEta <- numeric(5); x },
             msg_len("muEta", n)),
        list("empty mu and empty y: mu first",
             function(x) { x@mu <- numeric(0); x@y <- numeric(0); x },
             msg_len("mu", n)),
        list("short offset", function(x) { x@offset <- numeric(5); x },
             msg_len("offset", n)),
        list("short pWt", function(x) { x@pWt <- numeric(5); x },
             msg_len("pWt", n)),
        list("empty ranef", function(x) { x@ranef <- numeric(0); x },
             msg_len("ranef", q)),
        list("short resid", function(x) { x@resid <- numeric(1); x },
             msg_len("resid", n)),
        list("short sqrtrWt", function(x) { x@sqrtrWt <- numeric(1); x },
             msg_len("sqrtrWt", n)),
        list("empty u", function(x) { x@u <- numeric(0); x },
             msg_len("u", q)),
        list("V of the wrong size", function(x) { x@V <- matrix(0, 2, 2); x },
             msg_len("V", n)),
        list("short var", function(x) { x@var <- numeric(1); x },
             msg_len("var", n)),
        list("empty y", function(x) { x@y <- numeric(0); x },
             msg_len("y", n)),
        list("all optional slots given with full lengths",
             function(x) {
                 x@offset <- numeric(n); x@pWt <- rep(1, n)
                 x@muEta <- numeric(n); x@sqrtrWt <- numeric(n)
                 x@V <- matrix(0, n, 1); x@var <- numeric(n)
                 x
             }, TRUE),
        list("s = 2: offset of length n * s passes", function(x) {
                 x@offset <- numeric(108); x }, TRUE, s2),
        list("s = 2: offset of length n fails", function(x) {
                 x@offset <- numeric(54); x }, msg_len("offset", 108), s2),
        list("integer X of the right size",
             function(x) { x@X <- matrix(1L, n, p); x }, msg_mat("X", n, p)),
        list("X with a column too many",
             function(x) { x@X <- matrix(1, n, p + 1); x }, msg_mat("X", n, p)),
        list("RZX transposed", function(x) { x@RZX <- t(x@RZX); x },
             msg_mat("RZX", q, p)),
        list("RX 1 by 1", function(x) { x@RX <- matrix(1, 1, 1); x },
             msg_mat("RX", p, p)),
        list("character grouping factor",
             function(x) { x@flist[[2]] <- as.character(x@flist[[2]]); x },
             "flist must be a list of factors"),
        list("non-square ST[[2]]",
             function(x) { x@ST[[2]] <- matrix(1, 1, 2); x },
             "Slot ST must be a list of square numeric matrices"),
        list("integer ST[[1]]",
             function(x) { x@ST[[1]] <- matrix(1L, 2, 2); x },
             "Slot ST must be a list of square numeric matrices"),
        list("decreasing Gp",
             function(x) { x@Gp <- c(0L, 60L, 56L); x },
             "Gp must be non-decreasing"),
        list("crossproducts not laid out as the library's",
             function(x) { x@xprod <- list(1, 2); x },
             "Slot xprod must be an empty list or the crossproducts of the model as the library lays them out"),
        list("decreasing Gp after a bad ST[[2]]: the term order decides",
             function(x) { x@Gp <- c(0L, 60L, 56L)
                           x@ST[[2]] <- matrix(1, 2, 1); x },
             "Slot ST must be a list of square numeric matrices"))

    for (cs in cases) {
        base <- if (length(cs) > 3) cs[[4]] else vx
        expect_validity(cs[[2]](base), cs[[3]], "mer_validate", cs[[1]])
    }
    ## the builder's object passes on construction, with weights and offset
    w <- mer_build(orth$distance, cbind(1, orth$age),
                   list(list(f = orth$Subject)), weights = rep(2, n),
                   offset = rep(0.5, n))
    expect_true(validObject(w, test = TRUE))
})

test_that("merMCMC_validate reports the first failing check", {
    ns3 <- 3L
    d <- vx@dims
    mk <- function(...) {
        args <- list(dims = d, deviance = numeric(ns3),
                     ST = matrix(0, 4, ns3), fixef = matrix(0, 2, ns3),
                     ranef = matrix(0, 56, ns3), sigma = numeric(ns3),
                     Gp = vx@Gp, nc = c(2L, 1L))
        a <- list(...)
        args[names(a)] <- a
        do.call(new, c("merMCMC", args))
    }
    valid <- mk()          # new() runs the validity method
    chains_msg <- paste("Slot chains must be empty or a number of chains",
                        "that divides the number of samples")
    d0 <- d; d0[["useScale"]] <- 0L
    cases <- list(
        list("hand-made sample object", identity, TRUE),
        list("empty ranef", function(x) { x@ranef <- matrix(0, 0, 0); x }, TRUE),
        list("ranef q by nsamp - 1",
             function(x) { x@ranef <- matrix(0, 56, 2); x },
             msg_mat("ranef", 56, ns3)),
        list("no samples, and unnamed dims: samples first",
             function(x) { x@deviance <- numeric(0); x@dims <- unname(d); x },
             "number of samples must be positive"),
        list("unnamed dims", function(x) { x@dims <- unname(d); x },
             "dims slot not named or incorrect length"),
        list("dims one short", function(x) { x@dims <- d[-1]; x },
             "dims slot not named or incorrect length"),
        list("Gp one short and nc empty: Gp first",
             function(x) { x@Gp <- x@Gp[-1]; x@nc <- integer(0); x },
             "Slot Gp must have length dims['nt'] + 1"),
        list("Gp[nt + 1] != q", function(x) { x@Gp[3] <- 57L; x },
             "Gp[1] != 0 or Gp[dims['nt'] + 1] != dims['q']"),
        list("empty nc", function(x) { x@nc <- integer(0); x },
             msg_len("nc", 2)),
        list("empty sigma with useScale", function(x) { x@sigma <- numeric(0); x },
             msg_len("sigma", ns3)),
        list("empty sigma without useScale",
             function(x) { x@sigma <- numeric(0); x@dims <- d0; x }, TRUE),
        list("short sigma without useScale",
             function(x) { x@sigma <- numeric(1); x@dims <- d0; x },
             msg_len("sigma", ns3)),
        list("ST of nsamp - 1 columns",
             function(x) { x@ST <- matrix(0, 4, 2); x }, msg_mat("ST", 4, ns3)),
        list("integer fixef and bad ST: ST first",
             function(x) { x@fixef <- matrix(0L, 2, ns3)
                           x@ST <- matrix(0, 3, 3); x },
             msg_mat("ST", 4, ns3)),
        list("integer fixef", function(x) { x@fixef <- matrix(0L, 2, ns3); x },
             msg_mat("fixef", 2, ns3)),
        list("three chains of one sample", function(x) { x@chains <- 3L; x },
             TRUE),
        list("two chains of 1.5 samples", function(x) { x@chains <- 2L; x },
             chains_msg),
        list("no chains", function(x) { x@chains <- 0L; x }, chains_msg))
    for (cs in cases)
        expect_validity(cs[[2]](valid), cs[[3]], "merMCMC_validate", cs[[1]])
    expect_error(mk(sigma = numeric(1)), msg_len("sigma", ns3), fixed = TRUE)
    expect_s4_class(mk(nc = integer(0), Gp = 0L,
                       dims = replace(d, c("nt", "q"), 0L),
                       ranef = matrix(0, 0, 0)), "merMCMC")
})
