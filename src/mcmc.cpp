// MCMC sampling of linear mixed models: the two Gibbs steps (fixed and
// random effects; scale factors S), the sampler that fills a merMCMC object,
// and the per-sample variances of the terms.
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>
#include <cmath>
#include <cstring>
#include "ops.h"

// Term of row r, or an error naming the row.
static int mcmc_term(int r, const int *Gp, int nt)
{
    int k = term_of_row(r, Gp, nt);
    if (k < 0) Rf_error(_("invalid row index %d (max is %d)"), r, Gp[nt]);
    return k;
}

// MCMC_fixef_u: draws (fixef, u) from their conditional distribution given
// the covariance parameters in ST/A and sigma:
//   fixef = betahat + sigma RX^-1 z1,
//   u     = uhat + L^-T (sigma z2 - RZX sigma RX^-1 z1),
// z1, z2 standard normal (p, then q draws of norm_rand).  Refactors L, RZX
// and RX first; deviance[devML] keeps the value of the conditional modes,
// the other sums and eta, mu, resid follow the draws.  Copies fixef to
// fixefOut and, when ranefOut is not null, the matching ranef (also written
// to the slot).  A generalized or nonlinear model is refused before
// anything is drawn or changed.
void MCMC_fixef_u(SEXP x, double sigma, double *fixefOut, double *ranefOut)
{
    if (!is_linear(x)) Rf_error(_("Update not yet written"));
    const int *dims = dims_of(x);
    int p = dims[p_POS], q = dims[q_POS], ione = 1;
    double *fixef = slot_real(x, ruvo_fixefSym), *u = slot_real(x, ruvo_uSym),
           *RX = slot_real(x, ruvo_RXSym), *RZX = slot_real(x, ruvo_RZXSym),
           one = 1.0, mone = -1.0;
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();

    update_L(x);
    update_RX(x);
    lmm_solve_deviance(x);

    const void *vmax = vmaxget();
    double *d = reinterpret_cast<double *>(R_alloc(p ? p : 1, sizeof(double)));
    double *e = reinterpret_cast<double *>(R_alloc(q ? q : 1, sizeof(double)));
    for (int j = 0; j < p; j++) d[j] = sigma * norm_rand();
    if (p > 0) {
        F77_CALL(dtrsv)("U", "N", "N", &p, RX, &p, d, &ione
                        FCONE FCONE FCONE);
        for (int j = 0; j < p; j++) fixef[j] += d[j];
    }
    for (int j = 0; j < q; j++) e[j] = sigma * norm_rand();
    if (p > 0 && q > 0)
        F77_CALL(dgemv)("N", &q, &p, &mone, RZX, &q, d, &ione, &one, e, &ione
                        FCONE);
    if (q > 0) {
        CHM_DN ce = N_AS_CHM_DN(e, q, 1);
        R_CheckStack();
        CHM_DN f = M_cholmod_solve(CHOLMOD_Lt, L, ce, &c);
        if (!f) Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed:"));
        const double *fx = static_cast<double *>(f->x);
        for (int j = 0; j < q; j++) u[j] += fx[j];
        M_cholmod_free_dense(&f, &c);
    }
    vmaxset(vmax);

    update_mu(x);
    if (p > 0) std::memcpy(fixefOut, fixef, p * sizeof(double));
    if (ranefOut) {
        update_ranef(x);
        if (q > 0)
            std::memcpy(ranefOut, slot_real(x, ruvo_ranefSym),
                        q * sizeof(double));
    }
}

// MCMC_S: draws the scale factors S (the diagonals of the ST matrices) given
// fixef, u and sigma, from the normal distribution with mean
// (W'W + D)^-1 W'r and covariance sigma^2 (W'W + D)^-1, where r = y - offset
// - X fixef, b = P'u, W[i, c] = sum of a * b_j over the entries (j, a) of
// column i of Zt T that belong to component c, and D = diag of the sums of
// b_j^2 per component; with prior weights, row i of W and r_i are scaled by
// sqrtrWt[i].  Each S becomes the positive part of its draw (a NaN gives
// 0).  Draws ncTot normals.  Uses ranef and eta as work space and
// recomputes A for the new S; L, RZX, RX, fixef, u and deviance are left
// stale.  Requires A to share Zt's pattern.
void MCMC_S(SEXP x, double sigma)
{
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    const int *Gp = slot_int(x, ruvo_GpSym), *dims = dims_of(x);
    int nt = dims[nt_POS], n = dims[n_POS], p = dims[p_POS], q = dims[q_POS],
        ione = 1;
    const int *perm = INTEGER(slot(slot(x, ruvo_LSym), ruvo_permSym));
    double *b = slot_real(x, ruvo_ranefSym), *eta = slot_real(x, ruvo_etaSym),
           *off = slot_real(x, ruvo_offsetSym), *u = slot_real(x, ruvo_uSym),
           *y = slot_real(x, ruvo_ySym), *X = slot_real(x, ruvo_XSym),
           *fixef = slot_real(x, ruvo_fixefSym),
           *srwt = slot_real(x, ruvo_sqrtrWtSym), one = 1.0;
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    int *offs = static_cast<int *>(alloca((nt + 1) * sizeof(int)));
    R_CheckStack();
    int ncmax = ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    offs[0] = 0;
    for (int k = 0; k < nt; k++) offs[k + 1] = offs[k] + nc[k];
    int ncTot = offs[nt];

    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    const int *Zp = static_cast<int *>(Zt->p);
    int nnz = Ap[A->ncol];
    if (nnz != Zp[Zt->ncol])
        Rf_error("Code not yet written for MCMC_S with NLMMs");
    double *Ax = static_cast<double *>(A->x);
    std::memcpy(Ax, Zt->x, nnz * sizeof(double));
    if (ncmax > 1) apply_T_blocks(A, Gp, nc, nlev, st, nt);

    for (int i = 0; i < q; i++) b[perm[i]] = u[i];
    for (int i = 0; i < n; i++) eta[i] = off ? off[i] : 0;
    if (p > 0)
        F77_CALL(dgemv)("N", &n, &p, &one, X, &n, fixef, &ione, &one, eta,
                        &ione FCONE);

    const void *vmax = vmaxget();
    int nn = ncTot ? ncTot : 1;
    double *C = reinterpret_cast<double *>(R_alloc(nn * nn, sizeof(double)));
    double *g = reinterpret_cast<double *>(R_alloc(nn, sizeof(double)));
    double *w = reinterpret_cast<double *>(R_alloc(nn, sizeof(double)));
    std::memset(C, 0, nn * nn * sizeof(double));
    std::memset(g, 0, nn * sizeof(double));

    // component index of every random effect, term by term
    int *comp = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int j = 0; j < q; j++) {
        int k = mcmc_term(j, Gp, nt);
        comp[j] = offs[k] + effect_of_row(j, k, Gp, nlev);
    }
    // random-effects part: C[c, c] += b_j^2
    for (int j = 0; j < q; j++) C[comp[j] * (ncTot + 1)] += b[j] * b[j];
    // observation part: g += r_i w, C += w w' (upper triangle)
    for (int i = 0; i < n; i++) {
        std::memset(w, 0, ncTot * sizeof(double));
        for (int e = Ap[i]; e < Ap[i + 1]; e++) {
            int j = Ai[e];
            if (j >= q) {
                vmaxset(vmax);
                Rf_error(_("invalid row index %d (max is %d)"), j, Gp[nt]);
            }
            w[comp[j]] += Ax[e] * b[j];
        }
        double ri = y[i] - eta[i];
        if (srwt) {
            ri *= srwt[i];
            for (int m = 0; m < ncTot; m++) w[m] *= srwt[i];
        }
        for (int m = 0; m < ncTot; m++) g[m] += ri * w[m];
        if (ncTot == 1)
            C[0] += w[0] * w[0];
        else
            F77_CALL(dsyr)("U", &ncTot, &one, w, &ione, C, &ncTot FCONE);
    }

    int info;
    F77_CALL(dposv)("U", &ncTot, &ione, C, &ncTot, g, &ncTot, &info FCONE);
    if (info) {
        vmaxset(vmax);
        Rf_error(_("Model matrix for theta_S is not positive definite, %d."),
                 info);
    }
    for (int m = 0; m < ncTot; m++) w[m] = sigma * norm_rand();
    F77_CALL(dtrsv)("U", "N", "N", &ncTot, C, &ncTot, w, &ione
                    FCONE FCONE FCONE);
    for (int k = 0; k < nt; k++)
        for (int m = 0; m < nc[k]; m++) {
            double s = g[offs[k] + m] + w[offs[k] + m];
            st[k][m * (nc[k] + 1)] = s > 0 ? s : 0;
        }
    vmaxset(vmax);
    update_A(x);
}

// MCMC_check_T: refuses models with a term of more than one effect (the
// sampler has no step for the T factors).
void MCMC_check_T(SEXP x)
{
    int nt = dims_of(x)[nt_POS];
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    if (ST_sizes(slot(x, ruvo_STSym), slot_int(x, ruvo_GpSym), nullptr, nc,
                 nlev) > 1)
        Rf_error("Code for non-trivial theta_T not yet written");
}

// mer_MCMCsamp: fills samples 1 .. nsamp-1 of the merMCMC object ans from a
// Gibbs chain on the linear model x that starts from x's state (sample 0,
// written by the caller, must hold x's fixef and covariance parameters).
// The sampler writes p, q and np values per sample into ans and p and q
// values into x's fixef, u and ranef: stops with an error unless ans and x
// have the same sizes and the slots hold them (a sample object made for
// another model, or a hand-altered one, would be written out of bounds).
static void sample_conforms(SEXP ans, SEXP x)
{
    SEXP adimsP = slot(ans, ruvo_dimsSym), xdimsP = slot(x, ruvo_dimsSym);
    if (LENGTH(adimsP) < NDIMS || LENGTH(xdimsP) < NDIMS)
        Rf_error(_("dims slot not named or incorrect length"));
    const int *ad = INTEGER(adimsP), *xd = INTEGER(xdimsP);
    const int pos[] = {n_POS, p_POS, q_POS, np_POS, nt_POS};
    for (int k : pos)
        if (ad[k] != xd[k])
            Rf_error(_("the sample object does not belong to this model "
                       "(dims differ at position %d)"), k + 1);
    size_t nsamp = slot_len(ans, ruvo_devianceSym), p = ad[p_POS],
           q = ad[q_POS], np = ad[np_POS];
    size_t sig = slot_len(ans, ruvo_sigmaSym), rf = slot_len(ans, ruvo_ranefSym);
    if (static_cast<size_t>(slot_len(ans, ruvo_STSym)) != np * nsamp ||
        static_cast<size_t>(slot_len(ans, ruvo_fixefSym)) != p * nsamp ||
        (rf && rf != q * nsamp) || (sig && sig != nsamp) ||
        TYPEOF(slot(ans, ruvo_STSym)) != REALSXP ||
        TYPEOF(slot(ans, ruvo_fixefSym)) != REALSXP ||
        TYPEOF(slot(ans, ruvo_devianceSym)) != REALSXP)
        Rf_error(_("the slots of the sample object do not hold %d samples"),
                 static_cast<int>(nsamp));
    if (static_cast<size_t>(slot_len(x, ruvo_fixefSym)) != p ||
        static_cast<size_t>(slot_len(x, ruvo_uSym)) != q ||
        static_cast<size_t>(slot_len(x, ruvo_ranefSym)) != q ||
        LENGTH(slot(x, ruvo_STSym)) != ad[nt_POS])
        Rf_error(_("the model's fixef, u, ranef or ST slot does not have the "
                   "size its dims give"));
}

// Each iteration draws sigma (when ans records it: sqrt(pwrss / chisq with
// n + q df)), then fixef and u, records devML, then S, and records the
// covariance parameters.  At the end x's fixef and covariance parameters
// (and A) are set back to sample 0 and ranef is recomputed from u; u, L,
// RZX, RX, deviance, eta, mu and resid keep the last iteration's values.
// After an error nothing is set back and R's generator state is not
// stored.  A sample object without samples, or one whose sizes are not
// those of x (another model's), is refused before anything is done.
// Returns ans.
SEXP mer_MCMCsamp(SEXP ans, SEXP x)
{
    sample_conforms(ans, x);
    SEXP devS = slot(ans, ruvo_devianceSym);
    const int *dims = dims_of(ans);
    int nsamp = LENGTH(devS), n = dims[n_POS], p = dims[p_POS],
        q = dims[q_POS], np = dims[np_POS];
    double *dev = REAL(devS), *ST = slot_real(ans, ruvo_STSym),
           *sig = slot_real(ans, ruvo_sigmaSym),
           *fixef = slot_real(ans, ruvo_fixefSym),
           *ranef = slot_real(ans, ruvo_ranefSym), *xdev = dev_of(x);
    size_t P = p, Q = q, NP = np;
    // sample 0 is read at the end: without it there is nothing to set
    // the model back to
    if (nsamp < 1) Rf_error(_("number of samples must be positive"));

    GetRNGstate();
    for (int i = 1; i < nsamp; i++) {
        double sigma = 1.0;
        if (sig) {
            sig[i] = std::sqrt(xdev[pwrss_POS] /
                               Rf_rchisq(static_cast<double>(n + q)));
            sigma = sig[i];
        }
        MCMC_fixef_u(x, sigma, fixef + i * P, ranef ? ranef + i * Q : nullptr);
        dev[i] = xdev[ML_POS];
        MCMC_check_T(x);
        MCMC_S(x, sigma);
        ST_extract_pars(x, ST + i * NP);
    }
    PutRNGstate();

    if (p > 0)
        std::memcpy(slot_real(x, ruvo_fixefSym), fixef, p * sizeof(double));
    ST_assign_pars(x, ST);
    update_ranef(x);
    return ans;
}

// merMCMC_VarCorr: an nsamp x (np + 1) matrix (np columns when sigma is not
// recorded) whose row i holds the variances (S_k sigma_i)^2 of the terms
// and, last, sigma_i^2.  Only terms with one effect are handled.  The
// second argument is not used.
SEXP merMCMC_VarCorr(SEXP x, SEXP)
{
    SEXP STs = slot(x, ruvo_STSym), ncs = slot(x, ruvo_ncSym);
    const int *Dim = INTEGER(Rf_getAttrib(STs, R_DimSymbol)), *nc = INTEGER(ncs);
    int np = Dim[0], nsamp = Dim[1], nt = LENGTH(ncs);
    const double *ST = REAL(STs), *sig = slot_real(x, ruvo_sigmaSym);
    // one parameter per term is read from each sample, and one sigma
    if (nsamp > 0 && (nt > np || TYPEOF(ncs) != INTSXP ||
                      (sig && slot_len(x, ruvo_sigmaSym) < nsamp)))
        Rf_error(_("the sample object's nc, ST and sigma slots do not "
                   "agree"));
    int ncol = sig ? np + 1 : np;
    SEXP ans = Rf_protect(Rf_allocMatrix(REALSXP, nsamp, ncol));
    double *av = REAL(ans);
    size_t NS = nsamp;
    if (NS > 0 && ncol > 0) std::memset(av, 0, NS * ncol * sizeof(double));
    for (int i = 0; i < nsamp; i++) {
        double sigma = sig ? sig[i] : 1.0;
        if (sig) av[i + np * NS] = sigma * sigma;
        for (int k = 0; k < nt; k++) {
            if (nc[k] > 1) Rf_error(_("Code not yet written"));
            double v = ST[k + i * static_cast<size_t>(np)] * sigma;
            av[i + k * NS] = v * v;
        }
    }
    Rf_unprotect(1);
    return ans;
}
