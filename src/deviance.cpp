// The deviance evaluation: dispatches on the model kind to the linear
// route (from the crossproducts, or the sparse factor, the fixed-effects
// factors and the penalized least-squares solution) or to PIRLS followed
// by the Laplace approximation or the adaptive quadrature.
#include <cmath>
#include "deviance.h"
#include "glmm.h"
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
static double evaluate_dev(SEXP x, bool joint)
{
    int *dims = dims_of(x);
    int n = dims[n_POS], nAGQ = dims[nAGQ_POS];
    double *d = dev_of(x);
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    dims[evst_POS] = EVAL_OK;
    if (is_linear(x)) {
        double crit;
        switch (xprod_deviance(x, &crit)) {
        case XP_DONE:
            return crit;
        case XP_NOT_PD:
            dims[evst_POS] = EVAL_NOT_PD;
            d[ML_POS] = d[REML_POS] = R_PosInf;
            return R_PosInf;
        case XP_FALLBACK:   // L, RZX and RX are current
            return lmm_solve_deviance(x);
        default:
            break;
        }
        if (!refresh_L(x)) {
            dims[evst_POS] = EVAL_NOT_PD;
            d[ML_POS] = d[REML_POS] = R_PosInf;
            return R_PosInf;
        }
        update_RX(x);
        return lmm_solve_deviance(x);
    }
    d[neval_POS] += 1;
    bool converged;
    pirls(x, &converged, true, joint);
    if (nAGQ < 1) Rf_error("nAGQ must be positive");
    if (LENGTH(slot(x, ruvo_flistSym)) != 1 && nAGQ > 1)
        Rf_error("AGQ method requires a single grouping factor");
    if (!converged) {
        dims[evst_POS] = R_finite(d[ldL2_POS]) ? EVAL_PIRLS_FAIL : EVAL_NOT_PD;
        d[ML_POS] = R_PosInf;
        return R_PosInf;
    }
    d[ML_POS] = d[ldL2_POS];
    if (nAGQ > 1) return agq_deviance(x, L);
    double disc = 0;
    dev_resids(slot_real(x, ruvo_muSym), slot_real(x, ruvo_pWtSym),
               slot_real(x, ruvo_ySym), n, dims[vTyp_POS], &disc, nullptr);
    d[disc_POS] = disc;
    if (slot_len(x, ruvo_muEtaSym)) {
        d[ML_POS] = (disc + d[usqr_POS]) + d[ML_POS];
    } else {
        double s2 = dims[useSc_POS] == 1 ? d[sigmaML_POS] * d[sigmaML_POS] : 1;
        d[ML_POS] += n * std::log(two_pi * s2) + (disc + d[usqr_POS]) / s2;
    }
    return d[ML_POS];
}

double update_dev(SEXP x) { return evaluate_dev(x, false); }

// update_dev_beta: update_dev with the fixed effects of a generalized model
// found by PIRLS together with u (their joint mode for the installed
// covariance parameters, written into fixef), a criterion of the covariance
// parameters alone: a first stage of a fit can minimize it over them, and
// the full criterion over both then starts from its end point.  Other
// models: update_dev.
double update_dev_beta(SEXP x) { return evaluate_dev(x, true); }

SEXP mer_update_dev(SEXP x) { return Rf_ScalarReal(update_dev(x)); }

SEXP mer_update_dev_beta(SEXP x) { return Rf_ScalarReal(update_dev_beta(x)); }
