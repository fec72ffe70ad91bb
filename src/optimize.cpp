// Optimization driver: minimizes the deviance over the covariance
// parameters (and the fixed effects of generalized and nonlinear models)
// with the PORT routines of the stats package.  Returns the number of
// deviance evaluations made, as an R integer.
#include <cmath>
#include <cstring>
#include "ops.h"

// PORT work-vector positions (0-based)
enum PortPos {
    MXFCAL_POS = 16,     // iv: maximum number of function evaluations
    MXITER_POS = 17,     // iv: maximum number of iterations
    OUTLEV_POS = 18,     // iv: output level
    V42_POS = 41         // v: relative error of the function values
};

SEXP mer_optimize(SEXP x)
{
    constexpr double glmm_tol = 1e-5;
    constexpr int port_general = 2;    // Rf_divset: general optimization
    SEXP ST = slot(x, ruvo_STSym);
    int *dims = dims_of(x);
    bool linear = is_linear(x);
    int nt = dims[nt_POS], np = dims[np_POS], p = linear ? 0 : dims[p_POS];
    int nv = np + p, liv = 82 + 4 * nv, lv = 105 + nv * (2 * nv + 20);
    double *fixef = slot_real(x, ruvo_fixefSym);
    const void *vmax = vmaxget();
    int *iv = reinterpret_cast<int *>(R_alloc(liv, sizeof(int)));
    double *v = reinterpret_cast<double *>(R_alloc(lv, sizeof(double)));
    double *b = reinterpret_cast<double *>(R_alloc(2 * nv + 1, sizeof(double)));
    double *d = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *xv = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *xlast = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));

    ST_extract_pars(x, xv);
    for (int j = 0; j < p; j++) xv[np + j] = fixef[j];
    S_Rf_divset(port_general, iv, liv, lv, v);
    iv[OUTLEV_POS] = std::abs(dims[verb_POS]);
    iv[MXFCAL_POS] = dims[mxfn_POS];
    iv[MXITER_POS] = dims[mxit_POS];
    // Generalized and nonlinear models: the function values carry the
    // error of the inner iteration, so the finite-difference gradients
    // assume a relative error of glmm_tol.  The relative-function and
    // singular-convergence tolerances keep their defaults: at glmm_tol they
    // would stop short by up to glmm_tol * |deviance|.
    if (!linear) v[V42_POS] = glmm_tol;
    for (int i = 0; i < nv; i++) {
        b[2 * i] = R_NegInf;
        b[2 * i + 1] = R_PosInf;
        d[i] = 1;
    }
    for (int t = 0, pos = 0; t < nt; t++) {
        int nct = INTEGER(Rf_getAttrib(VECTOR_ELT(ST, t), R_DimSymbol))[0];
        for (int j = 0; j < nct; j++) b[2 * (pos + j)] = 0;
        pos += (nct * (nct + 1)) / 2;
    }
    int nevals = 0;
    do {
        R_CheckUserInterrupt();
        for (int j = 0; j < p; j++) fixef[j] = xv[np + j];
        ST_assign_pars(x, xv);
        double fx = update_dev(x);
        nevals++;
        // as stats::nlminb does: a criterion that cannot be evaluated is
        // an infinitely bad point, which makes PORT shorten its step
        if (!std::isfinite(fx)) fx = R_PosInf;
        std::memcpy(xlast, xv, nv * sizeof(double));
        S_nlminb_iterate(b, d, fx, nullptr, nullptr, iv, liv, lv, nv, v, xv);
    } while (iv[0] == 1 || iv[0] == 2);
    // The optimizer may end on a point other than the last one evaluated;
    // the object is then brought to the final point, so that fixef, u, L
    // and the criteria belong to the parameters it reports.
    if (std::memcmp(xlast, xv, nv * sizeof(double))) {
        for (int j = 0; j < p; j++) fixef[j] = xv[np + j];
        ST_assign_pars(x, xv);
        update_dev(x);
        nevals++;
    } else {
        ST_assign_pars(x, xv);
    }
    if (!linear) update_RX(x);
    update_ranef(x);
    dims[cvg_POS] = iv[0];
    vmaxset(vmax);
    return Rf_ScalarInteger(nevals);
}
