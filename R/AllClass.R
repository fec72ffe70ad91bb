## S4 classes of the package.  The compiled library reads and writes the
## slots of these objects in place; the object builders (builder.R) make
## them complete and consistent, with every slot owning its storage.

setClassUnion("optCall", c("call", "name", "NULL"))

## The names of the positions of the dims and deviance vectors are the
## library's (dims_names, deviance_names in codes.R).  Positions 6 and 8 of
## dims ("nf", "kind") and 12 of deviance ("llik") are the package's own:
## "kind" holds 0, 1 or 2 for a linear, generalized or nonlinear model;
## "nf" and "llik" are unused (0), kept so that stored objects keep their
## layout.  The library writes the status of its last deviance evaluation
## into "evalStatus" (0: evaluated; 1: no conditional mode found; 2: the
## sparse factor was not positive definite).  For generalized and
## nonlinear models the library counts, in "nEval" and "nPIRLS" of
## deviance, the deviance evaluations and the factorizations of PIRLS made
## on the object since it was built.

## A mixed-effects model: linear, generalized linear or nonlinear.
setClass("mer",
         representation(
             ## inputs
             dims = "integer", Gp = "integer", flist = "list",
             Zt = "dgCMatrix", X = "matrix", y = "numeric",
             offset = "numeric", pWt = "numeric",
             nlmodel = "optCall", env = "environment",
             ghx = "numeric", ghw = "numeric",
             ## parameters
             ST = "list", fixef = "numeric", u = "numeric",
             ## derived
             A = "dgCMatrix", L = "CHMfactor", Cm = "dgCMatrix",
             Cx = "numeric", RZX = "matrix", RX = "matrix",
             deviance = "numeric", eta = "numeric", mu = "numeric",
             muEta = "numeric", var = "numeric", sqrtrWt = "numeric",
             sqrtXWt = "matrix", resid = "numeric", ranef = "numeric",
             V = "matrix",
             ## (eta and mu of a linear model: offset + X fixef + Z ranef,
             ## written once at the end of a fit; zeros for a model whose
             ## data live elsewhere, which holds no observations)
             ## crossproducts of a linear model (formed by the library's
             ## mer_create_xprod; an empty list for the direct route)
             xprod = "list",
             ## for the modelling interface: names of the effects of each
             ## term, and anything else it records (call, formula, family)
             cnames = "list", info = "list"))

## MCMC sample of a fitted linear mixed model: one or more chains, their
## samples one after the other in the columns (chains: their number; empty
## means one).
setClass("merMCMC",
         representation(
             dims = "integer", deviance = "numeric", ST = "matrix",
             fixef = "matrix", ranef = "matrix", sigma = "numeric",
             Gp = "integer", nc = "integer",
             cnames = "list", info = "list", chains = "integer"))

## Generalized linear model with a sparse model matrix.
setClass("spR",
         representation(
             dims = "integer", deviance = "numeric", Zt = "dgCMatrix",
             fixef = "numeric", offset = "numeric", y = "numeric",
             pWt = "numeric", mu = "numeric", muEta = "numeric",
             var = "numeric", sqrtrWt = "numeric", resid = "numeric",
             L = "CHMfactor", info = "list"))
