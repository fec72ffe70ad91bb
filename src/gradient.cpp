// Gradient of the Laplace deviance of a generalized mixed model with a
// canonical link, in the covariance parameters and the fixed effects, at
// the conditional modes.
//
// Notation: A = Lambda' Z' (q x n, the slot A), u_b the effects in A's
// order (u holds them in L's permuted order), eta = offset + X beta +
// A' u_b, W the PIRLS weights, M = A W A' + I (L L' = P M P'), r = pw (y -
// mu).  The criterion is
//   D = dev(y, mu) + |u_b|^2 + log |M|
// at the mode, where A r = u_b.  With a canonical link W is the exact
// second derivative of the deviance in eta (halved), so the mode moves with
// the parameters by du/dphi = M^-1 (dA r - A W deta/dphi|_u), and the
// derivative of log |M| through the weights is sum_i h_i W'_i deta_i/dphi,
// h_i = a_i' M^-1 a_i (a_i column i of A), W' = dW/deta.  With
//   alpha = W' h,  v = M^-1 A alpha,  s = alpha - 2 r - W (A' v)
// that gives
//   dD/dbeta    = X' s,
//   dD/dtheta_k = s' dA_k' u_b + r' dA_k' v + 2 tr(M^-1 A W dA_k'),
// dA_k = dA/dtheta_k.  The entries of M^-1 the terms need lie on the
// pattern of A A', within that of the factor, so they come from a selected
// inversion of L.
//
// Column i of A holds, for each term t, the nc effects of one level:
// S T' z, z the term's row of the model matrix, T unit lower triangular
// and S diagonal (both in ST[[t]]): d/dS_jj gives e_j (T' z)_j and d/dT_kj
// (k > j) gives e_j z_k S_jj.
#include <cstring>
#include "agq_gradient.h"
#include "covfactor.h"
#include "glmm.h"
#include "gradient.h"
#include "pls.h"
#include "postvar.h"
#include "sparse_factor.h"
#include "work.h"

namespace {

// Index of row r in column j of the selected inverse (rows ascending after
// the diagonal), -1 when absent.
inline int column_find(const FactorColumns &fc, int j, int r)
{
    if (r == j) return fc.off[j];
    const int *rows = fc.rows + fc.ri[j];
    int lo = 0, hi = fc.len[j] - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (rows[mid] == r) return fc.off[j] + mid;
        if (rows[mid] < r) lo = mid + 1;
        else hi = mid - 1;
    }
    for (int e = 0; e < fc.len[j]; e++)   // unsorted rows: a plain search
        if (rows[e] == r) return fc.off[j] + e;
    return -1;
}

// Whether every column of A holds, for each term in order, the nc effects
// of exactly one level, in the positions of Zt's entries.
bool one_level_columns(SEXP x, const int *Gp, const int *nc, const int *nlev,
                       int nt)
{
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    int ncol = static_cast<int>(A->ncol);
    if (static_cast<int>(Zt->ncol) != ncol ||
        static_cast<int *>(Zt->p)[ncol] != Ap[ncol])
        return false;
    int per_col = 0;
    for (int k = 0; k < nt; k++) per_col += nc[k];
    for (int j = 0; j < ncol; j++)
        if (!one_level_column(Ai, Ap, j, per_col, Gp, nc, nlev, nt)) return false;
    return true;
}

}  // namespace

// laplace_gradient_ok: whether laplace_gradient serves x: a generalized
// model with a canonical link, the Laplace approximation, one parameter
// per observation and the usual layout of A.
bool laplace_gradient_ok(SEXP x)
{
    const int *dims = dims_of(x);
    if (!canonical_glmm(x) || dims[nAGQ_POS] != 1 || dims[s_POS] != 1 ||
        dims[useScale_POS] == 1)
        return false;
    int nt = dims[nt_POS];
    const int *Gp = slot_int(x, ruvo_GpSym);
    int *nc = reinterpret_cast<int *>(R_alloc(nt ? nt : 1, sizeof(int)));
    int *nlev = reinterpret_cast<int *>(R_alloc(nt ? nt : 1, sizeof(int)));
    ST_sizes(slot(x, ruvo_STSym), Gp, nullptr, nc, nlev);
    return one_level_columns(x, Gp, nc, nlev, nt);
}

// laplace_gradient: writes into grad (np + p values: the covariance
// parameters in the order of mer_ST_getPars, then the fixed effects) the
// gradient of deviance[devML] at the state update_dev left (modes, weights
// and factor current).  Returns false, grad untouched, when x is not
// served (laplace_gradient_ok, not checked again when served is true) or
// the selected inversion fails.  Two passes over the observations: the
// first forms alpha and A alpha, the second s and every sum of the
// gradient; r and W are read from the weights and residuals there.  With
// one effect per column (a random intercept) M^-1 enters only through its
// diagonal, read once in A's order.
bool laplace_gradient(SEXP x, double *grad, bool served)
{
    if (!served && !laplace_gradient_ok(x)) return false;
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], nt = dims[nt_POS],
        np = dims[np_POS];
    bool binomial = dims[vTyp_POS] == VAR_MU1MU;
    const int *Gp = slot_int(x, ruvo_GpSym);
    const double *mu = slot_real(x, ruvo_muSym), *y = slot_real(x, ruvo_ySym),
                 *pw = slot_real(x, ruvo_pWtSym), *X = slot_real(x, ruvo_XSym),
                 *sXwt = slot_real(x, ruvo_sqrtXWtSym),
                 *u = slot_real(x, ruvo_uSym);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i),
              *perm = static_cast<int *>(L->Perm);
    const double *Ax = static_cast<double *>(A->x),
                 *Zx = static_cast<double *>(Zt->x);
    const void *vmax = vmaxget();
    int *nc = work_int(nt), *nlev = work_int(nt), *iperm = work_int(q);
    double **st = reinterpret_cast<double **>(R_alloc(nt ? nt : 1, sizeof(double *)));
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    for (int k = 0; k < q; k++) iperm[perm ? perm[k] : k] = k;

    FactorColumns fc;
    factor_columns(L, &fc);
    int per_col = Ap[1] - Ap[0], ncmax = 1;
    for (int k = 0; k < nt; k++) if (nc[k] > ncmax) ncmax = nc[k];
    bool diag = per_col == 1;
    int *pp = work_int(per_col), *tpos = work_int(nt);
    double *cbuf = work_alloc<double>(ncmax), *zT = work_alloc<double>(ncmax),
           *gb = work_real(p);
    cholmod_dense cvd;
    // work memory of the size of the data outside R's heap, so that the
    // evaluations of a fit do not drive R's garbage collector: all R work
    // memory is taken before it, and nothing between its allocation and its
    // release raises an R error (CHOLMOD's report of the solves waits)
    size_t nnz = static_cast<size_t>(Ap[n]), un = static_cast<size_t>(n),
           uq = static_cast<size_t>(q);
    double *buf = R_Calloc(static_cast<size_t>(fc.xsize) + (diag ? 0 : nnz) + un +
                               4 * uq + 1,
                           double);
    double *Zs = buf;
    if (!selected_inverse(fc, q, Zs)) {
        R_Free(buf);
        vmaxset(vmax);
        return false;
    }
    // alpha = W' h, with e = M^-1 a_i on the entries of column i (a random
    // intercept's e is d_b a_i, d_b the diagonal of M^-1 at its level b).
    // The values of a level b of A's order lie side by side, so that an
    // observation reads its level's at once: lv[3b] = d_b, lv[3b + 1] the
    // sum of A alpha and then v_b, lv[3b + 2] = u_b; vl is v in L's order
    double *alpha = Zs + fc.xsize, *e = alpha + un, *lv = e + (diag ? 0 : nnz),
           *vl = lv + 3 * uq;
    if (diag)
        for (int b = 0; b < q; b++) lv[3 * b] = Zs[fc.off[iperm[b]]];
    for (int i = 0; i < n; i++) {
        int a0 = Ap[i];
        const double *ai = Ax + a0;
        double h = 0;
        if (diag) {
            h = lv[3 * Ai[a0]] * ai[0] * ai[0];
        } else {
            for (int a = 0; a < per_col; a++) pp[a] = iperm[Ai[a0 + a]];
            for (int a = 0; a < per_col; a++) {
                double acc = 0;
                for (int b = 0; b < per_col; b++) {
                    int lo = pp[a] < pp[b] ? pp[a] : pp[b],
                        hi = pp[a] < pp[b] ? pp[b] : pp[a];
                    int at = column_find(fc, lo, hi);
                    if (at < 0) {
                        R_Free(buf);
                        vmaxset(vmax);
                        return false;
                    }
                    acc += Zs[at] * ai[b];
                }
                e[a0 + a] = acc;
                h += ai[a] * acc;
            }
        }
        double w = sXwt[i] * sXwt[i],
               al = h * (binomial ? w * (1 - 2 * mu[i]) : w);
        alpha[i] = al;
        for (int a = 0; a < per_col; a++) lv[3 * Ai[a0 + a] + 1] += ai[a] * al;
    }
    // v = M^-1 A alpha: into L's order, solved, back into A's order
    for (int k = 0; k < q; k++) vl[k] = lv[3 * (perm ? perm[k] : k) + 1];
    CHM_DN cv = M_numeric_as_chm_dense(&cvd, vl, q, 1);
    chm_defer();
    bool solved = solve_in_place(CHOLMOD_L, L, cv) && solve_in_place(CHOLMOD_Lt, L, cv);
    ChmReport report = chm_take();
    if (!solved) {
        R_Free(buf);
        vmaxset(vmax);
        chm_raise(report);
        Rf_error(_("cholmod_solve failed"));
    }
    for (int k = 0; k < q; k++) {
        int b = perm ? perm[k] : k;
        lv[3 * b + 1] = vl[k];
        lv[3 * b + 2] = u[k];
    }
    // s = alpha - 2 r - W (A' v); dD/dbeta = X' s; the covariance
    // parameters from c = s u_b + r v + 2 W e on each term's entries and
    // the derivatives of S T' z
    std::memset(grad, 0, np * sizeof(double));
    for (int k = 0, pos = 0; k < nt; k++) {
        tpos[k] = pos;
        pos += nc[k] * (nc[k] + 1) / 2;
    }
    for (int i = 0; i < n; i++) {
        int a0 = Ap[i];
        double av = 0;
        for (int k = a0; k < Ap[i + 1]; k++) av += Ax[k] * lv[3 * Ai[k] + 1];
        double W = sXwt[i] * sXwt[i], ri = (pw ? pw[i] : 1.0) * (y[i] - mu[i]),
               si = alpha[i] - 2 * ri - W * av;
        for (int j = 0; j < p; j++) gb[j] += X[i + static_cast<size_t>(j) * n] * si;
        if (diag) {
            const double *l = lv + 3 * Ai[a0];
            double c0 = si * l[2] + ri * l[1] + 2 * W * (l[0] * Ax[a0]);
            grad[0] += c0 * Zx[a0];
            continue;
        }
        int pos = a0;
        for (int k = 0; k < nt; k++) {
            int m = nc[k];
            const double *stk = st[k], *z = Zx + pos;
            for (int a = 0; a < m; a++) {
                const double *l = lv + 3 * Ai[pos + a];
                cbuf[a] = si * l[2] + ri * l[1] + 2 * W * e[pos + a];
            }
            for (int jj = 0; jj < m; jj++) {
                double acc = z[jj];
                for (int kk = jj + 1; kk < m; kk++) acc += stk[kk + jj * m] * z[kk];
                zT[jj] = acc;
            }
            double *g = grad + tpos[k];
            for (int jj = 0; jj < m; jj++) g[jj] += cbuf[jj] * zT[jj];
            // strict lower triangle, column by column
            int off = m;
            for (int jj = 0; jj < m - 1; jj++) {
                double sj = stk[jj * (m + 1)] * cbuf[jj];
                for (int kk = jj + 1; kk < m; kk++) g[off++] += sj * z[kk];
            }
            pos += m;
        }
    }
    for (int j = 0; j < p; j++) grad[np + j] = gb[j];
    R_Free(buf);
    vmaxset(vmax);
    chm_raise(report);   // a warning of the solves
    return true;
}

// criterion_gradient_ok: whether criterion_gradient serves x: the Laplace
// approximation as laplace_gradient_ok says, and the adaptive quadrature
// of a canonical model with one grouping factor.
bool criterion_gradient_ok(SEXP x)
{
    const int *dims = dims_of(x);
    if (dims[nAGQ_POS] == 1) return laplace_gradient_ok(x);
    return canonical_glmm(x) && dims[nAGQ_POS] > 1 && dims[s_POS] == 1 &&
           dims[useScale_POS] != 1 && LENGTH(slot(x, ruvo_flistSym)) == 1;
}

// criterion_gradient: the gradient of the criterion (deviance[devML]) at
// the state the last evaluation left: the Laplace approximation's or the
// adaptive quadrature's.  False, grad untouched, when not available;
// served says that criterion_gradient_ok holds for x (not checked again).
bool criterion_gradient(SEXP x, double *grad, bool served)
{
    return dims_of(x)[nAGQ_POS] == 1 ? laplace_gradient(x, grad, served)
                                     : agq_gradient(x, grad);
}

// mer_gradient: the gradient of the criterion at the state the last
// evaluation left, or NULL when it is not available for the model.
SEXP mer_gradient(SEXP x)
{
    const int *dims = dims_of(x);
    int nv = dims[np_POS] + dims[p_POS];
    SEXP ans = PROTECT(Rf_allocVector(REALSXP, nv));
    bool ok = criterion_gradient(x, REAL(ans));
    UNPROTECT(1);
    return ok ? ans : R_NilValue;
}
