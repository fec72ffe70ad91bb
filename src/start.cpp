// Starting fixed effects of binomial and Poisson mixed models: a few steps
// of iteratively reweighted least squares of the model without random
// effects, from the family's starting means (as glm.fit begins), with the
// library's inverse links, in memory outside R's heap.
#include <Rmath.h>
#include <R_ext/Lapack.h>
#include <cmath>
#include <cstring>
#include "glmm.h"
#include "start.h"
#include "work.h"

namespace {

// g(mu) for the link code; NaN where the code has no link function here.
double link_value(double m, int lnk)
{
    switch (lnk) {
    case LINK_LOGIT: return std::log(m / (1 - m));
    case LINK_PROBIT: return Rf_qnorm5(m, 0, 1, 1, 0);
    case LINK_CLOGLOG: return std::log(-std::log1p(-m));
    case LINK_IDENTITY: return m;
    case LINK_LOG: return std::log(m);
    case LINK_SQRT: return std::sqrt(m);
    case LINK_INVERSE: return 1 / m;
    default: return R_NaN;
    }
}

// Whether the means (and the linear predictor, for the links whose range
// is restricted) are in the family's range.
bool valid_means(const double *mu, const double *eta, int n, int vtp, int lnk)
{
    for (int i = 0; i < n; i++) {
        double m = mu[i];
        if (!std::isfinite(m) || m <= 0 || (vtp == VAR_MU1MU && m >= 1))
            return false;
        if ((lnk == LINK_SQRT && !(eta[i] > 0)) ||
            (lnk == LINK_INVERSE && eta[i] == 0))
            return false;
    }
    return true;
}

}  // namespace

// glmm_start(X, y, pw, offset, codes, steps): the coefficients after up to
// steps reweighted least-squares steps (each kept only when its means are
// valid), or NULL when not even the first one serves (the caller then fits
// the model without random effects in full).  pw and offset may be empty;
// codes holds the link and variance codes (binomial and Poisson only).
SEXP glmm_start(SEXP Xs, SEXP ys, SEXP pws, SEXP offs, SEXP codes, SEXP stepss)
{
    const int *dim = INTEGER(Rf_getAttrib(Xs, R_DimSymbol));
    int n = dim[0], p = dim[1], lnk = INTEGER(codes)[0], vtp = INTEGER(codes)[1],
        steps = Rf_asInteger(stepss);
    if (LENGTH(ys) != n || (LENGTH(pws) && LENGTH(pws) != n) ||
        (LENGTH(offs) && LENGTH(offs) != n))
        Rf_error(_("glmm_start: arguments of unequal lengths"));
    if (!(vtp == VAR_MU1MU || vtp == VAR_MU) || lnk == LINK_CAUCHIT || p < 1 ||
        n < 1)
        return R_NilValue;
    const double *X = REAL(Xs), *y = REAL(ys),
                 *pw = LENGTH(pws) ? REAL(pws) : nullptr,
                 *off = LENGTH(offs) ? REAL(offs) : nullptr;
    size_t un = static_cast<size_t>(n), up = static_cast<size_t>(p);
    SEXP ans = Rf_protect(Rf_allocVector(REALSXP, p));
    // the work vectors are R's (released with vmax), so that an error
    // raised on the way leaves nothing behind
    const void *vmax = vmaxget();
    double *buf = work_alloc<double>(5 * un + 2 * up * up + 2 * up);
    double *eta = buf, *mu = eta + un, *me = mu + un, *eb = me + un,
           *mb = eb + un, *XtWX = mb + un, *H = XtWX + up * up,
           *rhs = H + up * up, *b = rhs + up, *beta = REAL(ans);
    for (int i = 0; i < n; i++) {
        double w = pw ? pw[i] : 1;
        mu[i] = vtp == VAR_MU1MU ? (w * y[i] + 0.5) / (w + 1) : y[i] + 0.1;
        eta[i] = link_value(mu[i], lnk);
    }
    bool have = false;
    for (int it = 0; it < steps; it++) {
        // mu.eta at eta, then the weighted normal equations
        compute_linkinv(eb, me, eta, n, lnk);
        std::memset(XtWX, 0, up * up * sizeof(double));
        std::memset(rhs, 0, up * sizeof(double));
        for (int i = 0; i < n; i++) {
            double m = mu[i], d = me[i],
                   var = vtp == VAR_MU1MU ? m * (1 - m) : m,
                   w = (pw ? pw[i] : 1) * d * d / var,
                   z = eta[i] - (off ? off[i] : 0) + (y[i] - m) / d;
            if (!(std::isfinite(w) && std::isfinite(z) && w > 0)) continue;
            for (int a = 0; a < p; a++) {
                double xa = X[i + a * un] * w;
                rhs[a] += xa * z;
                for (int cb = 0; cb <= a; cb++) XtWX[a + cb * up] += xa * X[i + cb * un];
            }
        }
        std::memcpy(H, XtWX, up * up * sizeof(double));
        std::memcpy(b, rhs, up * sizeof(double));
        int info, one = 1;
        F77_CALL(dposv)("L", &p, &one, H, &p, b, &p, &info FCONE);
        bool finite = info == 0;
        for (int a = 0; a < p && finite; a++) finite = std::isfinite(b[a]);
        if (!finite) break;
        for (int i = 0; i < n; i++) {
            double acc = off ? off[i] : 0;
            for (int a = 0; a < p; a++) acc += X[i + a * un] * b[a];
            eb[i] = acc;
        }
        compute_linkinv(mb, me, eb, n, lnk);   // the means of the step
        if (!valid_means(mb, eb, n, vtp, lnk)) break;
        std::memcpy(beta, b, up * sizeof(double));
        std::memcpy(eta, eb, un * sizeof(double));
        std::memcpy(mu, mb, un * sizeof(double));
        have = true;
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return have ? ans : R_NilValue;
}
