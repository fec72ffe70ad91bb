// Object layout of the ruvo library: positions in the dims and deviance
// vectors, the installed slot symbols, slot access helpers and the
// random-effects ordering.  All positions are 0-based.
#ifndef RUVO_LAYOUT_H
#define RUVO_LAYOUT_H

#define R_NO_REMAP
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <cholmod.h>

#ifdef ENABLE_NLS
#include <libintl.h>
#define _(String) dgettext("ruvo", String)
#else
#define _(String) (String)
#endif

// ---- dims and deviance: positions and names ----
// Each table lists the positions of its vector in order, with the name R
// gives them (names(dims), names(deviance)); the enums below hold the
// positions as <name>_POS, and ruvo_codes hands the names to R when the
// package loads, so that this is the one definition of both.  Positions
// marked "package" belong to the R side: the library neither reads nor
// writes them.

#define RUVO_DIMS(X)                                                        \
    X(nt)          /* number of random-effects terms */                     \
    X(n)           /* number of observations */                             \
    X(p)           /* number of fixed effects */                            \
    X(q)           /* number of random effects */                           \
    X(s)           /* nonlinear-model parameters per observation */         \
    X(np)          /* length of the covariance parameter vector */          \
    X(nf)          /* package: not written, 0 (unused) */                   \
    X(isREML)      /* nonzero: REML criterion */                            \
    X(kind)        /* package: 0 linear, 1 generalized, 2 nonlinear */      \
    X(lnkTyp)      /* link code (LinkCode) */                               \
    X(vTyp)        /* variance code (VarCode) */                            \
    X(evalStatus)  /* status of the last deviance evaluation (written) */   \
    X(useScale)    /* nonzero: free residual scale */                       \
    X(nAGQ)        /* quadrature points per random effect */                \
    X(verbose)     /* optimizer output level (negative: also traces) */     \
    X(maxIter)     /* iteration limit */                                    \
    X(maxFunEvals) /* function-evaluation limit */                          \
    X(convCode)    /* optimizer return code (written) */

#define RUVO_DEVIANCE(X)                                                    \
    X(devML)       /* ML deviance, or Laplace / quadrature approximation */ \
    X(devREML)     /* REML criterion */                                     \
    X(logDetL2)    /* log of squared determinant of L */                    \
    X(logDetRX2)   /* log of squared determinant of RX */                   \
    X(sigmaML)                                                              \
    X(sigmaREML)                                                            \
    X(pwrss)       /* penalized weighted residual sum of squares */         \
    X(discrep)     /* discrepancy */                                        \
    X(sumSqU)      /* sum of squares of u */                                \
    X(wrss)        /* weighted residual sum of squares */                   \
    X(nPIRLS)      /* PIRLS factorizations so far (counted, written) */     \
    X(nEval)       /* deviance evaluations so far (counted, written) */     \
    X(llik)        /* package: not written, 0 (unused) */

#define RUVO_POS(name) name##_POS,
enum DimsPos { RUVO_DIMS(RUVO_POS) NDIMS };
enum DevPos { RUVO_DEVIANCE(RUVO_POS) NDEV };
#undef RUVO_POS

// ---- dims[lnkTyp] and dims[vTyp]: link and variance codes ----
// The R name of each code: the link's name in a stats family object, and
// the family whose variance function the code computes.
#define RUVO_LINKS(X)                                                       \
    X(LINK_LOGIT, 1, "logit") X(LINK_PROBIT, 2, "probit")                   \
    X(LINK_CAUCHIT, 3, "cauchit") X(LINK_CLOGLOG, 4, "cloglog")             \
    X(LINK_IDENTITY, 5, "identity") X(LINK_LOG, 6, "log")                   \
    X(LINK_SQRT, 7, "sqrt") X(LINK_SQUARE, 8, "mu^2")                       \
    X(LINK_INVERSE, 9, "inverse")
#define RUVO_VARIANCES(X)                                                   \
    X(VAR_CONST, 1, "gaussian") X(VAR_MU1MU, 2, "binomial")                 \
    X(VAR_MU, 3, "poisson") X(VAR_MU2, 4, "Gamma")                          \
    X(VAR_MU3, 5, "inverse.gaussian")

#define RUVO_CODE(cname, code, rname) cname = code,
enum LinkCode { RUVO_LINKS(RUVO_CODE) };
enum VarCode { RUVO_VARIANCES(RUVO_CODE) };
#undef RUVO_CODE

// ---- dims[evalStatus]: status of the last deviance evaluation ----
enum EvalStatus {
    EVAL_OK = 0,          // the criterion was evaluated
    EVAL_PIRLS_FAIL = 1,  // PIRLS found no conditional mode
    EVAL_NOT_PD = 2       // the sparse factor was not positive definite
                          // or not finite
};

// ---- spR objects, dims[convCode]: how spR_optimize stopped (written) ----
enum SpRStop {
    SPR_CONVERGED = 0,    // the increment fell below the tolerance
    SPR_NO_DESCENT = 1,   // no step lowered the weighted residual sum of squares
    SPR_MAX_ITER = 2      // the iteration limit was passed
};

// Largest order of the Gauss-Hermite rule (ruvo_ghq) and of nAGQ: beyond
// about 360 points the weight exp(-x^2) of the outermost node underflows
// and exp(x^2) overflows; 300 keeps a margin.  Handed to R by ruvo_codes.
constexpr int ghq_max = 300;

// ruvo_codes: a list of named integer vectors, the tables above for R:
// dims and deviance (0-based positions named as R names them), lnkTyp and
// vTyp (codes named by their R names) and ghq_max.
SEXP ruvo_codes();

// ---- xprod: the crossproducts of a linear mixed model ----
// A list of NXPROD elements (named as below), or an empty list when the
// model is evaluated by the direct route (generalized and nonlinear models,
// s > 1, crossproducts that would take more memory than Zt).  W is the
// diagonal of the squared sqrtXWt (1 when it is empty), r = sqrtXWt (y -
// offset - X beta0) the response reduced by the reference fit beta0 (least
// squares of the weighted response on the weighted X), so that r is of the
// size of the residuals and nothing cancels in the criterion.
// Z'WZ is held as its upper triangle (rows up to the column, sorted) in
// compressed columns, in the random-effects ordering; its pattern is that
// of the upper triangle of Zt Zt' (explicit zeros kept), the pattern L was
// analysed for.  Everything except state is formed by mer_create_xprod
// (again, in place, when key shows that an input slot was replaced); state
// is written by every evaluation.  Together they take no more memory than
// Zt.  An evaluation with scalar terms reads Z'WZ as it is (the tail route
// scales its entries as it places them in L, other routes factor a scaled
// copy); with a term of several effects it forms Lambda'Z'WZ Lambda on
// both triangles in work memory.
enum XprodPos {
    XP_GP = 0,           // integer q+1: column pointers of Z'WZ (upper)
    XP_GI = 1,           // integer nnz: row indices of Z'WZ
    XP_GX = 2,           // double nnz: values of Z'WZ
    XP_ZWX = 3,          // double q x p: Z'WX
    XP_XWX = 4,          // double p x p: X'WX (both triangles)
    XP_ZWR = 5,          // double q: Z'W r
    XP_XWR = 6,          // double p: X'W r
    XP_BETA0 = 7,        // double p: the reference fit
    XP_SCAL = 8,         // double 1: r'W r
    XP_STATE = 9,        // integer 1: XprodState bits
    XP_KEY = 10,         // raw: addresses and lengths of Zt, X, y, offset,
                         // sqrtXWt when the crossproducts were formed
    XP_REFS = 11,        // list 7: those vectors, kept alive so that no
                         // other vector can take an address the key names
    NXPROD = 12
};
// Bits of xprod$state: which slots an evaluation from the crossproducts
// left behind (sync_slots brings them up to date).
enum XprodState {
    XP_A_STALE = 1,      // A is not yet the product for the current ST
    XP_OBS_STALE = 2     // Cx and resid do not yet belong to fixef and u
};
// Results of xprod_deviance.
enum XprodResult { XP_NONE = 0, XP_DONE = 1, XP_NOT_PD = 2, XP_FALLBACK = 3 };

// ---- installed slot symbols ----
extern "C" {
extern SEXP ruvo_ASym, ruvo_CmSym, ruvo_CxSym, ruvo_DimSym, ruvo_GpSym,
    ruvo_LSym, ruvo_RXSym, ruvo_RZXSym, ruvo_STSym, ruvo_VSym, ruvo_XSym,
    ruvo_XstSym, ruvo_ZtSym, ruvo_devianceSym, ruvo_dimsSym, ruvo_envSym,
    ruvo_etaSym, ruvo_fixefSym, ruvo_flistSym, ruvo_ghwSym, ruvo_ghxSym,
    ruvo_gradientSym, ruvo_iSym, ruvo_ncSym, ruvo_nlmodelSym, ruvo_muEtaSym,
    ruvo_muSym, ruvo_offsetSym, ruvo_pSym, ruvo_permSym, ruvo_pWtSym,
    ruvo_ranefSym, ruvo_residSym, ruvo_sigmaSym, ruvo_sqrtrWtSym,
    ruvo_sqrtXWtSym, ruvo_uSym, ruvo_varSym, ruvo_xSym, ruvo_xprodSym, ruvo_ySym;

// the CHOLMOD common object shared by every sparse operation
extern cholmod_common c;
// its error handler: records CHOLMOD's errors and warnings, which the stubs
// raise as R errors and warnings once the CHOLMOD routine has returned
void ruvo_R_cholmod_error(int status, const char *file, int line,
                          const char *message);
}

// ---- slot access: an empty numeric slot stands for an absent quantity ----

// The slot's own storage (writes change the object in place).
inline SEXP slot(SEXP obj, SEXP sym) { return R_do_slot(obj, sym); }

// Length of a slot.
inline int slot_len(SEXP obj, SEXP sym) { return LENGTH(R_do_slot(obj, sym)); }

// Double data of a slot, or null when the slot is empty.
inline double *slot_real(SEXP obj, SEXP sym)
{
    SEXP v = R_do_slot(obj, sym);
    return LENGTH(v) ? REAL(v) : nullptr;
}

// Integer data of a slot, or null when the slot is empty.
inline int *slot_int(SEXP obj, SEXP sym)
{
    SEXP v = R_do_slot(obj, sym);
    return LENGTH(v) ? INTEGER(v) : nullptr;
}

inline int *dims_of(SEXP x) { return INTEGER(R_do_slot(x, ruvo_dimsSym)); }
inline double *dev_of(SEXP x) { return REAL(R_do_slot(x, ruvo_devianceSym)); }

// Model kind, from slot lengths only.
inline bool is_linear(SEXP x)
{
    return !slot_len(x, ruvo_muEtaSym) && !slot_len(x, ruvo_VSym);
}

// ---- random-effects ordering ----
// Term k owns positions Gp[k] .. Gp[k+1]-1; position Gp[k] + j*nlev_k + l
// holds effect j of level l.

// Term owning row r: the smallest k with r < Gp[k+1], or -1 if none.
inline int term_of_row(int r, const int *Gp, int nt)
{
    for (int k = 0; k < nt; k++)
        if (r < Gp[k + 1]) return k;
    return -1;
}

// Effect of term k that row r carries.
inline int effect_of_row(int r, int k, const int *Gp, const int *nlev)
{
    return (r - Gp[k]) / nlev[k];
}

#endif
