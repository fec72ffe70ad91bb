// Optimization driver: minimizes the deviance over the covariance
// parameters (and the fixed effects of generalized and nonlinear models)
// with the PORT routines of the stats package.  Returns the number of
// deviance evaluations made, as an R integer.
#include <cmath>
#include <cstring>
#include <R_ext/Lapack.h>
#include "covfactor.h"
#include "deviance.h"
#include "glmm.h"
#include "gradient.h"
#include "optimize.h"
#include "pls.h"
#include "sparse_factor.h"

// PORT work-vector positions (0-based)
enum PortPos {
    MXFCAL_POS = 16,     // iv: maximum number of function evaluations
    MXITER_POS = 17,     // iv: maximum number of iterations
    OUTLEV_POS = 18,     // iv: output level
    RFCTOL_POS = 31,     // v: relative function convergence tolerance
    V42_POS = 41         // v: relative error of the function values
};

namespace {

// Columns of a packed lower triangle stored by rows (PORT's layout).
inline double &packed(double *h, int i, int j)
{
    return i >= j ? h[i * (i + 1) / 2 + j] : h[j * (j + 1) / 2 + i];
}

void fixef_block(SEXP x, double *h, int np, int p);

// The modes of a nonlinear model's last evaluations, at most cap of them
// (newest last): the points xs (nv values each: the covariance parameters,
// then the fixed effects) and their modes us (q each), with the secant
// estimate S (q x nv) of the modes' derivatives in the parameters and the
// recorded point the last prediction started from (base, -1 for none).
// PIRLS starts from the modes these predict at the next point.  The
// history is a view of the attribute "ruvo.modes" of the factor object in
// slot L (see history_view).
struct ModeHistory {
    int cap, nv, q;
    double *n, *base, *xs, *us, *S;
};

enum ModeHead { MH_CAP = 0, MH_NV, MH_Q, MH_N, MH_BASE, MH_NHEAD };

SEXP modes_sym()
{
    static SEXP sym = nullptr;
    if (!sym) sym = Rf_install("ruvo.modes");
    return sym;
}

// The history of x as a view *h: the attribute "ruvo.modes" of x's factor
// object, list(numbers, Zt@x, X), belongs to x when it holds x's very
// vectors Zt@x and X (the columns that fix the chart of the parameters),
// and is then current.  A current history that R code may also hold (a
// copy of the object) is duplicated first, so that writing it changes
// only x's.  Returns whether h is a current history.
bool history_view(SEXP x, ModeHistory *h)
{
    SEXP Lobj = slot(x, ruvo_LSym), hist = Rf_getAttrib(Lobj, modes_sym());
    SEXP Zx = R_do_slot(slot(x, ruvo_ZtSym), ruvo_xSym), X = slot(x, ruvo_XSym);
    if (TYPEOF(hist) != VECSXP || LENGTH(hist) != 3 ||
        VECTOR_ELT(hist, 1) != Zx || VECTOR_ELT(hist, 2) != X)
        return false;
    SEXP num = VECTOR_ELT(hist, 0);
    if (!Rf_isReal(num) || LENGTH(num) < MH_NHEAD) return false;
    const int *dims = dims_of(x);
    int nv = dims[np_POS] + dims[p_POS], q = dims[q_POS];
    const double *hd = REAL(num);
    int cap = static_cast<int>(hd[MH_CAP]);
    if (static_cast<int>(hd[MH_NV]) != nv || static_cast<int>(hd[MH_Q]) != q ||
        cap < 1 || XLENGTH(num) != MH_NHEAD + static_cast<R_xlen_t>(cap) * (nv + q) +
                                       static_cast<R_xlen_t>(q) * nv)
        return false;
    if (MAYBE_SHARED(hist) || MAYBE_SHARED(num)) {
        SEXP copy = Rf_protect(Rf_shallow_duplicate(hist));
        SET_VECTOR_ELT(copy, 0, Rf_duplicate(num));
        Rf_setAttrib(Lobj, modes_sym(), copy);
        Rf_unprotect(1);
        num = VECTOR_ELT(copy, 0);
    }
    double *d = REAL(num);
    h->cap = cap;
    h->nv = nv;
    h->q = q;
    h->n = d + MH_N;
    h->base = d + MH_BASE;
    h->xs = d + MH_NHEAD;
    h->us = h->xs + static_cast<size_t>(cap) * nv;
    h->S = h->us + static_cast<size_t>(cap) * q;
    return true;
}

// A new, empty history for x (of nv + 2 points, at most 8; S = 0), kept
// as the attribute of its factor object.
void new_history(SEXP x)
{
    const int *dims = dims_of(x);
    int nv = dims[np_POS] + dims[p_POS], q = dims[q_POS];
    int cap = nv + 2 < 8 ? nv + 2 : 8;
    R_xlen_t len = MH_NHEAD + static_cast<R_xlen_t>(cap) * (nv + q) +
                   static_cast<R_xlen_t>(q) * nv;
    SEXP hist = Rf_protect(Rf_allocVector(VECSXP, 3));
    SEXP num = Rf_allocVector(REALSXP, len);
    SET_VECTOR_ELT(hist, 0, num);
    double *d = REAL(num);
    std::memset(d, 0, len * sizeof(double));
    d[MH_CAP] = cap;
    d[MH_NV] = nv;
    d[MH_Q] = q;
    d[MH_BASE] = -1;
    SET_VECTOR_ELT(hist, 1, R_do_slot(slot(x, ruvo_ZtSym), ruvo_xSym));
    SET_VECTOR_ELT(hist, 2, slot(x, ruvo_XSym));
    Rf_setAttrib(slot(x, ruvo_LSym), modes_sym(), hist);
    Rf_unprotect(1);
}

// Writes into u the modes predicted at xv from the recorded point nearest
// to it, x_r: u_r + S (xv - x_r) (the correction shortened to the length
// of u_r where it is longer), and keeps r for the update of S when the
// modes at xv are recorded; leaves u alone without a recorded point.
// PORT's finite differences, and the end point's check, step along one
// coordinate at a time from the current point, so that S holds, per
// coordinate, the modes' change along it at the last gradient: the first
// point along a coordinate is then predicted as well as the second (a
// prediction from the nearest points alone cannot reach a direction they
// do not span).
void predict_modes(ModeHistory *h, const double *xv, double *u)
{
    *h->base = -1;
    int nv = h->nv, q = h->q, n = static_cast<int>(*h->n);
    if (n < 1) return;
    int r = 0;
    double best = R_PosInf;
    for (int a = 0; a < n; a++) {
        const double *xa = h->xs + static_cast<size_t>(a) * nv;
        double d = 0;
        for (int j = 0; j < nv; j++) d += (xa[j] - xv[j]) * (xa[j] - xv[j]);
        if (d < best) { best = d; r = a; }
    }
    *h->base = r;
    const double *xr = h->xs + static_cast<size_t>(r) * nv,
                 *ur = h->us + static_cast<size_t>(r) * q;
    double cc = 0, uu = 0;
    for (int i = 0; i < q; i++) {
        double c = 0;
        for (int j = 0; j < nv; j++) c += h->S[i + static_cast<size_t>(j) * q] * (xv[j] - xr[j]);
        u[i] = c;
        cc += c * c;
        uu += ur[i] * ur[i];
    }
    // a long step is not extrapolated beyond the size of the modes
    double t = cc > uu ? std::sqrt(uu / cc) : 1;
    if (!std::isfinite(t)) t = 0;
    for (int i = 0; i < q; i++) u[i] = ur[i] + t * u[i];
}

// Records xv and the modes u as the newest point, dropping the oldest;
// after a prediction from x_r, S takes the secant (Broyden) update along
// xv - x_r, so that S (xv - x_r) = u - u_r.
void record_modes(ModeHistory *h, const double *xv, const double *u)
{
    int nv = h->nv, q = h->q, n = static_cast<int>(*h->n),
        base = static_cast<int>(*h->base);
    if (base >= 0 && base < n) {
        const double *xr = h->xs + static_cast<size_t>(base) * nv,
                     *ur = h->us + static_cast<size_t>(base) * q;
        double nrm = 0;
        for (int j = 0; j < nv; j++) nrm += (xv[j] - xr[j]) * (xv[j] - xr[j]);
        if (nrm > 0 && std::isfinite(nrm)) {
            for (int i = 0; i < q; i++) {
                double r = u[i] - ur[i];
                for (int j = 0; j < nv; j++) r -= h->S[i + static_cast<size_t>(j) * q] * (xv[j] - xr[j]);
                r /= nrm;
                for (int j = 0; j < nv; j++) h->S[i + static_cast<size_t>(j) * q] += r * (xv[j] - xr[j]);
            }
        }
    }
    *h->base = -1;
    if (n == h->cap) {
        std::memmove(h->xs, h->xs + nv, static_cast<size_t>(h->cap - 1) * nv * sizeof(double));
        std::memmove(h->us, h->us + q, static_cast<size_t>(h->cap - 1) * q * sizeof(double));
        n--;
    }
    std::memcpy(h->xs + static_cast<size_t>(n) * nv, xv, nv * sizeof(double));
    std::memcpy(h->us + static_cast<size_t>(n) * q, u, q * sizeof(double));
    *h->n = n + 1;
}

// The parameters of x as a point of its history: the covariance
// parameters, then the fixed effects (nv values into xv).
void history_point(SEXP x, double *xv)
{
    const int *dims = dims_of(x);
    int np = dims[np_POS], p = dims[p_POS];
    ST_extract_pars(x, xv);
    const double *fixef = slot_real(x, ruvo_fixefSym);
    for (int j = 0; j < p; j++) xv[np + j] = fixef[j];
}

}  // namespace

// A nonlinear model's evaluation with a current history (mer_optimize
// makes one for the object it runs on, so that its runs and the
// evaluations that follow them, the end point's check, share it): the
// modes predicted at the parameters installed start PIRLS.  Returns
// whether a history is current; a history that is not (the object's
// columns are other vectors: the fitted model after runs on a working
// copy) is removed from the factor.
bool nl_predict_modes(SEXP x)
{
    ModeHistory h;
    if (!history_view(x, &h)) {
        SEXP Lobj = slot(x, ruvo_LSym);
        if (!Rf_isNull(Rf_getAttrib(Lobj, modes_sym())))
            Rf_setAttrib(Lobj, modes_sym(), R_NilValue);
        return false;
    }
    const void *vmax = vmaxget();
    double *xv = reinterpret_cast<double *>(R_alloc(h.nv + 1, sizeof(double)));
    history_point(x, xv);
    predict_modes(&h, xv, slot_real(x, ruvo_uSym));
    vmaxset(vmax);
    return true;
}

// Records the modes of a converged evaluation in x's current history.
void nl_record_modes(SEXP x)
{
    ModeHistory h;
    if (!history_view(x, &h)) return;
    const void *vmax = vmaxget();
    double *xv = reinterpret_cast<double *>(R_alloc(h.nv + 1, sizeof(double)));
    history_point(x, xv);
    record_modes(&h, xv, slot_real(x, ruvo_uSym));
    vmaxset(vmax);
}

namespace {

// The first-order change of a canonical generalized model's modes with
// the parameters, at a point x0 where PIRLS converged (modes u0): u(x0 +
// dx) ~ u0 + J dx, J q x nv.  With M = A W A' + I and A r = u_b at the
// mode, the fixed effects' columns are -M^-1 A W X, which is -P'L^-T RZX
// in u's order; a random-effects term of one column with scale theta > 0
// has dA = D A / theta (D the term's rows), whose column is (2 M^-1 D u_b -
// D u_b) / theta.  The other covariance parameters' columns are 0.
struct ModeSlope {
    int q, nv;
    bool valid;
    double *x0, *u0, *J;
};

ModeSlope *mode_slope_alloc(int q, int nv)
{
    auto *ms = reinterpret_cast<ModeSlope *>(R_alloc(1, sizeof(ModeSlope)));
    ms->q = q;
    ms->nv = nv;
    ms->valid = false;
    ms->x0 = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    ms->u0 = reinterpret_cast<double *>(R_alloc(q + 1, sizeof(double)));
    ms->J = reinterpret_cast<double *>(
        R_alloc(static_cast<size_t>(q) * nv + 1, sizeof(double)));
    return ms;
}

// Forms ms at xv, where x was evaluated last and RZX is current
// (update_RX); leaves ms invalid where a solve fails.
void mode_slope(SEXP x, const double *xv, int np, int p, ModeSlope *ms)
{
    const int *dims = dims_of(x);
    int q = ms->q, nt = dims[nt_POS];
    ms->valid = false;
    if (dims[evalStatus_POS] != EVAL_OK) return;
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    const int *perm = static_cast<int *>(L->Perm), *Gp = slot_int(x, ruvo_GpSym);
    const double *u = slot_real(x, ruvo_uSym), *RZX = slot_real(x, ruvo_RZXSym);
    size_t Q = q;
    std::memset(ms->J, 0, Q * ms->nv * sizeof(double));
    double *Jb = ms->J + Q * np;
    for (size_t k = 0; k < Q * p; k++) Jb[k] = -RZX[k];
    CHM_DN cb = N_AS_CHM_DN(Jb, q, p);
    R_CheckStack();
    if (p > 0 && !solve_in_place(CHOLMOD_Lt, L, cb)) return;
    int *nc = reinterpret_cast<int *>(R_alloc(nt ? nt : 1, sizeof(int)));
    int *nlev = reinterpret_cast<int *>(R_alloc(nt ? nt : 1, sizeof(int)));
    ST_sizes(slot(x, ruvo_STSym), Gp, nullptr, nc, nlev);
    for (int t = 0, pos = 0; t < nt; pos += nc[t] * (nc[t] + 1) / 2, t++) {
        double th = xv[pos];
        if (nc[t] != 1 || !(th > 0)) continue;
        double *Jt = ms->J + Q * pos;
        for (int k = 0; k < q; k++) {
            int b = perm ? perm[k] : k;
            Jt[k] = b >= Gp[t] && b < Gp[t + 1] ? u[k] : 0;
        }
        double *Du = ms->u0;     // scratch until u0 is written below
        std::memcpy(Du, Jt, Q * sizeof(double));
        CHM_DN ct = N_AS_CHM_DN(Jt, q, 1);
        R_CheckStack();
        if (!solve_in_place(CHOLMOD_L, L, ct) || !solve_in_place(CHOLMOD_Lt, L, ct))
            return;
        for (int k = 0; k < q; k++) Jt[k] = (2 * Jt[k] - Du[k]) / th;
    }
    std::memcpy(ms->x0, xv, ms->nv * sizeof(double));
    std::memcpy(ms->u0, u, Q * sizeof(double));
    ms->valid = true;
}

// u <- the modes ms predicts at xv.
void predict_from_slope(const ModeSlope *ms, const double *xv, double *u)
{
    size_t Q = ms->q;
    std::memcpy(u, ms->u0, Q * sizeof(double));
    for (int j = 0; j < ms->nv; j++) {
        double dj = xv[j] - ms->x0[j];
        if (dj == 0) continue;
        const double *Jj = ms->J + Q * j;
        for (size_t k = 0; k < Q; k++) u[k] += Jj[k] * dj;
    }
}

// Brings x to the parameters xv (np covariance parameters, then p fixed
// effects) and evaluates the criterion there (a nonlinear model's PIRLS
// starting from the modes its history predicts, see nl_predict_modes;
// with a valid slope of a generalized model's modes, from the modes that
// predicts).
double evaluate_at(SEXP x, const double *xv, int np, int p,
                   const ModeSlope *ms = nullptr)
{
    double *fixef = slot_real(x, ruvo_fixefSym);
    for (int j = 0; j < p; j++) fixef[j] = xv[np + j];
    ST_assign_pars(x, xv);
    if (ms && ms->valid) predict_from_slope(ms, xv, slot_real(x, ruvo_uSym));
    double fx = update_dev(x);
    return std::isfinite(fx) ? fx : R_PosInf;
}

// The gradient at xv, where x was evaluated last: exact where the model
// has it (the Newton steps run only where it is served), else (a selected
// inversion that failed) central differences.
void gradient_at(SEXP x, double *xv, int np, int p, double *g, int *nevals)
{
    if (criterion_gradient(x, g, true)) return;
    int nv = np + p;
    for (int k = 0; k < nv; k++) {
        double x0 = xv[k], h = 1e-5 * (std::fabs(x0) > 1 ? std::fabs(x0) : 1);
        xv[k] = x0 + h;
        double fp = evaluate_at(x, xv, np, p);
        xv[k] = x0 - h;
        if (k < np && xv[k] < 0) xv[k] = x0;   // a bound: one-sided
        double fm = evaluate_at(x, xv, np, p);
        *nevals += 2;
        g[k] = (fp - fm) / (x0 + h - xv[k]);
        xv[k] = x0;
    }
    evaluate_at(x, xv, np, p);
    (*nevals)++;
}

// The Hessian PORT's Newton steps use, at xv with gradient g (x evaluated
// at xv): the fixed-effects block 2 RX'RX, the second derivative of the
// penalized deviance profiled over the modes (the log-determinant's share,
// of the order of q against n, is left out); the rows of the covariance
// parameters by forward differences of the gradient, their evaluations
// starting from the modes ms predicts (when given).  RX is current at xv.
// Leaves x evaluated at the last point differenced, whose parameters go to
// xlast.
void approx_hessian(SEXP x, double *xv, double *g, double *h,
                    int np, int p, double *xlast, int *nevals, double *gw,
                    double *cols, bool all_columns, const double *b,
                    const ModeSlope *ms)
{
    int nv = np + p, nfd = all_columns ? nv : np;
    if (!all_columns) fixef_block(x, h, np, p);
    for (int k = 0; k < nfd; k++) {
        double x0 = xv[k], hk = 1e-4 * (std::fabs(x0) > 1 ? std::fabs(x0) : 1);
        xv[k] = x0 + hk;
        double f = evaluate_at(x, xv, np, p, ms);
        (*nevals)++;
        double *col = cols + static_cast<size_t>(k) * nv;
        if (std::isfinite(f)) {
            gradient_at(x, xv, np, p, gw, nevals);
            for (int j = 0; j < nv; j++) col[j] = (gw[j] - g[j]) / hk;
        } else {
            for (int j = 0; j < nv; j++) col[j] = 0;
            col[k] = 1;
        }
        std::memcpy(xlast, xv, nv * sizeof(double));
        xv[k] = x0;
    }
    for (int k = 0; k < nfd; k++) {
        const double *ck = cols + static_cast<size_t>(k) * nv;
        for (int l = 0; l <= k; l++)
            packed(h, k, l) = 0.5 * (ck[l] + cols[static_cast<size_t>(l) * nv + k]);
        for (int j = nfd; j < nv; j++) packed(h, j, k) = ck[j];
    }
    // A scale factor at its bound 0: the criterion is even in it, so its
    // derivative there is 0 and a bound-constrained Newton step would keep
    // it at 0 even where the criterion falls as it grows (negative
    // curvature).  The slope of the secant over the difference step says
    // which way the criterion goes.
    for (int k = 0; k < np; k++) {
        double hkk = packed(h, k, k);
        if (b[2 * k] == 0 && xv[k] <= 0 && hkk < 0) {
            double hk = 1e-4;
            double secant = 0.5 * hkk * hk;
            if (secant < g[k]) g[k] = secant;
        }
    }
}

// The fixed-effects block 2 RX'RX of the Hessian (see approx_hessian), at
// the state x holds, RX current (update_RX).
void fixef_block(SEXP x, double *h, int np, int p)
{
    const double *RX = slot_real(x, ruvo_RXSym);
    for (int a = 0; a < p; a++)
        for (int b = 0; b <= a; b++) {
            double acc = 0;
            for (int k = 0; k <= b; k++) acc += RX[k + a * p] * RX[k + b * p];
            packed(h, np + a, np + b) = 2 * acc;
        }
}

// BFGS update of the packed Hessian h with the step s and the change of
// the gradient y along it; false (h untouched) when the curvature y's is
// not clearly positive or h's along s is not.
bool secant_update(double *h, const double *s, const double *y, int nv,
                   double *hs)
{
    double ys = 0, ss = 0, yy = 0, shs = 0;
    for (int i = 0; i < nv; i++) {
        double acc = 0;
        for (int j = 0; j < nv; j++) acc += packed(h, i, j) * s[j];
        hs[i] = acc;
        ys += y[i] * s[i];
        ss += s[i] * s[i];
        yy += y[i] * y[i];
        shs += s[i] * acc;
    }
    if (!(ys > 1e-8 * std::sqrt(ss * yy)) || !(shs > 0)) return false;
    for (int i = 0; i < nv; i++)
        for (int j = 0; j <= i; j++)
            packed(h, i, j) += y[i] * y[j] / ys - hs[i] * hs[j] / shs;
    return true;
}

// The decrease of the criterion that a Newton step with gradient g and
// Hessian h (packed) predicts, over the coordinates not held at a bound
// (at its lower bound with the gradient pushing against it); -1 when that
// Hessian is not positive definite.
double newton_prediction(const double *g, const double *h, const double *xv,
                         const double *b, int nv, double *work)
{
    int *free = reinterpret_cast<int *>(R_alloc(nv, sizeof(int)));
    int m = 0;
    for (int k = 0; k < nv; k++)
        if (!(xv[k] <= b[2 * k] && g[k] >= 0)) free[m++] = k;
    if (!m) return 0;
    double *H = work, *s = work + m * m;
    for (int a = 0; a < m; a++) {
        s[a] = g[free[a]];
        for (int c = 0; c < m; c++) H[a + c * m] = packed(const_cast<double *>(h), free[a], free[c]);
    }
    int info, one = 1;
    F77_CALL(dposv)("L", &m, &one, H, &m, s, &m, &info FCONE);
    if (info) return -1;
    double pred = 0;
    for (int a = 0; a < m; a++) pred += g[free[a]] * s[a];
    return 0.5 * pred;
}

// PORT's scales d of a nonlinear model's parameters (the quasi-Newton
// steps start from the metric diag(d)^2): the square roots of the
// criterion's curvature along each coordinate at the start xv, for the
// fixed effects from the Gauss-Newton block (n / pwrss) 2 RX'RX of the
// profiled scale, for the covariance parameters from central second
// differences.  Parameters whose curvature differs by orders of magnitude
// (a rate constant against an asymptote) otherwise make the steps zig-zag.
// A curvature that is not positive and finite keeps the scale 1.  Leaves x
// evaluated at a point other than xv (PORT's first request evaluates it
// there); returns the number of evaluations.
int nonlinear_scales(SEXP x, double *xv, int np, int p, double *d)
{
    double f0 = evaluate_at(x, xv, np, p);
    int nevals = 1;
    if (!std::isfinite(f0)) return nevals;
    const int *dims = dims_of(x);
    double pw = dev_of(x)[pwrss_POS], n = dims[n_POS];
    if (p > 0 && pw > 0 && !refresh_RX(x)) {
        const double *RX = slot_real(x, ruvo_RXSym);
        for (int j = 0; j < p; j++) {
            double acc = 0;
            for (int k = 0; k <= j; k++) acc += RX[k + j * p] * RX[k + j * p];
            double h = 2 * n / pw * acc;
            if (std::isfinite(h) && h > 0) d[np + j] = std::sqrt(h);
        }
    }
    for (int k = 0; k < np; k++) {
        double x0 = xv[k], hk = 1e-2 * (std::fabs(x0) > 0.1 ? std::fabs(x0) : 0.1);
        xv[k] = x0 + hk;
        double fp = evaluate_at(x, xv, np, p);
        xv[k] = x0 - hk;
        double fm = evaluate_at(x, xv, np, p);
        xv[k] = x0;
        nevals += 2;
        double h = (fp + fm - 2 * f0) / (hk * hk);
        if (std::isfinite(h) && h > 0) d[k] = std::sqrt(h);
    }
    return nevals;
}

}  // namespace

SEXP mer_optimize(SEXP x)
{
    constexpr double glmm_tol = 1e-5, nlmm_tol = 3e-12, nlmm_rfctol = 3e-9;
    constexpr int port_general = 2;    // Rf_divset: general optimization
    constexpr int port_rel_fn_conv = 4;  // PORT's code: relative function
                                         // convergence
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
    iv[OUTLEV_POS] = std::abs(dims[verbose_POS]);
    iv[MXFCAL_POS] = dims[maxFunEvals_POS];
    iv[MXITER_POS] = dims[maxIter_POS];
    // Generalized and nonlinear models: the function values carry the
    // error of the inner iteration, so the finite-difference gradients
    // assume a relative error of glmm_tol.  The relative-function and
    // singular-convergence tolerances keep their defaults: at glmm_tol they
    // would stop short by up to glmm_tol * |deviance|.
    // A nonlinear model's PIRLS ends at crit < 1e-14 from u = 0 (its
    // criterion is a smooth function of the parameters to far below
    // glmm_tol), so its differences assume nlmm_tol: coarse differences
    // there cost more steps than they save, and the short steps of small
    // differences keep the points near those whose modes predict PIRLS's
    // start (1e-10 took 5-20% more model evaluations on the models of
    // bench/nlme.R; 1e-13 ended Soybean's first run short of its optimum).
    bool nonlin = slot_len(x, ruvo_VSym) > 0;
    if (!linear) v[V42_POS] = nonlin ? nlmm_tol : glmm_tol;
    // A nonlinear model's run ends where the decrease still predicted is
    // below nlmm_rfctol of the criterion (PORT's default 1e-10 asks for
    // central-difference iterations that move the log-likelihood by less
    // than 1e-7); the end point's check polishes what is left.
    if (nonlin) v[RFCTOL_POS] = nlmm_rfctol;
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
    // Generalized models with an exact gradient take PORT's Newton steps
    // (gradient and Hessian supplied); the others its quasi-Newton steps
    // on finite differences.
    bool newton = !linear && criterion_gradient_ok(x);
    double *g = nullptr, *h = nullptr, *gw = nullptr, *cols = nullptr;
    if (newton) {
        g = reinterpret_cast<double *>(R_alloc(nv, sizeof(double)));
        gw = reinterpret_cast<double *>(R_alloc(nv, sizeof(double)));
        h = reinterpret_cast<double *>(R_alloc(nv * (nv + 1) / 2, sizeof(double)));
        cols = reinterpret_cast<double *>(R_alloc(nv * nv, sizeof(double)));
    }
    double *xg = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *gprev = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *sstep = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *ystep = reinterpret_cast<double *>(R_alloc(nv + 1, sizeof(double)));
    double *hwork = reinterpret_cast<double *>(R_alloc(nv * (nv + 1) + 1, sizeof(double)));
    bool have_g = false;
    // the fixed-effects block 2 RX'RX leaves out the log-determinant's
    // share, which is small only with many observations per effect; with
    // few (or few observations in all, where a column costs little) every
    // column comes from differences of the gradient
    int n = dims[n_POS], q = dims[q_POS];
    bool all_columns = n < 5000 || 5.0 * q > n;
    int nevals = 0;
    // a nonlinear model's runs share a history of modes with the
    // evaluations that follow them (a new one for new columns)
    if (!newton && nonlin) {
        ModeHistory mh;
        if (!history_view(x, &mh)) new_history(x);
        nevals += nonlinear_scales(x, xv, np, p, d);
    }
    // the Newton steps' evaluations start from the modes predicted by
    // their slope at the last point with a gradient
    ModeSlope *ms = newton && canonical_glmm(x) ? mode_slope_alloc(q, nv) : nullptr;
    double fx = R_PosInf;
    bool evaluated = false;
    do {
        R_CheckUserInterrupt();
        if (newton && iv[0] == 2) {
            if (!evaluated || std::memcmp(xlast, xv, nv * sizeof(double))) {
                fx = evaluate_at(x, xv, np, p, ms);
                nevals++;
                std::memcpy(xlast, xv, nv * sizeof(double));
            }
            gradient_at(x, xv, np, p, g, &nevals);
            // RX at xv: for the fixed-effects block of the Hessian and the
            // slope of the modes
            if (!all_columns) update_RX(x);
            else if (ms) refresh_RX(x);
            if (ms) mode_slope(x, xv, np, p, ms);
            // The Hessian: from differences of the gradient at the first
            // step and wherever a scale factor is at its bound (where the
            // curvature decides whether it leaves it); in between a secant
            // update along the step taken, with the fixed-effects block
            // afresh
            bool at_bound = false;
            for (int k = 0; k < np; k++)
                if (b[2 * k] == 0 && xv[k] <= 0) at_bound = true;
            bool updated = false;
            if (have_g && !at_bound) {
                for (int k = 0; k < nv; k++) {
                    sstep[k] = xv[k] - xg[k];
                    ystep[k] = g[k] - gprev[k];
                }
                updated = secant_update(h, sstep, ystep, nv, gw);
                if (updated && !all_columns) fixef_block(x, h, np, p);
            }
            if (!updated)
                approx_hessian(x, xv, g, h, np, p, xlast, &nevals, gw, cols,
                               all_columns, b, ms);
            std::memcpy(gprev, g, nv * sizeof(double));
            std::memcpy(xg, xv, nv * sizeof(double));
            have_g = true;
            // converged to rounding: the step left would change the
            // criterion by less than its own rounding error, where PORT's
            // tests, comparing such changes, need not end
            double pred = newton_prediction(g, h, xv, b, nv, hwork);
            if (pred >= 0 && pred <= 1e-10 + 1e-14 * std::fabs(fx)) {
                iv[0] = port_rel_fn_conv;
                break;
            }
        } else {
            // as stats::nlminb does: a criterion that cannot be evaluated
            // is an infinitely bad point, which makes PORT shorten its step
            fx = evaluate_at(x, xv, np, p, ms);
            nevals++;
            std::memcpy(xlast, xv, nv * sizeof(double));
        }
        evaluated = true;
        S_nlminb_iterate(b, d, fx, g, h, iv, liv, lv, nv, v, xv);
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
    dims[convCode_POS] = iv[0];
    SEXP ans = Rf_protect(Rf_ScalarInteger(nevals));
    // the derivatives of the Newton steps at the final point, for the
    // caller's check of the end point
    if (have_g && !std::memcmp(xg, xv, nv * sizeof(double))) {
        SEXP gr = Rf_protect(Rf_allocVector(REALSXP, nv));
        SEXP hs = Rf_protect(Rf_allocMatrix(REALSXP, nv, nv));
        std::memcpy(REAL(gr), g, nv * sizeof(double));
        for (int i = 0; i < nv; i++)
            for (int j = 0; j < nv; j++) REAL(hs)[i + j * nv] = packed(h, i, j);
        Rf_setAttrib(ans, Rf_install("gradient"), gr);
        Rf_setAttrib(ans, Rf_install("hessian"), hs);
        Rf_unprotect(2);
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}
