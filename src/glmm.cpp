// Generalized and nonlinear mixed models: inverse links, variance functions
// and deviance residuals by code, the conditional mean update (with the
// evaluation of a nonlinear model in an R environment), penalized
// iteratively reweighted least squares and the Gauss-Hermite rule.
#include <Rmath.h>
#include <cmath>
#include <cstring>
#include "glmm.h"
#include "pls.h"
#include "sparse_factor.h"
#include "xprod.h"
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include "vmath.h"

// ===================== family functions =====================

namespace {
constexpr double eps = 2.220446049250313e-16;          // 2^-52
constexpr double one_m_eps = 0.9999999999999998;       // 1 - 2^-52
constexpr double inv_eps = 4503599627370496.0;          // 2^52
constexpr double eta_lo = -30, eta_hi = 30;             // logit/cloglog clamps

// probit thresholds: thr = qnorm(eps) and -thr; 0 means not yet computed
double probit_lo = 0, probit_hi = 0;


// exp(eta) with the clamps of the logit and complementary log-log links
inline double clamped_exp(double eta)
{
    return eta < eta_lo ? eps : (eta > eta_hi ? inv_eps : std::exp(eta));
}
}  // namespace

// compute_linkinv: mu[i] = g^-1(eta[i]) and muEta[i] = dmu/deta for the
// link code lnkTyp, i = 0 .. n-1 in order.  n = 0 writes nothing and
// raises nothing, whatever the code; otherwise an unknown or unwritten link
// stops with an error.
void compute_linkinv(double *mu, double *muEta, const double *eta, int n,
                     int lnkTyp)
{
    if (n <= 0) return;
    switch (lnkTyp) {
    case LINK_LOGIT:
        vlogit(mu, muEta, eta, n, eta_lo, eta_hi, eps, inv_eps);
        break;
    case LINK_PROBIT:
        if (!probit_lo) {
            probit_lo = Rf_qnorm5(eps, 0, 1, 1, 0);
            probit_hi = -probit_lo;
        }
        for (int i = 0; i < n; i++) {
            double et = eta[i], d = Rf_dnorm4(et, 0, 1, 0);
            mu[i] = et < probit_lo ? eps
                  : (et > probit_hi ? one_m_eps : Rf_pnorm5(et, 0, 1, 1, 0));
            muEta[i] = d < eps ? eps : d;
        }
        break;
    case LINK_CAUCHIT:
        Rf_error(_("cauchit link not yet coded"));
        break;
    case LINK_CLOGLOG:
        for (int i = 0; i < n; i++) {
            double et = eta[i], e = clamped_exp(et), m;
            if (et < eta_lo) {
                mu[i] = eps;
            } else if (et > eta_hi) {
                mu[i] = one_m_eps;
            } else {
                m = -std::expm1(-e);
                mu[i] = m < eps ? eps : (m < one_m_eps ? m : one_m_eps);
            }
            muEta[i] = std::exp(-e) * e;
        }
        break;
    case LINK_IDENTITY:
        std::memcpy(mu, eta, n * sizeof(double));
        for (int i = 0; i < n; i++) muEta[i] = 1;
        break;
    case LINK_LOG:
        vexp(mu, eta, n);
        for (int i = 0; i < n; i++) {
            double e = mu[i];
            mu[i] = muEta[i] = eps > e ? eps : e;
        }
        break;
    case LINK_SQRT:
        for (int i = 0; i < n; i++) {
            double et = eta[i];
            mu[i] = et * et;
            muEta[i] = et + et;
        }
        break;
    case LINK_SQUARE:
        for (int i = 0; i < n; i++) {
            double e = std::sqrt(eta[i]);
            mu[i] = e;
            muEta[i] = 1 / (e + e);
        }
        break;
    case LINK_INVERSE:
        for (int i = 0; i < n; i++) {
            double et = eta[i];
            mu[i] = 1 / et;
            muEta[i] = -1 / (et * et);
        }
        break;
    default:
        Rf_error(_("General form of the inverse link not yet written"));
    }
}

// compute_var: var[i] = V(mu[i]) for the variance code vTyp.  A mean
// outside the function's range stops with an error naming it and its
// 0-based index (a NaN mean passes and gives NaN); n = 0 raises nothing.
void compute_var(double *var, const double *mu, int n, int vTyp)
{
    if (n <= 0) return;
    switch (vTyp) {
    case VAR_CONST:
        for (int i = 0; i < n; i++) var[i] = 1;
        break;
    case VAR_MU1MU:
        for (int i = 0; i < n; i++) {
            double m = mu[i];
            if (m <= 0 || m >= 1)
                Rf_error(_("mu[i] must be in the range (0,1): mu = %g, i = %d"),
                         m, i);
            var[i] = (1 - m) * m;
        }
        break;
    case VAR_MU:
    case VAR_MU2:
    case VAR_MU3:
        for (int i = 0; i < n; i++) {
            double m = mu[i];
            if (m <= 0)
                Rf_error(_("mu[i] must be positive: mu = %g, i = %d"), m, i);
            var[i] = vTyp == VAR_MU ? m : (vTyp == VAR_MU2 ? m * m : (m * m) * m);
        }
        break;
    default:
        Rf_error(_("Unknown vTyp value %d"), vTyp);
    }
}

// dev_resids: adds the deviance contribution of observation i to
// ans[fac[i] - 1] (or ans[0] when fac is null), for i = 0 .. n-1; pWt null
// means unit weights.  ans is not cleared.  Returns ans.  The logarithms
// are taken a block at a time; y log(y / mu) is exactly 0 when y is 0.
double *dev_resids(const double *mu, const double *pWt, const double *y,
                   int n, int vTyp, double *ans, const int *fac)
{
    constexpr int blk = 256;
    double l1[blk], l2[blk];
    if (n <= 0) return ans;
    if (vTyp < VAR_CONST || vTyp > VAR_MU3)
        Rf_error(_("Unknown vTyp value %d"), vTyp);
    for (int i0 = 0; i0 < n; i0 += blk) {
        int m = n - i0 < blk ? n - i0 : blk;
        const double *yb = y + i0, *mb = mu + i0;
        // the logarithms that enter: for a block of 0/1 responses one of
        // the two binomial terms is 0 and the other -log(mu) or -log(1 -
        // mu); otherwise the log ratios, with ratio 1 where a term is 0
        bool binary = vTyp == VAR_MU1MU && vbinary_neglog(l1, yb, mb, m);
        if (vTyp == VAR_MU1MU && !binary) {
            for (int k = 0; k < m; k++) {
                l1[k] = yb[k] == 0 ? 1 : yb[k] / mb[k];
                l2[k] = 1 - yb[k] == 0 ? 1 : (1 - yb[k]) / (1 - mb[k]);
            }
            vlog(l1, l1, m);
            vlog(l2, l2, m);
        } else if (vTyp == VAR_MU || vTyp == VAR_MU2) {
            for (int k = 0; k < m; k++)
                l1[k] = vTyp == VAR_MU && yb[k] == 0 ? 1 : yb[k] / mb[k];
            vlog(l1, l1, m);
        }
        if (binary) {
            for (int k = 0; k < m; k++) {
                double wt = pWt ? pWt[i0 + k] : 1;
                l1[k] *= wt + wt;
            }
        }
        for (int k = 0; k < m && !binary; k++) {
            int i = i0 + k;
            double wt = pWt ? pWt[i] : 1, yi = yb[k], mi = mb[k], r = yi - mi, v;
            switch (vTyp) {
            case VAR_CONST:
                v = (wt * r) * r;
                break;
            case VAR_MU1MU:
                v = ((yi == 0 ? 0 : yi * l1[k]) +
                     (1 - yi == 0 ? 0 : (1 - yi) * l2[k])) * (wt + wt);
                break;
            case VAR_MU:
                v = ((yi == 0 ? 0 : yi * l1[k]) - r) * (wt + wt);
                break;
            case VAR_MU2:
                v = (r / mi - l1[k]) * (wt + wt);
                break;
            default:  // VAR_MU3
                v = ((r * r) * wt) / ((yi * mi) * mi);
            }
            l1[k] = v;
        }
        // the contributions in order; a run of one level is summed in a
        // register (the same sums as adding each to its level)
        const int *fb = fac ? fac + i0 : nullptr;
        int lev = fb ? fb[0] - 1 : 0;
        double acc = ans[lev];
        for (int k = 0; k < m; k++) {
            int lk = fb ? fb[k] - 1 : 0;
            if (lk != lev) {
                ans[lev] = acc;
                lev = lk;
                acc = ans[lev];
            }
            acc += l1[k];
        }
        ans[lev] = acc;
    }
    return ans;
}

// ===================== conditional mean update =====================

// The nonlinear-model protocol: installs the parameter blocks of gamma
// (n * s values) into the parameter vectors of env named by V's columns,
// evaluates nlmodel there and copies its value into eta and its "gradient"
// attribute into V.  A parameter vector that R code may also hold (a model
// function that kept its argument) is not written: a fresh vector takes
// its place in env.  Errors name what is wrong; the vectors in env keep
// the new values after an error of the evaluation.
static void eval_nlmodel(SEXP x, const double *gamma, int n, int s)
{
    SEXP Vs = slot(x, ruvo_VSym), env = slot(x, ruvo_envSym);
    SEXP dn = Rf_getAttrib(Vs, R_DimNamesSymbol);
    SEXP pnames = Rf_isNull(dn) ? R_NilValue : VECTOR_ELT(dn, 1);
    if (!Rf_isString(pnames) || LENGTH(pnames) != s)
        Rf_error(_("Slot V must be a matrix with %d named columns"), s);
    for (int j = 0; j < s; j++) {
        const char *nm = CHAR(STRING_ELT(pnames, j));
        SEXP sym = Rf_install(nm), var = Rf_findVarInFrame(env, sym);
        if (!Rf_isReal(var) || LENGTH(var) != n)
            Rf_error(_("Parameter %s in the environment must be a length %d "
                       "numeric vector"), nm, n);
        if (MAYBE_SHARED(var)) {
            var = Rf_protect(Rf_allocVector(REALSXP, n));
            Rf_defineVar(sym, var, env);
            Rf_unprotect(1);
        }
        std::memcpy(REAL(var), gamma + static_cast<size_t>(j) * n,
                    n * sizeof(double));
    }
    SEXP val = Rf_protect(Rf_eval(slot(x, ruvo_nlmodelSym), env));
    if (!Rf_isReal(val) || LENGTH(val) != n)
        Rf_error(_("evaluated model is not a numeric vector of length %d"), n);
    SEXP gr = Rf_getAttrib(val, ruvo_gradientSym);
    if (!Rf_isReal(gr) || !Rf_isMatrix(gr))
        Rf_error(_("gradient attribute of evaluated model must be a numeric "
                   "matrix"));
    const int *gdims = INTEGER(Rf_getAttrib(gr, R_DimSymbol));
    if (gdims[0] != n || gdims[1] != s)
        Rf_error(_("gradient matrix must be of size %d by %d"), n, s);
    std::memcpy(REAL(slot(x, ruvo_etaSym)), REAL(val), n * sizeof(double));
    std::memcpy(REAL(Vs), REAL(gr), static_cast<size_t>(n) * s * sizeof(double));
    Rf_unprotect(1);
}

// update_eta_mu: eta (or the evaluated nonlinear model and its gradient
// V), mu and muEta (generalized models) from fixef, u and A; nothing else.
// pu, when given, is scratch of q doubles for P'u (else taken from and
// given back to the C heap).
void update_eta_mu(SEXP x, double *pu)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], s = dims[s_POS],
        ns = n * s;
    double *eta = slot_real(x, ruvo_etaSym), *mu = slot_real(x, ruvo_muSym),
           *muEta = slot_real(x, ruvo_muEtaSym), *off = slot_real(x, ruvo_offsetSym),
           *u = slot_real(x, ruvo_uSym), *X = slot_real(x, ruvo_XSym),
           *fixef = slot_real(x, ruvo_fixefSym);
    bool nonlinear = slot_len(x, ruvo_VSym) > 0;
    sync_slots(x);
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    R_CheckStack();
    const void *vmax = vmaxget();
    double *target = eta;
    if (nonlinear)
        target = reinterpret_cast<double *>(R_alloc(ns ? ns : 1, sizeof(double)));
    // target = offset + X fixef, the columns added in order over blocks of
    // rows that stay in the first-level cache
    constexpr int blk = 512;
    for (int i0 = 0; i0 < ns; i0 += blk) {
        int m = ns - i0 < blk ? ns - i0 : blk;
        double *t = target + i0;
        if (off) std::memcpy(t, off + i0, m * sizeof(double));
        else std::memset(t, 0, m * sizeof(double));
        for (int j = 0; j < p; j++) {
            const double *Xj = X + i0 + static_cast<size_t>(j) * ns;
            double bj = fixef[j];
            for (int k = 0; k < m; k++) t[k] += Xj[k] * bj;
        }
    }
    // P'u (element k of u belongs at row Perm[k]), then target += A' P'u;
    // nothing from the allocation to the release raises an R error
    bool own = !pu;
    if (own) pu = R_Calloc(q ? q : 1, double);
    const int *perm = static_cast<int *>(L->Perm);
    for (int k = 0; k < q; k++) pu[perm ? perm[k] : k] = u[k];
    tsdmult_add(target, A, pu);
    if (own) R_Free(pu);
    if (nonlinear) eval_nlmodel(x, target, n, s);
    if (muEta) compute_linkinv(mu, muEta, eta, n, dims[lnkTyp_POS]);
    else std::memcpy(mu, eta, n * sizeof(double));
    vmaxset(vmax);
}

// update_mu: eta (or the evaluated nonlinear model and its gradient V),
// mu, muEta and var (generalized models), resid and the sums of squares
// wrss, sumSqU, pwrss with sigmaML and sigmaREML, from fixef, u and A.  The
// weights sqrtrWt and sqrtXWt are not touched.  Returns pwrss.
double update_mu(SEXP x, double *pu)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS];
    double *d = dev_of(x), *mu = slot_real(x, ruvo_muSym),
           *srwt = slot_real(x, ruvo_sqrtrWtSym), *res = slot_real(x, ruvo_residSym),
           *u = slot_real(x, ruvo_uSym), *y = slot_real(x, ruvo_ySym);
    bool nonlinear = slot_len(x, ruvo_VSym) > 0,
         glmm = slot_len(x, ruvo_muEtaSym) > 0;
    update_eta_mu(x, pu);
    if (glmm) compute_var(slot_real(x, ruvo_varSym), mu, n, dims[vTyp_POS]);
    set_pwrss(d, weighted_resid(res, srwt, y, mu, n), sum_sq(u, q));
    set_sigmas(d, n, p, !nonlinear && !glmm);
    return d[pwrss_POS];
}

SEXP mer_update_mu(SEXP x) { return Rf_ScalarReal(update_mu(x)); }

// ===================== PIRLS =====================

// canonical_glmm: a generalized model whose link is the canonical one of
// its variance (binomial with logit, Poisson with log): the penalized
// deviance is strictly convex in u, so that its mode is unique, and the
// PIRLS weights are its exact second derivatives.
//
// warm_start_ok: whether PIRLS may start from the modes in u: a canonical
// model (the iteration ends at the unique mode from any start) or a
// nonlinear one (the modes of the last evaluation, at parameters close by,
// are the nearest start to the mode that the iteration from 0 reaches; its
// Gauss-Newton steps are costly, each evaluating the model in R), whose u
// holds finite values.
bool canonical_glmm(SEXP x)
{
    const int *dims = dims_of(x);
    if (!slot_len(x, ruvo_muEtaSym) || slot_len(x, ruvo_VSym)) return false;
    int lt = dims[lnkTyp_POS], vt = dims[vTyp_POS];
    return (lt == LINK_LOGIT && vt == VAR_MU1MU) ||
           (lt == LINK_LOG && vt == VAR_MU);
}

static bool warm_start_ok(SEXP x)
{
    const int *dims = dims_of(x);
    if (!canonical_glmm(x) && !slot_len(x, ruvo_VSym)) return false;
    const double *u = slot_real(x, ruvo_uSym);
    for (int k = 0, q = dims[q_POS]; k < q; k++)
        if (!R_finite(u[k])) return false;
    return true;
}

// pirls: conditional modes of u for the current A and fixef by
// Gauss-Newton steps with step halving, starting from u = 0 (or from the
// u held, when warm is true and warm_start_ok); L, the weights and
// everything update_mu writes follow.  Returns the number of accepted
// updates and sets *converged: true at convergence (also when no step
// lowers pwrss any more while the remaining decrease is below stall_tol,
// which is convergence to rounding error: u is then put back at the last
// accepted point); false when no step among 17 lowers pwrss short of that,
// when more than 300 iterations were taken or when the factor is not
// positive definite (weights that are not finite).  A warm start that does
// not converge is repeated from u = 0.  A linear model returns 0,
// converged, with nothing changed.  Prints a trace line per try when
// dims[verbose] < 0.  Every factorization adds 1 to deviance[nPIRLS].
//
// The modes, and with them the deviance, must not depend on the start:
// the test crit < conv_tol leaves errors of order sqrt(conv_tol) in u,
// which the log-determinant carries to first order, so the step found at
// the converging test is still taken (a full Newton step, which squares
// the error) and the weights and factor are refreshed for it.  A nonlinear
// model's Gauss-Newton steps shrink the error by a factor (about 0.1 where
// the model bends most, as Theoph's) rather than square it; where the step
// found is already below 1e-2 of the tolerance's (crit < final_tol), it is
// smaller than what that last step would leave, and it is not taken: the
// evaluation of the model that decided convergence is the final one.

// anderson_point: records the point x and its Gauss-Newton step f (q
// values each) as the newest of at most m + 1 in the history hx, hf (*nh
// of them held, newest last) and, when at least two are held, writes into
// out the mixed point x + f - (dX + dF) g, g minimizing |f - dF g| over
// the differences dX, dF of consecutive points and steps; returns whether
// it wrote one.  O(q m^2).
static bool anderson_point(const double *x, const double *f, int q, int m,
                           double *hx, double *hf, int *nh, double *out)
{
    size_t Q = q;
    if (*nh == m + 1) {         // drop the oldest
        std::memmove(hx, hx + Q, m * Q * sizeof(double));
        std::memmove(hf, hf + Q, m * Q * sizeof(double));
        (*nh)--;
    }
    std::memcpy(hx + *nh * Q, x, Q * sizeof(double));
    std::memcpy(hf + *nh * Q, f, Q * sizeof(double));
    (*nh)++;
    int k = *nh - 1;            // differences
    if (k < 1 || q < 1) return false;
    double A[16], b[4];         // k <= m = 3
    if (k > 4) return false;
    for (int a = 0; a < k; a++) {
        const double *fa = hf + a * Q, *fa1 = fa + Q;
        double ab = 0;
        for (int i = 0; i < q; i++) ab += (fa1[i] - fa[i]) * f[i];
        b[a] = ab;
        for (int cc = 0; cc <= a; cc++) {
            const double *fc = hf + cc * Q, *fc1 = fc + Q;
            double acc = 0;
            for (int i = 0; i < q; i++) acc += (fa1[i] - fa[i]) * (fc1[i] - fc[i]);
            A[a + cc * k] = A[cc + a * k] = acc;
        }
    }
    // a little ridge: nearly parallel differences leave g undetermined
    double tr = 0;
    for (int a = 0; a < k; a++) tr += A[a * (k + 1)];
    if (!(tr > 0) || !std::isfinite(tr)) return false;
    for (int a = 0; a < k; a++) A[a * (k + 1)] += 1e-10 * tr;
    int info, one = 1;
    F77_CALL(dposv)("L", &k, &one, A, &k, b, &k, &info FCONE);
    if (info) return false;
    for (int i = 0; i < q; i++) {
        double v = x[i] + f[i];
        for (int a = 0; a < k; a++) {
            size_t o = a * Q + i;
            v -= (hx[o + Q] - hx[o] + hf[o + Q] - hf[o]) * b[a];
        }
        out[i] = v;
    }
    return true;
}

// One line of the PIRLS trace: iteration, step, criterion, the new and the
// old pwrss, and the second and third effects where q has them.
static void trace_step(int i, double step, double crit, double pwrss1,
                       double pwrss0, const double *u, int q)
{
    Rprintf("%2d,%8.6f,%12.4g: %15.6g %15.6g", i, step, crit, pwrss1, pwrss0);
    for (int k = 1; k <= 2; k++)
        if (k < q) Rprintf(" %15.6g", u[k]);
        else Rprintf(" %15s", "NA");
    Rprintf("\n");
}

int pirls(SEXP x, bool *converged, bool warm)
{
    constexpr double conv_tol = 1e-14, final_tol = 1e-16, stall_tol = 1e-10,
                     min_step = 1e-5;
    constexpr int n_halvings = 17, max_iter = 300;
    const int *dims = dims_of(x);
    int n = dims[n_POS], q = dims[q_POS], verb = dims[verbose_POS];
    double r = static_cast<double>(n) / q;
    *converged = true;
    if (!slot_len(x, ruvo_sqrtXWtSym)) return 0;
    double *u = slot_real(x, ruvo_uSym), *Cx = slot_real(x, ruvo_CxSym);
    const double *res = slot_real(x, ruvo_residSym);
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    CHM_SP C;
    if (Cx) {
        C = AS_CHM_SP(slot(x, ruvo_ASym));
        R_CheckStack();
        C->x = Cx;
    } else {
        C = AS_CHM_SP(slot(x, ruvo_CmSym));
        R_CheckStack();
    }
    if (!L->is_ll) Rf_error(_("L must be LL', not LDL'"));
    const void *vmax = vmaxget();
    // the work kept with the factor: the cross-product arrays, and for a
    // generalized model the scratch vectors delta, tmp, uold and P'u (a
    // nonlinear model evaluates R code in every mean update, which could
    // use the same work, so its scratch is R work memory of this call)
    bool nonlin = slot_len(x, ruvo_VSym) > 0;
    CrossWork cw;
    double *scr;
    Rf_protect(pirls_work(x, Cx ? slot(x, ruvo_ASym) : slot(x, ruvo_CmSym), C, L,
                          nonlin ? 0 : 4 * q, &cw, &scr));
    // a nonlinear model's Gauss-Newton steps converge linearly (the model's
    // curvature is left out of the normal equations); they are accelerated
    // by mixing the last aa_mem + 1 steps (Anderson), a mixed point being
    // taken only where it lowers pwrss.  The convergence test, and with it
    // the mode, is that of the plain steps.
    constexpr int aa_mem = 3;
    double *hx = nullptr, *hf = nullptr;
    if (nonlin) {
        size_t qq = q ? q : 1;
        scr = reinterpret_cast<double *>(
            R_alloc((3 + 2 * (aa_mem + 1)) * qq, sizeof(double)));
        hx = scr + 3 * qq;
        hf = hx + (aa_mem + 1) * qq;
    }
    int nhist = 0;
    double *delta = scr, *tmp = scr + q, *uold = scr + 2 * q,
           *pu = nonlin ? nullptr : scr + 3 * q;
    CHM_DN cdel = N_AS_CHM_DN(delta, q, 1);
    R_CheckStack();
    bool from_u = warm && warm_start_ok(x);
    for (;;) {
        if (!from_u) std::memset(u, 0, q * sizeof(double));
        nhist = 0;
        update_mu(x, pu);
        bool ok = true, done = false;
        int i = 0;
        for (;; i++) {
            std::memcpy(uold, u, q * sizeof(double));
            dev_of(x)[nPIRLS_POS] += 1;
            if (!refresh_L(x, &cw)) {
                ok = false;
                break;
            }
            double pwrss0 = dev_of(x)[pwrss_POS];
            P_sdmult(tmp, static_cast<int *>(L->Perm), C, res, 1);
            for (int k = 0; k < q; k++) delta[k] = tmp[k] - u[k];
            if (!solve_in_place(CHOLMOD_L, L, cdel)) {
                vmaxset(vmax);
                Rf_error(_("cholmod_solve (CHOLMOD_L) failed"));
            }
            double crit = 0;
            for (int k = 0; k < q; k++) crit += delta[k] * delta[k];
            crit *= r / pwrss0;
            if (nonlin && crit < final_tol) {
                // u, the weights and the factor stand (see above)
                done = true;
                break;
            }
            if (!solve_in_place(CHOLMOD_Lt, L, cdel)) {
                vmaxset(vmax);
                Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed"));
            }
            if (crit < conv_tol) {
                // the last step, then the weights and factor for it
                for (int k = 0; k < q; k++) u[k] = delta[k] + uold[k];
                update_mu(x, pu);
                dev_of(x)[nPIRLS_POS] += 1;
                if (!refresh_L(x, &cw)) ok = false;
                done = true;
                break;
            }
            double step = 1;
            bool mixed = nonlin &&
                         anderson_point(uold, delta, q, aa_mem, hx, hf, &nhist, u);
            if (mixed) {
                double pwrss1 = update_mu(x, pu);
                if (verb < 0) trace_step(i, step, crit, pwrss1, pwrss0, u, q);
                if (!(pwrss1 < pwrss0)) {
                    mixed = false;
                    nhist = 0;    // the history restarts from this point
                    anderson_point(uold, delta, q, aa_mem, hx, hf, &nhist, u);
                }
            }
            for (int t = 0; !mixed && t < n_halvings; t++) {
                for (int k = 0; k < q; k++) u[k] = delta[k] * step + uold[k];
                double pwrss1 = update_mu(x, pu);
                if (verb < 0) trace_step(i, step, crit, pwrss1, pwrss0, u, q);
                if (pwrss1 < pwrss0) break;
                step *= 0.5;
            }
            if (step <= min_step) {
                // no decrease: at rounding level (crit small) the last
                // accepted point is the mode, and the slots are brought
                // back to it (L and the weights already belong to it)
                if (crit < stall_tol) {
                    std::memcpy(u, uold, q * sizeof(double));
                    update_mu(x, pu);
                    done = true;
                } else {
                    ok = false;
                }
                break;
            }
            if (i > max_iter) {
                ok = false;
                break;
            }
        }
        if ((ok && done) || !from_u) {
            *converged = ok && done;
            // the kept work is left cleared: its values are then a
            // function of the patterns alone, whatever was evaluated
            if (!nonlin) std::memset(scr, 0, 4 * static_cast<size_t>(q) * sizeof(double));
            if (cw.usable) std::memset(cw.Sx, 0, cw.nnz * sizeof(double));
            vmaxset(vmax);
            Rf_unprotect(1);
            return i;
        }
        from_u = false;    // the warm start failed: once more from u = 0
    }
}

// update_u: pirls, returning the number of accepted updates at convergence
// and 0 when the iteration fails (and for a linear model).
int update_u(SEXP x)
{
    bool ok;
    int it = pirls(x, &ok, false);
    return ok ? it : 0;
}

SEXP mer_update_u(SEXP x) { return Rf_ScalarInteger(update_u(x)); }
