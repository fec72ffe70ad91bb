// The deviance evaluation: dispatches on the model kind to the linear
// route (from the crossproducts, or the sparse factor, the fixed-effects
// factors and the penalized least-squares solution) or to PIRLS followed
// by the Laplace approximation or the adaptive quadrature.
#include <cmath>
#include "deviance.h"
#include "glmm.h"
#include "optimize.h"
#include "pls.h"
#include "quadrature.h"
#include "sparse_factor.h"
#include "xprod.h"

// update_dev: the objective of the optimizer for the parameters installed
// in ST and A (and, for generalized and nonlinear models, fixef): the
// profiled criterion of a linear model; otherwise, after PIRLS, the Laplace
// approximation (nAGQ = 1) or the adaptive Gauss-Hermite quadrature of the
// deviance.  For nonlinear models with Gaussian residuals the residual
// scale sigma enters as n log(2 pi sigma^2) + pwrss / sigma^2, with sigma =
// deviance[sigmaML] when dims[useScale] is 1 (else 1), so that the value
// does not depend on the units of the response.
//
// An evaluation that cannot be completed returns +Inf, also stored in
// devML (and devREML for a linear model), so that the optimizer backs off,
// and records why in dims[evalStatus]: PIRLS found no mode (an
// approximation at a point that is not the mode would be meaningless) or
// the sparse factor is not positive definite.  dims[evalStatus] is 0 after
// a complete evaluation.  Each call on a generalized or nonlinear model
// adds 1 to deviance[nEval].
double update_dev(SEXP x)
{
    int *dims = dims_of(x);
    int n = dims[n_POS], nAGQ = dims[nAGQ_POS];
    double *d = dev_of(x);
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    dims[evalStatus_POS] = EVAL_OK;
    if (is_linear(x)) {
        double crit;
        switch (xprod_deviance(x, &crit)) {
        case XP_DONE:
            return crit;
        case XP_NOT_PD:
            dims[evalStatus_POS] = EVAL_NOT_PD;
            d[devML_POS] = d[devREML_POS] = R_PosInf;
            return R_PosInf;
        case XP_FALLBACK:   // L is current; RZX and RX from the rows
            if (refresh_RX(x)) {   // at a point of variances too large
                dims[evalStatus_POS] = EVAL_NOT_PD;
                d[devML_POS] = d[devREML_POS] = R_PosInf;
                return R_PosInf;
            }
            return lmm_solve_deviance(x);
        default:
            break;
        }
        if (!refresh_L(x)) {
            dims[evalStatus_POS] = EVAL_NOT_PD;
            d[devML_POS] = d[devREML_POS] = R_PosInf;
            return R_PosInf;
        }
        update_RX(x);
        return lmm_solve_deviance(x);
    }
    d[nEval_POS] += 1;
    bool converged;
    bool hist = slot_len(x, ruvo_VSym) > 0 && nl_predict_modes(x);
    pirls(x, &converged, true);
    if (hist && converged) nl_record_modes(x);
    if (nAGQ < 1) Rf_error("nAGQ must be positive");
    if (LENGTH(slot(x, ruvo_flistSym)) != 1 && nAGQ > 1)
        Rf_error("AGQ method requires a single grouping factor");
    if (!converged) {
        dims[evalStatus_POS] = R_finite(d[logDetL2_POS]) ? EVAL_PIRLS_FAIL : EVAL_NOT_PD;
        d[devML_POS] = R_PosInf;
        return R_PosInf;
    }
    d[devML_POS] = d[logDetL2_POS];
    if (nAGQ > 1) return agq_deviance(x, L);
    double disc = 0;
    dev_resids(slot_real(x, ruvo_muSym), slot_real(x, ruvo_pWtSym),
               slot_real(x, ruvo_ySym), n, dims[vTyp_POS], &disc, nullptr);
    d[discrep_POS] = disc;
    if (slot_len(x, ruvo_muEtaSym)) {
        d[devML_POS] = (disc + d[sumSqU_POS]) + d[devML_POS];
    } else {
        double s2 = dims[useScale_POS] == 1 ? d[sigmaML_POS] * d[sigmaML_POS] : 1;
        d[devML_POS] += n * std::log(two_pi * s2) + (disc + d[sumSqU_POS]) / s2;
    }
    return d[devML_POS];
}

SEXP mer_update_dev(SEXP x) { return Rf_ScalarReal(update_dev(x)); }
