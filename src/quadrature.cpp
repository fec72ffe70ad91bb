// Gauss-Hermite quadrature: the rule of a given order, and the adaptive
// quadrature of the deviance about the conditional modes on the product
// grid of the rule (one grouping factor).
#include <R_ext/Lapack.h>
#include <cmath>
#include <climits>
#include <cstring>
#include "glmm.h"
#include "pls.h"
#include "quadrature.h"
#include "sparse_factor.h"
#include "work.h"

// ===================== Gauss-Hermite rule =====================

// Orthonormal Hermite polynomials (weight exp(-x^2)) at x: p_0 = pi^-1/4,
// p_1 = sqrt(2) x p_0, p_k+1 = sqrt(2 / (k+1)) x p_k - sqrt(k / (k+1))
// p_k-1.  Stores p_n-1 and p_n and returns the sum of p_k^2, k < n.
static double hermite_orthonormal(double x, int n, double *pnm1, double *pn)
{
    constexpr double pi_m14 = 0.75112554446494248;   // pi^(-1/4)
    double p0 = pi_m14, p1 = 1.4142135623730951 * x * pi_m14, ss = p0 * p0;
    if (n == 1) {
        *pnm1 = p0;
        *pn = p1;
        return ss;
    }
    for (int k = 1; k < n; k++) {
        ss += p1 * p1;
        double p2 = std::sqrt(2.0 / (k + 1)) * x * p1 -
                    std::sqrt(static_cast<double>(k) / (k + 1)) * p0;
        p0 = p1;
        p1 = p2;
    }
    *pnm1 = p0;
    *pn = p1;
    return ss;
}

// ruvo_ghq: the n-point rule for the integral of exp(-x^2) f(x): a list of
// the nodes (decreasing, antisymmetric, the middle one 0 for odd n) and the
// weights (symmetric).  n of 0 or less, or NA, is 1; n above ghq_max
// stops with an error.  The nodes are the eigenvalues of the Jacobi matrix
// of the orthonormal Hermite polynomials (symmetric tridiagonal: zero
// diagonal, off-diagonal sqrt(k / 2), LAPACK dsterf), each polished by
// Newton steps on p_n (p_n' = sqrt(2n) p_n-1); the weights are the
// Christoffel numbers 1 / sum_k<n p_k(x)^2.  Up to ghq_max every
// weight w is a normal double and w exp(x^2), the form the quadrature of
// the deviance uses, is finite.
SEXP ruvo_ghq(SEXP nP)
{
    constexpr int newton_max = 6;
    constexpr double newton_tol = 4 * 2.220446049250313e-16;
    constexpr double sqrt_pi = 1.7724538509055159;
    double nd = Rf_asReal(nP);
    if (!ISNAN(nd) && nd > ghq_max)
        Rf_error(_("the Gauss-Hermite rule is limited to %d points, not %.0f"),
                 ghq_max, nd);
    int n = ISNAN(nd) || nd < 1 ? 1 : static_cast<int>(nd);
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(ans, 0, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(ans, 1, Rf_allocVector(REALSXP, n));
    double *x = REAL(VECTOR_ELT(ans, 0)), *w = REAL(VECTOR_ELT(ans, 1));
    if (n == 1) {
        x[0] = 0;
        w[0] = sqrt_pi;
        Rf_unprotect(1);
        return ans;
    }
    const void *vmax = vmaxget();
    double *ev = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
    double *off = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
    for (int k = 0; k < n; k++) {
        ev[k] = 0;
        off[k] = std::sqrt((k + 1) / 2.0);
    }
    int info;
    F77_CALL(dsterf)(&n, ev, off, &info);
    if (info) {
        vmaxset(vmax);
        Rf_error(_("the eigenvalues of the Jacobi matrix of order %d did not "
                   "converge"), n);
    }
    // ev ascending: the j-th largest node is ev[n - 1 - j]
    int m = n / 2;
    double sqrt2n = std::sqrt(2.0 * n);
    for (int j = 0; j < m; j++) {
        double z = std::fabs(ev[n - 1 - j]), pnm1, pn;
        for (int it = 0; it < newton_max; it++) {
            hermite_orthonormal(z, n, &pnm1, &pn);
            double dz = pn / (sqrt2n * pnm1);
            z -= dz;
            if (std::fabs(dz) <= newton_tol * z) break;
        }
        double wt = 1 / hermite_orthonormal(z, n, &pnm1, &pn);
        x[j] = z;
        x[n - 1 - j] = -z;
        w[j] = w[n - 1 - j] = wt;
    }
    if (n % 2) {
        double pnm1, pn;
        x[m] = 0;
        w[m] = 1 / hermite_orthonormal(0, n, &pnm1, &pn);
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}

// ===================== adaptive quadrature of the deviance =====================

// One grid point of the quadrature: adds to each level's sum the point's
// weight W / norm times exp(factor * (g - g0)), g the level's sums at the
// point and g0 at the modes.
static inline void add_node(double *acc, const double *g, const double *g0,
                            double factor, double W, double norm, int nl)
{
    for (int j = 0; j < nl; j++)
        acc[j] += std::exp(factor * (g[j] - g0[j])) * W / norm;
}

// The quadrature's share of the deviance, taken from *dev level by level:
// 2 (log acc + factor g0).
static void subtract_quadrature(double *dev, const double *acc,
                                const double *g0, double factor, int nl)
{
    for (int j = 0; j < nl; j++) *dev -= 2 * (std::log(acc[j]) + factor * g0[j]);
}

// Per-level sums of a grid point (or of the modes): the deviance residuals
// of each level's observations plus the squares of its spherical effects.
// Level of permuted position i: perm[i] % nl (a single grouping factor, so
// every term's block of effects is a multiple of nl long).
static void level_sums(SEXP x, double *g, int nl, const int *codes,
                       const int *perm)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], q = dims[q_POS];
    const double *u = slot_real(x, ruvo_uSym);
    std::memset(g, 0, nl * sizeof(double));
    dev_resids(slot_real(x, ruvo_muSym), slot_real(x, ruvo_pWtSym),
               slot_real(x, ruvo_ySym), n, dims[vTyp_POS], g, codes);
    for (int i = 0; i < q; i++) g[(perm ? perm[i] : i) % nl] += u[i] * u[i];
}

// agq_glmm: agq_deviance for a generalized model, whose linear predictor
// is linear in u: with T_j = L'^-1 1_j (1_j the indicator of the positions
// of effect j) and E_j = A' P' T_j, the grid point with nodes x_j has u =
// uhat + sigma sum_j x_j T_j and eta = etahat + sigma sum_j x_j E_j, so
// that each point costs one pass of the inverse link and the deviance
// residuals over n (no solve, no product with X or A).  eta, mu and the
// other slots keep their values at the modes.  Returns false, with
// nothing written, when the work would not fit the kept work memory (the
// caller then takes the general route).
static bool agq_glmm(SEXP x, CHM_FR L, int nl, int nre, double sigma,
                     double *ans)
{
    constexpr double sqrt_pi = 1.7724538509055159;
    const int *dims = dims_of(x);
    int n = dims[n_POS], q = dims[q_POS], K = dims[nAGQ_POS],
        lnk = dims[lnkTyp_POS], vt = dims[vTyp_POS];
    size_t need = static_cast<size_t>(nre) * (q + n) + 3 * static_cast<size_t>(n) +
                  3 * static_cast<size_t>(nl) + q;
    if (need > static_cast<size_t>(INT_MAX) || !slot_len(x, ruvo_CxSym))
        return false;
    const double *ghx = slot_real(x, ruvo_ghxSym), *ghw = slot_real(x, ruvo_ghwSym),
                 *u = slot_real(x, ruvo_uSym), *etahat = slot_real(x, ruvo_etaSym),
                 *pwt = slot_real(x, ruvo_pWtSym), *y = slot_real(x, ruvo_ySym);
    SEXP fl = VECTOR_ELT(slot(x, ruvo_flistSym), 0);
    const int *codes = INTEGER(fl), *perm = static_cast<int *>(L->Perm);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    R_CheckStack();
    CrossWork cw;
    double *scr;
    Rf_protect(pirls_work(x, slot(x, ruvo_ASym), A, L, static_cast<int>(need),
                          &cw, &scr));
    double *T = scr, *E = T + static_cast<size_t>(nre) * q,
           *eta = E + static_cast<size_t>(nre) * n, *mu = eta + n,
           *muEta = mu + n, *acc = muEta + n, *g = acc + nl, *g0 = g + nl,
           *pu = g0 + nl;
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    const double *Ax = static_cast<double *>(A->x);
    for (int j = 0; j < nre; j++) {
        double *Tj = T + static_cast<size_t>(j) * q, *Ej = E + static_cast<size_t>(j) * n;
        for (int i = 0; i < q; i++) Tj[i] = (perm ? perm[i] : i) / nl == j;
        CHM_DN cT = N_AS_CHM_DN(Tj, q, 1);
        R_CheckStack();
        if (!solve_in_place(CHOLMOD_Lt, L, cT))
            Rf_error(_("cholmod_solve(CHOLMOD_Lt) failed"));
        for (int k = 0; k < q; k++) pu[perm ? perm[k] : k] = Tj[k];
        for (int i = 0; i < n; i++) {
            double sum = 0;
            for (int e = Ap[i]; e < Ap[i + 1]; e++) sum += Ax[e] * pu[Ai[e]];
            Ej[i] = sum;
        }
    }
    double factor = -0.5 / (sigma * sigma), norm = std::pow(sqrt_pi, nre);
    // values at the modes: the exponents are taken relative to them, so
    // that no level's sum underflows
    std::memset(g0, 0, nl * sizeof(double));
    std::memset(acc, 0, nl * sizeof(double));
    dev_resids(slot_real(x, ruvo_muSym), pwt, y, n, vt, g0, codes);
    for (int i = 0; i < q; i++) g0[(perm ? perm[i] : i) % nl] += u[i] * u[i];
    int *counter = static_cast<int *>(alloca(nre * sizeof(int)));
    double *a = static_cast<double *>(alloca(nre * sizeof(double)));
    R_CheckStack();
    grid_first(counter, nre);
    while (grid_more(counter, nre, K)) {
        double W = grid_weight(counter, nre, ghw);
        for (int k = 0; k < nre; k++) a[k] = sigma * ghx[counter[k]];
        std::memcpy(eta, etahat, n * sizeof(double));
        for (int j = 0; j < nre; j++) {
            const double *Ej = E + static_cast<size_t>(j) * n;
            double aj = a[j];
            for (int i = 0; i < n; i++) eta[i] += aj * Ej[i];
        }
        compute_linkinv(mu, muEta, eta, n, lnk);
        std::memset(g, 0, nl * sizeof(double));
        dev_resids(mu, pwt, y, n, vt, g, codes);
        for (int i = 0; i < q; i++) {
            double ui = u[i];
            for (int j = 0; j < nre; j++) ui += a[j] * T[i + static_cast<size_t>(j) * q];
            g[(perm ? perm[i] : i) % nl] += ui * ui;
        }
        add_node(acc, g, g0, factor, W, norm, nl);
        grid_next(counter, nre, K);
    }
    double *d = dev_of(x);
    subtract_quadrature(d + devML_POS, acc, g0, factor, nl);
    std::memset(scr, 0, need * sizeof(double));   // as PIRLS leaves it
    Rf_unprotect(1);
    *ans = d[devML_POS];
    return true;
}

// Adaptive Gauss-Hermite quadrature of the deviance about the conditional
// modes in u (PIRLS has run): for each level of the single grouping factor,
// the integral over its nre effects in the variables t with
// u = uhat + sigma L'^-1 t, on the product grid of the rule in ghx/ghw.
// Leaves u at the modes and the slots of update_mu for them.  Returns the
// deviance and stores it in deviance[devML].
double agq_deviance(SEXP x, CHM_FR L)
{
    constexpr double sqrt_pi = 1.7724538509055159;
    const int *dims = dims_of(x);
    int q = dims[q_POS], K = dims[nAGQ_POS];
    double *d = dev_of(x), *u = slot_real(x, ruvo_uSym),
           *ghx = slot_real(x, ruvo_ghxSym), *ghw = slot_real(x, ruvo_ghwSym);
    bool nonlinear = !slot_len(x, ruvo_muEtaSym);
    if (slot_len(x, ruvo_ghxSym) < K || slot_len(x, ruvo_ghwSym) < K)
        Rf_error(_("ghx and ghw must hold at least nAGQ = %d values"), K);
    SEXP fl = VECTOR_ELT(slot(x, ruvo_flistSym), 0);
    int nl = LENGTH(Rf_getAttrib(fl, R_LevelsSymbol));
    const int *codes = INTEGER(fl), *perm = static_cast<int *>(L->Perm);
    int nre = q / nl;
    double ans;
    if (!nonlinear &&
        agq_glmm(x, L, nl, nre, dims[useScale_POS] == 1 ? d[sigmaML_POS] : 1.0,
                 &ans))
        return ans;
    const void *vmax = vmaxget();
    int *counter = reinterpret_cast<int *>(R_alloc(nre, sizeof(int)));
    double *uhat = work_real(q), *acc = work_real(nl), *z = work_real(q),
           *g = work_real(nl), *g0 = work_real(nl);
    grid_first(counter, nre);
    std::memcpy(uhat, u, q * sizeof(double));
    double sigma = dims[useScale_POS] == 1 ? d[sigmaML_POS] : 1.0,
           factor = -0.5 / (sigma * sigma), norm = std::pow(sqrt_pi, nre);
    // values at the modes: the exponents are taken relative to them, so
    // that no level's sum underflows
    level_sums(x, g0, nl, codes, perm);
    CHM_DN cz = N_AS_CHM_DN(z, q, 1);
    R_CheckStack();
    while (grid_more(counter, nre, K)) {
        double W = grid_weight(counter, nre, ghw);
        // node of each effect, placed at its permuted position
        for (int i = 0; i < q; i++)
            z[i] = ghx[counter[(perm ? perm[i] : i) / nl]];
        CHM_DN sol = M_cholmod_solve(CHOLMOD_Lt, L, cz, &c);
        if (!sol) {
            vmaxset(vmax);
            Rf_error(_("cholmod_solve(CHOLMOD_Lt) failed"));
        }
        const double *t = static_cast<double *>(sol->x);
        for (int i = 0; i < q; i++) u[i] = t[i] * sigma + uhat[i];
        M_cholmod_free_dense(&sol, &c);
        update_eta_mu(x);   // the rest is restored at the modes below
        level_sums(x, g, nl, codes, perm);
        add_node(acc, g, g0, factor, W, norm, nl);
        grid_next(counter, nre, K);
    }
    subtract_quadrature(d + devML_POS, acc, g0, factor, nl);
    std::memcpy(u, uhat, q * sizeof(double));
    update_mu(x);
    if (nonlinear) d[devML_POS] += dims[n_POS] * std::log(two_pi * sigma * sigma);
    vmaxset(vmax);
    return d[devML_POS];
}
