// Penalized least squares of a linear mixed model: the fixed-effects
// factors RZX and RX, the solution for fixef and u, the profiled deviance
// and REML criterion, and the random effects on their own scale.
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <cmath>
#include <cstring>
#include "covfactor.h"
#include "glmm.h"
#include "pls.h"
#include "sparse_factor.h"
#include "work.h"
#include "xprod.h"

// ===================== fixed-effects factors =====================

// P_sdmult: dest <- P M B for k columns of B; perm null means P = I.
void P_sdmult(double *dest, const int *perm, const_CHM_SP M, const double *B,
              int k)
{
    size_t nrow = M->nrow, ncol = M->ncol;
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    if (k <= 0) return;
    // nothing between the allocation and the release can raise an R error,
    // so the scratch block is taken from and given back to the C heap at
    // once (as R work memory it would stay on R's heap, once per
    // evaluation, until the next garbage collection)
    double *t = R_Calloc(nrow * k, double);
    for (int col = 0; col < k; col++) {
        double *tc = t + col * nrow;
        const double *bc = B + col * ncol;
        for (size_t j = 0; j < ncol; j++) {
            double bj = bc[j];
            for (int e = Mp[j]; e < Mp[j + 1]; e++) tc[Mi[e]] += bj * Mx[e];
        }
    }
    for (int col = 0; col < k; col++) {
        double *dc = dest + col * nrow, *tc = t + col * nrow;
        for (size_t i = 0; i < nrow; i++) dc[i] = perm ? tc[perm[i]] : tc[i];
    }
    R_Free(t);
}

// tsdmult_add: y <- y + M' x, for the n columns of M (one sum per column,
// added to y[j] at the end, in the order of M's entries).
void tsdmult_add(double *y, const_CHM_SP M, const double *x)
{
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    size_t ncol = M->ncol;
    for (size_t j = 0; j < ncol; j++) {
        double sum = 0;
        for (int e = Mp[j]; e < Mp[j + 1]; e++) sum += Mx[e] * x[Mi[e]];
        y[j] += sum;
    }
}

// The weighted fixed-effects matrix, sum over the s blocks of X scaled
// row-wise by the columns of sqrtXWt, into V (n x p, zero on entry).
static double *weighted_X(double *V, const double *X, const double *sXwt,
                          int n, int p, int s)
{
    for (int j = 0; j < p; j++)
        for (int k = 0; k < s; k++)
            for (int i = 0; i < n; i++)
                V[i + j * static_cast<size_t>(n)] +=
                    sXwt[i + k * n] * X[k * n + i + j * static_cast<size_t>(n) * s];
    return V;
}

// weighted_products: for V = diag(sXwt) X (one parameter per observation,
// X n x p) and M with n columns: RZX <- P M V (q x p) and the upper
// triangle of RX <- V'V, in one pass over the observations and without
// forming V.  Scratch of q p doubles from the C heap (nothing in between
// raises an R error).
static void weighted_products(double *RZX, double *RX, const int *perm,
                              const_CHM_SP M, const double *X,
                              const double *sXwt, int n, int p)
{
    size_t q = M->nrow, un = static_cast<size_t>(n);
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    double *t = R_Calloc(q * p + static_cast<size_t>(p) * p + 2 * p, double);
    double *vv = t + q * p, *v = vv + static_cast<size_t>(p) * p;
    for (int i = 0; i < n; i++) {
        double si = sXwt[i];
        for (int j = 0; j < p; j++) v[j] = X[i + j * un] * si;
        for (int e = Mp[i]; e < Mp[i + 1]; e++) {
            double me = Mx[e];
            double *tr = t + Mi[e];
            for (int j = 0; j < p; j++) tr[j * q] += me * v[j];
        }
        for (int b = 0; b < p; b++)
            for (int a = 0; a <= b; a++) vv[a + b * p] += v[a] * v[b];
    }
    for (int j = 0; j < p; j++)
        for (size_t k = 0; k < q; k++)
            RZX[k + j * q] = t[(perm ? perm[k] : k) + j * q];
    for (int b = 0; b < p; b++)
        for (int a = 0; a <= b; a++) RX[a + b * p] = vv[a + b * p];
    R_Free(t);
}

// refresh_RX: update_RX without the error: returns the info of the
// Cholesky factorization of V'V - RZX'RZX (0: RX and logDetRX2 written;
// k > 0: not positive definite at its column k, logDetRX2 not written).
int refresh_RX(SEXP x)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], s = dims[s_POS];
    double *d = dev_of(x), *RZX = slot_real(x, ruvo_RZXSym),
           *RX = slot_real(x, ruvo_RXSym),
           *sXwt = slot_real(x, ruvo_sqrtXWtSym), *X = slot_real(x, ruvo_XSym),
           one = 1, zero = 0;
    sync_slots(x);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    CHM_DN cRZX = N_AS_CHM_DN(RZX, q, p);
    R_CheckStack();
    const void *vmax = vmaxget();
    double *VV = work_real(p);
    // the weighted X is R work memory: the view of Cm and the solve below
    // may raise an error
    // (one parameter per observation: its products without forming it)
    const double *V = X;
    double *Vw = nullptr;
    CHM_SP M = A;
    bool direct = false;
    if (sXwt) {
        M = weighted_M(x, A);
        direct = s == 1 && M && M->ncol == static_cast<size_t>(n);
        if (!direct)
            V = Vw = weighted_X(work_real(static_cast<size_t>(n) * p), X, sXwt,
                                n, p, s);
        if (!M) {
            M = AS_CHM_SP(slot(x, ruvo_CmSym));
            R_CheckStack();
        }
    }
    if (p > 0 && direct) {
        weighted_products(RZX, RX, static_cast<int *>(L->Perm), M, X, sXwt, n, p);
        solve_in_place(CHOLMOD_L, L, cRZX);
        for (int j = 0; j < p; j++) VV[j] = RX[j * (p + 1)];
    } else if (p > 0) {
        P_sdmult(RZX, static_cast<int *>(L->Perm), M, V, p);
        solve_in_place(CHOLMOD_L, L, cRZX);
        F77_CALL(dsyrk)("U", "T", &p, &n, &one, V, &n, &zero, RX, &p
                        FCONE FCONE);
        for (int j = 0; j < p; j++) VV[j] = RX[j * (p + 1)];
    }
    // the downdate fails or cancels (a column of X nearly in the span of
    // columns of Z with large variances): RX from the residuals of the
    // columns (in the weighted columns' work memory, or a copy of X: this
    // is rare); a residual form that is not positive definite either
    // leaves the downdate's result
    int info = downdate_RX(RX, RZX, q, p, d);
    if (p > 0 && (info || downdate_cancels(RX, VV, p))) {
        size_t nv = static_cast<size_t>(n) * p;
        double *Vr = Vw;
        if (direct)
            Vr = weighted_X(work_real(nv), X, sXwt, n, p, s);
        else if (!Vr) {
            Vr = work_alloc<double>(nv);
            std::memcpy(Vr, X, nv * sizeof(double));
        }
        if (!residual_RX(RX, RZX, M, L, Vr, n, q, p, d)) info = 0;
    }
    vmaxset(vmax);
    return info;
}

// downdate_cancels: whether the downdate RX'RX = V'V - RZX'RZX lost more
// than 8 of its digits at a pivot (VV the diagonal of V'V).
bool downdate_cancels(const double *RX, const double *VV, int p)
{
    constexpr double cancel_pivot = 1e-8;
    for (int j = 0; j < p; j++) {
        double r = RX[j * (p + 1)];
        if (r * r < cancel_pivot * VV[j]) return true;
    }
    return false;
}

// residual_RX: RX and logDetRX2 from RX'RX = E'E + G'G, where G = P'L^-T RZX
// holds the modes of the columns of V (n x p, overwritten by E) and E = V -
// M'G their residuals: the same matrix as V'V - RZX'RZX with no
// difference of squares formed.  Returns LAPACK's info as downdate_RX;
// RX and logDetRX2 are written only when it is 0.
int residual_RX(double *RX, const double *RZX, CHM_SP M, CHM_FR L, double *V,
                int n, int q, int p, double *d)
{
    double *T = work_alloc<double>(static_cast<size_t>(q) * p);
    double *G = work_alloc<double>(static_cast<size_t>(q) * p);
    std::memcpy(T, RZX, sizeof(double) * q * p);
    CHM_DN cT = N_AS_CHM_DN(T, q, p), cG = N_AS_CHM_DN(G, q, p),
           cE = N_AS_CHM_DN(V, n, p);
    R_CheckStack();
    solve_in_place(CHOLMOD_Lt, L, cT);
    const int *perm = static_cast<int *>(L->Perm);
    for (int k = 0; k < p; k++)
        for (int i = 0; i < q; i++)
            G[(perm ? perm[i] : i) + static_cast<size_t>(k) * q] =
                T[i + static_cast<size_t>(k) * q];
    double mone[] = {-1, 0}, one[] = {1, 0}, zero = 0, uno = 1;
    M_cholmod_sdmult(M, 1, mone, one, cG, cE, &c);
    double *R = work_alloc<double>(static_cast<size_t>(p) * p);
    F77_CALL(dsyrk)("U", "T", &p, &n, &uno, V, &n, &zero, R, &p FCONE FCONE);
    F77_CALL(dsyrk)("U", "T", &p, &q, &uno, G, &q, &uno, R, &p FCONE FCONE);
    int info;
    F77_CALL(dpotrf)("U", &p, R, &p, &info FCONE);
    if (info) return info;
    for (int j = 0; j < p; j++)
        for (int i = 0; i <= j; i++) RX[i + j * p] = R[i + j * p];
    d[logDetRX2_POS] = 0;
    for (int i = 0; i < p; i++) d[logDetRX2_POS] += 2 * std::log(RX[i * (p + 1)]);
    return 0;
}

// downdate_RX: RX <- the upper Cholesky factor of RX - RZX'RZX (RX holding
// V'V in its upper triangle on entry) and deviance[logDetRX2].  Returns
// LAPACK's info: 0, or k > 0 when not positive definite at column k
// (logDetRX2 then not written).
int downdate_RX(double *RX, const double *RZX, int q, int p, double *d)
{
    if (p > 0) {
        double one = 1, mone = -1;
        F77_CALL(dsyrk)("U", "T", &p, &q, &mone, RZX, &q, &one, RX, &p
                        FCONE FCONE);
        int info;
        F77_CALL(dpotrf)("U", &p, RX, &p, &info FCONE);
        if (info) return info;
    }
    d[logDetRX2_POS] = 0;
    for (int i = 0; i < p; i++) d[logDetRX2_POS] += 2 * std::log(RX[i * (p + 1)]);
    return 0;
}

// update_RX: RZX with L RZX = P M V and RX with RX' RX = V'V - RZX'RZX,
// logDetRX2.  Returns the stored deviance[devML].
double update_RX(SEXP x)
{
    int info = refresh_RX(x);
    if (info) Rf_error(_("Downdated X'X is not positive definite, %d."), info);
    return dev_of(x)[devML_POS];
}

SEXP mer_update_RX(SEXP x) { return Rf_ScalarReal(update_RX(x)); }

// ===================== linear model solution =====================

// The penalized least-squares problem of a linear model,
//   minimize |wy - V beta - M' P' u|^2 + |u|^2,
// with wy = w (y - offset), V = w X (w the first column of sqrtXWt, or 1),
// M the matrix whose cross-product L factors (A, or A's pattern with the
// values of Cx) and P the permutation of L, gathered once per call.  The
// steps below solve it for any response r and a penalty centre -u0, so
// that the same steps solve for a correction: for a first solution
// (beta0, u0) with residuals r, the problem in (beta - beta0, u - u0) has
// response r and penalty |u0 + du|^2.
struct Pls {
    int n, p, q;
    const double *wy, *V, *RZX, *RX;
    const int *perm;
    CHM_SP M;
    CHM_FR L;
};

// Fills s for the linear model x.  A and L are views on the caller's stack
// (the value pointer of A is redirected to Cx when the model is weighted).
// wy and the weighted V are R work memory, released by the caller's
// vmaxset; without offset and weights wy is y itself and V is X.
static void pls_setup(SEXP x, CHM_SP A, CHM_FR L, Pls *s)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS];
    double *X = slot_real(x, ruvo_XSym), *Cx = slot_real(x, ruvo_CxSym),
           *off = slot_real(x, ruvo_offsetSym),
           *sXwt = slot_real(x, ruvo_sqrtXWtSym), *y = slot_real(x, ruvo_ySym);
    if (sXwt && !Cx) Rf_error(_("Cx slot has zero length when sXwt does not."));
    s->n = n;
    s->p = p;
    s->q = dims[q_POS];
    s->RZX = slot_real(x, ruvo_RZXSym);
    s->RX = slot_real(x, ruvo_RXSym);
    s->perm = static_cast<int *>(L->Perm);
    s->L = L;
    s->M = A;
    s->V = X;
    s->wy = y;
    if (off || sXwt) {
        double *wy = work_real(n);
        for (int i = 0; i < n; i++) wy[i] = off ? y[i] - off[i] : y[i];
        if (sXwt) {
            for (int i = 0; i < n; i++) wy[i] *= sXwt[i];
            A->x = Cx;
            s->V = weighted_X(work_real(static_cast<size_t>(n) * p), X, sXwt,
                              n, p, 1);
        }
        s->wy = wy;
    }
}

// cu = L^-1 (P M r - u0) and cbeta = RX^-T (V'r - RZX'cu); u0 null is 0.
static void pls_project(const Pls &s, const double *r, const double *u0,
                        double *cu, double *cbeta)
{
    int n = s.n, p = s.p, q = s.q, ione = 1;
    double one = 1, mone = -1, zero = 0;
    P_sdmult(cu, s.perm, s.M, r, 1);
    if (u0)
        for (int k = 0; k < q; k++) cu[k] -= u0[k];
    CHM_DN ccu = N_AS_CHM_DN(cu, q, 1);
    R_CheckStack();
    if (!solve_in_place(CHOLMOD_L, s.L, ccu))
        Rf_error(_("cholmod_solve (CHOLMOD_L) failed"));
    if (p > 0) {
        F77_CALL(dgemv)("T", &n, &p, &one, s.V, &n, r, &ione, &zero, cbeta,
                        &ione FCONE);
        F77_CALL(dgemv)("T", &q, &p, &mone, s.RZX, &q, cu, &ione, &one, cbeta,
                        &ione FCONE);
        F77_CALL(dtrsv)("U", "T", "N", &p, s.RX, &p, cbeta, &ione
                        FCONE FCONE FCONE);
    }
}

// In place: beta <- RX^-1 cbeta, then u <- L^-T (cu - RZX beta).
static void pls_back(const Pls &s, double *u, double *beta)
{
    int p = s.p, q = s.q, ione = 1;
    double one = 1, mone = -1;
    if (p > 0) {
        F77_CALL(dtrsv)("U", "N", "N", &p, s.RX, &p, beta, &ione
                        FCONE FCONE FCONE);
        F77_CALL(dgemv)("N", &q, &p, &mone, s.RZX, &q, beta, &ione, &one, u,
                        &ione FCONE);
    }
    CHM_DN cu = N_AS_CHM_DN(u, q, 1);
    R_CheckStack();
    if (!solve_in_place(CHOLMOD_Lt, s.L, cu))
        Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed:"));
}

// res <- r - V beta - M' P' u (res may be r).  Returns |res|^2 and, when
// ssr0 is not null, stores |r|^2 there.  One pass over blocks of rows that
// stay in the first-level cache: the columns of V, then the random
// effects, then the sums.
static double pls_resid(const Pls &s, double *res, const double *r,
                        const double *beta, const double *u, double *ssr0)
{
    constexpr int blk = 512;
    int n = s.n, p = s.p, q = s.q;
    const int *Mp = static_cast<int *>(s.M->p), *Mi = static_cast<int *>(s.M->i);
    const double *Mx = static_cast<double *>(s.M->x);
    // nothing from here to the release raises an R error
    double *b = R_Calloc(q ? q : 1, double);
    for (int i = 0; i < q; i++) b[s.perm ? s.perm[i] : i] = u[i];
    double ss = 0, ss0 = 0;
    for (int i0 = 0; i0 < n; i0 += blk) {
        int m = n - i0 < blk ? n - i0 : blk;
        double *t = res + i0;
        const double *rb = r + i0;
        if (ssr0)
            for (int k = 0; k < m; k++) ss0 += rb[k] * rb[k];
        if (t != rb) std::memcpy(t, rb, m * sizeof(double));
        for (int j = 0; j < p; j++) {
            const double *Vj = s.V + i0 + static_cast<size_t>(j) * n;
            double bj = beta[j];
            for (int k = 0; k < m; k++) t[k] -= Vj[k] * bj;
        }
        for (int k = 0; k < m; k++) {
            int j = i0 + k;
            double fit = 0;
            for (int e = Mp[j]; e < Mp[j + 1]; e++) fit += Mx[e] * b[Mi[e]];
            double rk = t[k] - fit;
            t[k] = rk;
            ss += rk * rk;
        }
    }
    R_Free(b);
    if (ssr0) *ssr0 = ss0;
    return ss;
}

bool reference_fit(const double *V, int n, int p, const double *VtV,
                   double *beta0, double *wr)
{
    int ione = 1, info;
    double one = 1, mone = -1, zero = 0;
    if (p == 0) return false;
    std::memset(beta0, 0, p * sizeof(double));
    const void *vmax = vmaxget();
    double *C = work_real(static_cast<size_t>(p) * p), *db = work_real(p);
    if (VtV)
        std::memcpy(C, VtV, static_cast<size_t>(p) * p * sizeof(double));
    else
        F77_CALL(dsyrk)("U", "T", &p, &n, &one, V, &n, &zero, C, &p
                        FCONE FCONE);
    F77_CALL(dpotrf)("U", &p, C, &p, &info FCONE);
    if (info) {
        vmaxset(vmax);
        return false;
    }
    for (int step = 0; step < 2; step++) {
        // db = (V'V)^-1 V'wr; beta0 += db; wr -= V db
        F77_CALL(dgemv)("T", &n, &p, &one, V, &n, wr, &ione, &zero, db,
                        &ione FCONE);
        F77_CALL(dtrsv)("U", "T", "N", &p, C, &p, db, &ione
                        FCONE FCONE FCONE);
        F77_CALL(dtrsv)("U", "N", "N", &p, C, &p, db, &ione
                        FCONE FCONE FCONE);
        for (int j = 0; j < p; j++) beta0[j] += db[j];
        F77_CALL(dgemv)("N", &n, &p, &mone, V, &n, db, &ione, &one, wr,
                        &ione FCONE);
    }
    vmaxset(vmax);
    return true;
}

// The reference fit of the linear model (reference_fit on the weighted X
// and response): it depends on the data only, so it is the same at every
// evaluation, and the solution then runs on wr = wy - V beta0, of the size
// of the response's spread about the fixed effects, so that its rounding
// no longer changes with the covariance parameters (a response far from
// zero would otherwise carry rounding of its own size into every trial
// point).  Returns false, with beta0 = 0 and wr = wy, when p = 0 or V'V is
// not positive definite.
static bool pls_reference(const Pls &s, double *beta0, double *wr)
{
    std::memcpy(wr, s.wy, s.n * sizeof(double));
    if (s.p == 0) return false;
    return reference_fit(s.V, s.n, s.p, nullptr, beta0, wr);
}

// One solve for the response r: the projections of r into cu and cbeta,
// the solution into u and beta (cu may be u, cbeta may be beta), the
// residuals into res (res may be r).  Returns |res|^2 and stores |r|^2 in
// *ssin.
static double pls_pass(const Pls &s, const double *r, double *cu,
                       double *cbeta, double *beta, double *u, double *res,
                       double *ssin)
{
    pls_project(s, r, nullptr, cu, cbeta);
    if (u != cu) std::memcpy(u, cu, s.q * sizeof(double));
    if (s.p > 0 && beta != cbeta) std::memcpy(beta, cbeta, s.p * sizeof(double));
    pls_back(s, u, beta);
    return pls_resid(s, res, r, beta, u, ssin);
}

// pls_solve: cu and cbeta receive the projections of wy, cu = L^-1 P M wy
// and cbeta = RX^-T (V'wy - RZX'cu); beta and u the solution; res the
// weighted residuals wy - V beta - M'P'u.  cu may be u and cbeta may be
// beta (the projections are then overwritten by the solution).  Stores
// |res|^2 in *ssr and |u|^2 in *ssu; their sum is pwrss.
//
// pwrss is the sum of squares of the residuals, not |wy|^2 - |cu|^2 -
// |cbeta|^2, which loses log10(|wy|^2 / pwrss) digits: all of them for a
// response whose mean is 10^8 times its spread.  The solution is exact to
// rounding in the size of the response, and at the minimum pwrss carries
// that error only to second order.  The rounding of the residuals is of
// the response's size, though, and changes with the covariance parameters:
// when |wy|^2 > reduce_ratio pwrss (relative noise above about 1e-13 in
// pwrss), the problem is solved again for the response reduced by the
// reference fit (pls_reference), which is the same at every evaluation,
// and the reference coefficients are added back (to the projections too:
// cu = cu_r + RZX beta0, cbeta = cbeta_r + RX beta0).  When the response
// solved for is still large against the residuals (|wr|^2 > refine_ratio
// pwrss), the solution is refined once: the problem in the correction has
// the residuals as its response, and the correction is added back.
static void pls_solve(const Pls &s, double *cu, double *cbeta, double *beta,
                      double *u, double *res, double *ssr, double *ssu)
{
    constexpr double reduce_ratio = 1e6, refine_ratio = 1e8;
    int p = s.p, q = s.q, ione = 1;
    double one = 1, ssw;
    const void *vmax = vmaxget();
    *ssr = pls_pass(s, s.wy, cu, cbeta, beta, u, res, &ssw);
    *ssu = sum_sq(u, q);
    double *beta0 = nullptr;
    if (p > 0 && ssw > reduce_ratio * (*ssr + *ssu)) {
        beta0 = work_real(p);
        if (pls_reference(s, beta0, res)) {
            *ssr = pls_pass(s, res, cu, cbeta, beta, u, res, &ssw);
            *ssu = sum_sq(u, q);
            if (u != cu) {
                F77_CALL(dgemv)("N", &q, &p, &one, s.RZX, &q, beta0, &ione,
                                &one, cu, &ione FCONE);
                double *t = work_real(p);
                std::memcpy(t, beta0, p * sizeof(double));
                F77_CALL(dtrmv)("U", "N", "N", &p, s.RX, &p, t, &ione
                                FCONE FCONE FCONE);
                for (int j = 0; j < p; j++) cbeta[j] += t[j];
            }
        } else {
            // V'V not positive definite: the first solution stands
            beta0 = nullptr;
            *ssr = pls_pass(s, s.wy, cu, cbeta, beta, u, res, &ssw);
            *ssu = sum_sq(u, q);
        }
    }
    if (ssw > refine_ratio * (*ssr + *ssu)) {
        double *du = work_real(q), *db = work_real(p);
        pls_project(s, res, u, du, db);
        pls_back(s, du, db);
        for (int j = 0; j < p; j++) beta[j] += db[j];
        for (int k = 0; k < q; k++) u[k] += du[k];
        *ssr = pls_resid(s, res, res, db, du, nullptr);
        *ssu = sum_sq(u, q);
    }
    if (beta0)
        for (int j = 0; j < p; j++) beta[j] += beta0[j];
    vmaxset(vmax);
}

// update_projection: cu = L^-1 P M wy and cbeta = RX^-T (V'wy - RZX'cu);
// deviance[pwrss] receives the penalized weighted residual sum of squares
// of the solution they determine, formed from its residuals (pls_solve).
void update_projection(SEXP x, double *cu, double *cbeta)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS];
    sync_slots(x);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    const void *vmax = vmaxget();
    Pls s;
    pls_setup(x, A, L, &s);
    double *beta = work_real(p), *u = work_real(q), *res = work_real(n), ssr,
           ssu;
    pls_solve(s, cu, cbeta, beta, u, res, &ssr, &ssu);
    dev_of(x)[pwrss_POS] = ssr + ssu;
    vmaxset(vmax);
}

// lmm_solve_deviance: fixef, u (conditional modes, permuted order), the
// weighted residuals in resid and the criteria of a linear model.  Returns
// the REML criterion or the ML deviance as dims[isREML] says; NA with
// nothing changed for other kinds.
double lmm_solve_deviance(SEXP x)
{
    if (!is_linear(x)) return NA_REAL;
    sync_slots(x);
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS];
    double *d = dev_of(x), *fixef = slot_real(x, ruvo_fixefSym),
           *u = slot_real(x, ruvo_uSym), *res = slot_real(x, ruvo_residSym);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    const void *vmax = vmaxget();
    if (!res || slot_len(x, ruvo_residSym) < n) res = work_real(n);
    Pls s;
    pls_setup(x, A, L, &s);
    double ssr, ssu;
    pls_solve(s, u, fixef, fixef, u, res, &ssr, &ssu);
    vmaxset(vmax);
    set_pwrss(d, ssr, ssu);
    d[discrep_POS] = ssr;
    profiled_criteria(d, n, p);
    return dims[isREML_POS] ? d[devREML_POS] : d[devML_POS];
}

// profiled_criteria: the profiled ML deviance and REML criterion of a
// linear model from deviance[pwrss], logDetL2 and logDetRX2, and its
// residual standard deviations.
void profiled_criteria(double *d, int n, int p)
{
    double dn = n, dnmp = n - p;
    d[devML_POS] = dn * ((std::log(d[pwrss_POS]) + 1) + std::log(two_pi / dn)) +
                d[logDetL2_POS];
    d[devREML_POS] = dnmp * ((1 + std::log(d[pwrss_POS])) + std::log(two_pi / dnmp)) +
                  (d[logDetL2_POS] + d[logDetRX2_POS]);
    set_sigmas(d, n, p, true);
}

// update_ranef: ranef = T S (P' u), term by term.  Every fit ends with
// it, so it also brings A, Cx and resid up to date when an evaluation from
// the crossproducts left them behind (sync_slots), and, for a linear model
// that holds its observations, fills eta = offset + X fixef + Z ranef and
// mu = eta (update_eta_mu), which no evaluation of a linear model writes.
void update_ranef(SEXP x)
{
    sync_slots(x);
    ranef_from_u(x);
    const int *dims = dims_of(x);
    int n = dims[n_POS];
    if (is_linear(x) && dims[s_POS] == 1 &&
        INTEGER(slot(slot(x, ruvo_ASym), ruvo_DimSym))[1] == n &&
        slot_len(x, ruvo_XSym) == n * dims[p_POS] &&
        slot_len(x, ruvo_etaSym) == n && slot_len(x, ruvo_muSym) == n)
        update_eta_mu(x);
}

// ranef_from_u: ranef = T S (P' u) alone, O(q); A, Cx and resid stay as
// they are.
void ranef_from_u(SEXP x)
{
    const int *dims = dims_of(x), *Gp = slot_int(x, ruvo_GpSym);
    int nt = dims[nt_POS], q = dims[q_POS];
    const int *perm = INTEGER(slot(slot(x, ruvo_LSym), ruvo_permSym));
    double *b = slot_real(x, ruvo_ranefSym), *u = slot_real(x, ruvo_uSym);
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    for (int i = 0; i < q; i++) b[perm[i]] = u[i];
    for (int k = 0; k < nt; k++)
        if (nc[k] > 0)
            block_times_STt(b + Gp[k], nlev[k], nlev[k], nc[k], st[k]);
}

SEXP mer_update_projection(SEXP x)
{
    const int *dims = dims_of(x);
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(ans, 0, Rf_allocVector(REALSXP, dims[q_POS]));
    SET_VECTOR_ELT(ans, 1, Rf_allocVector(REALSXP, dims[p_POS]));
    update_projection(x, REAL(VECTOR_ELT(ans, 0)), REAL(VECTOR_ELT(ans, 1)));
    Rf_unprotect(1);
    return ans;
}

SEXP mer_update_ranef(SEXP x)
{
    update_ranef(x);
    return R_NilValue;
}
