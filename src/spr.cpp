// Sparse-model-matrix regression: the mean update and the iteratively
// reweighted least-squares fit of spR objects (a generalized linear model
// whose transposed model matrix Zt is sparse, p x n).
#include <cmath>
#include <cstring>
#include "glmm.h"
#include "sparse_factor.h"
#include "spr.h"
#include "work.h"

// spR_update_mu: eta = Zt' fixef + offset (work vector), then mu, muEta and
// var from the family codes in dims, resid = (y - mu) * sqrtrWt and
// deviance[wrss].  sqrtrWt is read as stored, not recomputed.  Errors of
// the family functions pass through.  Returns NULL.
SEXP spR_update_mu(SEXP x)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS];
    double *d = dev_of(x), *off = slot_real(x, ruvo_offsetSym),
           *mu = REAL(slot(x, ruvo_muSym)), *y = REAL(slot(x, ruvo_ySym)),
           *res = REAL(slot(x, ruvo_residSym)),
           *srwt = REAL(slot(x, ruvo_sqrtrWtSym)), one[] = {1, 0};
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    CHM_DN cfixef = AS_CHM_DN(slot(x, ruvo_fixefSym));
    R_CheckStack();
    const void *vmax = vmaxget();
    double *eta = work_alloc<double>(n);
    CHM_DN ceta = N_AS_CHM_DN(eta, n, 1);
    R_CheckStack();

    for (int i = 0; i < n; i++) eta[i] = off ? off[i] : 0;
    if (!M_cholmod_sdmult(Zt, 1, one, one, cfixef, ceta, &c)) {
        vmaxset(vmax);
        Rf_error(_("cholmod_sdmult error returned"));
    }
    compute_linkinv(mu, REAL(slot(x, ruvo_muEtaSym)), eta, n,
                    dims[lnkTyp_POS]);
    compute_var(REAL(slot(x, ruvo_varSym)), mu, n, dims[vTyp_POS]);
    d[wrss_POS] = 0;
    for (int i = 0; i < n; i++) {
        res[i] = (y[i] - mu[i]) * srwt[i];
        d[wrss_POS] += res[i] * res[i];
    }
    vmaxset(vmax);
    return R_NilValue;
}

// spR_optimize: fits fixef by iteratively reweighted least squares with
// step halving, starting from the stored fixef.  Each iteration refreshes
// sqrtrWt, resid and deviance[wrss], refactors L in place for the
// weighted Zt (the slot's values are not changed) and steps along the
// Fisher scoring increment.  The increment is solved in L's permuted order
// and mapped back to the order of fixef, so any fill-reducing permutation
// that L carries is allowed.  Returns NULL on every exit: converged, no
// step lowering the weighted residual sum of squares (fixef then holds the
// last try), or past the iteration limit; which of the three it was goes
// into dims[convCode_POS] (SpRStop codes) when dims has that position.
SEXP spR_optimize(SEXP x, SEXP verbP)
{
    constexpr double cvg_tol = 1e-10;
    constexpr double min_step = 1e-5;
    constexpr int n_tries = 17;          // steps 1, 1/2, ..., 2^-16
    constexpr int max_iter = 300;
    int verb = Rf_asInteger(verbP);
    CHM_SP V = AS_CHM_SP(slot(x, ruvo_ZtSym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    int n = static_cast<int>(V->ncol), p = static_cast<int>(V->nrow);
    const int *Vp = static_cast<int *>(V->p), *perm = static_cast<int *>(L->Perm);
    const double *Zx = static_cast<double *>(V->x);
    double *d = dev_of(x), *fixef = REAL(slot(x, ruvo_fixefSym)),
           *pwt = slot_real(x, ruvo_pWtSym), *y = REAL(slot(x, ruvo_ySym)),
           *var = REAL(slot(x, ruvo_varSym)), *mu = REAL(slot(x, ruvo_muSym)),
           *muEta = REAL(slot(x, ruvo_muEtaSym)),
           *srwt = REAL(slot(x, ruvo_sqrtrWtSym)),
           *res = REAL(slot(x, ruvo_residSym)), r = n / static_cast<double>(p),
           one[] = {1, 0}, zero[] = {0, 0};
    CHM_DN cres = N_AS_CHM_DN(res, n, 1);
    R_CheckStack();
    const void *vmax = vmaxget();
    double *Wx = work_alloc<double>(Vp[n]), *delta = work_alloc<double>(p), *old = work_alloc<double>(p);
    CHM_DN cdelta = N_AS_CHM_DN(delta, p, 1);
    R_CheckStack();

    spR_update_mu(x);
    int stop = SPR_CONVERGED;
    for (int k = 0;; k++) {
        R_CheckUserInterrupt();
        d[wrss_POS] = 0;
        for (int j = 0; j < n; j++) {
            double sw = std::sqrt((pwt ? pwt[j] : 1) / var[j]);
            srwt[j] = sw;
            res[j] = (y[j] - mu[j]) * sw;
            d[wrss_POS] += res[j] * res[j];
            for (int t = Vp[j]; t < Vp[j + 1]; t++)
                Wx[t] = (sw * muEta[j]) * Zx[t];
        }
        V->x = Wx;
        // a factor that is not positive definite (rank-deficient weighted
        // model matrix) is a failure too: its solves would be meaningless
        if (!M_cholmod_factorize_p(V, zero, nullptr, 0, L, &c) ||
            L->minor < L->n) {
            vmaxset(vmax);
            Rf_error(_("cholmod_factorize_p failed: status %d, minor %d from "
                       "ncol %d"), c.status, static_cast<int>(L->minor),
                     static_cast<int>(L->n));
        }
        double dev0 = d[wrss_POS];
        if (!M_cholmod_sdmult(V, 0, one, zero, cres, cdelta, &c)) {
            vmaxset(vmax);
            Rf_error(_("cholmod_sdmult error returned"));
        }
        std::memcpy(old, delta, p * sizeof(double));
        for (int i = 0; i < p; i++) delta[i] = old[perm ? perm[i] : i];
        if (!solve_in_place(CHOLMOD_L, L, cdelta)) {
            vmaxset(vmax);
            Rf_error(_("cholmod_solve (CHOLMOD_L) failed"));
        }
        double crit = 0;
        for (int i = 0; i < p; i++) crit += delta[i] * delta[i];
        crit *= r / dev0;
        // NaN: no coefficient (p = 0) or no residual (dev0 = 0), so the
        // increment is 0 and the fit is where it stops anyway
        if (!(crit >= cvg_tol)) break;
        if (!solve_in_place(CHOLMOD_Lt, L, cdelta)) {
            vmaxset(vmax);
            Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed"));
        }
        // back from L's permuted order to the order of fixef
        if (perm) {
            std::memcpy(old, delta, p * sizeof(double));
            for (int i = 0; i < p; i++) delta[perm[i]] = old[i];
        }
        std::memcpy(old, fixef, p * sizeof(double));
        double step = 1;
        for (int t = 0; t < n_tries; t++) {
            for (int i = 0; i < p; i++) fixef[i] = delta[i] * step + old[i];
            spR_update_mu(x);
            if (verb < 0)
                // positions 1 and 2 of fixef, NaN where p is smaller
                Rprintf("%2d,%8.6f,%12.4g: %15.6g %15.6g %15.6g %15.6g\n", k,
                        step, crit, d[wrss_POS], dev0,
                        p > 1 ? fixef[1] : R_NaN, p > 2 ? fixef[2] : R_NaN);
            if (d[wrss_POS] < dev0) break;
            step *= 0.5;
        }
        if (step <= min_step || k > max_iter) {
            stop = step <= min_step ? SPR_NO_DESCENT : SPR_MAX_ITER;
            break;
        }
    }
    SEXP dimsP = slot(x, ruvo_dimsSym);
    if (LENGTH(dimsP) > convCode_POS) INTEGER(dimsP)[convCode_POS] = stop;
    vmaxset(vmax);
    return R_NilValue;
}
