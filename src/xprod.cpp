// Crossproducts of a linear mixed model: Z'WZ, Z'WX, X'WX and the
// crossproducts of a reduced response, formed once per model, and the
// deviance evaluation that reads only them (cost of the q x q system, not
// of the n observations).  The slot xprod holds them (layout in layout.h);
// A and the observation-length slots are brought up to date on demand.
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include "covfactor.h"
#include "pls.h"
#include "sparse_factor.h"
#include "work.h"
#include "xprod.h"

// xprod_layout_ok: true when xp is a list laid out as the crossproducts of
// a model with q random and p fixed effects (types and sizes of every
// element, the order of the column pointers of Z'WZ and the last row of
// each column, O(q); with deep, also every row index, those of the upper
// triangle, which costs its number of entries).  The values are not
// checked.
bool xprod_layout_ok(SEXP xp, int q, int p, bool deep)
{
    if (TYPEOF(xp) != VECSXP || LENGTH(xp) != NXPROD) return false;
    struct { int pos, type; long len; } el[] = {
        {XP_GP, INTSXP, q + 1L},    {XP_GI, INTSXP, -1},
        {XP_GX, REALSXP, -1},       {XP_ZWX, REALSXP, static_cast<long>(q) * p},
        {XP_XWX, REALSXP, static_cast<long>(p) * p}, {XP_ZWR, REALSXP, q},
        {XP_XWR, REALSXP, p},       {XP_BETA0, REALSXP, p},
        {XP_SCAL, REALSXP, 1},      {XP_STATE, INTSXP, 1},
        {XP_KEY, RAWSXP, -1},        {XP_REFS, VECSXP, 7}};
    for (const auto &e : el) {
        SEXP v = VECTOR_ELT(xp, e.pos);
        if (TYPEOF(v) != e.type || (e.len >= 0 && XLENGTH(v) != e.len))
            return false;
    }
    // the pattern of Z'WZ: column pointers from 0 to the number of entries,
    // ascending, and the last row of a column not below its diagonal (the
    // upper triangle; crossproducts of both triangles, as older builds
    // stored them, do not pass)
    SEXP gp = VECTOR_ELT(xp, XP_GP), gi = VECTOR_ELT(xp, XP_GI);
    const int *Gp = INTEGER(gp), *Gi = INTEGER(gi);
    if (Gp[0] != 0 || Gp[q] != LENGTH(gi) ||
        LENGTH(VECTOR_ELT(xp, XP_GX)) != LENGTH(gi))
        return false;
    for (int j = 0; j < q; j++)
        if (Gp[j] > Gp[j + 1] || (Gp[j + 1] > Gp[j] && Gi[Gp[j + 1] - 1] > j))
            return false;
    if (!deep) return true;
    // every row from 0 to the column's own
    for (int j = 0; j < q; j++)
        for (int k = Gp[j]; k < Gp[j + 1]; k++)
            if (Gi[k] < 0 || Gi[k] > j) return false;
    return true;
}

namespace {

// A criterion formed as r'Wr - |cu|^2 - |cbeta|^2 loses about
// log10(r'Wr / pwrss) digits; beyond cancel_ratio the evaluation takes the
// direct route for the solution (residuals formed explicitly).
constexpr double cancel_ratio = 1e4;

// The inputs the crossproducts are formed from, identified by the address
// and length of their storage: a slot replaced from R (a new vector) no
// longer matches, and the crossproducts are formed again.
// The vectors themselves are kept in the list (element refs), so that
// none of them can be freed and its address reused by another vector
// while the key names it.
constexpr int nkey = 7;
void input_vectors(SEXP x, SEXP *v)
{
    SEXP Zt = slot(x, ruvo_ZtSym);
    v[0] = R_do_slot(Zt, ruvo_xSym);
    v[1] = R_do_slot(Zt, ruvo_iSym);
    v[2] = R_do_slot(Zt, ruvo_pSym);
    v[3] = slot(x, ruvo_XSym);
    v[4] = slot(x, ruvo_ySym);
    v[5] = slot(x, ruvo_offsetSym);
    v[6] = slot(x, ruvo_sqrtXWtSym);
}
void input_key(SEXP x, uint64_t *key)
{
    SEXP v[nkey];
    input_vectors(x, v);
    for (int k = 0; k < nkey; k++) {
        // an empty vector stands for no input of its kind, whichever
        // vector it is (a copy of the object has a new one)
        const void *a = !XLENGTH(v[k]) ? nullptr
                        : TYPEOF(v[k]) == INTSXP ? static_cast<const void *>(INTEGER(v[k]))
                                                 : static_cast<const void *>(REAL(v[k]));
        key[2 * k] = reinterpret_cast<uintptr_t>(a);
        key[2 * k + 1] = static_cast<uint64_t>(XLENGTH(v[k]));
    }
}

// A CHOLMOD header (no storage of its own) on the sorted, packed q x q
// compressed-column matrix (p, i, x); stype as CHOLMOD's.
cholmod_sparse csc_view(int q, const int *p, const int *i, double *x,
                        int stype)
{
    cholmod_sparse M;
    std::memset(&M, 0, sizeof M);
    M.nrow = M.ncol = q;
    M.nzmax = p[q];
    M.p = const_cast<int *>(p);
    M.i = const_cast<int *>(i);
    M.x = x;
    M.stype = stype;
    M.itype = CHOLMOD_INT;
    M.xtype = CHOLMOD_REAL;
    M.dtype = CHOLMOD_DOUBLE;
    M.sorted = 1;
    M.packed = 1;
    return M;
}

inline SEXP xp_elt(SEXP xp, int k) { return VECTOR_ELT(xp, k); }
inline double *xp_real(SEXP xp, int k) { return REAL(VECTOR_ELT(xp, k)); }

// The symbolic and numeric crossproducts of one model, in work memory.
struct Xp {
    int q, p, nnz;
    int *Gp, *Gi;
    double *Gx, *ZWX, *XWX, *ZWR, *XWR, *beta0, rWr;
};

// Keeps the upper triangle (rows up to the column) of the sorted
// compressed columns of *G, in place.
void keep_upper(SymProduct *G)
{
    int w = 0, start = 0;
    for (int c = 0; c < G->q; c++) {
        int end = G->p[c + 1];
        for (int e = start; e < end && G->i[e] <= c; e++) {
            G->i[w] = G->i[e];
            G->x[w++] = G->x[e];
        }
        G->p[c + 1] = w;
        start = end;
    }
    G->nnz = w;
}

// The crossproducts of x into s (R work memory of the caller).  Returns
// false when they would take more memory than Zt, when X'WX is not
// positive definite, or when the columns of Z'WZ of one level of a
// multi-effect term do not share their pattern (the product with Lambda
// needs it); the model then keeps the direct route.
bool form_xprod(SEXP x, Xp *s)
{
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], nt = dims[nt_POS];
    if (dims[s_POS] != 1) return false;
    CHM_SP Zt = AS_CHM_SP(slot(x, ruvo_ZtSym));
    R_CheckStack();
    const int *Zp = static_cast<int *>(Zt->p), *Zi = static_cast<int *>(Zt->i);
    const double *Zx = static_cast<double *>(Zt->x);
    double *X = slot_real(x, ruvo_XSym), *y = slot_real(x, ruvo_ySym),
           *off = slot_real(x, ruvo_offsetSym),
           *sw = slot_real(x, ruvo_sqrtXWtSym);
    size_t nnzZ = Zp[n];

    // Z'WZ: the upper triangle; both first when a term has several
    // effects, whose columns of one level must share their pattern
    SEXP ST = slot(x, ruvo_STSym);
    bool scalar = true;
    for (int k = 0; k < nt; k++)
        scalar = scalar && INTEGER(Rf_getAttrib(VECTOR_ELT(ST, k), R_DimSymbol))[0] == 1;
    SymProduct G;
    if (!sym_product(Zt, sw, !scalar, &G)) return false;
    if (!scalar) {
        const int *Gpp = INTEGER(slot(x, ruvo_GpSym));
        for (int k = 0; k < nt; k++) {
            int nck = INTEGER(Rf_getAttrib(VECTOR_ELT(ST, k), R_DimSymbol))[0];
            if (nck < 2) continue;
            int nlev = (Gpp[k + 1] - Gpp[k]) / nck;
            for (int l = 0; l < nlev; l++) {
                int c0 = Gpp[k] + l, len = G.p[c0 + 1] - G.p[c0];
                for (int e = 1; e < nck; e++) {
                    int ce = c0 + e * nlev;
                    if (G.p[ce + 1] - G.p[ce] != len ||
                        std::memcmp(G.i + G.p[ce], G.i + G.p[c0], len * sizeof(int)))
                        return false;
                }
            }
        }
        keep_upper(&G);
    }
    size_t nnz = G.nnz;
    // memory against Zt's: Z'WZ, Z'WX, X'WX and the vectors
    double bytesZ = 12.0 * static_cast<double>(nnzZ) + 4.0 * (n + 1),
           bytesXp = 12.0 * static_cast<double>(nnz) + 4.0 * (q + 1) + 8.0 * q * p +
                     8.0 * (q + 2.0 * p * p + 3.0 * p + 2);
    if (bytesXp > bytesZ) return false;
    s->q = q;
    s->p = p;
    s->nnz = G.nnz;
    s->Gp = G.p;
    s->Gi = G.i;
    s->Gx = G.x;

    // weighted X and response
    double *V = X, *wy = work_real(n);
    if (sw && p > 0) {
        V = work_real(static_cast<size_t>(n) * p);
        for (int k = 0; k < p; k++)
            for (int i = 0; i < n; i++)
                V[i + static_cast<size_t>(k) * n] = sw[i] * X[i + static_cast<size_t>(k) * n];
    }
    for (int i = 0; i < n; i++) {
        double v = off ? y[i] - off[i] : y[i];
        wy[i] = sw ? v * sw[i] : v;
    }
    int ione = 1;
    double one = 1, zero = 0;
    s->XWX = work_real(static_cast<size_t>(p) * p);
    s->beta0 = work_real(p);
    s->XWR = work_real(p);
    if (p > 0) {
        F77_CALL(dsyrk)("U", "T", &p, &n, &one, V, &n, &zero, s->XWX, &p
                        FCONE FCONE);
        for (int j = 0; j < p; j++)
            for (int i = j + 1; i < p; i++) s->XWX[i + j * p] = s->XWX[j + i * p];
        // reference fit: least squares of wy on V, refined once, so that
        // the reduced response r = wy - V beta0 is of the size of the
        // residuals whatever the response's location
        if (!reference_fit(V, n, p, s->XWX, s->beta0, wy)) return false;
    }
    // wy now holds the reduced response r
    long double rr = 0;
    for (int i = 0; i < n; i++) rr += static_cast<long double>(wy[i]) * wy[i];
    s->rWr = static_cast<double>(rr);
    if (p > 0)
        F77_CALL(dgemv)("T", &n, &p, &one, V, &n, wy, &ione, &zero, s->XWR,
                        &ione FCONE);
    s->ZWR = work_real(q);
    s->ZWX = work_real(static_cast<size_t>(q) * p);
    for (int j = 0; j < n; j++) {
        double swj = sw ? sw[j] : 1;
        for (int e = Zp[j]; e < Zp[j + 1]; e++) s->ZWR[Zi[e]] += Zx[e] * swj * wy[j];
    }
    for (int k = 0; k < p; k++) {
        const double *Vk = V + static_cast<size_t>(k) * n;
        double *Dk = s->ZWX + static_cast<size_t>(k) * q;
        for (int j = 0; j < n; j++) {
            double v = (sw ? sw[j] : 1) * Vk[j];
            for (int e = Zp[j]; e < Zp[j + 1]; e++) Dk[Zi[e]] += Zx[e] * v;
        }
    }
    return true;
}

SEXP new_real(size_t n, const double *v)
{
    SEXP ans = Rf_allocVector(REALSXP, n);
    if (n) std::memcpy(REAL(ans), v, n * sizeof(double));
    return ans;
}

SEXP new_int(size_t n, const int *v)
{
    SEXP ans = Rf_allocVector(INTSXP, n);
    if (n) std::memcpy(INTEGER(ans), v, n * sizeof(int));
    return ans;
}

// True when x holds no observations (Zt without columns while n > 0): its
// crossproducts were computed where the data live, not from slots.
bool rowless(SEXP x)
{
    const int *zd = INTEGER(R_do_slot(slot(x, ruvo_ZtSym), ruvo_DimSym));
    return zd[1] == 0 && dims_of(x)[n_POS] > 0;
}

// The xprod slot of x, or null when x has none (no such slot, as in objects
// saved before it existed, an empty list, a model that is not linear, or a
// list not laid out as the crossproducts).  Null means the direct route.
SEXP xprod_of(SEXP x)
{
    if (!R_has_slot(x, ruvo_xprodSym) || !is_linear(x)) return nullptr;
    SEXP xp = slot(x, ruvo_xprodSym);
    if (TYPEOF(xp) != VECSXP || !LENGTH(xp)) return nullptr;
    const int *dims = dims_of(x);
    if (!xprod_layout_ok(xp, dims[q_POS], dims[p_POS], false)) return nullptr;
    return xp;
}

// Copies freshly formed crossproducts s into the storage of xp when the
// pattern and sizes agree.  Returns false otherwise.
bool store_xprod(SEXP xp, const Xp &s, const uint64_t *key)
{
    int q = s.q, p = s.p;
    if (LENGTH(xp_elt(xp, XP_GP)) != q + 1 || LENGTH(xp_elt(xp, XP_GI)) != s.nnz ||
        LENGTH(xp_elt(xp, XP_ZWX)) != q * p || LENGTH(xp_elt(xp, XP_XWX)) != p * p ||
        std::memcmp(INTEGER(xp_elt(xp, XP_GP)), s.Gp, (q + 1) * sizeof(int)) ||
        std::memcmp(INTEGER(xp_elt(xp, XP_GI)), s.Gi, s.nnz * sizeof(int)))
        return false;
    std::memcpy(xp_real(xp, XP_GX), s.Gx, s.nnz * sizeof(double));
    if (q > 0 && p > 0) std::memcpy(xp_real(xp, XP_ZWX), s.ZWX, q * p * sizeof(double));
    if (p > 0) std::memcpy(xp_real(xp, XP_XWX), s.XWX, p * p * sizeof(double));
    if (q) std::memcpy(xp_real(xp, XP_ZWR), s.ZWR, q * sizeof(double));
    if (p) {
        std::memcpy(xp_real(xp, XP_XWR), s.XWR, p * sizeof(double));
        std::memcpy(xp_real(xp, XP_BETA0), s.beta0, p * sizeof(double));
    }
    xp_real(xp, XP_SCAL)[0] = s.rWr;
    std::memcpy(RAW(xp_elt(xp, XP_KEY)), key, 2 * nkey * sizeof(uint64_t));
    return true;
}

// Records in xp the input vectors of x that its key names.
void store_refs(SEXP xp, SEXP x)
{
    SEXP v[nkey], refs = xp_elt(xp, XP_REFS);
    input_vectors(x, v);
    for (int k = 0; k < nkey; k++) SET_VECTOR_ELT(refs, k, v[k]);
}

// True when none of the elements that forming the crossproducts again
// writes is a vector that R code may also hold (another object's list
// shares it): writing there would change that object too.
bool xprod_writable(SEXP xp)
{
    const int pos[] = {XP_GX, XP_ZWX, XP_XWX, XP_ZWR, XP_XWR, XP_BETA0,
                       XP_SCAL, XP_KEY, XP_REFS};
    for (int k : pos)
        if (MAYBE_SHARED(xp_elt(xp, k))) return false;
    return true;
}

// The crossproducts of xp belong to x's current inputs: checked by the key,
// and formed again in place when it does not match.  Returns false when
// they cannot be (the model then takes the direct route), also when their
// storage is shared with another object.
bool xprod_current(SEXP x, SEXP xp)
{
    // a model without rows has crossproducts formed elsewhere (by the
    // database that holds its data): they are current by construction
    if (rowless(x)) return true;
    uint64_t key[2 * nkey];
    input_key(x, key);
    if (LENGTH(xp_elt(xp, XP_KEY)) == static_cast<int>(sizeof key) &&
        !std::memcmp(RAW(xp_elt(xp, XP_KEY)), key, sizeof key))
        return true;
    if (!xprod_writable(xp)) return false;
    const void *vmax = vmaxget();
    Xp s;
    bool ok = form_xprod(x, &s) && store_xprod(xp, s, key);
    vmaxset(vmax);
    if (ok) store_refs(xp, x);
    else std::memset(RAW(xp_elt(xp, XP_KEY)), 0, LENGTH(xp_elt(xp, XP_KEY)));
    return ok;
}

// Per-term sizes and factors on the caller's stack.
struct Terms {
    int nt;
    const int *Gp;
    int *nc, *nlev;
    double **st;
};
#define TERMS_ON_STACK(t, x, ntv)                                           \
    do {                                                                    \
        (t).nt = (ntv);                                                     \
        (t).Gp = slot_int((x), ruvo_GpSym);                                 \
        (t).st = static_cast<double **>(alloca((ntv) * sizeof(double *)));  \
        (t).nc = static_cast<int *>(alloca((ntv) * sizeof(int)));           \
        (t).nlev = static_cast<int *>(alloca((ntv) * sizeof(int)));         \
        R_CheckStack();                                                     \
        ST_sizes(slot((x), ruvo_STSym), (t).Gp, (t).st, (t).nc, (t).nlev);  \
    } while (0)

// B <- B T S for the nlev x nc block of each term in every one of the m
// columns of the q-row matrix B: the random-effects rows of Lambda' B.
void lambda_t_dense(double *B, int q, int m, const Terms &t)
{
    for (int col = 0; col < m; col++)
        for (int k = 0; k < t.nt; k++)
            block_times_TS(B + static_cast<size_t>(col) * q + t.Gp[k],
                           t.nlev[k], t.nlev[k], t.nc[k], t.st[k]);
}

// srow[r] <- S of row r (the scale of the row's effect within its term).
void row_scales(const Terms &t, double *srow)
{
    for (int k = 0; k < t.nt; k++)
        for (int r = t.Gp[k]; r < t.Gp[k + 1]; r++)
            srow[r] = t.st[k][((r - t.Gp[k]) / t.nlev[k]) * (t.nc[k] + 1)];
}

bool all_scalar(const Terms &t)
{
    for (int k = 0; k < t.nt; k++)
        if (t.nc[k] != 1) return false;
    return true;
}

// Both triangles (*Fp, *Fi, *Fx: sorted compressed columns, work memory)
// of the symmetric q x q matrix whose upper triangle is (Gp, Gi, Gx):
// column c holds its own rows up to c, then those of row c of the later
// columns.
void full_from_upper(int q, const int *Gp, const int *Gi, const double *Gx,
                     int **Fp, int **Fi, double **Fx)
{
    int *p = work_int(q + 1);
    std::memset(p, 0, (q + 1) * sizeof(int));
    double total = 0;
    for (int c = 0; c < q; c++)
        for (int e = Gp[c]; e < Gp[c + 1]; e++) {
            p[c + 1]++;
            if (Gi[e] < c) p[Gi[e] + 1]++;
            total += Gi[e] < c ? 2 : 1;
        }
    if (total > INT_MAX) Rf_error(_("Z'WZ has more than %d entries"), INT_MAX);
    for (int c = 0; c < q; c++) p[c + 1] += p[c];
    int *i = work_int(p[q]), *next = work_int(q);
    double *v = work_alloc<double>(p[q]);
    for (int c = 0; c < q; c++) {
        int len = Gp[c + 1] - Gp[c];
        std::memcpy(i + p[c], Gi + Gp[c], len * sizeof(int));
        std::memcpy(v + p[c], Gx + Gp[c], len * sizeof(double));
        next[c] = p[c] + len;
    }
    for (int c = 0; c < q; c++)
        for (int e = Gp[c]; e < Gp[c + 1]; e++)
            if (Gi[e] < c) {
                int k = next[Gi[e]]++;
                i[k] = c;
                v[k] = Gx[e];
            }
    *Fp = p;
    *Fi = i;
    *Fx = v;
}

// Mx <- the upper triangle of Lambda' G Lambda on the pattern of G's
// upper triangle (Gp, Gi, Gx), for terms with several effects: the
// product is formed on both triangles (work memory of the size of G
// twice), where the columns of one level share their pattern.
void lambda_t_G_lambda(int q, const int *Gp, const int *Gi, const double *Gx,
                       const Terms &t, const double *srow, double *Mx)
{
    const void *vmax = vmaxget();
    int *Fp, *Fi;
    double *Fx;
    full_from_upper(q, Gp, Gi, Gx, &Fp, &Fi, &Fx);
    int nnz = Fp[q];
    // left: Lambda' on every column (the T products, then S by row)
    cholmod_sparse G = csc_view(q, Fp, Fi, Fx, 0);
    apply_T_blocks(&G, t.Gp, t.nc, t.nlev, t.st, t.nt);
    for (int e = 0; e < nnz; e++) Fx[e] *= srow[Fi[e]];
    // right: Lambda on every group of columns of one level of a term (the
    // entries i of its nc columns, which share their pattern, gathered as
    // a row)
    int ncmax = 1;
    for (int k = 0; k < t.nt; k++) ncmax = t.nc[k] > ncmax ? t.nc[k] : ncmax;
    double *row = work_real(ncmax);
    for (int k = 0; k < t.nt; k++) {
        int nc = t.nc[k], nl = t.nlev[k];
        const double *st = t.st[k];
        if (nc == 1) {
            for (int cc = t.Gp[k]; cc < t.Gp[k + 1]; cc++)
                for (int e = Fp[cc]; e < Fp[cc + 1]; e++) Fx[e] *= st[0];
            continue;
        }
        for (int l = 0; l < nl; l++) {
            int c0 = t.Gp[k] + l, len = Fp[c0 + 1] - Fp[c0];
            for (int i = 0; i < len; i++) {
                for (int j = 0; j < nc; j++) row[j] = Fx[Fp[c0 + j * nl] + i];
                block_times_TS(row, 1, 1, nc, st);
                for (int j = 0; j < nc; j++) Fx[Fp[c0 + j * nl] + i] = row[j];
            }
        }
    }
    // the upper triangle: the leading entries of every column
    for (int c = 0; c < q; c++)
        std::memcpy(Mx + Gp[c], Fx + Fp[c], (Gp[c + 1] - Gp[c]) * sizeof(double));
    vmaxset(vmax);
}

// The factor of P (Lambda' Z'WZ Lambda + I) P' into L from the
// crossproducts xp of x.  With scalar terms Lambda is the diagonal S: the
// tail route scales the entries of Z'WZ as it places them in L; the other
// routes factor a scaled copy.  Returns false when it is not positive
// definite (the caller checks that its log-determinant is finite).
bool factor_from_xprod(SEXP x, SEXP xp, const Terms &t, CHM_FR L)
{
    SEXP gp = xp_elt(xp, XP_GP), gi = xp_elt(xp, XP_GI), Lobj = slot(x, ruvo_LSym);
    int q = LENGTH(gp) - 1;
    const int *Gp = INTEGER(gp), *Gi = INTEGER(gi);
    double *Gx = xp_real(xp, XP_GX);
    int nnz = Gp[q];
    const void *vmax = vmaxget();
    double *srow = work_alloc<double>(q);
    row_scales(t, srow);
    cholmod_sparse M = csc_view(q, Gp, Gi, Gx, 1);
    bool pd;
    if (all_scalar(t)) {
        int r = factorize_tail(Lobj, gp, gi, &M, L, srow);
        if (r == TAIL_NONE) {
            double *Mx = work_alloc<double>(nnz);
            for (int cc = 0; cc < q; cc++) {
                double sc = srow[cc];
                for (int e = Gp[cc]; e < Gp[cc + 1]; e++) Mx[e] = Gx[e] * (sc * srow[Gi[e]]);
            }
            M.x = Mx;
            pd = factorize_L(&M, L);
        } else {
            pd = r == TAIL_DONE;
        }
    } else {
        double *Mx = work_alloc<double>(nnz);
        lambda_t_G_lambda(q, Gp, Gi, Gx, t, srow, Mx);
        M.x = Mx;
        pd = factorize_sym_L(Lobj, gp, gi, &M, L);
    }
    vmaxset(vmax);
    return pd;
}

}  // namespace

// xprod_G_view: *M <- a view (no copy) of Z'WZ of the crossproducts xp,
// its upper triangle as a symmetric matrix; false when xp is not laid out
// as crossproducts (checked deeply: the view is met here first).
bool xprod_G_view(SEXP xp, cholmod_sparse *M)
{
    if (TYPEOF(xp) != VECSXP || LENGTH(xp) != NXPROD) return false;
    SEXP gp = xp_elt(xp, XP_GP);
    if (TYPEOF(gp) != INTSXP || LENGTH(gp) < 1) return false;
    int q = LENGTH(gp) - 1, p = LENGTH(xp_elt(xp, XP_BETA0));
    if (!xprod_layout_ok(xp, q, p, true)) return false;
    *M = csc_view(q, INTEGER(gp), INTEGER(xp_elt(xp, XP_GI)), xp_real(xp, XP_GX), 1);
    return true;
}

// xprod_usable: x's crossproducts, formed again first when an input slot
// was replaced, or null when x takes the direct route.
SEXP xprod_usable(SEXP x)
{
    SEXP xp = xprod_of(x);
    return xp && xprod_current(x, xp) ? xp : nullptr;
}

// xprod_defers_A: true when x evaluates from its crossproducts, so that
// the values of A may wait until a routine reads them; marks A stale.
bool xprod_defer_A(SEXP x)
{
    SEXP xp = xprod_of(x);
    if (!xp) return false;
    INTEGER(xp_elt(xp, XP_STATE))[0] |= XP_A_STALE;
    return true;
}

// xprod_A_pending: true when x evaluates from its crossproducts and the
// values of A wait for a routine that reads them.
bool xprod_A_pending(SEXP x)
{
    SEXP xp = xprod_of(x);
    return xp && (INTEGER(xp_elt(xp, XP_STATE))[0] & XP_A_STALE);
}

// A was just recomputed (update_A).
void xprod_A_current(SEXP x)
{
    SEXP xp = xprod_of(x);
    if (xp) INTEGER(xp_elt(xp, XP_STATE))[0] &= ~XP_A_STALE;
}

// sync_slots: brings A (for the parameters in ST), Cx and resid (for fixef
// and u) up to date when an evaluation from the crossproducts left them
// behind; does nothing otherwise.  O(nnz(Zt) + n p) when there is work.
void sync_slots(SEXP x)
{
    SEXP xp = xprod_of(x);
    if (!xp) return;
    int *state = INTEGER(xp_elt(xp, XP_STATE));
    if (!*state) return;
    if (*state & XP_A_STALE) update_A(x);
    if (*state & XP_OBS_STALE) {
        *state &= ~XP_OBS_STALE;
        const int *dims = dims_of(x);
        int n = dims[n_POS], p = dims[p_POS], ione = 1;
        double *Cx = slot_real(x, ruvo_CxSym), *sw = slot_real(x, ruvo_sqrtXWtSym),
               *res = slot_real(x, ruvo_residSym), *y = slot_real(x, ruvo_ySym),
               *off = slot_real(x, ruvo_offsetSym), *X = slot_real(x, ruvo_XSym),
               *fixef = slot_real(x, ruvo_fixefSym), *u = slot_real(x, ruvo_uSym),
               one = 1, mone = -1;
        CHM_SP A = AS_CHM_SP(slot(x, ruvo_ASym));
        CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
        R_CheckStack();
        const int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i),
                  *perm = static_cast<int *>(L->Perm);
        const double *Ax = static_cast<double *>(A->x);
        if (sw && Cx)
            for (int j = 0; j < n; j++)
                for (int e = Ap[j]; e < Ap[j + 1]; e++) Cx[e] = Ax[e] * sw[j];
        if (res && slot_len(x, ruvo_residSym) >= n) {
            const void *vmax = vmaxget();
            int q = dims[q_POS];
            double *b = work_real(q), *xb = work_real(n);
            for (int i = 0; i < q; i++) b[perm ? perm[i] : i] = u[i];
            if (p > 0)
                F77_CALL(dgemv)("N", &n, &p, &one, X, &n, fixef, &ione, &one,
                                xb, &ione FCONE);
            for (int j = 0; j < n; j++) {
                double w = sw ? sw[j] : 1, fit = 0;
                for (int e = Ap[j]; e < Ap[j + 1]; e++) fit += Ax[e] * b[Ai[e]];
                double v = off ? y[j] - off[j] : y[j];
                res[j] = w * (v - xb[j]) - w * fit;
            }
            vmaxset(vmax);
            (void)mone;
        }
    }
    *state = 0;
}

// xprod_factor: L <- the factor of P (M M' + I) P' of the linear model x
// from its crossproducts (M M' = Lambda' Z'WZ Lambda), O(nnz(Z'WZ))
// against the pass over the observations of the direct route; nothing
// else is written.  Returns XP_NONE when x has no usable crossproducts (L
// untouched), XP_NOT_PD when the factor is not positive definite, else
// XP_DONE (the caller checks its log-determinant).
int xprod_factor(SEXP x, CHM_FR L)
{
    SEXP xp = xprod_of(x);
    if (!xp || !xprod_current(x, xp)) return XP_NONE;
    Terms t;
    TERMS_ON_STACK(t, x, dims_of(x)[nt_POS]);
    return factor_from_xprod(x, xp, t, L) ? XP_DONE : XP_NOT_PD;
}

// xprod_deviance: the evaluation of a linear model from its crossproducts:
// L for Lambda'Z'WZ Lambda + I on L's symbolic analysis and permutation,
// RZX, RX, logDetRX2, fixef, u and the criteria, written as update_L,
// update_RX and lmm_solve_deviance write them (resid, Cx and A are left for
// sync_slots).  Returns XP_NONE when x has no usable crossproducts (nothing
// is changed), XP_NOT_PD when the factor is not positive definite or not
// finite, XP_FALLBACK when L is current but the criterion or RX would lose
// digits by cancellation (the caller solves by the direct route), and
// XP_DONE with the criterion in *crit.
int xprod_deviance(SEXP x, double *crit)
{
    SEXP xp = xprod_of(x);
    if (!xp && rowless(x))
        Rf_error(_("a model without observations needs its crossproducts, "
                   "laid out for its dims"));
    if (!xp || !xprod_current(x, xp)) return XP_NONE;
    const int *dims = dims_of(x);
    int n = dims[n_POS], p = dims[p_POS], q = dims[q_POS], nt = dims[nt_POS],
        ione = 1;
    double *d = dev_of(x), *RZX = slot_real(x, ruvo_RZXSym),
           *RX = slot_real(x, ruvo_RXSym), *fixef = slot_real(x, ruvo_fixefSym),
           *u = slot_real(x, ruvo_uSym), one = 1, mone = -1, zero = 0;
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    Terms t;
    TERMS_ON_STACK(t, x, nt);

    double ld = factor_from_xprod(x, xp, t, L) ? M_chm_factor_ldetL2(L) : R_NaN;
    if (!R_finite(ld)) {
        d[logDetL2_POS] = R_NaN;
        return XP_NOT_PD;
    }
    const void *vmax = vmaxget();
    d[logDetL2_POS] = ld;
    INTEGER(xp_elt(xp, XP_STATE))[0] |= XP_OBS_STALE;

    const int *perm = static_cast<int *>(L->Perm);
    // RZX and cu in one solve with L (one pass over its values):
    // L [RZX cu] = P Lambda' [Z'WX Z'Wr]
    double *cu = work_alloc<double>(q), *cb = work_real(p);
    {
        // both written in full before they are read
        size_t qs = static_cast<size_t>(q);
        double *T = work_alloc<double>(qs * (p + 1)), *B = work_alloc<double>(qs * (p + 1));
        std::memcpy(T, xp_real(xp, XP_ZWX), sizeof(double) * qs * p);
        std::memcpy(T + qs * p, xp_real(xp, XP_ZWR), sizeof(double) * qs);
        lambda_t_dense(T, q, p + 1, t);
        for (int k = 0; k <= p; k++)
            for (int i = 0; i < q; i++)
                B[i + qs * k] = T[(perm ? perm[i] : i) + qs * k];
        CHM_DN cB = N_AS_CHM_DN(B, q, p + 1);
        R_CheckStack();
        if (!solve_in_place(CHOLMOD_L, L, cB)) {
            vmaxset(vmax);
            Rf_error(_("cholmod_solve (CHOLMOD_L) failed"));
        }
        if (p > 0) std::memcpy(RZX, B, sizeof(double) * qs * p);
        std::memcpy(cu, B + qs * p, sizeof(double) * qs);
    }
    if (p > 0) {
        const double *XWX = xp_real(xp, XP_XWX);
        for (int j = 0; j < p; j++)
            for (int i = 0; i <= j; i++) RX[i + j * p] = XWX[i + j * p];
    }
    double *VV = work_real(p);
    for (int j = 0; j < p; j++) VV[j] = xp_real(xp, XP_XWX)[j * (p + 1)];
    if (int info = downdate_RX(RX, RZX, q, p, d)) {
        vmaxset(vmax);
        Rf_error(_("Downdated X'X is not positive definite, %d."), info);
    }
    // a downdate that cancels is formed again from the rows (refresh_RX)
    if (p > 0 && !rowless(x) && downdate_cancels(RX, VV, p)) {
        vmaxset(vmax);
        return XP_FALLBACK;
    }

    // projections of the reduced response
    if (p > 0) {
        std::memcpy(cb, xp_real(xp, XP_XWR), p * sizeof(double));
        F77_CALL(dgemv)("T", &q, &p, &mone, RZX, &q, cu, &ione, &one, cb, &ione
                        FCONE);
        F77_CALL(dtrsv)("U", "T", "N", &p, RX, &p, cb, &ione FCONE FCONE FCONE);
    }
    const double *scal = xp_real(xp, XP_SCAL);
    double rWr = scal[0], ssc = sum_sq(cu, q) + sum_sq(cb, p),
           pwrss = rWr - ssc;
    // a model without rows has no direct route: it keeps the criterion
    // formed by subtraction (its reduced response is of the size of the
    // residuals already), and a criterion that is not positive stops it
    if (!(pwrss > 0 && (rWr <= cancel_ratio * pwrss || rowless(x)))) {
        vmaxset(vmax);
        return rowless(x) ? XP_NOT_PD : XP_FALLBACK;
    }
    // the solution: beta = beta0 + RX^-1 cbeta, u = L^-T (cu - RZX dbeta)
    std::memcpy(u, cu, q * sizeof(double));
    if (p > 0) {
        F77_CALL(dtrsv)("U", "N", "N", &p, RX, &p, cb, &ione FCONE FCONE FCONE);
        F77_CALL(dgemv)("N", &q, &p, &mone, RZX, &q, cb, &ione, &one, u, &ione
                        FCONE);
        const double *b0 = xp_real(xp, XP_BETA0);
        for (int k = 0; k < p; k++) fixef[k] = b0[k] + cb[k];
    }
    CHM_DN cuu = N_AS_CHM_DN(u, q, 1);
    R_CheckStack();
    if (!solve_in_place(CHOLMOD_Lt, L, cuu)) {
        vmaxset(vmax);
        Rf_error(_("cholmod_solve (CHOLMOD_Lt) failed:"));
    }
    vmaxset(vmax);
    (void)zero;
    double ssu = sum_sq(u, q);
    set_pwrss_total(d, pwrss, ssu);
    d[discrep_POS] = d[wrss_POS];
    profiled_criteria(d, n, p);
    *crit = dims[isREML_POS] ? d[devREML_POS] : d[devML_POS];
    return XP_DONE;
}

// mer_create_xprod: the crossproducts of the linear model x as a new list
// for its xprod slot; an empty list when the model keeps the direct route
// (not linear, s > 1, more memory than Zt, X'WX singular).
SEXP mer_create_xprod(SEXP x)
{
    if (!is_linear(x) || dims_of(x)[s_POS] != 1) return Rf_allocVector(VECSXP, 0);
    const void *vmax = vmaxget();
    Xp s;
    if (!form_xprod(x, &s)) {
        vmaxset(vmax);
        return Rf_allocVector(VECSXP, 0);
    }
    static const char *names[NXPROD] = {"Gp", "Gi", "Gx", "ZtWX",
                                        "XtWX", "ZtWr", "XtWr", "beta0",
                                        "scalars", "state", "key", "refs"};
    int q = s.q, p = s.p;
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, NXPROD));
    SET_VECTOR_ELT(ans, XP_GP, new_int(q + 1, s.Gp));
    SET_VECTOR_ELT(ans, XP_GI, new_int(s.nnz, s.Gi));
    SET_VECTOR_ELT(ans, XP_GX, new_real(s.nnz, s.Gx));
    SET_VECTOR_ELT(ans, XP_ZWX, new_real(static_cast<size_t>(q) * p, s.ZWX));
    SET_VECTOR_ELT(ans, XP_XWX, new_real(static_cast<size_t>(p) * p, s.XWX));
    SET_VECTOR_ELT(ans, XP_ZWR, new_real(q, s.ZWR));
    SET_VECTOR_ELT(ans, XP_XWR, new_real(p, s.XWR));
    SET_VECTOR_ELT(ans, XP_BETA0, new_real(p, s.beta0));
    SET_VECTOR_ELT(ans, XP_SCAL, new_real(1, &s.rWr));
    SET_VECTOR_ELT(ans, XP_STATE, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(ans, XP_KEY, Rf_allocVector(RAWSXP, 2 * nkey * sizeof(uint64_t)));
    uint64_t key[2 * nkey];
    input_key(x, key);
    std::memcpy(RAW(VECTOR_ELT(ans, XP_KEY)), key, sizeof key);
    SET_VECTOR_ELT(ans, XP_REFS, Rf_allocVector(VECSXP, nkey));
    store_refs(ans, x);
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, NXPROD));
    for (int k = 0; k < NXPROD; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(ans, R_NamesSymbol, nm);
    vmaxset(vmax);
    Rf_unprotect(2);
    return ans;
}

// mer_sync_slots: sync_slots from R; returns NULL.
SEXP mer_sync_slots(SEXP x)
{
    sync_slots(x);
    return R_NilValue;
}
