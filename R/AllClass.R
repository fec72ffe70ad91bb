## S4 classes of the package.  The compiled library reads and writes the
## slots of these objects in place; the object builders (builder.R) make
## them complete and consistent, with every slot owning its storage.

setClassUnion("optCall", c("call", "name", "NULL"))

## Names of the positions of the dims and deviance vectors.  Positions 6
## and 8 of dims and 10 to 12 of deviance are the package's own; the
## library writes the status of its last deviance evaluation into
## "evalStatus" (0: evaluated; 1: no conditional mode found; 2: the sparse
## factor was not positive definite).  For generalized and nonlinear
## models the library counts, in "nEval" and "nPIRLS" of deviance, the
## deviance evaluations and the factorizations of PIRLS made on the object
## since it was built.
dims_names <- c("nt", "n", "p", "q", "s", "np", "nf", "isREML", "kind",
                "lnkTyp", "vTyp", "evalStatus", "useScale", "nAGQ", "verbose",
                "maxIter", "maxFunEvals", "convCode")
deviance_names <- c("devML", "devREML", "logDetL2", "logDetRX2", "sigmaML",
                    "sigmaREML", "pwrss", "discrep", "sumSqU", "wrss",
                    "nPIRLS", "nEval", "llik")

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
