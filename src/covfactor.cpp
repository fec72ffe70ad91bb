// Relative covariance factors and the matrix A: the covariance parameter
// vector, A = Lambda' Zt for the factors in ST, their starting values and
// their upper triangular form.
#include <cmath>
#include <cstring>
#include "covfactor.h"
#include "xprod.h"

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
        block_times_T(Ax + pos, m, m, nc[k], st[k]);
        pos += nc[k] * m;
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
        block_times_TS(Ax + pos, m, m, nck, T);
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
                block_times_TS(b, 1, 1, nc[k], st[k]);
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
