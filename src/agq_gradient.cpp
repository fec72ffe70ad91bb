// Gradient of the adaptive Gauss-Hermite deviance of a generalized mixed
// model with one grouping factor and a canonical link, in the covariance
// parameters and the fixed effects, at the conditional modes.
//
// Notation: A = Lambda' Z' (the slot A), W the PIRLS weights, W' = dW/deta,
// r = pw (y - mu), M = A W A' + I.  With one grouping factor M is block
// diagonal: level l has its m = q / nl effects and its block M_l, and the
// factor L of P M P' holds, on the level's positions in L's order, the
// Cholesky factor L_l of M_l in that order; the blocks are formed and
// factored here, densely, from A and the weights.  All per-level vectors
// and matrices below are in that order ("local" order of the level).  The
// deviance is
//   D = sum_l [ log |M_l| - 2 log sum_k w_k exp(-G_lk / 2) ],
// G_lk = g_l(nu_lk), g_l(u) = dev_l(y, mu(u)) + |u|^2 the level's penalized
// deviance, nu_lk = uhat_l + t_lk, t_lk = L_l^-T z_k, z_k the grid point k
// of the product rule in ghx (w_k the product of ghw over the effects, over
// pi^(m/2)).  With pi_lk = w_k exp(-G_lk / 2) / sum_k w_k exp(-G_lk / 2),
// the derivative in a parameter phi is
//   dD_l = tr(M_l^-1 dM_l) + sum_k pi_lk dG_lk,
//   dG_lk = dg_l/dphi (u fixed) + grad g_l(nu_lk)' (duhat + d(L_l^-T) z_k),
// where grad g(u) = 2 (u - A r(u)), the modes move by
//   duhat = M^-1 (dA rhat - A W (dA' uhat + X dbeta))     (implicit function)
// and d(L^-T) z = -L^-T dL' t with dL = L Phi(L^-1 dM L^-T) (Phi: lower
// triangle, diagonal halved).  The term through dL is -<dM, Q> with
//   C = sum_k pi_k t_k grad g_k',  Y = L' C L^-T,
//   Q = L^-T sym(Y) L^-1,  sym(Y)_cd = sym(Y)_dc = Y_cd / 2 (c >= d),
// so that with R = M^-1 - Q all the terms through dM read <dM, R>, and
//   dM = dA W A' + A W dA' + A diag(W' deta) A',
//   deta = dA' uhat + X dbeta + A' duhat.
// Collecting: alpha_i = W'_i a_i' R a_i, psi = sum_k pi_k grad g_k + A alpha,
// v = M^-1 psi (per level), rbar_i = sum_k pi_k r_i(nu_k), rho_i = sum_k
// pi_k r_i(nu_k) t_k, s_i = alpha_i - W_i a_i' v:
//   dD/dbeta    = X' (s - 2 rbar),
//   dD/dtheta_p = sum_i G_i' dA_p[, i],
//   G_i = 2 W_i R a_i + (s_i - 2 rbar_i) uhat + rhat_i v - 2 rho_i.
// For the single node 0 (the Laplace case) psi, Q and rho vanish and rbar
// is rhat.
//
// Column i of A holds, for each term t, the nc effects of the observation's
// level: S T' z, z the term's row of the model matrix, T unit lower
// triangular and S diagonal (both in ST[[t]]): d/dS_jj gives e_j (T' z)_j
// and d/dT_kj (k > j) gives e_j z_k S_jj.
#include <cmath>
#include <cstring>
#include "agq_gradient.h"
#include "covfactor.h"
#include "deviance.h"
#include "glmm.h"
#include "quadrature.h"
#include "vmath.h"

namespace {

constexpr double sqrt_pi = 1.7724538509055159;
constexpr double eps = 2.220446049250313e-16;   // smallest mean of the log link
constexpr int blk = 1024;                        // observations per block

// Work vectors of the size of the data, zeroed, outside R's heap (so that
// the gradients of a fit do not drive R's garbage collector), carved from
// one block: each slice names the pointer it sets and its length.  The
// block is allocated once all R work memory is taken and released on every
// return; nothing between the two raises an R error.
struct Slice {
    double **at;
    size_t n;
};

double *carve(Slice *sl, int ns)
{
    size_t total = 0;
    for (int k = 0; k < ns; k++) total += sl[k].n ? sl[k].n : 1;
    double *block = R_Calloc(total, double), *next = block;
    for (int k = 0; k < ns; k++) {
        *sl[k].at = next;
        next += sl[k].n ? sl[k].n : 1;
    }
    return block;
}

// Dense m x m helpers, column-major, L lower triangular.

// L L' = M (lower triangle of M read); false when not positive definite.
bool chol_lower(const double *M, double *L, int m)
{
    std::memset(L, 0, static_cast<size_t>(m) * m * sizeof(double));
    for (int j = 0; j < m; j++) {
        double s = M[j + j * m];
        for (int k = 0; k < j; k++) s -= L[j + k * m] * L[j + k * m];
        if (!(s > 0)) return false;
        double d = std::sqrt(s);
        L[j + j * m] = d;
        for (int i = j + 1; i < m; i++) {
            double t = M[i + j * m];
            for (int k = 0; k < j; k++) t -= L[i + k * m] * L[j + k * m];
            L[i + j * m] = t / d;
        }
    }
    return true;
}

// x <- L^-1 x
void solve_L(const double *L, double *x, int m)
{
    for (int i = 0; i < m; i++) {
        double s = x[i];
        for (int k = 0; k < i; k++) s -= L[i + k * m] * x[k];
        x[i] = s / L[i + i * m];
    }
}

// x <- L'^-1 x
void solve_Lt(const double *L, double *x, int m)
{
    for (int i = m - 1; i >= 0; i--) {
        double s = x[i];
        for (int k = i + 1; k < m; k++) s -= L[k + i * m] * x[k];
        x[i] = s / L[i + i * m];
    }
}

// B <- L'^-1 B L^-1 for a symmetric B (both triangles held); tmp m x m.
void congruence_inv(const double *L, double *B, double *tmp, int m)
{
    for (int j = 0; j < m; j++) solve_Lt(L, B + j * m, m);   // X = L^-T B
    for (int i = 0; i < m; i++)                                // tmp = X'
        for (int j = 0; j < m; j++) tmp[j + i * m] = B[i + j * m];
    for (int j = 0; j < m; j++) solve_Lt(L, tmp + j * m, m);  // L^-T X'
    for (int j = 0; j < m; j++)                                // symmetrize
        for (int i = 0; i < m; i++)
            B[i + j * m] = 0.5 * (tmp[i + j * m] + tmp[j + i * m]);
}

// g[codes[i] - 1] += v[i]: a run of one level is summed in a register
// (observations usually come level by level).
void add_by_level(double *g, const double *v, const int *codes, int n)
{
    if (n <= 0) return;
    int lev = codes[0] - 1;
    double s = 0;
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        if (l != lev) {
            g[lev] += s;
            s = 0;
            lev = l;
        }
        s += v[i];
    }
    g[lev] += s;
}

// Per-level change of the deviance residuals from the modes (mean muhat;
// lmhat: log muhat for Poisson, log of muhat or 1 - muhat for a binary
// response) to the node (mean mu, linear predictor eta), added to g:
// binomial 2 w (y log(muhat / mu) + (1 - y) log((1 - muhat) / (1 - mu))),
// Poisson 2 w (y log(muhat / mu) + mu - muhat), with log mu = eta where
// the inverse link did not clamp the mean.  The same logarithms as the
// deviance residuals, as differences (no sum of large terms cancels).
// r1, r2: work memory of n values (r2 used for proportions only).
void add_dev_change(double *g, bool binomial, bool binary, const double *y,
                    const double *pwt, const double *mu, const double *eta,
                    const double *muhat, const double *lmhat, const int *codes,
                    int n, double *r1, double *r2)
{
    if (binomial && binary) {
        // mu where y is 1, 1 - mu where it is 0 (exactly, without a branch)
        for (int i = 0; i < n; i++) r1[i] = y[i] * mu[i] + (1 - y[i]) * (1 - mu[i]);
        vlog(r1, r1, n);
        for (int i = 0; i < n; i++)
            r1[i] = (pwt ? 2 * pwt[i] : 2) * (lmhat[i] - r1[i]);
    } else if (binomial) {
        for (int i = 0; i < n; i++) {
            r1[i] = y[i] != 0 ? muhat[i] / mu[i] : 1;
            r2[i] = y[i] != 1 ? (1 - muhat[i]) / (1 - mu[i]) : 1;
        }
        vlog(r1, r1, n);
        vlog(r2, r2, n);
        for (int i = 0; i < n; i++)
            r1[i] = (pwt ? 2 * pwt[i] : 2) * (y[i] * r1[i] + (1 - y[i]) * r2[i]);
    } else {
        for (int i = 0; i < n; i++) {
            double lm = mu[i] > eps ? eta[i] : std::log(mu[i]);
            r1[i] = (pwt ? 2 * pwt[i] : 2) *
                    (y[i] * (lmhat[i] - lm) + (mu[i] - muhat[i]));
        }
    }
    add_by_level(g, r1, codes, n);
}

// The two passes over the observations at each node, for m effects per
// level (M = m, or 0 for any m): eta = etahat + a_i' t_l(i), and, with e_l
// the weight of the node for level l, rbar_i += e r_i and zeta_i += e r_i
// z_l(i).
template <int M>
void node_eta(double *eta, const double *etahat, const double *Ad,
              const double *tl, const int *codes, int n, int m_)
{
    const int m = M ? M : m_;
    for (int i = 0; i < n; i++) {
        const double *ai = Ad + static_cast<size_t>(i) * m,
                     *t = tl + static_cast<size_t>(codes[i] - 1) * m;
        double s = etahat[i];
        for (int a = 0; a < m; a++) s += ai[a] * t[a];
        eta[i] = s;
    }
}
template <int M>
void node_moments(double *rbar, double *zeta, const double *el,
                  const double *zl, const double *y, const double *mu,
                  const double *pwt, const int *codes, int n, int m_)
{
    const int m = M ? M : m_;
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        double er = el[l] * (pwt ? pwt[i] : 1) * (y[i] - mu[i]);
        const double *z = zl + static_cast<size_t>(l) * m;
        double *zi = zeta + static_cast<size_t>(i) * m;
        rbar[i] += er;
        for (int a = 0; a < m; a++) zi[a] += er * z[a];
    }
}

}  // namespace

// agq_gradient: the gradient of deviance[devML], the adaptive Gauss-Hermite
// deviance, in the covariance parameters (mer_ST_getPars order) and then
// the fixed effects, written into grad (np + p values).  Expects the state
// that update_dev leaves: PIRLS converged at the installed parameters, u at
// the modes and mu, muEta, sqrtXWt and L for them.  Supports a generalized
// model with the logit link and binomial variance or the log link and
// Poisson variance, nAGQ > 1, one grouping factor whose levels every term
// spans, and s = 1; otherwise, or after an evaluation that did not
// complete, returns false with grad untouched.  Reads the slots only.
bool agq_gradient(SEXP x, double *grad)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], nt = dims[nt_POS],
        np = dims[np_POS], K = dims[nAGQ_POS], lt = dims[lnkTyp_POS],
        vt = dims[vTyp_POS];
    const double *dv = dev_of(x);
    bool binomial = lt == LINK_LOGIT && vt == VAR_MU1MU;
    if (!binomial && !(lt == LINK_LOG && vt == VAR_MU)) return false;
    if (K < 2 || !slot_len(x, ruvo_muEtaSym) || slot_len(x, ruvo_VSym) ||
        dims[s_POS] != 1 || dims[useScale_POS] == 1 || q < 1 ||
        LENGTH(slot(x, ruvo_flistSym)) != 1 ||
        slot_len(x, ruvo_ghxSym) < K || slot_len(x, ruvo_ghwSym) < K ||
        slot_len(x, ruvo_sqrtXWtSym) != n || dims[evalStatus_POS] != EVAL_OK ||
        !R_finite(dv[devML_POS]))
        return false;
    SEXP fl = VECTOR_ELT(slot(x, ruvo_flistSym), 0);
    if (LENGTH(fl) != n) return false;
    int nl = LENGTH(Rf_getAttrib(fl, R_LevelsSymbol));
    if (nl < 1 || q % nl) return false;
    int m = q / nl;
    const int *codes = INTEGER(fl), *Gp = slot_int(x, ruvo_GpSym);
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    int *counter = static_cast<int *>(alloca(m * sizeof(int)));
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    CHM_FR Lf = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    for (int t = 0; t < nt; t++)
        if (nlev[t] != nl) return false;
    const int *perm = static_cast<int *>(Lf->Perm);
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i),
              *Zp = static_cast<int *>(Zt->p), *Zi = static_cast<int *>(Zt->i);
    const double *Ax = static_cast<double *>(A->x),
                 *Zx = static_cast<double *>(Zt->x);
    if (static_cast<int>(A->ncol) != n || static_cast<int>(Zt->ncol) != n)
        return false;
    for (int i = 0; i < n; i++)
        if (codes[i] < 1 || codes[i] > nl) return false;

    const double *u = slot_real(x, ruvo_uSym), *y = slot_real(x, ruvo_ySym),
                 *pwt = slot_real(x, ruvo_pWtSym),
                 *muhat = slot_real(x, ruvo_muSym),
                 *etahat = slot_real(x, ruvo_etaSym),
                 *sXwt = slot_real(x, ruvo_sqrtXWtSym),
                 *X = slot_real(x, ruvo_XSym), *ghx = slot_real(x, ruvo_ghxSym),
                 *ghw = slot_real(x, ruvo_ghwSym);
    size_t mm = static_cast<size_t>(m) * m, nm = static_cast<size_t>(n) * m;
    // every effect of an observation belongs to its level: one factor
    for (int i = 0; i < n; i++)
        for (int k = Ap[i]; k < Ap[i + 1]; k++)
            if (Ai[k] % nl != codes[i] - 1) return false;
    bool binary = true;
    for (int i = 0; i < n && binary; i++) binary = y[i] == 0 || y[i] == 1;
    const void *vmax = vmaxget();
    // local order of each level: its effects in ascending positions of L
    int *eff = reinterpret_cast<int *>(R_alloc(q, sizeof(int)));
    int *loc = reinterpret_cast<int *>(R_alloc(q, sizeof(int)));
    int *fill = reinterpret_cast<int *>(R_alloc(nl, sizeof(int)));
    int *poff = reinterpret_cast<int *>(R_alloc(nt ? nt : 1, sizeof(int)));
    double *uh, *Ad, *Mb, *Lb, *tmp, *g, *acc, *el, *Z1, *Z2, *zl, *tl, *eta,
        *mu, *muEta, *rbar, *zeta, *r1, *r2, *lmhat, *Ar, *Pm, *psi, *Rb, *v,
        *Mi, *Y, *gr, *Gl, *Ge, *ze;
    bool need_lmhat = !binomial || binary;
    Slice slices[] = {
        {&uh, size_t(q)}, {&Ad, nm}, {&Mb, nl * mm}, {&Lb, nl * mm}, {&tmp, mm},
        {&g, size_t(nl)}, {&acc, size_t(nl)}, {&el, size_t(nl)}, {&Z1, size_t(q)},
        {&Z2, nl * mm}, {&zl, size_t(q)}, {&tl, size_t(q)}, {&eta, size_t(blk)},
        {&mu, size_t(n)}, {&muEta, size_t(blk)}, {&rbar, size_t(n)}, {&zeta, nm},
        {&r1, size_t(blk)}, {&r2, size_t(blk)},
        {&lmhat, need_lmhat ? size_t(n) : 0}, {&Ar, size_t(q)}, {&Pm, nl * mm},
        {&psi, size_t(q)}, {&Rb, nl * mm}, {&v, size_t(q)}, {&Mi, mm}, {&Y, mm},
        {&gr, size_t(np + p)}, {&Gl, size_t(m)}, {&Ge, size_t(m)}, {&ze, size_t(m)}};
    double *block = carve(slices, sizeof slices / sizeof slices[0]);
    if (!need_lmhat) lmhat = nullptr;
    std::memset(fill, 0, nl * sizeof(int));
    for (int i = 0; i < q; i++) {
        int r = perm ? perm[i] : i, l = r % nl, e = r / nl, a = fill[l]++;
        eff[l * m + a] = e;
        loc[l * m + e] = a;
        uh[l * m + a] = u[i];
    }
    // A's columns, dense per observation in its level's local order
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        for (int k = Ap[i]; k < Ap[i + 1]; k++)
            Ad[i * m + loc[l * m + Ai[k] / nl]] = Ax[k];
    }
    // the blocks M_l = A_l W A_l' + I and their factors
    for (int i = 0; i < n; i++) {
        double *Ml = Mb + (codes[i] - 1) * mm;
        const double *ai = Ad + i * m;
        double w = sXwt[i] * sXwt[i];
        for (int b = 0; b < m; b++) {
            double wb = w * ai[b];
            for (int a = b; a < m; a++) Ml[a + b * m] += ai[a] * wb;
        }
    }
    for (int l = 0; l < nl; l++) {
        double *Ml = Mb + l * mm;
        for (int a = 0; a < m; a++) Ml[a + a * m] += 1;
        if (!chol_lower(Ml, Lb + l * mm, m)) {
            R_Free(block);
            vmaxset(vmax);
            return false;
        }
    }

    // ---- the grid: weighted sums over the nodes, relative to the modes ----
    if (binomial && binary) {
        for (int i = 0; i < n; i++)
            lmhat[i] = y[i] * muhat[i] + (1 - y[i]) * (1 - muhat[i]);
        vlog(lmhat, lmhat, n);
    } else if (!binomial) {
        for (int i = 0; i < n; i++)
            lmhat[i] = muhat[i] > eps ? etahat[i] : std::log(muhat[i]);
    }
    double norm = std::pow(sqrt_pi, m);
    grid_first(counter, m);
    while (grid_more(counter, m, K)) {
        double wk = grid_weight(counter, m, ghw) / norm;
        for (int l = 0; l < nl; l++) {
            double *z = zl + l * m, *t = tl + l * m, s = 0;
            for (int a = 0; a < m; a++) t[a] = z[a] = ghx[counter[eff[l * m + a]]];
            solve_Lt(Lb + l * mm, t, m);
            for (int a = 0; a < m; a++) s += t[a] * (2 * uh[l * m + a] + t[a]);
            g[l] = s;   // |uhat + t|^2 - |uhat|^2
        }
        // linear predictor, means and deviance changes in blocks of
        // observations that stay in the cache
        for (int i0 = 0; i0 < n; i0 += blk) {
            int len = n - i0 < blk ? n - i0 : blk;
            size_t o = i0, oa = o * m;
            if (m == 1) node_eta<1>(eta, etahat + o, Ad + oa, tl, codes + o, len, m);
            else if (m == 2) node_eta<2>(eta, etahat + o, Ad + oa, tl, codes + o, len, m);
            else node_eta<0>(eta, etahat + o, Ad + oa, tl, codes + o, len, m);
            compute_linkinv(mu + o, muEta, eta, len, lt);
            add_dev_change(g, binomial, binary, y + o, pwt ? pwt + o : nullptr,
                           mu + o, eta, muhat + o, lmhat ? lmhat + o : nullptr,
                           codes + o, len, r1, r2);
        }
        for (int l = 0; l < nl; l++) {
            double e = wk * std::exp(-0.5 * g[l]);
            const double *z = zl + l * m;
            double *z1 = Z1 + l * m, *z2 = Z2 + l * mm;
            el[l] = e;
            acc[l] += e;
            for (int b = 0; b < m; b++) {
                double eb = e * z[b];
                z1[b] += eb;
                for (int a = b; a < m; a++) z2[a + b * m] += z[a] * eb;
            }
        }
        if (m == 1) node_moments<1>(rbar, zeta, el, zl, y, mu, pwt, codes, n, m);
        else if (m == 2) node_moments<2>(rbar, zeta, el, zl, y, mu, pwt, codes, n, m);
        else node_moments<0>(rbar, zeta, el, zl, y, mu, pwt, codes, n, m);
        grid_next(counter, m, K);
    }

    // ---- per level: tbar, the second moments, then psi, Q and R ----
    for (int l = 0; l < nl; l++) {
        double f = 1 / acc[l], *z1 = Z1 + l * m, *z2 = Z2 + l * mm;
        for (int a = 0; a < m; a++) z1[a] *= f;
        for (int b = 0; b < m; b++)
            for (int a = b; a < m; a++) {
                z2[a + b * m] *= f;
                z2[b + a * m] = z2[a + b * m];
            }
        solve_Lt(Lb + l * mm, z1, m);                  // tbar
        congruence_inv(Lb + l * mm, z2, tmp, m);       // sum pi t t'
    }
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        double f = 1 / acc[l], *zi = zeta + i * m;
        const double *ai = Ad + i * m;
        rbar[i] *= f;
        for (int a = 0; a < m; a++) zi[a] *= f;
        solve_Lt(Lb + l * mm, zi, m);                  // rho_i
        double *ar = Ar + l * m, *P = Pm + l * mm;
        for (int b = 0; b < m; b++) {
            ar[b] += ai[b] * rbar[i];
            for (int a = 0; a < m; a++) P[a + b * m] += zi[a] * ai[b];
        }
    }
    for (int l = 0; l < nl; l++) {
        const double *Ll = Lb + l * mm, *tb = Z1 + l * m, *ul = uh + l * m,
                     *T2 = Z2 + l * mm, *P = Pm + l * mm;
        double *R = Rb + l * mm;
        for (int a = 0; a < m; a++)
            psi[l * m + a] = 2 * (ul[a] + tb[a] - Ar[l * m + a]);
        // C = 2 (tbar uhat' + T2 - P), then Y = L' C L^-T
        for (int b = 0; b < m; b++)
            for (int a = 0; a < m; a++)
                tmp[b + a * m] = 2 * (tb[a] * ul[b] + T2[a + b * m] - P[a + b * m]);
        for (int a = 0; a < m; a++) solve_L(Ll, tmp + a * m, m);   // (C L^-T)'
        for (int b = 0; b < m; b++)
            for (int a = 0; a < m; a++) {
                double s = 0;   // (L' C L^-T)[a, b] = sum_c L[c, a] tmp[b, c]
                for (int cc = a; cc < m; cc++) s += Ll[cc + a * m] * tmp[b + cc * m];
                Y[a + b * m] = s;
            }
        for (int b = 0; b < m; b++)
            for (int a = b; a < m; a++)
                R[a + b * m] = R[b + a * m] = 0.5 * Y[a + b * m];
        congruence_inv(Ll, R, tmp, m);                 // Q
        std::memset(Mi, 0, mm * sizeof(double));
        for (int a = 0; a < m; a++) Mi[a + a * m] = 1;
        congruence_inv(Ll, Mi, tmp, m);                // M^-1
        for (size_t k = 0; k < mm; k++) R[k] = Mi[k] - R[k];
    }
    // alpha, and psi + A alpha; then v = M^-1 psi
    double *alpha = mu;     // the node's means are no longer needed
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        const double *ai = Ad + i * m, *R = Rb + l * mm;
        double w = sXwt[i] * sXwt[i], h = 0;
        for (int b = 0; b < m; b++) {
            double s = 0;
            for (int a = 0; a < m; a++) s += R[a + b * m] * ai[a];
            h += s * ai[b];
        }
        alpha[i] = (binomial ? w * (1 - 2 * muhat[i]) : w) * h;
        for (int a = 0; a < m; a++) psi[l * m + a] += ai[a] * alpha[i];
    }
    for (int l = 0; l < nl; l++) {
        std::memcpy(v + l * m, psi + l * m, m * sizeof(double));
        solve_L(Lb + l * mm, v + l * m, m);
        solve_Lt(Lb + l * mm, v + l * m, m);
    }

    // ---- assembly ----
    for (int t = 0, pos = 0; t < nt; t++) {
        poff[t] = pos;
        pos += nc[t] * (nc[t] + 1) / 2;
    }
    for (int i = 0; i < n; i++) {
        int l = codes[i] - 1;
        const double *ai = Ad + i * m, *R = Rb + l * mm, *vl = v + l * m,
                     *ul = uh + l * m, *rho = zeta + i * m;
        double w = sXwt[i] * sXwt[i], av = 0;
        for (int a = 0; a < m; a++) av += ai[a] * vl[a];
        double s = alpha[i] - w * av, sb = s - 2 * rbar[i],
               rh = (pwt ? pwt[i] : 1) * (y[i] - muhat[i]);
        for (int jj = 0; jj < p; jj++) gr[np + jj] += X[i + static_cast<size_t>(jj) * n] * sb;
        for (int a = 0; a < m; a++) {
            double ra = 0;
            for (int b = 0; b < m; b++) ra += R[a + b * m] * ai[b];
            Gl[a] = 2 * w * ra + sb * ul[a] + rh * vl[a] - 2 * rho[a];
        }
        std::memset(ze, 0, m * sizeof(double));
        for (int a = 0; a < m; a++) Ge[eff[l * m + a]] = Gl[a];
        for (int k = Zp[i]; k < Zp[i + 1]; k++) ze[Zi[k] / nl] = Zx[k];
        for (int t = 0; t < nt; t++) {
            int e0 = Gp[t] / nl, nct = nc[t], pos = poff[t] + nct;
            const double *S = st[t], *G = Ge + e0, *z = ze + e0;
            for (int j = 0; j < nct; j++) {
                double Tz = z[j];
                for (int k = j + 1; k < nct; k++) Tz += S[k + j * nct] * z[k];
                gr[poff[t] + j] += G[j] * Tz;
            }
            for (int j = 0; j < nct - 1; j++)
                for (int k = j + 1; k < nct; k++)
                    gr[pos++] += G[j] * z[k] * S[j * (nct + 1)];
        }
    }
    std::memcpy(grad, gr, (np + p) * sizeof(double));
    R_Free(block);
    vmaxset(vmax);
    return true;
}

// mer_agq_gradient: evaluates the deviance at the installed parameters
// (update_dev) and returns its gradient (agq_gradient), or NULL where that
// is not supported.
SEXP mer_agq_gradient(SEXP x)
{
    const int *dims = dims_of(x);
    update_dev(x);
    SEXP ans = Rf_protect(Rf_allocVector(REALSXP, dims[np_POS] + dims[p_POS]));
    bool ok = agq_gradient(x, REAL(ans));
    Rf_unprotect(1);
    return ok ? ans : R_NilValue;
}
