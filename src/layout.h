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

// ---- dims: integer vector of length NDIMS (names set by the R side) ----
enum DimsPos {
    nt_POS = 0,          // number of random-effects terms
    n_POS = 1,           // number of observations
    p_POS = 2,           // number of fixed effects
    q_POS = 3,           // number of random effects
    s_POS = 4,           // nonlinear-model parameters per observation
    np_POS = 5,          // length of the covariance parameter vector
    isREML_POS = 7,      // nonzero: REML criterion
    lTyp_POS = 9,        // link code
    vTyp_POS = 10,       // variance code
    evst_POS = 11,       // status of the last deviance evaluation (written)
    useSc_POS = 12,      // nonzero: free residual scale
    nAGQ_POS = 13,       // quadrature points per random effect
    verb_POS = 14,       // optimizer output level (negative: also traces)
    mxit_POS = 15,       // iteration limit
    mxfn_POS = 16,       // function-evaluation limit
    cvg_POS = 17,        // optimizer return code (written)
    NDIMS = 18
};

// ---- dims[lTyp_POS] and dims[vTyp_POS]: link and variance codes ----
enum LinkCode {
    LINK_LOGIT = 1, LINK_PROBIT = 2, LINK_CAUCHIT = 3, LINK_CLOGLOG = 4,
    LINK_IDENTITY = 5, LINK_LOG = 6, LINK_SQRT = 7, LINK_SQUARE = 8,
    LINK_INVERSE = 9
};
enum VarCode {
    VAR_CONST = 1, VAR_MU1MU = 2, VAR_MU = 3, VAR_MU2 = 4, VAR_MU3 = 5
};

// ---- dims[evst_POS]: status of the last deviance evaluation ----
enum EvalStatus {
    EVAL_OK = 0,          // the criterion was evaluated
    EVAL_PIRLS_FAIL = 1,  // PIRLS found no conditional mode
    EVAL_NOT_PD = 2       // the sparse factor was not positive definite
                          // or not finite
};

// ---- spR objects, dims[cvg_POS]: how spR_optimize stopped (written) ----
enum SpRStop {
    SPR_CONVERGED = 0,    // the increment fell below the tolerance
    SPR_NO_DESCENT = 1,   // no step lowered the weighted residual sum of squares
    SPR_MAX_ITER = 2      // the iteration limit was passed
};

// Largest order of the Gauss-Hermite rule (ruvo_ghq): beyond about 360
// points the weight exp(-x^2) of the outermost node underflows and
// exp(x^2) overflows; 300 keeps a margin.  The R side uses the same limit.
constexpr int ruvo_ghq_max = 300;

// ---- deviance: double vector of length NDEV ----
enum DevPos {
    ML_POS = 0,          // ML deviance, or Laplace / quadrature approximation
    REML_POS = 1,        // REML criterion
    ldL2_POS = 2,        // log of squared determinant of L
    ldRX2_POS = 3,       // log of squared determinant of RX
    sigmaML_POS = 4,
    sigmaREML_POS = 5,
    pwrss_POS = 6,       // penalized weighted residual sum of squares
    disc_POS = 7,        // discrepancy
    usqr_POS = 8,        // sum of squares of u
    wrss_POS = 9,        // weighted residual sum of squares
    nfac_POS = 10,       // PIRLS factorizations so far (counted, written)
    neval_POS = 11,      // deviance evaluations so far (counted, written)
    NDEV = 13
};

// ---- xprod: the crossproducts of a linear mixed model ----
// A list of NXPROD elements (named as below), or an empty list when the
// model is evaluated by the direct route (generalized and nonlinear models,
// s > 1, crossproducts that would take more memory than Zt).  W is the
// diagonal of the squared sqrtXWt (1 when it is empty), r = sqrtXWt (y -
// offset - X beta0) the response reduced by the reference fit beta0 (least
// squares of the weighted response on the weighted X), so that r is of the
// size of the residuals and nothing cancels in the criterion.
// Z'WZ is held in compressed columns with both triangles, in the
// random-effects ordering; its pattern is that of Zt Zt' (explicit zeros
// kept), the pattern L was analysed for.  Everything except state is formed
// by mer_create_xprod (again, in place, when key shows that an input slot
// was replaced); state is written by every evaluation.  Together they take
// no more memory than Zt (the values of Lambda'Z'WZ Lambda are work memory
// of each evaluation).
enum XprodPos {
    XP_GP = 0,           // integer q+1: column pointers of Z'WZ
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
