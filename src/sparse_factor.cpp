// The sparse Cholesky factor L: its creation (symbolic analysis and first
// numeric factor), its refactorization at every evaluation with the
// residual weights and residuals that go with it, the work kept with the
// factor between evaluations, and the triangular solves with it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include "sparse_factor.h"
#include "vmath.h"
#include "work.h"
#include "xprod.h"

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

// The values of the symbolic supernodal factor L allocated (CHOLMOD's
// memory) and set to the identity, the factor of I: every supernode
// starts with its own columns, so column j's diagonal is its first entry
// of the supernode's rows.  False when CHOLMOD cannot allocate them.
static bool identity_super(CHM_FR L)
{
    if (!M_cholmod_change_factor(CHOLMOD_REAL, TRUE, TRUE, TRUE, TRUE, L, &c))
        return false;
    double *Lx = static_cast<double *>(L->x);
    const int *super = static_cast<int *>(L->super), *pi = static_cast<int *>(L->pi),
              *px = static_cast<int *>(L->px);
    std::memset(Lx, 0, L->xsize * sizeof(double));
    for (size_t sn = 0; sn < L->nsuper; sn++) {
        int nsrow = pi[sn + 1] - pi[sn];
        for (int j = 0; j < super[sn + 1] - super[sn]; j++)
            Lx[px[sn] + static_cast<size_t>(j) * (nsrow + 1)] = 1;
    }
    L->minor = L->n;
    return true;
}

// mer_create_L: symbolic analysis of M M' with a fill-reducing permutation,
// as a new R factor object.  The symmetric q x q product is formed here
// and analysed in place of M (CHOLMOD would transpose the q x ncol M and
// form the product for the ordering and the symbolic analysis each); a
// product too large for integer indices goes through M itself.  A
// symmetric M (a dsCMatrix, such as a crossproduct already formed) is
// itself the product, and so is Z'WZ of a list of crossproducts (the
// xprod slot's layout, its upper triangle viewed in place).  A supernodal
// factor's pattern is the analysis's
// alone: its values are left to the first refactorization (update_L, an
// evaluation, a PIRLS pass), which every reader of the values follows, and
// it holds the identity until then (no numeric factorization here).  A
// simplicial factor, whose columns CHOLMOD lays out in its numeric
// factorization (and which the analysis chooses only when that costs
// little), is factored: of M M' + I (M symmetric: M + I).
SEXP mer_create_L(SEXP CmP)
{
    double one[] = {1, 0};
    cholmod_sparse G;
    CHM_SP Cm = &G;
    if (TYPEOF(CmP) != VECSXP) {
        Cm = CHECKED_CHM_SP(CmP);
        R_CheckStack();
    } else if (!xprod_G_view(CmP, &G)) {
        Rf_error(_("'M' must be a sparse matrix or crossproducts laid out as "
                   "the xprod slot"));
    }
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
    // the factor is CHOLMOD's memory: CHOLMOD's reports wait until it is
    // freed or handed to R
    chm_defer();
    int ok = L->is_super ? identity_super(L)
                         : M_cholmod_factorize_p(M, one, nullptr, 0, L, &c);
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
CHM_SP weighted_M(SEXP x, CHM_SP A)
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

// The handler of the numeric factorizations of cholmod_refactor: CHOLMOD's
// warnings (a factor that is not positive definite) are read from the
// factor afterwards instead of becoming R warnings at every trial point;
// its errors go to the package's handler, which is put back first (the
// stub raises them once CHOLMOD has returned).
static void factorize_handler(int status, const char *file, int line,
                              const char *message)
{
    if (status >= CHOLMOD_OK) return;
    c.error_handler = ruvo_R_cholmod_error;
    ruvo_R_cholmod_error(status, file, line, message);
}

// The numeric factorization by CHOLMOD into the factor L (a view of the R
// object's storage) of P (S S' + I) P', or of P (S + I) P' for a symmetric
// S; with natural, S is already in L's order (the view's ordering is put
// back afterwards).  Returns false when the factor is not positive
// definite; a CHOLMOD error is raised by the stub.
static bool cholmod_refactor(const_CHM_SP S, CHM_FR L, bool natural)
{
    double one[] = {1, 0};
    int ordering = L->ordering;
    if (natural) L->ordering = CHOLMOD_NATURAL;
    c.error_handler = factorize_handler;
    int ok = M_cholmod_factorize_p(S, one, nullptr, 0, L, &c);
    c.error_handler = ruvo_R_cholmod_error;
    L->ordering = ordering;
    if (!ok)
        Rf_error(_(factorize_msg), c.status, static_cast<int>(L->minor),
                 static_cast<int>(L->n));
    return L->minor >= L->n;
}

// The numeric factor of P (M M' + I) P' into L.  Returns false when the
// factor is not positive definite (CHOLMOD stopped at column L->minor <
// L->n), which M M' + I can be only when M holds values that are not
// finite; L's values are then unusable.
bool factorize_L(CHM_SP M, CHM_FR L)
{
    if (refactor_diagonal(M, L)) return true;
    return cholmod_refactor(M, L, false);
}

// factorize_sym_L: as factorize_L, by factorize_tail where it serves M and L.
bool factorize_sym_L(SEXP Lobj, SEXP Mp, SEXP Mi, CHM_SP M, CHM_FR L)
{
    switch (factorize_tail(Lobj, Mp, Mi, M, L)) {
    case TAIL_DONE:
        return true;
    case TAIL_NOT_PD:
        return false;
    default:
        return factorize_L(M, L);
    }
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
    return cholmod_refactor(&S, L, true);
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
    d[logDetL2_POS] = pd ? ld : R_NaN;
    set_pwrss(d, d[wrss_POS], d[sumSqU_POS]);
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
