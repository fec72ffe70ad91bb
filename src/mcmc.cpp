// MCMC sampling of linear mixed models: the Gibbs steps (sigma, then the
// fixed and random effects, given the covariance factors; the factors given
// the effects, and again given the effects on their own scale), the sampler
// that fills a merMCMC object, and the per-sample variances and covariances
// of the terms.
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include "covfactor.h"
#include "mcmc.h"
#include "pls.h"
#include "sparse_factor.h"
#include "xprod.h"

// MCMC_condmode: refactors L, RZX and RX for the covariance parameters in
// ST/A and solves for the conditional modes of fixef and u, with the
// criteria in deviance.  Returns deviance[pwrss] of the modes.  A model
// with crossproducts does so from them (the cost of the q x q system; A,
// Cx and resid are left for sync_slots).  A generalized or nonlinear model
// is refused before anything is changed.
double MCMC_condmode(SEXP x)
{
    if (!is_linear(x))
        Rf_error(_("MCMC sampling is available for linear mixed models "
                   "only; this model is generalized or nonlinear"));
    double crit;
    switch (xprod_deviance(x, &crit)) {
    case XP_DONE:
        break;
    case XP_FALLBACK:       // L is current; RZX and RX from the rows
        update_RX(x);
        lmm_solve_deviance(x);
        break;
    default:                // no crossproducts, or a factor they cannot give
        update_L(x);
        update_RX(x);
        lmm_solve_deviance(x);
    }
    return dev_of(x)[pwrss_POS];
}

// MCMC_fixef_u: draws (fixef, u) from their conditional distribution given
// the covariance parameters in ST/A and sigma, starting from the
// conditional modes that MCMC_condmode left in fixef and u:
//   fixef = betahat + sigma RX^-1 z1,
//   u     = uhat + L^-T (sigma z2 - RZX sigma RX^-1 z1),
// z1, z2 standard normal (p, then q draws of norm_rand).  deviance keeps
// the values of the conditional modes; eta, mu and resid are not updated
// (the factor step reads fixef and u only).  Copies fixef to fixefOut and,
// when ranefOut is not null, the matching ranef (also written to the
// slot).
void MCMC_fixef_u(SEXP x, double sigma, double *fixefOut, double *ranefOut)
{
    const int *dims = dims_of(x);
    int p = dims[p_POS], q = dims[q_POS], ione = 1;
    double *fixef = slot_real(x, ruvo_fixefSym), *u = slot_real(x, ruvo_uSym),
           *RX = slot_real(x, ruvo_RXSym), *RZX = slot_real(x, ruvo_RZXSym),
           one = 1.0, mone = -1.0;
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();

    const void *vmax = vmaxget();
    double *d = reinterpret_cast<double *>(R_alloc(p + q + 1, sizeof(double)));
    double *e = d + p;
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
        if (!solve_in_place(CHOLMOD_Lt, L, ce))
            Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed:"));
        for (int j = 0; j < q; j++) u[j] += e[j];
    }
    vmaxset(vmax);

    if (p > 0) std::memcpy(fixefOut, fixef, p * sizeof(double));
    if (ranefOut) {
        ranef_from_u(x);
        if (q > 0)
            std::memcpy(ranefOut, slot_real(x, ruvo_ranefSym),
                        q * sizeof(double));
    }
}

// theta_system_xprod: the system of MCMC_S, C = W'W (upper triangle) and
// g = W'r, from the crossproducts xp instead of the observations: with U
// the q x np matrix that maps lambda to the effects (W = Z U; row r of U,
// effect a of its level, holds the level's u[c], c <= a, at the positions
// of the entries (a, c) of its term's factor), C = U'(Z'WZ)U and
// g = U'(Z'W r0 - Z'WX (fixef - beta0)).  b holds P'u; C and g are zero
// on entry.  O(nnz(Z'WZ) nc^2 + q p).
static void theta_system_xprod(SEXP xp, const double *b, const double *fixef,
                               int q, int p, int nn, int ncmax, bool general,
                               const int *rterm, const int *reff,
                               const int *nc, const int *nlev,
                               const int *pos, int mm, double *C, double *g)
{
    const int *Gcp = INTEGER(VECTOR_ELT(xp, XP_GP)),
              *Gci = INTEGER(VECTOR_ELT(xp, XP_GI));
    const double *Gcx = REAL(VECTOR_ELT(xp, XP_GX)),
                 *ZWX = REAL(VECTOR_ELT(xp, XP_ZWX)),
                 *b0 = REAL(VECTOR_ELT(xp, XP_BETA0));
    int ione = 1;
    double one = 1, mone = -1;
    const void *vmax = vmaxget();
    double *zr = reinterpret_cast<double *>(
        R_alloc(static_cast<size_t>(q) + p + 2 * mm + 1, sizeof(double)));
    double *db = zr + q, *v0 = db + p, *v1 = v0 + mm;
    int *j0 = reinterpret_cast<int *>(R_alloc(2 * mm, sizeof(int))), *j1 = j0 + mm;
    // Z'W r for the residuals r = y - offset - X fixef
    std::memcpy(zr, REAL(VECTOR_ELT(xp, XP_ZWR)), q * sizeof(double));
    if (p > 0 && q > 0) {
        for (int k = 0; k < p; k++) db[k] = fixef[k] - b0[k];
        F77_CALL(dgemv)("N", &q, &p, &mone, ZWX, &q, db, &ione, &one, zr,
                        &ione FCONE);
    }
    if (!general) {             // a single scalar term
        // Z'WZ is held as its upper triangle: an entry off the diagonal
        // counts for its mirror too
        double C00 = 0, g0 = 0;
        for (int cc = 0; cc < q; cc++) {
            double t = 0, td = 0;
            for (int e = Gcp[cc]; e < Gcp[cc + 1]; e++) {
                if (Gci[e] == cc) td += Gcx[e] * b[cc];
                else t += Gcx[e] * b[Gci[e]];
            }
            C00 += b[cc] * (2 * t + td);
            g0 += b[cc] * zr[cc];
        }
        C[0] = C00;
        g[0] = g0;
        vmaxset(vmax);
        return;
    }
    // row r of U: its entries' positions in j, their values in v
    auto urow = [&](int r, int *j, double *v) {
        int k = rterm[r];
        if (ncmax == 1) {
            j[0] = k;
            v[0] = b[r];
            return 1;
        }
        int m = nc[k], a = reff[r], J = nlev[k];
        const int *pk = pos + static_cast<size_t>(k) * mm * mm;
        const double *ul = b + r - a * J;
        for (int c0 = 0; c0 <= a; c0++) {
            j[c0] = pk[a * m + c0];
            v[c0] = ul[c0 * J];
        }
        return a + 1;
    };
    // every entry (r, cs) of the upper triangle of Z'WZ, and off the
    // diagonal its mirror (cs, r), into the upper triangle of C
    for (int cs = 0; cs < q; cs++) {
        int n1 = urow(cs, j1, v1);
        for (int t = 0; t < n1; t++) g[j1[t]] += v1[t] * zr[cs];
        for (int e = Gcp[cs]; e < Gcp[cs + 1]; e++) {
            int n0 = urow(Gci[e], j0, v0);
            bool mirror = Gci[e] != cs;
            double ge = Gcx[e];
            for (int t1 = 0; t1 < n1; t1++) {
                int h = j1[t1];
                double gv = ge * v1[t1];
                for (int t0 = 0; t0 < n0; t0++) {
                    double cv = v0[t0] * gv;
                    if (j0[t0] <= h) C[j0[t0] + static_cast<size_t>(h) * nn] += cv;
                    if (mirror && h <= j0[t0]) C[h + static_cast<size_t>(j0[t0]) * nn] += cv;
                }
            }
        }
    }
    vmaxset(vmax);
}

// MCMC_S: draws the entries of every term's relative covariance factor
// Lambda_k = T_k S_k (lower triangular) jointly from their full conditional
// given fixef, u and sigma under a flat prior on those entries.  The linear
// predictor is offset + X fixef + W lambda, where lambda holds the entries
// in the covariance-parameter order (per term: the diagonal, then the
// strict lower triangle column by column) and column (a, c) of W holds, for
// observation i, the sum of z * u[level, c] over the Zt entries z of column
// i in effect a of the level.  So lambda ~ N((W'W)^-1 W'r, sigma^2
// (W'W)^-1) with r = y - offset - X fixef (rows of W and r scaled by
// sqrtrWt with prior weights).  Draws np normals.
//
// The model is unchanged when a column of Lambda_k and the matching
// effects in u change sign, so the factor is stored with S = |diag Lambda|
// and T = Lambda S^-1 column-scaled to match (a column with a zero
// diagonal gets T = 0), and the effects of a column whose sign changed
// change sign in u, so that Lambda u is the drawn model's.  Leaves P'u in
// ranef (work space, read by MCMC_Lambda_b).  With crossproducts the
// system is formed from them (theta_system_xprod), else from the
// observations, with eta as work space (O(nnz(Zt) + n p)).  A
// is not recomputed for the new ST: the caller does that (MCMC_Lambda_b
// does); until then A, L, RZX, RX, fixef and deviance are stale.
void MCMC_S(SEXP x, double sigma)
{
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
    int *poff = static_cast<int *>(alloca((nt + 1) * sizeof(int)));
    R_CheckStack();
    int ncmax = ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    poff[0] = 0;
    for (int k = 0; k < nt; k++) poff[k + 1] = poff[k] + nc[k] * (nc[k] + 1) / 2;
    int np = poff[nt];

    const int *Zp = static_cast<int *>(Zt->p), *Zi = static_cast<int *>(Zt->i);
    const double *Zx = static_cast<double *>(Zt->x);
    int ncol = static_cast<int>(Zt->ncol);

    for (int i = 0; i < q; i++) b[perm[i]] = u[i];

    const void *vmax = vmaxget();
    int nn = np ? np : 1, mm = ncmax > 0 ? ncmax : 1;
    // one block of work space: C, g, w; touched, pos and, unless the model
    // has a single scalar term, the term and effect of every random effect;
    // mark
    bool general = !(nt == 1 && ncmax == 1);
    size_t nd = static_cast<size_t>(nn) * nn + 2 * nn,
           ni = nn + static_cast<size_t>(nt) * mm * mm + (general ? 2 * q : 0);
    char *blk = R_alloc(nd * sizeof(double) + ni * sizeof(int) + nn, 1);
    double *C = reinterpret_cast<double *>(blk), *g = C + nn * nn, *w = g + nn;
    int *touched = reinterpret_cast<int *>(w + nn), *pos = touched + nn,
        *rterm = pos + static_cast<size_t>(nt) * mm * mm, *reff = rterm + q;
    char *mark = reinterpret_cast<char *>(touched + ni);
    // per random effect r: the term and the effect it carries
    if (general) {
        for (int k = 0; k < nt; k++)
            for (int r = Gp[k]; r < Gp[k + 1]; r++) {
                rterm[r] = k;
                reff[r] = nlev[k] ? (r - Gp[k]) / nlev[k] : 0;
            }
    }
    // pos[k][a * nc + c]: position of entry (a, c), a >= c, of Lambda_k in
    // the parameter vector
    for (int k = 0; k < nt; k++) {
        int *pk = pos + static_cast<size_t>(k) * mm * mm, m = nc[k], at = m;
        for (int a = 0; a < m; a++) pk[a * m + a] = poff[k] + a;
        for (int c0 = 0; c0 + 1 < m; c0++)
            for (int a = c0 + 1; a < m; a++) pk[a * m + c0] = poff[k] + at++;
    }
    std::memset(C, 0, static_cast<size_t>(nn) * nn * sizeof(double));
    std::memset(g, 0, nn * sizeof(double));
    std::memset(w, 0, nn * sizeof(double));
    std::memset(mark, 0, nn);

    SEXP xp = xprod_usable(x);
    if (xp) {
        theta_system_xprod(xp, b, fixef, q, p, nn, ncmax, general, rterm, reff,
                           nc, nlev, pos, mm, C, g);
    } else {
    for (int i = 0; i < n; i++) eta[i] = off ? off[i] : 0;
    if (p > 0)
        F77_CALL(dgemv)("N", &n, &p, &one, X, &n, fixef, &ione, &one, eta,
                        &ione FCONE);
    // one observation (column of Zt) at a time: g += r_i w, C += w w'
    // over the entries that observation touches; a single scalar term
    // (the common random intercept) in registers
    if (nt == 1 && ncmax == 1) {
        double C00 = 0, g0 = 0;
        for (int i = 0; i < ncol && i < n; i++) {
            double wi = 0;
            for (int e = Zp[i]; e < Zp[i + 1]; e++) {
                int r = Zi[e];
                if (r < 0 || r >= q) {
                    vmaxset(vmax);
                    Rf_error(_("invalid row index %d (max is %d)"), r, Gp[nt]);
                }
                wi += Zx[e] * b[r];
            }
            double sw = srwt ? srwt[i] : 1.0;
            wi *= sw;
            g0 += (y[i] - eta[i]) * sw * wi;
            C00 += wi * wi;
        }
        C[0] = C00;
        g[0] = g0;
    } else
    for (int i = 0; i < ncol && i < n; i++) {
        int nz = 0;
        for (int e = Zp[i]; e < Zp[i + 1]; e++) {
            int r = Zi[e];
            if (r < 0 || r >= q) {
                vmaxset(vmax);
                Rf_error(_("invalid row index %d (max is %d)"), r, Gp[nt]);
            }
            int k = rterm[r];
            if (ncmax == 1) {            // scalar terms: entry k
                if (!mark[k]) { mark[k] = 1; touched[nz++] = k; }
                w[k] += Zx[e] * b[r];
                continue;
            }
            int m = nc[k], a = reff[r], J = nlev[k];
            const int *pk = pos + static_cast<size_t>(k) * mm * mm;
            const double *ul = b + r - a * J;   // effect 0 of the level
            for (int c0 = 0; c0 <= a; c0++) {
                int j = pk[a * m + c0];
                if (!mark[j]) { mark[j] = 1; touched[nz++] = j; }
                w[j] += Zx[e] * ul[c0 * J];
            }
        }
        double sw = srwt ? srwt[i] : 1.0, ri = (y[i] - eta[i]) * sw;
        for (int t = 0; t < nz; t++) {
            int j = touched[t];
            double wj = w[j] * sw;
            w[j] = wj;
            g[j] += ri * wj;
        }
        for (int t = 0; t < nz; t++) {
            int j = touched[t];
            double wj = w[j];
            for (int t2 = 0; t2 < nz; t2++) {
                int h = touched[t2];
                if (h >= j) C[j + static_cast<size_t>(h) * nn] += wj * w[h];
            }
        }
        for (int t = 0; t < nz; t++) {
            w[touched[t]] = 0;
            mark[touched[t]] = 0;
        }
    }
    }

    int info;
    F77_CALL(dposv)("U", &np, &ione, C, &nn, g, &nn, &info FCONE);
    if (info) {
        vmaxset(vmax);
        Rf_error(_("Model matrix for theta_S is not positive definite, %d."),
                 info);
    }
    for (int m = 0; m < np; m++) w[m] = sigma * norm_rand();
    F77_CALL(dtrsv)("U", "N", "N", &np, C, &nn, w, &ione
                    FCONE FCONE FCONE);
    for (int m = 0; m < np; m++) g[m] += w[m];
    for (int k = 0; k < nt; k++) {
        int m = nc[k], J = nlev[k];
        const int *pk = pos + static_cast<size_t>(k) * mm * mm;
        for (int c0 = 0; c0 < m; c0++) {
            double d = g[pk[c0 * m + c0]];
            st[k][c0 * (m + 1)] = std::fabs(d);
            for (int a = c0 + 1; a < m; a++)
                st[k][a + c0 * m] = d != 0 ? g[pk[a * m + c0]] / d : 0;
            // the effects of a column that changes sign change with it
            if (d < 0)
                for (int l = 0; l < J; l++) b[Gp[k] + c0 * J + l] *= -1;
        }
    }
    for (int i = 0; i < q; i++) u[i] = b[perm[i]];
    vmaxset(vmax);
}

// MCMC_Lambda_b: redraws every term's factor Lambda_k given the random
// effects on their own scale, b = Lambda u, and sigma, holding b fixed
// (the data do not enter: b_l ~ N(0, sigma^2 Lambda_k Lambda_k') over the
// nlev_k levels of term k, flat prior on the entries of Lambda_k), and
// then sets u = Lambda^-1 b for the new factors.  Alternating this draw
// with the one of MCMC_S (Lambda given u) keeps the chain moving both
// when the data pin the random effects down and when they do not.
//
// With B = sum_l b_l b_l' / sigma^2 = R'R (R upper triangular) and
// M = Lambda^-1 (lower triangular, positive diagonal), the rows of M are
// independent: M_ii = sqrt(chisq(nlev - nc)) / R_ii and, given M_ii, the
// entries left of the diagonal are R_11^-1 (z - M_ii R[0:i, i]), z
// standard normal, R_11 the leading i x i block of R.  Per term and row
// i = 0 .. nc-1: one chi-square, then i normals.  A term with no more
// levels than effects, or whose B is singular, is left as it is.  Expects
// ranef to hold P'u (as MCMC_S leaves it); writes u, leaves P'u of the new
// u in ranef (work space) and recomputes A.
void MCMC_Lambda_b(SEXP x, double sigma)
{
    const int *Gp = slot_int(x, ruvo_GpSym), *dims = dims_of(x);
    int nt = dims[nt_POS], q = dims[q_POS];
    const int *perm = INTEGER(slot(slot(x, ruvo_LSym), ruvo_permSym));
    double *w = slot_real(x, ruvo_ranefSym), *u = slot_real(x, ruvo_uSym);
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    int ncmax = ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    if (ncmax < 1 || q < 1) {
        A_for_ST(x);
        return;
    }
    const void *vmax = vmaxget();
    size_t mm = static_cast<size_t>(ncmax) * ncmax;
    double *Lam = reinterpret_cast<double *>(R_alloc(3 * mm + ncmax,
                                                     sizeof(double)));
    double *M = Lam + mm, *R = M + mm, *v = R + mm;
    double is2 = 1 / (sigma * sigma);
    for (int k = 0; k < nt; k++) {
        int m = nc[k], J = nlev[k];
        if (J <= m) continue;
        double *wk = w + Gp[k];           // u of term k, effect-major
        // Lambda_k = T S
        std::memset(Lam, 0, m * m * sizeof(double));
        TS_matrix(st[k], m, 1.0, Lam, m);
        // B = sum_l (Lambda u_l)(Lambda u_l)' / sigma^2, upper triangle
        std::memset(R, 0, m * m * sizeof(double));
        for (int l = 0; l < J; l++) {
            for (int a = 0; a < m; a++) {
                double t = 0;
                for (int c0 = 0; c0 <= a; c0++) t += Lam[a + c0 * m] * wk[l + c0 * J];
                v[a] = t;
            }
            for (int c0 = 0; c0 < m; c0++)
                for (int a = 0; a <= c0; a++) R[a + c0 * m] += v[a] * v[c0];
        }
        for (int e = 0; e < m * m; e++) R[e] *= is2;
        int info;
        F77_CALL(dpotrf)("U", &m, R, &m, &info FCONE);
        if (info) continue;
        // M row by row
        std::memset(M, 0, m * m * sizeof(double));
        for (int i = 0; i < m; i++) {
            double mii = std::sqrt(Rf_rchisq(static_cast<double>(J - m))) /
                         R[i * (m + 1)];
            M[i * (m + 1)] = mii;
            for (int j = 0; j < i; j++) v[j] = norm_rand() - mii * R[j + i * m];
            // solve R_11 x = v (upper triangular, order i)
            for (int j = i - 1; j >= 0; j--) {
                double t = v[j];
                for (int h = j + 1; h < i; h++) t -= R[j + h * m] * v[h];
                v[j] = t / R[j * (m + 1)];
            }
            for (int j = 0; j < i; j++) M[i + j * m] = v[j];
        }
        // u_l = M Lambda_old u_l, column by column of the levels
        for (int l = 0; l < J; l++) {
            for (int a = 0; a < m; a++) {
                double t = 0;
                for (int c0 = 0; c0 <= a; c0++) t += Lam[a + c0 * m] * wk[l + c0 * J];
                v[a] = t;
            }
            for (int a = m - 1; a >= 0; a--) {
                double t = 0;
                for (int c0 = 0; c0 <= a; c0++) t += M[a + c0 * m] * v[c0];
                wk[l + a * J] = t;
            }
        }
        // new Lambda = M^-1 (lower triangular), stored as S and T
        std::memset(Lam, 0, m * m * sizeof(double));
        for (int c0 = 0; c0 < m; c0++) {
            Lam[c0 * (m + 1)] = 1 / M[c0 * (m + 1)];
            for (int a = c0 + 1; a < m; a++) {
                double t = 0;
                for (int h = c0; h < a; h++) t += M[a + h * m] * Lam[h + c0 * m];
                Lam[a + c0 * m] = -t / M[a * (m + 1)];
            }
        }
        for (int c0 = 0; c0 < m; c0++) {
            double d = Lam[c0 * (m + 1)];
            st[k][c0 * (m + 1)] = d;
            for (int a = c0 + 1; a < m; a++) st[k][a + c0 * m] = Lam[a + c0 * m] / d;
        }
    }
    vmaxset(vmax);
    for (int i = 0; i < q; i++) u[i] = w[perm[i]];
    A_for_ST(x);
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

// Each iteration, from the covariance parameters theta in x's ST:
// refactors and solves for the conditional modes; draws sigma (when ans
// records it) from its distribution given theta alone, sqrt(pwrss /
// chisq with n - p df), with pwrss that of the modes; draws fixef and u
// given theta and sigma; records devML (of the modes); draws the factors
// Lambda given fixef, u and sigma; records the covariance parameters and,
// when ans keeps them, the random effects Lambda u of those factors (so
// that every column of the sample is one state of the chain).
// Under flat priors on fixef and on the entries of Lambda and p(sigma^2)
// proportional to 1 / sigma^2 this is a Gibbs sampler whose marginal for
// theta is proportional to exp(-REML criterion / 2).  An interrupt from
// the user is answered between iterations, at least every 0.1 s.  At the
// end x's fixef and covariance parameters (and A) are set back to sample
// 0 and ranef is recomputed from u; u, L, RZX, RX, deviance, eta, mu and
// resid keep the last iteration's values.  After an error or an interrupt
// nothing is set back and R's generator state is not stored.  A sample
// object without samples, or one whose sizes are not those of x (another
// model's), is refused before anything is done.  Returns ans.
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
    if (nsamp > 1 && !is_linear(x))
        Rf_error(_("MCMC sampling is available for linear mixed models "
                   "only; this model is generalized or nonlinear"));
    if (nsamp > 1 && sig && n <= p)
        Rf_error(_("MCMC sampling of sigma needs more observations (%d) "
                   "than fixed effects (%d)"), n, p);

    typedef std::chrono::steady_clock clk;
    clk::time_point last = clk::now();
    GetRNGstate();
    for (int i = 1; i < nsamp; i++) {
        double sigma = 1.0, pw = MCMC_condmode(x);
        if (sig) {
            sig[i] = std::sqrt(pw / Rf_rchisq(static_cast<double>(n - p)));
            sigma = sig[i];
        }
        MCMC_fixef_u(x, sigma, fixef + i * P, nullptr);
        dev[i] = xdev[devML_POS];
        MCMC_S(x, sigma);
        MCMC_Lambda_b(x, sigma);
        ST_extract_pars(x, ST + i * NP);
        // the random effects of the sample belong to its factors:
        // b = Lambda(theta_i) u, after both factor steps (O(q): A, Cx and
        // resid, which the crossproduct route leaves behind, are not read)
        if (ranef) {
            ranef_from_u(x);
            if (q > 0)
                std::memcpy(ranef + i * Q, slot_real(x, ruvo_ranefSym),
                            Q * sizeof(double));
        }
        clk::time_point now = clk::now();
        if (now - last > std::chrono::milliseconds(100)) {
            last = now;
            R_CheckUserInterrupt();
        }
    }
    PutRNGstate();

    if (p > 0)
        std::memcpy(slot_real(x, ruvo_fixefSym), fixef, p * sizeof(double));
    ST_assign_pars(x, ST);
    update_ranef(x);
    return ans;
}

// merMCMC_VarCorr: an nsamp x (np + 1) matrix (np columns when sigma is not
// recorded) whose row i holds, term by term in the layout of the
// covariance parameters, the variances and covariances of the term's
// effects, sigma_i^2 Lambda_k Lambda_k' with Lambda_k = T_k S_k (first the
// diagonal, then the strict lower triangle column by column), and, last,
// sigma_i^2.  The second argument is not used.
SEXP merMCMC_VarCorr(SEXP x, SEXP)
{
    SEXP STs = slot(x, ruvo_STSym), ncs = slot(x, ruvo_ncSym);
    const int *Dim = INTEGER(Rf_getAttrib(STs, R_DimSymbol));
    int np = Dim[0], nsamp = Dim[1], nt = LENGTH(ncs);
    const double *ST = REAL(STs), *sig = slot_real(x, ruvo_sigmaSym);
    // the terms' parameters must fill each sample's column, and one sigma
    // per sample
    bool agree = TYPEOF(ncs) == INTSXP;
    int ncmax = 0;
    if (agree) {
        const int *nc = INTEGER(ncs);
        long tot = 0;
        for (int k = 0; k < nt; k++) {
            if (nc[k] < 1 || nc[k] > 1000) { agree = false; break; }
            tot += static_cast<long>(nc[k]) * (nc[k] + 1) / 2;
            if (nc[k] > ncmax) ncmax = nc[k];
        }
        agree = agree && tot == np;
    }
    if (nsamp > 0 && (!agree || (sig && slot_len(x, ruvo_sigmaSym) < nsamp)))
        Rf_error(_("the sample object's nc, ST and sigma slots do not "
                   "agree"));
    int ncol = sig ? np + 1 : np;
    SEXP ans = Rf_protect(Rf_allocMatrix(REALSXP, nsamp, ncol));
    double *av = REAL(ans);
    size_t NS = nsamp;
    if (NS > 0 && ncol > 0) std::memset(av, 0, NS * ncol * sizeof(double));
    if (nsamp == 0) {
        Rf_unprotect(1);
        return ans;
    }
    const int *nc = INTEGER(ncs);
    const void *vmax = vmaxget();
    double *Lam = reinterpret_cast<double *>(
        R_alloc(2 * static_cast<size_t>(ncmax) * ncmax + 1, sizeof(double)));
    double *STk = Lam + static_cast<size_t>(ncmax) * ncmax;
    for (int i = 0; i < nsamp; i++) {
        double sigma = sig ? sig[i] : 1.0, s2 = sigma * sigma;
        if (sig) av[i + np * NS] = s2;
        const double *th = ST + i * static_cast<size_t>(np);
        int pos = 0;
        for (int k = 0; k < nt; k++) {
            int m = nc[k];
            if (m == 1) {
                double v = th[pos] * sigma;
                av[i + pos * NS] = v * v;
                pos++;
                continue;
            }
            // Lambda = T S, column-major m x m, lower triangular, from the
            // sample's parameters laid out as ST (in STk)
            size_t mm = static_cast<size_t>(m) * m;
            std::memset(STk, 0, mm * sizeof(double));
            for (int a = 0; a < m; a++) STk[a * (m + 1)] = th[pos + a];
            int at = pos + m;
            for (int c0 = 0; c0 + 1 < m; c0++)
                for (int a = c0 + 1; a < m; a++) STk[a + c0 * m] = th[at++];
            std::memset(Lam, 0, mm * sizeof(double));
            TS_matrix(STk, m, 1.0, Lam, m);
            int out = pos;
            for (int a = 0; a < m; a++) {
                double v = 0;
                for (int j = 0; j <= a; j++) v += Lam[a + j * m] * Lam[a + j * m];
                av[i + (out++) * NS] = s2 * v;
            }
            for (int c0 = 0; c0 + 1 < m; c0++)
                for (int a = c0 + 1; a < m; a++) {
                    double v = 0;
                    for (int j = 0; j <= c0; j++)
                        v += Lam[a + j * m] * Lam[c0 + j * m];
                    av[i + (out++) * NS] = s2 * v;
                }
            pos = out;
        }
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}
