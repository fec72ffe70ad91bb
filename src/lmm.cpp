// Linear mixed-model core: covariance parameters and A, the sparse factor L,
// the fixed-effects factors RZX and RX, the penalized least-squares solution
// with the profiled deviance, and the deviance evaluation.
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include "ops.h"
#include "vmath.h"

// ===================== covariance factors and A =====================

// ST_sizes: for each term k of the list ST, stores nc[k] (order of ST[k]),
// nlev[k] = (Gp[k+1] - Gp[k]) / nc[k] and, when st is not null, the address
// of ST[k]'s data.  Checks nothing.  Returns the largest nc (0 if none).
int ST_sizes(SEXP ST, const int *Gp, double **st, int *nc, int *nlev)
{
    int nt = LENGTH(ST), ans = 0;
    for (int k = 0; k < nt; k++) {
        SEXP STk = VECTOR_ELT(ST, k);
        int nck = INTEGER(Rf_getAttrib(STk, R_DimSymbol))[0];
        if (st) st[k] = REAL(STk);
        nc[k] = nck;
        nlev[k] = (Gp[k + 1] - Gp[k]) / nck;
        if (nck > ans) ans = nck;
    }
    return ans;
}

// ST_extract_pars: fills pars with the covariance parameter vector read
// from ST (per term: the diagonal, then the strict lower triangle column by
// column).  Reads nothing but ST.  Returns pars.
double *ST_extract_pars(SEXP x, double *pars)
{
    SEXP ST = slot(x, ruvo_STSym);
    int nt = LENGTH(ST), pos = 0;
    for (int k = 0; k < nt; k++) {
        SEXP STk = VECTOR_ELT(ST, k);
        int nck = INTEGER(Rf_getAttrib(STk, R_DimSymbol))[0];
        const double *st = REAL(STk);
        for (int j = 0; j < nck; j++) pars[pos++] = st[j * (nck + 1)];
        for (int j = 0; j < nck - 1; j++)
            for (int i = j + 1; i < nck; i++) pars[pos++] = st[i + j * nck];
    }
    return pars;
}

// ST_assign_pars: writes pars into ST (diagonals and strict lower
// triangles; strict upper triangles untouched), then recomputes A.
// L, RZX, RX and the deviance are stale afterwards.
void ST_assign_pars(SEXP x, const double *pars)
{
    SEXP ST = slot(x, ruvo_STSym);
    int nt = dims_of(x)[nt_POS], pos = 0;
    for (int k = 0; k < nt; k++) {
        SEXP STk = VECTOR_ELT(ST, k);
        int nck = INTEGER(Rf_getAttrib(STk, R_DimSymbol))[0];
        double *st = REAL(STk);
        for (int j = 0; j < nck; j++) st[j * (nck + 1)] = pars[pos++];
        for (int j = 0; j < nck - 1; j++)
            for (int i = j + 1; i < nck; i++) st[i + j * nck] = pars[pos++];
    }
    A_for_ST(x);
}

// A_for_ST: A for the factors in ST, now, or, for a linear model evaluated
// from its crossproducts, when a routine that reads A runs (sync_slots).
void A_for_ST(SEXP x)
{
    if (!xprod_defer_A(x)) update_A(x);
}

// Term of row r, or an error naming the row.
static int checked_term(int r, const int *Gp, int nt)
{
    int k = term_of_row(r, Gp, nt);
    if (k < 0)
        Rf_error(_("invalid row index %d (max is %d)"), r, Gp[nt]);
    return k;
}

// B <- B T for an m x nc column-major block B (leading dimension m) and the
// unit lower triangular T held in the strict lower triangle of st: the
// product BLAS dtrmm("R", "L", "N", "U") forms, written out with the same
// loop order because the blocks are tiny (one call per column and term) and
// the call overhead would dominate.
static inline void right_mult_unit_lower(double *B, int m, int nc,
                                         const double *st)
{
    for (int j = 0; j < nc; j++)
        for (int k = j + 1; k < nc; k++) {
            double t = st[k + j * nc];
            if (t == 0) continue;
            const double *Bk = B + k * m;
            double *Bj = B + j * m;
            for (int i = 0; i < m; i++) Bj[i] += t * Bk[i];
        }
}

// The T products of one column: entries pos .. end-1 of column j of A.
static void T_column(double *Ax, const int *Ai, int pos, int end, int j,
                     const int *Gp, const int *nc, const int *nlev,
                     double **st, int nt)
{
    while (pos < end) {
        int k = checked_term(Ai[pos], Gp, nt);
        if (nc[k] < 2) {
            pos++;
            continue;
        }
        int m = 0;
        while (pos + m < end && Ai[pos + m] - Gp[k] < nlev[k]) m++;
        if (m == 0 || pos + m * nc[k] > end)
            Rf_error(_("column %d of A does not hold equal runs of the "
                       "effects of term %d"), j, k + 1);
        right_mult_unit_lower(Ax + pos, m, nc[k], st[k]);
        pos += nc[k] * m;
    }
}

// b <- (b T) S for a row vector b of the nc effects of one level, T and S
// packed in st: the accumulation of right_mult_unit_lower for m = 1, then
// the scaling of each entry by its S.
static inline void row_times_TS(double *b, int nc, const double *st)
{
    for (int jj = 0; jj < nc; jj++) {
        double acc = b[jj];
        for (int kk = jj + 1; kk < nc; kk++) {
            double t = st[kk + jj * nc];
            if (t != 0) acc += t * b[kk];
        }
        b[jj] = acc * st[jj * (nc + 1)];
    }
}

// apply_T_blocks: in every column of A and for every term with nc >= 2,
// replaces the nc runs of that term's entries, taken as an m x nc matrix,
// by its product with T from the right.  Writes only A's values.  A column
// whose runs do not have the layout the object builder guarantees stops
// with an error.
void apply_T_blocks(CHM_SP A, const int *Gp, const int *nc, const int *nlev,
                    double **st, int nt)
{
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    double *Ax = static_cast<double *>(A->x);
    int ncol = static_cast<int>(A->ncol);
    for (int j = 0; j < ncol; j++)
        T_column(Ax, Ai, Ap[j], Ap[j + 1], j, Gp, nc, nlev, st, nt);
}

// T products and S scaling of column j of A (values already copied from Zt)
// when A and Zt share their pattern: one walk over the column's entries,
// with the term found by a cursor that only moves forward (rows ascend).
// Each entry sees the same operations in the same order as in separate
// passes (the T product accumulates as dtrmm does, then the entry is
// scaled).  A run of a multi-effect term whose rows are not those of
// consecutive effects of the same levels stops with an error.
static void TS_column(double *Ax, const int *Ai, int pos, int end, int j,
                      const int *Gp, const int *nc, const int *nlev,
                      double **st, int nt)
{
    int k = 0;
    while (pos < end) {
        int r = Ai[pos];
        while (k < nt && r >= Gp[k + 1]) k++;
        if (k >= nt) Rf_error(_("invalid row index %d (max is %d)"), r, Gp[nt]);
        int nck = nc[k];
        const double *T = st[k];
        if (nck < 2) {
            Ax[pos++] *= T[0];
            continue;
        }
        int m = 0;
        while (pos + m < end && Ai[pos + m] - Gp[k] < nlev[k]) m++;
        if (m == 0 || pos + m * nck > end)
            Rf_error(_("column %d of A does not hold equal runs of the "
                       "effects of term %d"), j, k + 1);
        for (int cc = 1; cc < nck; cc++)
            for (int i = 0; i < m; i++)
                if (Ai[pos + cc * m + i] != Ai[pos + i] + cc * nlev[k])
                    Rf_error(_("column %d of A does not hold equal runs of "
                               "the effects of term %d"), j, k + 1);
        if (m == 1) {          // one level per observation: a row vector
            row_times_TS(Ax + pos, nck, T);
        } else {
            right_mult_unit_lower(Ax + pos, m, nck, T);
            for (int cc = 0; cc < nck; cc++) {
                double sc = T[cc * (nck + 1)];
                for (int i = 0; i < m; i++) Ax[pos + cc * m + i] *= sc;
            }
        }
        pos += nck * m;
    }
}

// The layout the object builder makes for linear and generalized models,
// column by column: for each term in order, the nc effects of exactly one
// level.
bool one_level_column(const int *Ai, const int *Ap, int j, int per_col,
                      const int *Gp, const int *nc, const int *nlev, int nt)
{
    int pos = Ap[j];
    if (Ap[j + 1] - pos != per_col) return false;
    for (int k = 0; k < nt; k++) {
        int r0 = Ai[pos] - Gp[k];
        if (r0 < 0 || r0 >= nlev[k]) return false;
        for (int cc = 1; cc < nc[k]; cc++)
            if (Ai[pos + cc] != Ai[pos] + cc * nlev[k]) return false;
        pos += nc[k];
    }
    return true;
}

// With that layout the T and S products of a column are a row vector
// times T S per term, done here without searching for terms and runs; each
// column's layout is checked just before its products.  Returns false when
// a column does not have that layout; columns before it have been
// transformed, so the caller copies the values of Zt again before walking
// the columns generally.
static bool TS_one_level(double *Ax, const int *Ai, const int *Ap, int ncol,
                         const int *Gp, const int *nc, const int *nlev,
                         double **st, int nt)
{
    int per_col = 0;
    for (int k = 0; k < nt; k++) per_col += nc[k];
    for (int j = 0; j < ncol; j++) {
        if (!one_level_column(Ai, Ap, j, per_col, Gp, nc, nlev, nt))
            return false;
        double *b = Ax + Ap[j];
        for (int k = 0; k < nt; k++) {
            if (nc[k] == 1)
                b[0] *= st[k][0];
            else
                row_times_TS(b, nc[k], st[k]);
            b += nc[k];
        }
    }
    return true;
}

// update_A: recomputes the values of A = Lambda' Zt from Zt and ST.  The
// pattern of A is fixed and must contain that of Zt (identical when the two
// have the same number of stored entries).  Writes only A's values.
void update_A(SEXP x)
{
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    const int *Gp = slot_int(x, ruvo_GpSym), nt = dims_of(x)[nt_POS];
    const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    const int *Zp = static_cast<int *>(Zt->p), *Zi = static_cast<int *>(Zt->i);
    double *Ax = static_cast<double *>(A->x);
    const double *Zx = static_cast<double *>(Zt->x);
    int ncol = static_cast<int>(A->ncol), nnzA = Ap[ncol],
        nnzZ = Zp[Zt->ncol];
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    int ncmax = ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    xprod_A_current(x);

    if (nnzA == nnzZ) {
        std::memcpy(Ax, Zx, nnzZ * sizeof(double));
        if (TS_one_level(Ax, Ai, Ap, ncol, Gp, nc, nlev, st, nt)) return;
        std::memcpy(Ax, Zx, nnzZ * sizeof(double));
        for (int j = 0; j < ncol; j++)
            TS_column(Ax, Ai, Ap[j], Ap[j + 1], j, Gp, nc, nlev, st, nt);
        return;
    }
    std::memset(Ax, 0, nnzA * sizeof(double));
    for (int j = 0; j < ncol; j++) {
        int ap = Ap[j], aend = Ap[j + 1];
        for (int e = Zp[j]; e < Zp[j + 1]; e++) {
            while (ap < aend && Ai[ap] < Zi[e]) ap++;
            if (ap >= aend || Ai[ap] != Zi[e])
                Rf_error(_("nonconforming Zt and A structures, j = %d"), j);
            Ax[ap] = Zx[e];
        }
    }
    if (ncmax > 1) apply_T_blocks(A, Gp, nc, nlev, st, nt);
    for (int e = 0; e < nnzA; e++) {
        int r = Ai[e], k = checked_term(r, Gp, nt);
        Ax[e] *= st[k][effect_of_row(r, k, Gp, nlev) * (nc[k] + 1)];
    }
}

SEXP mer_ST_getPars(SEXP x)
{
    SEXP ans = Rf_protect(Rf_allocVector(REALSXP, dims_of(x)[np_POS]));
    ST_extract_pars(x, REAL(ans));
    Rf_unprotect(1);
    return ans;
}

// mer_ST_assignPars: ST_assign_pars from R, for the criteria evaluated
// point after point (optimizer checks, profiles): a linear model evaluated
// from its crossproducts leaves A, Cx and resid for the first routine that
// reads them (sync_slots), so that an evaluation costs no pass over the
// observations.  Returns NULL.
SEXP mer_ST_assignPars(SEXP x, SEXP pars)
{
    SEXP rpars = Rf_protect(Rf_coerceVector(pars, REALSXP));
    int np = dims_of(x)[np_POS];
    if (LENGTH(rpars) != np)
        Rf_error(_("pars must be a real vector of length %d"), np);
    ST_assign_pars(x, REAL(rpars));
    Rf_unprotect(1);
    return R_NilValue;
}

// mer_ST_setPars: mer_ST_assignPars with every slot brought up to date.
SEXP mer_ST_setPars(SEXP x, SEXP pars)
{
    mer_ST_assignPars(x, pars);
    sync_slots(x);
    return R_NilValue;
}

// Starting values: T = I and S[j,j] = sqrt(nlev / (0.375 * d_j)), d_j the
// sum of squares of the Zt rows of effect j.  Zt's slots are read directly.
SEXP mer_ST_initialize(SEXP ST, SEXP Gp, SEXP Zt)
{
    constexpr double start_const = 0.375;
    const int *gp = INTEGER(Gp), nt = LENGTH(ST);
    const int *zdims = INTEGER(slot(Zt, ruvo_DimSym));
    const int *zi = INTEGER(slot(Zt, ruvo_iSym)),
              *zp = INTEGER(slot(Zt, ruvo_pSym));
    const double *zx = REAL(slot(Zt, ruvo_xSym));
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(ST, gp, st, nc, nlev);
    // sums of squares of the rows of Zt
    double *w = R_Calloc(zdims[0], double);
    int nnz = zp[zdims[1]];
    for (int e = 0; e < nnz; e++) w[zi[e]] += zx[e] * zx[e];
    for (int k = 0; k < nt; k++) {
        std::memset(st[k], 0, nc[k] * nc[k] * sizeof(double));
        for (int j = 0; j < nc[k]; j++) {
            double d = 0;
            for (int l = 0; l < nlev[k]; l++) d += w[gp[k] + j * nlev[k] + l];
            st[k][j * (nc[k] + 1)] = std::sqrt(nlev[k] / (start_const * d));
        }
    }
    R_Free(w);
    return R_NilValue;
}

// The factors in upper triangular form R = S T' (a new list; x unchanged).
SEXP mer_ST_chol(SEXP x)
{
    SEXP ans = Rf_protect(Rf_duplicate(slot(x, ruvo_STSym)));
    int nt = LENGTH(ans);
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(ans, slot_int(x, ruvo_GpSym), st, nc, nlev);
    for (int k = 0; k < nt; k++) {
        int n = nc[k];
        double *a = st[k];
        for (int j = 0; j < n - 1; j++) {
            double d = a[j * (n + 1)];
            for (int i = j + 1; i < n; i++) {
                a[j + i * n] = a[i + j * n] * d;
                a[i + j * n] = 0;
            }
        }
    }
    Rf_unprotect(1);
    return ans;
}

// ===================== work memory =====================
// Work vectors come from R_alloc: the caller brackets its work with
// vmaxget()/vmaxset(), and R releases them on every path, an error
// included.

static double *work_real(size_t n)
{
    double *ans = reinterpret_cast<double *>(R_alloc(n ? n : 1, sizeof(double)));
    std::memset(ans, 0, (n ? n : 1) * sizeof(double));
    return ans;
}

// ===================== sparse factor L =====================

constexpr double two_pi = 6.283185307179586;

// weighted_resid: res[i] = sr[i] (y[i] - mu[i]) (sr null: ones); returns
// the sum of the squared res.  The sum runs in four interleaved partial
// sums.
template <bool weighted>
static double weighted_resid_(double *res, const double *sr, const double *y,
                              const double *mu, int n)
{
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    auto step = [&](int i, double &a) {
        double r = weighted ? sr[i] * (y[i] - mu[i]) : y[i] - mu[i];
        res[i] = r;
        a += r * r;
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        step(i, a0);
        step(i + 1, a1);
        step(i + 2, a2);
        step(i + 3, a3);
    }
    for (; i < n; i++) step(i, a0);
    return (a0 + a1) + (a2 + a3);
}

double weighted_resid(double *res, const double *sr, const double *y,
                      const double *mu, int n)
{
    return sr ? weighted_resid_<true>(res, sr, y, mu, n)
              : weighted_resid_<false>(res, sr, y, mu, n);
}

// set_sigmas: the residual standard deviations from deviance[pwrss], the one
// place where they are formed: sigmaML = sqrt(pwrss / n); sigmaREML =
// sigmaML * sqrt(n / (n - p)) for a linear mixed model, NA otherwise.
// Prior weights w scale the residual variance to sigma^2 / w, so pwrss is
// divided by the number of observations, not by the total weight: weights
// all equal to c multiply sigma^2 by c, as in lm().
void set_sigmas(double *d, int n, int p, bool linear)
{
    d[sigmaML_POS] = std::sqrt(d[pwrss_POS] / n);
    d[sigmaREML_POS] = linear
        ? d[sigmaML_POS] * std::sqrt(static_cast<double>(n) / (n - p))
        : NA_REAL;
}

static const char *factorize_msg =
    "cholmod_factorize_p failed: status %d, minor %d from ncol %d";

// sym_product: the q x q product M W M' of the q-row matrix M (compressed
// columns, sorted rows in each column; W the diagonal of the squares of sw,
// null for I) in compressed columns with sorted rows: the upper triangle
// (full false) or both triangles.  Every product of two stored entries of
// a column of M is stored (explicit zeros included), the pattern CHOLMOD
// forms from M; each entry sums the products over M's columns in their
// order.  The products are first sorted into the columns of the result
// (one pass over M to count, one to place them), so that M is read in its
// own order only.  The arrays are R work memory of the caller's
// vmaxget/vmaxset bracket.  Returns false, with *S unset, when the result
// has more than INT_MAX entries.
bool sym_product(const_CHM_SP M, const double *sw, bool full, SymProduct *S)
{
    int q = static_cast<int>(M->nrow), ncol = static_cast<int>(M->ncol);
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    // products by the column of the result they fall in
    size_t *bp = reinterpret_cast<size_t *>(R_alloc(q + 1, sizeof(size_t)));
    std::memset(bp, 0, (q + 1) * sizeof(size_t));
    for (int j = 0; j < ncol; j++)
        for (int a = Mp[j]; a < Mp[j + 1]; a++)
            // the entries up to a meet row Mi[a] in its column; with both
            // triangles, so do those after it
            bp[Mi[a] + 1] += (a - Mp[j] + 1) + (full ? Mp[j + 1] - a - 1 : 0);
    for (int r = 0; r < q; r++) bp[r + 1] += bp[r];
    size_t npair = bp[q];
    int *bi = reinterpret_cast<int *>(R_alloc(npair ? npair : 1, sizeof(int)));
    double *bx = reinterpret_cast<double *>(R_alloc(npair ? npair : 1,
                                                    sizeof(double)));
    {
        size_t *next = reinterpret_cast<size_t *>(R_alloc(q + 1, sizeof(size_t)));
        std::memcpy(next, bp, (q + 1) * sizeof(size_t));
        for (int j = 0; j < ncol; j++) {
            double wj = sw ? sw[j] * sw[j] : 1;
            for (int a = Mp[j]; a < Mp[j + 1]; a++) {
                double va = Mx[a] * wj;
                // the upper triangle: row Mi[a] of the columns Mi[b] >= Mi[a]
                for (int b = a; b < Mp[j + 1]; b++) {
                    size_t k = next[Mi[b]]++;
                    bi[k] = Mi[a];
                    bx[k] = va * Mx[b];
                }
                if (full)
                    for (int b = a + 1; b < Mp[j + 1]; b++) {
                        size_t k = next[Mi[a]]++;
                        bi[k] = Mi[b];
                        bx[k] = va * Mx[b];
                    }
            }
        }
    }
    // the distinct rows of each column, summed in the order placed
    int *mark = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    int *Sp = reinterpret_cast<int *>(R_alloc(q + 1, sizeof(int)));
    for (int r = 0; r < q; r++) mark[r] = -1;
    size_t nnz = 0;
    Sp[0] = 0;
    for (int cc = 0; cc < q; cc++) {
        for (size_t k = bp[cc]; k < bp[cc + 1]; k++)
            if (mark[bi[k]] != cc) {
                mark[bi[k]] = cc;
                nnz++;
            }
        if (nnz > static_cast<size_t>(INT_MAX)) return false;
        Sp[cc + 1] = static_cast<int>(nnz);
    }
    int *Si = reinterpret_cast<int *>(R_alloc(nnz ? nnz : 1, sizeof(int)));
    double *Sx = work_real(nnz), *acc = work_real(q);
    for (int r = 0; r < q; r++) mark[r] = -1;
    for (int cc = 0; cc < q; cc++) {
        int t = Sp[cc];
        for (size_t k = bp[cc]; k < bp[cc + 1]; k++) {
            int r = bi[k];
            if (mark[r] != cc) {
                mark[r] = cc;
                Si[t++] = r;
                acc[r] = 0;
            }
            acc[r] += bx[k];
        }
        if (t - Sp[cc] > 1) std::sort(Si + Sp[cc], Si + t);
        for (int e = Sp[cc]; e < t; e++) Sx[e] = acc[Si[e]];
    }
    S->q = q;
    S->nnz = static_cast<int>(nnz);
    S->p = Sp;
    S->i = Si;
    S->x = Sx;
    return true;
}

// mer_create_L: symbolic analysis of M M' with a fill-reducing permutation,
// then the numeric factor of M M' + I in LL' form, as a new R factor object.
// The symmetric q x q product is formed here and analysed and factored in
// place of M (CHOLMOD would transpose the q x ncol M and form the product
// for the ordering, the symbolic analysis and the factorization each); a
// product too large for integer indices goes through M itself.  A
// symmetric M (a dsCMatrix, such as a crossproduct already formed) is
// itself the product: its analysis, and the factor of M + I.
SEXP mer_create_L(SEXP CmP)
{
    double one[] = {1, 0};
    CHM_SP Cm = CHECKED_CHM_SP(CmP);
    R_CheckStack();
    const void *vmax = vmaxget();
    SymProduct P;
    cholmod_sparse S;
    CHM_SP M = Cm;
    if (Cm->packed && Cm->sorted && !Cm->stype && sym_product(Cm, nullptr, false, &P)) {
        std::memset(&S, 0, sizeof S);
        S.nrow = S.ncol = P.q;
        S.nzmax = P.nnz;
        S.p = P.p;
        S.i = P.i;
        S.x = P.x;
        S.stype = 1;
        S.itype = CHOLMOD_INT;
        S.xtype = CHOLMOD_REAL;
        S.dtype = CHOLMOD_DOUBLE;
        S.sorted = 1;
        S.packed = 1;
        M = &S;
    }
    CHM_FR L = M_cholmod_analyze(M, &c);
    // the factor is CHOLMOD's memory: CHOLMOD's reports of the
    // factorization wait until it is freed or handed to R
    chm_defer();
    int ok = M_cholmod_factorize_p(M, one, nullptr, 0, L, &c);
    ChmReport report = chm_take();
    vmaxset(vmax);
    if (!ok || chm_failed(report)) {
        int status = c.status, minor = static_cast<int>(L->minor),
            n = static_cast<int>(L->n);
        M_cholmod_free_factor(&L, &c);
        report.warning.status = 0;   // the error alone
        chm_raise(report);
        Rf_error(_(factorize_msg), status, minor, n);
    }
    SEXP ans = Rf_protect(M_chm_factor_to_SEXP(L, 1));
    chm_raise(report);
    Rf_unprotect(1);
    return ans;
}

// The matrix M whose cross-product is factored: A, A's pattern with the
// values of Cx (the view is redirected; the A slot is not changed), or Cm.
// The caller provides the header for the view of A.
static CHM_SP weighted_M(SEXP x, CHM_SP A)
{
    if (!slot_len(x, ruvo_sqrtXWtSym)) return A;
    double *Cx = slot_real(x, ruvo_CxSym);
    if (Cx) {
        A->x = Cx;
        return A;
    }
    return nullptr;  // the caller views Cm
}

// refactor_diagonal_sym: the numeric factor L of P (M + I) P' for a
// symmetric M (the crossproducts' Lambda'Z'WZ Lambda) whose entries all lie
// on its diagonal, when L's pattern is diagonal: column k of L holds
// sqrt(1 + M[Perm[k], Perm[k]]).  Returns false, with L unchanged, for any
// other pattern or a value that is not finite.
static bool refactor_diagonal_sym(const_CHM_SP M, CHM_FR L)
{
    size_t q = L->n;
    if (M->ncol != q) return false;
    const int *Lp = static_cast<int *>(L->p), *Li = static_cast<int *>(L->i),
              *Lnz = static_cast<int *>(L->nz), *perm = static_cast<int *>(L->Perm),
              *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    for (size_t k = 0; k < q; k++) {
        if (Lnz[k] != 1 || Li[Lp[k]] != static_cast<int>(k)) return false;
        for (int e = Mp[k]; e < Mp[k + 1]; e++)
            if (Mi[e] != static_cast<int>(k)) return false;
    }
    for (size_t k = 0; k < q; k++) {
        size_t j = perm ? perm[k] : k;
        double v = (Mp[j + 1] > Mp[j] ? Mx[Mp[j]] : 0) + 1;
        if (!(v < R_PosInf)) return false;   // false for NaN as well
    }
    double *Lx = static_cast<double *>(L->x);
    for (size_t k = 0; k < q; k++) {
        size_t j = perm ? perm[k] : k;
        Lx[Lp[k]] = std::sqrt((Mp[j + 1] > Mp[j] ? Mx[Mp[j]] : 0) + 1);
    }
    return true;
}

// refactor_diagonal: the numeric factor L of P (M M' + I) P' when M has at
// most one entry per column, so that M M' + I is diagonal, and L's pattern
// is diagonal: column k of L holds sqrt(1 + sum of the squares in row
// Perm[k] of M).  O(nnz(M)) against CHOLMOD's transposes of M.  Returns
// false, with L unchanged, for any other pattern or a value that is not
// finite (CHOLMOD's factorization then reports it).
static bool refactor_diagonal(const_CHM_SP M, CHM_FR L)
{
    size_t q = L->n, ncol = M->ncol;
    if (L->is_super || !L->is_ll || M->nrow != q || !M->packed ||
        L->xtype != CHOLMOD_REAL || M->xtype != CHOLMOD_REAL)
        return false;
    if (M->stype) return refactor_diagonal_sym(M, L);
    const int *Lp = static_cast<int *>(L->p), *Li = static_cast<int *>(L->i),
              *Lnz = static_cast<int *>(L->nz), *perm = static_cast<int *>(L->Perm),
              *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    for (size_t k = 0; k < q; k++)
        if (Lnz[k] != 1 || Li[Lp[k]] != static_cast<int>(k)) return false;
    for (size_t j = 0; j < ncol; j++)
        if (Mp[j + 1] - Mp[j] > 1) return false;
    // nothing from here to the release raises an R error
    double *dg = R_Calloc(q ? q : 1, double);
    // a run of columns with their entry in the same row is summed in a
    // register (the same sums, in the same order)
    int row = -1;
    double acc = 0;
    for (size_t j = 0; j < ncol; j++)
        if (Mp[j + 1] > Mp[j]) {
            double v = Mx[Mp[j]];
            if (Mi[Mp[j]] != row) {
                if (row >= 0) dg[row] += acc;
                row = Mi[Mp[j]];
                acc = 0;
            }
            acc += v * v;
        }
    if (row >= 0) dg[row] += acc;
    bool ok = true;
    for (size_t k = 0; k < q && ok; k++) {
        dg[k] += 1;
        ok = dg[k] < R_PosInf;   // false for NaN as well
    }
    if (ok) {
        double *Lx = static_cast<double *>(L->x);
        for (size_t k = 0; k < q; k++)
            Lx[Lp[k]] = std::sqrt(dg[perm ? perm[k] : k]);
    }
    R_Free(dg);
    return ok;
}

// The handler of the numeric factorizations in factorize_L: CHOLMOD's
// warnings (a factor that is not positive definite) are read from the
// factor afterwards instead of becoming R warnings at every trial point;
// its errors go to the package's handler, which is put back first.
static void factorize_handler(int status, const char *file, int line,
                              const char *message)
{
    if (status >= CHOLMOD_OK) return;
    c.error_handler = ruvo_R_cholmod_error;
    ruvo_R_cholmod_error(status, file, line, message);
}

// The numeric factor of P (M M' + I) P' into L.  Returns false when the
// factor is not positive definite (CHOLMOD stopped at column L->minor <
// L->n), which M M' + I can be only when M holds values that are not
// finite; L's values are then unusable.
bool factorize_L(CHM_SP M, CHM_FR L)
{
    double one[] = {1, 0};
    if (refactor_diagonal(M, L)) return true;
    c.error_handler = factorize_handler;
    int ok = M_cholmod_factorize_p(M, one, nullptr, 0, L, &c);
    c.error_handler = ruvo_R_cholmod_error;
    if (!ok)
        Rf_error(_(factorize_msg), c.status, static_cast<int>(L->minor),
                 static_cast<int>(L->n));
    return L->minor >= L->n;
}

// crossprod_setup: fills w for the matrix M (q x ncol, its pattern fixed)
// and the LL' factor L: S takes the pattern of L's columns, whose row
// indices CHOLMOD keeps ascending within each supernode or simplicial
// column (checked here: w->usable stays false otherwise, and for a
// diagonal simplicial L, which refactor_diagonal serves), and every
// product of two entries of a column of M gets the position of its entry
// of the lower triangle of P M M' P' in S.  The arrays are R work memory
// of the caller's vmaxget/vmaxset bracket.
void crossprod_setup(CrossWork *w, const_CHM_SP M, CHM_FR L)
{
    w->usable = false;
    if (!L->is_ll || L->xtype != CHOLMOD_REAL || M->nrow != L->n ||
        !M->packed || M->stype)
        return;
    int q = static_cast<int>(L->n), ncol = static_cast<int>(M->ncol);
    const int *perm = static_cast<int *>(L->Perm),
              *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    int *Sp = reinterpret_cast<int *>(R_alloc(q + 1, sizeof(int))), *Si;
    Sp[0] = 0;
    if (L->is_super) {
        int nsuper = static_cast<int>(L->nsuper);
        const int *super = static_cast<int *>(L->super),
                  *Lpi = static_cast<int *>(L->pi), *Ls = static_cast<int *>(L->s);
        for (int sn = 0; sn < nsuper; sn++) {
            int k1 = super[sn], k2 = super[sn + 1], nsrow = Lpi[sn + 1] - Lpi[sn];
            for (int k = Lpi[sn] + 1; k < Lpi[sn + 1]; k++)
                if (Ls[k] <= Ls[k - 1]) return;
            for (int j = k1; j < k2; j++) Sp[j + 1] = Sp[j] + nsrow - (j - k1);
        }
        Si = reinterpret_cast<int *>(R_alloc(Sp[q] ? Sp[q] : 1, sizeof(int)));
        for (int sn = 0; sn < nsuper; sn++) {
            int k1 = super[sn], k2 = super[sn + 1];
            for (int j = k1; j < k2; j++)
                std::memcpy(Si + Sp[j], Ls + Lpi[sn] + (j - k1),
                            (Sp[j + 1] - Sp[j]) * sizeof(int));
        }
    } else {
        // a simplicial factor: each column starts with its diagonal, rows
        // ascending; a diagonal factor is refactor_diagonal's
        const int *Lp = static_cast<int *>(L->p), *Li = static_cast<int *>(L->i),
                  *Lnz = static_cast<int *>(L->nz);
        bool diagonal = true;
        for (int j = 0; j < q; j++) {
            if (Lnz[j] < 1 || Li[Lp[j]] != j) return;
            for (int k = Lp[j] + 1; k < Lp[j] + Lnz[j]; k++)
                if (Li[k] <= Li[k - 1]) return;
            diagonal = diagonal && Lnz[j] == 1;
            Sp[j + 1] = Sp[j] + Lnz[j];
        }
        if (diagonal) return;
        Si = reinterpret_cast<int *>(R_alloc(Sp[q] ? Sp[q] : 1, sizeof(int)));
        for (int j = 0; j < q; j++)
            std::memcpy(Si + Sp[j], Li + Lp[j], Lnz[j] * sizeof(int));
    }
    int nnz = Sp[q];
    int *iperm = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int k = 0; k < q; k++) iperm[perm ? perm[k] : k] = k;
    int *pstart = reinterpret_cast<int *>(R_alloc(ncol + 1, sizeof(int)));
    pstart[0] = 0;
    for (int j = 0; j < ncol; j++) {
        long kk = Mp[j + 1] - Mp[j], np = pstart[j] + kk * (kk + 1) / 2;
        if (np > INT_MAX) return;
        pstart[j + 1] = static_cast<int>(np);
    }
    int *ppos = reinterpret_cast<int *>(
        R_alloc(pstart[ncol] ? pstart[ncol] : 1, sizeof(int)));
    for (int j = 0, t = 0; j < ncol; j++)
        for (int a = Mp[j]; a < Mp[j + 1]; a++)
            for (int b = a; b < Mp[j + 1]; b++) {
                int ra = iperm[Mi[a]], rb = iperm[Mi[b]],
                    col = ra < rb ? ra : rb, row = ra < rb ? rb : ra;
                if (row == col) {       // the diagonal leads its column
                    ppos[t++] = Sp[col];
                    continue;
                }
                // binary search for row in the ascending column col, in
                // the form without branches on the comparisons
                int len = Sp[col + 1] - Sp[col] - 1;
                if (len < 1) return;
                const int *bs = Si + Sp[col] + 1;
                while (len > 1) {
                    int half = len / 2;
                    bs = bs[half] <= row ? bs + half : bs;
                    len -= half;
                }
                if (*bs != row) return;
                ppos[t++] = static_cast<int>(bs - Si);
            }
    w->q = q;
    w->nnz = nnz;
    w->Sp = Sp;
    w->Si = Si;
    w->pair_start = pstart;
    w->pair_pos = ppos;
    w->Sx = reinterpret_cast<double *>(R_alloc(nnz ? nnz : 1, sizeof(double)));
    w->usable = true;
}

// ===================== work memory kept with the factor =====================
// The arrays of crossprod_setup depend only on the patterns of M and L, and
// PIRLS needs the same q-sized scratch vectors at every evaluation, so both
// are kept between evaluations as the attribute "ruvo.work" of the factor
// object in slot L: a list of the header (WH_* below), the integer arrays
// (Sp, Si, pair_start, pair_pos), the double arrays (Sx, then the scratch)
// and the vectors the patterns were read from (M's p and i, L's perm, and
// its super, pi and s, or p, i and nz for a simplicial factor).  Holding those vectors keeps them
// alive, so no other vector can take their place: the work belongs to x
// exactly when x's slots are these very vectors, and it is formed again
// otherwise (another A or Cm, a new factor, a copy of the object).  It is
// R memory, freed by the garbage collector with the factor object; no
// pointer into it outlives the call that took it.  Its users leave the
// values and the scratch cleared, so that what the object carries depends
// on the patterns alone.
namespace {
enum WorkElt { WK_HEAD = 0, WK_INT, WK_DBL, WK_MP, WK_MI, WK_PERM, WK_SUPER,
               WK_PI, WK_S, NWORK };
enum WorkHead { WH_USABLE = 0, WH_Q, WH_NNZ, WH_NCOL, WH_NPAIR, WH_NSCR,
                NWHEAD };

SEXP work_sym()
{
    static SEXP sym = nullptr;
    if (!sym) sym = Rf_install("ruvo.work");
    return sym;
}

// Slot k of the pattern of a factor object: super, pi, s of a supernodal
// one, p, i, nz of a simplicial one (k = 0, 1, 2).
SEXP pattern_slot(SEXP Lobj, int k, bool super)
{
    static SEXP sym[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!sym[0]) {
        sym[0] = Rf_install("super");
        sym[1] = Rf_install("pi");
        sym[2] = Rf_install("s");
        sym[3] = Rf_install("p");
        sym[4] = Rf_install("i");
        sym[5] = Rf_install("nz");
    }
    return R_do_slot(Lobj, sym[super ? k : k + 3]);
}

bool work_current(SEXP wk, SEXP Mobj, SEXP Lobj, bool super, int q, int ncol,
                  int nscratch)
{
    if (TYPEOF(wk) != VECSXP || LENGTH(wk) != NWORK) return false;
    SEXP head = VECTOR_ELT(wk, WK_HEAD);
    if (TYPEOF(head) != INTSXP || LENGTH(head) != NWHEAD) return false;
    const int *h = INTEGER(head);
    return h[WH_Q] == q && h[WH_NCOL] == ncol && h[WH_NSCR] >= nscratch &&
           VECTOR_ELT(wk, WK_MP) == R_do_slot(Mobj, ruvo_pSym) &&
           VECTOR_ELT(wk, WK_MI) == R_do_slot(Mobj, ruvo_iSym) &&
           VECTOR_ELT(wk, WK_PERM) == R_do_slot(Lobj, ruvo_permSym) &&
           VECTOR_ELT(wk, WK_SUPER) == pattern_slot(Lobj, 0, super) &&
           VECTOR_ELT(wk, WK_PI) == pattern_slot(Lobj, 1, super) &&
           VECTOR_ELT(wk, WK_S) == pattern_slot(Lobj, 2, super);
}
}  // namespace

// pirls_work: the work of PIRLS for x, whose weighted matrix M is viewed
// from the dgCMatrix Mobj (A or Cm) and whose factor L is viewed from slot
// L: fills *w as crossprod_setup does and points *scratch at nscratch
// doubles (contents unspecified).  The arrays are those kept with the
// factor when they are current, else formed and kept.  Returns the list
// that holds them: the caller protects it while it uses the arrays (an
// evaluation of R code could replace the attribute).
SEXP pirls_work(SEXP x, SEXP Mobj, const_CHM_SP M, CHM_FR L, int nscratch,
                CrossWork *w, double **scratch)
{
    SEXP Lobj = slot(x, ruvo_LSym);
    bool super = L->is_super;
    int q = static_cast<int>(L->n), ncol = static_cast<int>(M->ncol);
    SEXP wk = Rf_getAttrib(Lobj, work_sym());
    if (!work_current(wk, Mobj, Lobj, super, q, ncol, nscratch)) {
        const void *vmax = vmaxget();
        CrossWork t;
        crossprod_setup(&t, M, L);
        int nnz = t.usable ? t.nnz : 0, npair = t.usable ? t.pair_start[ncol] : 0;
        R_xlen_t nint = t.usable ? static_cast<R_xlen_t>(q + 1) + nnz + ncol + 1 +
                                       npair
                                 : 0;
        wk = Rf_protect(Rf_allocVector(VECSXP, NWORK));
        SET_VECTOR_ELT(wk, WK_HEAD, Rf_allocVector(INTSXP, NWHEAD));
        SET_VECTOR_ELT(wk, WK_INT, Rf_allocVector(INTSXP, nint));
        SET_VECTOR_ELT(wk, WK_DBL, Rf_allocVector(REALSXP,
                                                  static_cast<R_xlen_t>(nnz) +
                                                      nscratch));
        SET_VECTOR_ELT(wk, WK_MP, R_do_slot(Mobj, ruvo_pSym));
        SET_VECTOR_ELT(wk, WK_MI, R_do_slot(Mobj, ruvo_iSym));
        SET_VECTOR_ELT(wk, WK_PERM, R_do_slot(Lobj, ruvo_permSym));
        SET_VECTOR_ELT(wk, WK_SUPER, pattern_slot(Lobj, 0, super));
        SET_VECTOR_ELT(wk, WK_PI, pattern_slot(Lobj, 1, super));
        SET_VECTOR_ELT(wk, WK_S, pattern_slot(Lobj, 2, super));
        int *h = INTEGER(VECTOR_ELT(wk, WK_HEAD));
        h[WH_USABLE] = t.usable;
        h[WH_Q] = q;
        h[WH_NNZ] = nnz;
        h[WH_NCOL] = ncol;
        h[WH_NPAIR] = npair;
        h[WH_NSCR] = nscratch;
        if (t.usable) {
            int *iw = INTEGER(VECTOR_ELT(wk, WK_INT));
            std::memcpy(iw, t.Sp, (q + 1) * sizeof(int));
            std::memcpy(iw + q + 1, t.Si, nnz * sizeof(int));
            std::memcpy(iw + q + 1 + nnz, t.pair_start, (ncol + 1) * sizeof(int));
            std::memcpy(iw + q + 1 + nnz + ncol + 1, t.pair_pos,
                        npair * sizeof(int));
        }
        Rf_setAttrib(Lobj, work_sym(), wk);
        Rf_unprotect(1);
        vmaxset(vmax);
    }
    const int *h = INTEGER(VECTOR_ELT(wk, WK_HEAD));
    int *iw = INTEGER(VECTOR_ELT(wk, WK_INT));
    double *dw = REAL(VECTOR_ELT(wk, WK_DBL));
    int nnz = h[WH_NNZ];
    w->usable = h[WH_USABLE];
    w->q = q;
    w->nnz = nnz;
    w->Sp = iw;
    w->Si = iw + q + 1;
    w->pair_start = iw + q + 1 + nnz;
    w->pair_pos = iw + q + 1 + nnz + ncol + 1;
    w->Sx = dw;
    *scratch = dw + nnz;
    return wk;
}

// The numeric factor of P (M M' + I) P' into L from the q x q product: S
// = lower triangle of P M M' P' formed on the pattern in w (products
// accumulated in the order of M's columns), then factored as a symmetric
// matrix already in L's order (CHOLMOD applies no permutation when the
// factor's ordering reads natural; the view's field is put back).  This
// skips CHOLMOD's two transposes of the q x ncol matrix M and its product
// over M's columns at every call.  Returns false when the factor is not
// positive definite.
static bool factorize_crossprod(const_CHM_SP M, CHM_FR L, CrossWork *w)
{
    double one[] = {1, 0};
    int ncol = static_cast<int>(M->ncol);
    const int *Mp = static_cast<int *>(M->p), *ppos = w->pair_pos;
    const double *Mx = static_cast<double *>(M->x);
    double *Sx = w->Sx;
    std::memset(Sx, 0, w->nnz * sizeof(double));
    for (int j = 0, t = 0; j < ncol; j++)
        for (int a = Mp[j]; a < Mp[j + 1]; a++) {
            double xa = Mx[a];
            for (int b = a; b < Mp[j + 1]; b++) Sx[ppos[t++]] += xa * Mx[b];
        }
    cholmod_sparse S;
    std::memset(&S, 0, sizeof(S));
    S.nrow = S.ncol = w->q;
    S.nzmax = w->nnz;
    S.p = w->Sp;
    S.i = w->Si;
    S.x = Sx;
    S.stype = -1;
    S.itype = CHOLMOD_INT;
    S.xtype = CHOLMOD_REAL;
    S.dtype = CHOLMOD_DOUBLE;
    S.sorted = 1;
    S.packed = 1;
    int ordering = L->ordering;
    L->ordering = CHOLMOD_NATURAL;
    c.error_handler = factorize_handler;
    int ok = M_cholmod_factorize_p(&S, one, nullptr, 0, L, &c);
    c.error_handler = ruvo_R_cholmod_error;
    L->ordering = ordering;
    if (!ok)
        Rf_error(_(factorize_msg), c.status, static_cast<int>(L->minor),
                 static_cast<int>(L->n));
    return L->minor >= L->n;
}

// refresh_L: update_L without the error for an unusable factor: returns
// false, with logDetL2 set to NaN and the other quantities written as
// update_L writes them, when the factor is not positive definite or its
// log-determinant is not finite (CHOLMOD carries a NaN or an infinite
// value of M through the factorization without a status).  With a usable
// w (set up for the weighted matrix of x, crossprod_setup) the factor comes
// from the q x q product of that matrix.
bool refresh_L(SEXP x, CrossWork *w)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], s = dims[s_POS];
    double *V = slot_real(x, ruvo_VSym), *Cx = slot_real(x, ruvo_CxSym),
           *d = dev_of(x), *res = slot_real(x, ruvo_residSym),
           *mu = slot_real(x, ruvo_muSym), *muEta = slot_real(x, ruvo_muEtaSym),
           *pwt = slot_real(x, ruvo_pWtSym),
           *sXwt = slot_real(x, ruvo_sqrtXWtSym),
           *srwt = slot_real(x, ruvo_sqrtrWtSym),
           *var = slot_real(x, ruvo_varSym), *y = slot_real(x, ruvo_ySym);
    // an unweighted linear model whose A waits for its values (it is
    // evaluated from its crossproducts): the factor from them, A left
    // waiting
    bool from_xprod = !w && !sXwt && !var && !pwt && xprod_A_pending(x);
    if (!from_xprod) sync_slots(x);
    CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    CHM_SP M = A;

    // A's pattern with Cx's values stands for the weighted matrix only when
    // A has n columns
    if (sXwt && Cx && s != 1)
        Rf_error(_("Slot Cx must be empty when dims['s'] is %d: the weighted "
                   "matrix of a model with several parameters is Cm"), s);
    if (var || pwt) {
        vsqrt_ratio(srwt, pwt, var, n);
        d[wrss_POS] = weighted_resid(res, srwt, y, mu, n);
    }
    if (sXwt) {
        for (int b = 0; b < s; b++) {
            double *sx = sXwt + static_cast<size_t>(b) * n;
            const double *Vb = V ? V + static_cast<size_t>(b) * n : nullptr;
            if (srwt && muEta)
                for (int j = 0; j < n; j++) sx[j] = srwt[j] * muEta[j];
            else if (srwt || muEta)
                std::memcpy(sx, srwt ? srwt : muEta, n * sizeof(double));
            else
                for (int j = 0; j < n; j++) sx[j] = 1;
            if (Vb)
                for (int j = 0; j < n; j++) sx[j] *= Vb[j];
        }
        const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
        const double *Ax = static_cast<double *>(A->x);
        if (Cx) {
            for (int j = 0; j < n; j++)
                for (int e = Ap[j]; e < Ap[j + 1]; e++) Cx[e] = Ax[e] * sXwt[j];
            M = weighted_M(x, A);
        } else {
            CHM_SP Cm = AS_CHM_SP(slot(x, ruvo_CmSym));
            R_CheckStack();
            const int *Cp = static_cast<int *>(Cm->p),
                      *Ci = static_cast<int *>(Cm->i);
            double *Cmx = static_cast<double *>(Cm->x);
            std::memset(Cmx, 0, Cp[n] * sizeof(double));
            for (int b = 0; b < s; b++)
                for (int j = 0; j < n; j++) {
                    int col = b * n + j;
                    for (int e = Ap[col]; e < Ap[col + 1]; e++) {
                        int k = Cp[j];
                        while (k < Cp[j + 1] && Ci[k] != Ai[e]) k++;
                        if (k >= Cp[j + 1])
                            Rf_error(_("Structure of Cm and A are not consistent"));
                        Cmx[k] += Ax[e] * sXwt[j + b * n];
                    }
                }
            M = Cm;
        }
    }
    int xf = from_xprod ? xprod_factor(x, L) : XP_NONE;
    if (from_xprod && xf == XP_NONE) sync_slots(x);
    bool pd = xf != XP_NONE ? xf == XP_DONE
              : w && w->usable ? factorize_crossprod(M, L, w)
                               : factorize_L(M, L);
    double ld = pd ? M_chm_factor_ldetL2(L) : R_NaN;
    pd = pd && R_finite(ld);
    d[ldL2_POS] = pd ? ld : R_NaN;
    d[pwrss_POS] = d[usqr_POS] + d[wrss_POS];
    set_sigmas(d, n, p, !V && !muEta);
    return pd;
}

// update_L: refreshes the residual weights and residuals (when pWt or var
// is present), the weighted matrix (when sqrtXWt is present), the numeric
// factor L of P (M M' + I) P', logDetL2, pwrss = sumSqU + wrss and the
// residual standard deviations.  u, fixef, mu, A, RZX and RX are not
// touched.  Returns the new pwrss.  A factor that is not positive definite
// or not finite (values of A or of the weights that are not finite) stops
// with an error.
double update_L(SEXP x)
{
    if (!refresh_L(x))
        Rf_error(_("the sparse Cholesky factor is not positive definite or "
                   "not finite: the covariance parameters or the weights are "
                   "not finite"));
    return dev_of(x)[pwrss_POS];
}

SEXP mer_update_L(SEXP x) { return Rf_ScalarReal(update_L(x)); }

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

// Solves L Y = B (sys CHOLMOD_L) or L' Y = B (CHOLMOD_Lt) without
// permutation and copies Y back into B's storage.  Returns false when
// CHOLMOD returns no result.  A diagonal simplicial LL' factor (a single
// random intercept) divides in place, as CHOLMOD's solve does.
bool solve_in_place(int sys, CHM_FR L, CHM_DN B)
{
    if ((sys == CHOLMOD_L || sys == CHOLMOD_Lt) && L->is_ll && !L->is_super &&
        L->xtype == CHOLMOD_REAL && B->xtype == CHOLMOD_REAL &&
        B->nrow == L->n) {
        size_t q = L->n;
        const int *Lp = static_cast<int *>(L->p), *Lnz = static_cast<int *>(L->nz);
        const double *Lx = static_cast<double *>(L->x);
        bool diag = true;
        for (size_t k = 0; k < q && diag; k++) diag = Lnz[k] == 1;
        if (diag) {
            double *Bx = static_cast<double *>(B->x);
            for (size_t j = 0; j < B->ncol; j++)
                for (size_t k = 0; k < q; k++) Bx[k + j * B->d] /= Lx[Lp[k]];
            return true;
        }
    }
    CHM_DN Y = M_cholmod_solve(sys, L, B, &c);
    if (!Y) return false;
    std::memcpy(B->x, Y->x, B->nrow * B->ncol * sizeof(double));
    M_cholmod_free_dense(&Y, &c);
    return true;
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
    double *VV = reinterpret_cast<double *>(R_alloc(p + 1, sizeof(double)));
    const double *V = X;
    double *Vw = nullptr;   // outside R's heap: a fit refreshes RX often
    CHM_SP M = A;
    if (sXwt) {
        Vw = R_Calloc(static_cast<size_t>(n) * p + 1, double);
        V = weighted_X(Vw, X, sXwt, n, p, s);
        M = weighted_M(x, A);
        if (!M) {
            M = AS_CHM_SP(slot(x, ruvo_CmSym));
            R_CheckStack();
        }
    }
    if (p > 0) {
        P_sdmult(RZX, static_cast<int *>(L->Perm), M, V, p);
        solve_in_place(CHOLMOD_L, L, cRZX);
        F77_CALL(dsyrk)("U", "T", &p, &n, &one, V, &n, &zero, RX, &p
                        FCONE FCONE);
        for (int j = 0; j < p; j++) VV[j] = RX[j * (p + 1)];
    }
    if (Vw) R_Free(Vw);
    // the downdate fails or cancels (a column of X nearly in the span of
    // columns of Z with large variances): RX from the residuals of the
    // columns (formed again, on R's heap: this is rare); a residual form
    // that is not positive definite either leaves the downdate's result
    int info = downdate_RX(RX, RZX, q, p, d);
    if (p > 0 && (info || downdate_cancels(RX, VV, p))) {
        size_t nv = static_cast<size_t>(n) * p;
        double *Vr = reinterpret_cast<double *>(R_alloc(nv, sizeof(double)));
        if (sXwt) {
            std::memset(Vr, 0, nv * sizeof(double));
            weighted_X(Vr, X, sXwt, n, p, s);
        } else std::memcpy(Vr, X, nv * sizeof(double));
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
    double *T = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(q) * p + 1,
                                                   sizeof(double)));
    double *G = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(q) * p + 1,
                                                   sizeof(double)));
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
    double *R = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(p) * p,
                                                   sizeof(double)));
    F77_CALL(dsyrk)("U", "T", &p, &n, &uno, V, &n, &zero, R, &p FCONE FCONE);
    F77_CALL(dsyrk)("U", "T", &p, &q, &uno, G, &q, &uno, R, &p FCONE FCONE);
    int info;
    F77_CALL(dpotrf)("U", &p, R, &p, &info FCONE);
    if (info) return info;
    for (int j = 0; j < p; j++)
        for (int i = 0; i <= j; i++) RX[i + j * p] = R[i + j * p];
    d[ldRX2_POS] = 0;
    for (int i = 0; i < p; i++) d[ldRX2_POS] += 2 * std::log(RX[i * (p + 1)]);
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
    d[ldRX2_POS] = 0;
    for (int i = 0; i < p; i++) d[ldRX2_POS] += 2 * std::log(RX[i * (p + 1)]);
    return 0;
}

// update_RX: RZX with L RZX = P M V and RX with RX' RX = V'V - RZX'RZX,
// logDetRX2.  Returns the stored deviance[devML].
double update_RX(SEXP x)
{
    int info = refresh_RX(x);
    if (info) Rf_error(_("Downdated X'X is not positive definite, %d."), info);
    return dev_of(x)[ML_POS];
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

static double sum_sq(const double *v, int n)
{
    double ss = 0;
    for (int i = 0; i < n; i++) ss += v[i] * v[i];
    return ss;
}

// The reference fit of the fixed effects alone, beta0 = (V'V)^-1 V'wy
// (Cholesky factor of V'V, one step of refinement), and wr = wy - V beta0.
// It depends on the data only, so it is the same at every evaluation: the
// solution then runs on wr, of the size of the response's spread about the
// fixed effects, and its rounding no longer changes with the covariance
// parameters (a response far from zero would otherwise carry rounding of
// its own size into every trial point).  Returns false, with beta0 = 0 and
// wr = wy, when p = 0 or V'V is not positive definite.
static bool pls_reference(const Pls &s, double *beta0, double *wr)
{
    int n = s.n, p = s.p, ione = 1, info;
    double one = 1, mone = -1, zero = 0;
    std::memcpy(wr, s.wy, n * sizeof(double));
    if (p == 0) return false;
    const void *vmax = vmaxget();
    double *VtV = work_real(static_cast<size_t>(p) * p), *db = work_real(p);
    F77_CALL(dsyrk)("U", "T", &p, &n, &one, s.V, &n, &zero, VtV, &p
                    FCONE FCONE);
    F77_CALL(dpotrf)("U", &p, VtV, &p, &info FCONE);
    if (info) {
        std::memset(beta0, 0, p * sizeof(double));
        vmaxset(vmax);
        return false;
    }
    std::memset(beta0, 0, p * sizeof(double));
    for (int step = 0; step < 2; step++) {
        // db = (V'V)^-1 V'wr; beta0 += db; wr -= V db
        F77_CALL(dgemv)("T", &n, &p, &one, s.V, &n, wr, &ione, &zero, db,
                        &ione FCONE);
        F77_CALL(dtrsv)("U", "T", "N", &p, VtV, &p, db, &ione
                        FCONE FCONE FCONE);
        F77_CALL(dtrsv)("U", "N", "N", &p, VtV, &p, db, &ione
                        FCONE FCONE FCONE);
        for (int j = 0; j < p; j++) beta0[j] += db[j];
        F77_CALL(dgemv)("N", &n, &p, &mone, s.V, &n, db, &ione, &one, wr,
                        &ione FCONE);
    }
    vmaxset(vmax);
    return true;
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
    d[usqr_POS] = ssu;
    d[disc_POS] = d[wrss_POS] = ssr;
    d[pwrss_POS] = ssr + ssu;
    profiled_criteria(d, n, p);
    return dims[isREML_POS] ? d[REML_POS] : d[ML_POS];
}

// profiled_criteria: the profiled ML deviance and REML criterion of a
// linear model from deviance[pwrss], logDetL2 and logDetRX2, and its
// residual standard deviations.
void profiled_criteria(double *d, int n, int p)
{
    double dn = n, dnmp = n - p;
    d[ML_POS] = dn * ((std::log(d[pwrss_POS]) + 1) + std::log(two_pi / dn)) +
                d[ldL2_POS];
    d[REML_POS] = dnmp * ((1 + std::log(d[pwrss_POS])) + std::log(two_pi / dnmp)) +
                  (d[ldL2_POS] + d[ldRX2_POS]);
    set_sigmas(d, n, p, true);
}

// update_ranef: ranef = T S (P' u), term by term.  Every fit ends with
// it, so it also brings A, Cx and resid up to date when an evaluation from
// the crossproducts left them behind (sync_slots).
void update_ranef(SEXP x)
{
    sync_slots(x);
    ranef_from_u(x);
}

// ranef_from_u: ranef = T S (P' u) alone, O(q); A, Cx and resid stay as
// they are.
void ranef_from_u(SEXP x)
{
    const int *dims = dims_of(x), *Gp = slot_int(x, ruvo_GpSym);
    int nt = dims[nt_POS], q = dims[q_POS];
    const int *perm = INTEGER(slot(slot(x, ruvo_LSym), ruvo_permSym));
    double *b = slot_real(x, ruvo_ranefSym), *u = slot_real(x, ruvo_uSym),
           one = 1;
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    for (int i = 0; i < q; i++) b[perm[i]] = u[i];
    for (int k = 0; k < nt; k++) {
        if (nc[k] < 1) continue;
        double *B = b + Gp[k];
        for (int j = 0; j < nc[k]; j++) {
            double sj = st[k][j * (nc[k] + 1)];
            for (int l = 0; l < nlev[k]; l++) B[l + j * nlev[k]] *= sj;
        }
        if (nc[k] > 1)
            F77_CALL(dtrmm)("R", "L", "T", "U", &nlev[k], &nc[k], &one, st[k],
                            &nc[k], B, &nlev[k] FCONE FCONE FCONE FCONE);
    }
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

// ===================== deviance evaluation =====================

// One grid point of the quadrature: adds to each level's sum the point's
// weight W / norm times exp(factor * (g - g0)), g the level's sums at the
// point and g0 at the modes.
static inline void add_node(double *acc, const double *g, const double *g0,
                            double factor, double W, double norm, int nl)
{
    for (int j = 0; j < nl; j++)
        acc[j] += std::exp(factor * (g[j] - g0[j])) * W / norm;
}

// The next point of the product grid of K nodes per effect (the first
// effect fastest); counter[nre - 1] reaches K after the last.
static inline void next_node(int *counter, int nre, int K)
{
    counter[0]++;
    for (int k = 0; k < nre - 1 && counter[k] == K; k++) {
        counter[k] = 0;
        counter[k + 1]++;
    }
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
        lnk = dims[lTyp_POS], vt = dims[vTyp_POS];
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
        for (int c = 0; c < n; c++) {
            double sum = 0;
            for (int e = Ap[c]; e < Ap[c + 1]; e++) sum += Ax[e] * pu[Ai[e]];
            Ej[c] = sum;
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
    for (int k = 0; k < nre; k++) counter[k] = 0;
    while (counter[nre - 1] < K) {
        double W = 1.0;
        for (int k = 0; k < nre; k++) {
            W *= ghw[counter[k]];
            a[k] = sigma * ghx[counter[k]];
        }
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
        next_node(counter, nre, K);
    }
    double *d = dev_of(x);
    subtract_quadrature(d + ML_POS, acc, g0, factor, nl);
    std::memset(scr, 0, need * sizeof(double));   // as PIRLS leaves it
    Rf_unprotect(1);
    *ans = d[ML_POS];
    return true;
}

// Adaptive Gauss-Hermite quadrature of the deviance about the conditional
// modes in u (PIRLS has run): for each level of the single grouping factor,
// the integral over its nre effects in the variables t with
// u = uhat + sigma L'^-1 t, on the product grid of the rule in ghx/ghw.
// Leaves u at the modes and the slots of update_mu for them.  Returns the
// deviance and stores it in deviance[devML].
static double agq_deviance(SEXP x, CHM_FR L)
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
        agq_glmm(x, L, nl, nre, dims[useSc_POS] == 1 ? d[sigmaML_POS] : 1.0,
                 &ans))
        return ans;
    const void *vmax = vmaxget();
    int *counter = reinterpret_cast<int *>(R_alloc(nre, sizeof(int)));
    double *uhat = work_real(q), *acc = work_real(nl), *z = work_real(q),
           *g = work_real(nl), *g0 = work_real(nl);
    std::memset(counter, 0, nre * sizeof(int));
    std::memcpy(uhat, u, q * sizeof(double));
    double sigma = dims[useSc_POS] == 1 ? d[sigmaML_POS] : 1.0,
           factor = -0.5 / (sigma * sigma), norm = std::pow(sqrt_pi, nre);
    // values at the modes: the exponents are taken relative to them, so
    // that no level's sum underflows
    level_sums(x, g0, nl, codes, perm);
    CHM_DN cz = N_AS_CHM_DN(z, q, 1);
    R_CheckStack();
    while (counter[nre - 1] < K) {
        double W = 1.0;
        for (int k = 0; k < nre; k++) W *= ghw[counter[k]];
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
        next_node(counter, nre, K);
    }
    subtract_quadrature(d + ML_POS, acc, g0, factor, nl);
    std::memcpy(u, uhat, q * sizeof(double));
    update_mu(x);
    if (nonlinear) d[ML_POS] += dims[n_POS] * std::log(two_pi * sigma * sigma);
    vmaxset(vmax);
    return d[ML_POS];
}

// update_dev: the objective of the optimizer for the parameters installed
// in ST and A (and, for generalized and nonlinear models, fixef): the
// profiled criterion of a linear model; otherwise, after PIRLS, the Laplace
// approximation (nAGQ = 1) or the adaptive Gauss-Hermite quadrature of the
// deviance.  For nonlinear models with Gaussian residuals the residual
// scale sigma enters as n log(2 pi sigma^2) + pwrss / sigma^2, with sigma =
// deviance[sigmaML] when dims[useScale] is 1 (else 1), so that the value
// does not depend on the units of the response.
//
// An evaluation that cannot be completed returns +Inf, also stored in
// devML (and devREML for a linear model), so that the optimizer backs off,
// and records why in dims[evalStatus]: PIRLS found no mode (an
// approximation at a point that is not the mode would be meaningless) or
// the sparse factor is not positive definite.  dims[evalStatus] is 0 after
// a complete evaluation.  Each call on a generalized or nonlinear model
// adds 1 to deviance[nEval].
static double evaluate_dev(SEXP x, bool joint)
{
    int *dims = dims_of(x);
    int n = dims[n_POS], nAGQ = dims[nAGQ_POS];
    double *d = dev_of(x);
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    dims[evst_POS] = EVAL_OK;
    if (is_linear(x)) {
        double crit;
        switch (xprod_deviance(x, &crit)) {
        case XP_DONE:
            return crit;
        case XP_NOT_PD:
            dims[evst_POS] = EVAL_NOT_PD;
            d[ML_POS] = d[REML_POS] = R_PosInf;
            return R_PosInf;
        case XP_FALLBACK:   // L is current; RZX and RX from the rows
            if (refresh_RX(x)) {   // at a point of variances too large
                dims[evst_POS] = EVAL_NOT_PD;
                d[ML_POS] = d[REML_POS] = R_PosInf;
                return R_PosInf;
            }
            return lmm_solve_deviance(x);
        default:
            break;
        }
        if (!refresh_L(x)) {
            dims[evst_POS] = EVAL_NOT_PD;
            d[ML_POS] = d[REML_POS] = R_PosInf;
            return R_PosInf;
        }
        update_RX(x);
        return lmm_solve_deviance(x);
    }
    d[neval_POS] += 1;
    bool converged;
    pirls(x, &converged, true, joint);
    if (nAGQ < 1) Rf_error("nAGQ must be positive");
    if (LENGTH(slot(x, ruvo_flistSym)) != 1 && nAGQ > 1)
        Rf_error("AGQ method requires a single grouping factor");
    if (!converged) {
        dims[evst_POS] = R_finite(d[ldL2_POS]) ? EVAL_PIRLS_FAIL : EVAL_NOT_PD;
        d[ML_POS] = R_PosInf;
        return R_PosInf;
    }
    d[ML_POS] = d[ldL2_POS];
    if (nAGQ > 1) return agq_deviance(x, L);
    double disc = 0;
    dev_resids(slot_real(x, ruvo_muSym), slot_real(x, ruvo_pWtSym),
               slot_real(x, ruvo_ySym), n, dims[vTyp_POS], &disc, nullptr);
    d[disc_POS] = disc;
    if (slot_len(x, ruvo_muEtaSym)) {
        d[ML_POS] = (disc + d[usqr_POS]) + d[ML_POS];
    } else {
        double s2 = dims[useSc_POS] == 1 ? d[sigmaML_POS] * d[sigmaML_POS] : 1;
        d[ML_POS] += n * std::log(two_pi * s2) + (disc + d[usqr_POS]) / s2;
    }
    return d[ML_POS];
}

double update_dev(SEXP x) { return evaluate_dev(x, false); }

// update_dev_beta: update_dev with the fixed effects of a generalized model
// found by PIRLS together with u (their joint mode for the installed
// covariance parameters, written into fixef), a criterion of the covariance
// parameters alone: a first stage of a fit can minimize it over them, and
// the full criterion over both then starts from its end point.  Other
// models: update_dev.
double update_dev_beta(SEXP x) { return evaluate_dev(x, true); }

SEXP mer_update_dev(SEXP x) { return Rf_ScalarReal(update_dev(x)); }

SEXP mer_update_dev_beta(SEXP x) { return Rf_ScalarReal(update_dev_beta(x)); }
