// The numeric factor of a symmetric matrix whose leading block is diagonal
// and whose trailing block factors dense: the levels of the larger of two
// crossed factors (one scalar random effect each) meet no other level of
// their own factor, and the levels of the smaller one fill a dense block.
//
// With P (M + I) P' = [D B'; B C] (D diagonal, m x m) the factor is
//   L11 = D^(1/2),  L21 = B D^(-1/2),  L22 L22' = C - L21 L21',
// and the trailing update is a sum of m outer products of the columns of
// L21.  CHOLMOD's supernodal code performs it one leading supernode at a
// time (a rank-1 or rank-few update scattered into the trailing
// supernode); here the columns are taken in panels of panel_cols, each
// packed dense, and the product formed in register tiles; the dense factor
// of the trailing block is formed in the storage of its supernode by the
// same tiles (right-looking by panels).  The values are written into the supernodal factor that
// CHOLMOD's analysis made (its pattern, permutation and storage), so the
// factor stays CHOLMOD's for every later solve; they equal CHOLMOD's to
// rounding.
#include <cmath>
#include <cstring>
#include <thread>
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif
#include "sparse_factor.h"
#include "work.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

// Columns of L21 per packed panel.
constexpr int panel_cols = 256;

// The plan of the route for one pattern of M and one factor, kept as the
// attribute "ruvo.tail" of the factor object: a list of the header (TH_*),
// the destination in L's values of every stored entry of M (-1 for an
// entry of the triangle the factorization ignores), per leading column
// its diagonal's position, the position and the row offset (into L's s)
// of its trailing rows and their number, and the vectors the patterns
// were read from (held, so that none can be freed and its address taken
// by another vector while the plan names it).
enum TailElt { TE_HEAD = 0, TE_DEST, TE_LEAD, TE_MP, TE_MI, TE_PERM, TE_SUPER,
               TE_PI, TE_PX, TE_S, NTAIL };
enum TailHead { TH_USABLE = 0, TH_M, TH_T, TH_TRAIL, TH_NNZ, NTHEAD };
constexpr int lead_width = 4;   // diagonal, first trailing entry, rows, count

SEXP tail_sym()
{
    static SEXP sym = nullptr;
    if (!sym) sym = Rf_install("ruvo.tail");
    return sym;
}

SEXP factor_slot(SEXP Lobj, const char *name)
{
    return R_do_slot(Lobj, Rf_install(name));
}

// ---- threads ----
// The work is split by what it writes (ranges of the plan's destinations,
// of L's values, of the packed rows, of the columns of C): no entry is
// written by two threads, and every entry is formed by the same operations
// in the same order whatever the number of threads.  The threads call nothing of R's and allocate nothing
// R knows of; a thread that cannot be started has its part done by the
// calling thread.
constexpr int max_threads = 64;
// Multiply-adds below which a part is not worth a thread, and entries
// moved (cleared, placed, packed) below which it is not.
constexpr double thread_work = 262144, thread_moves = 32768;

// Runs part(t) for t = 0 .. nt - 1, part 0 in the calling thread.
template <class F> void run_parts(int nt, const F &part)
{
    std::thread th[max_threads];
    for (int t = 1; t < nt; t++) {
        try {
            th[t] = std::thread([&part, t]() { part(t); });
        } catch (...) {
            part(t);
        }
    }
    part(0);
    for (int t = 1; t < nt; t++)
        if (th[t].joinable()) th[t].join();
}

// The number of threads for work units (of per each a part) with at most
// nt of them.
int threads_for(double work, int nt, double per = thread_work)
{
    double most = work / per;
    return most < nt ? (most < 1 ? 1 : static_cast<int>(most)) : nt;
}

// Splits rows 0 .. n - 1 into np ranges of about equal length whose
// bounds are multiples of row_align or n: range t is rows cut[t] ..
// cut[t + 1] - 1 (empty ranges, at the end, start at n).  Packed row
// blocks (of MR or NR rows) then never straddle two nonempty ranges.
constexpr int row_align = 8;
void split_rows(int n, int np, int *cut)
{
    for (int t = 0; t <= np; t++) {
        long r = (static_cast<long>(n) * t / np + row_align - 1) / row_align * row_align;
        cut[t] = t == np || r > n ? n : static_cast<int>(r);
    }
}

// Splits the columns of the compressed columns Mp (ncol of them) into np
// ranges of about equal numbers of entries: range t is columns cut[t] ..
// cut[t + 1] - 1.
void split_columns(const int *Mp, int ncol, int np, int *cut)
{
    cut[0] = 0;
    for (int t = 1; t < np; t++) {
        double target = static_cast<double>(Mp[ncol]) * t / np;
        int lo = cut[t - 1], hi = ncol;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (Mp[mid] < target) lo = mid + 1;
            else hi = mid;
        }
        cut[t] = lo;
    }
    cut[np] = ncol;
}

// Whether the plan wk belongs to the patterns of Mp, Mi and the factor.
bool tail_current(SEXP wk, SEXP Mp, SEXP Mi, SEXP Lobj)
{
    if (TYPEOF(wk) != VECSXP || LENGTH(wk) != NTAIL) return false;
    SEXP head = VECTOR_ELT(wk, TE_HEAD);
    return TYPEOF(head) == INTSXP && LENGTH(head) == NTHEAD &&
           VECTOR_ELT(wk, TE_MP) == Mp && VECTOR_ELT(wk, TE_MI) == Mi &&
           VECTOR_ELT(wk, TE_PERM) == R_do_slot(Lobj, ruvo_permSym) &&
           VECTOR_ELT(wk, TE_SUPER) == factor_slot(Lobj, "super") &&
           VECTOR_ELT(wk, TE_PI) == factor_slot(Lobj, "pi") &&
           VECTOR_ELT(wk, TE_PX) == factor_slot(Lobj, "px") &&
           VECTOR_ELT(wk, TE_S) == factor_slot(Lobj, "s");
}

// The position of row r in the ascending rows s[lo, hi), or -1.
int find_row(const int *s, int lo, int hi, int r)
{
    int end = hi;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (s[mid] < r) lo = mid + 1;
        else hi = mid;
    }
    return lo < end && s[lo] == r ? lo : -1;
}

// Fills the plan's header, destinations and leading columns for M and the
// supernodal factor L; returns false (the route does not serve them) when
// L's last supernode is not a dense block of every remaining column, an
// earlier supernode reaches into it with unsorted rows, or M has an entry
// between two leading columns off the diagonal.  The destinations are
// found over up to nt threads.
bool plan_tail(const_CHM_SP M, CHM_FR L, int *head, int *dest, int *lead, int nt)
{
    int q = static_cast<int>(L->n), ns = static_cast<int>(L->nsuper);
    const int *super = static_cast<int *>(L->super), *pi = static_cast<int *>(L->pi),
              *px = static_cast<int *>(L->px), *s = static_cast<int *>(L->s),
              *perm = static_cast<int *>(L->Perm);
    if (ns < 1) return false;
    int m = super[ns - 1], T = q - m, last = ns - 1;
    if (m < 1 || T < 1 || pi[last + 1] - pi[last] != T) return false;
    for (int r = 0; r < T; r++)
        if (s[pi[last] + r] != m + r) return false;
    // the leading supernodes: rows ascending, their own columns first
    for (int sn = 0; sn < last; sn++) {
        int k1 = super[sn], nscol = super[sn + 1] - k1, nsrow = pi[sn + 1] - pi[sn];
        const int *rows = s + pi[sn];
        for (int r = 0; r < nsrow; r++)
            if ((r < nscol && rows[r] != k1 + r) || (r > 0 && rows[r] <= rows[r - 1]))
                return false;
        int r0 = nscol;
        while (r0 < nsrow && rows[r0] < m) r0++;
        for (int c = 0; c < nscol; c++) {
            int *ld = lead + static_cast<size_t>(lead_width) * (k1 + c);
            ld[0] = px[sn] + c * nsrow + c;
            ld[1] = px[sn] + c * nsrow + r0;
            ld[2] = pi[sn] + r0;
            ld[3] = nsrow - r0;
        }
    }
    int *colsn = work_int(m), *iperm = work_int(q);
    for (int sn = 0; sn < last; sn++)
        for (int k = super[sn]; k < super[sn + 1]; k++) colsn[k] = sn;
    for (int k = 0; k < q; k++) iperm[perm ? perm[k] : k] = k;
    // the destinations, by ranges of M's columns
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    int ncol = static_cast<int>(M->ncol), stype = M->stype;
    int np = threads_for(static_cast<double>(Mp[ncol]), nt, thread_moves),
        cut[max_threads + 1];
    bool ok[max_threads];
    split_columns(Mp, ncol, np, cut);
    run_parts(np, [&](int t) {
        ok[t] = false;
        for (int j = cut[t]; j < cut[t + 1]; j++)
            for (int e = Mp[j]; e < Mp[j + 1]; e++) {
                int i = Mi[e];
                if ((stype > 0 && i > j) || (stype < 0 && i < j)) {
                    dest[e] = -1;
                    continue;
                }
                int a = iperm[i], b = iperm[j], lo = a < b ? a : b, hi = a < b ? b : a;
                if (hi < m) {
                    if (lo != hi) return;
                    dest[e] = lead[static_cast<size_t>(lead_width) * lo];
                } else if (lo >= m) {
                    dest[e] = px[last] + (lo - m) * T + (hi - m);
                } else {
                    int sn = colsn[lo], nsrow = pi[sn + 1] - pi[sn],
                        c = lo - super[sn],
                        r = find_row(s, pi[sn] + (super[sn + 1] - super[sn]), pi[sn + 1], hi);
                    if (r < 0) return;
                    dest[e] = px[sn] + c * nsrow + (r - pi[sn]);
                }
            }
        ok[t] = true;
    });
    for (int t = 0; t < np; t++)
        if (!ok[t]) return false;
    head[TH_M] = m;
    head[TH_T] = T;
    head[TH_TRAIL] = px[last];
    return true;
}

// The plan of M (pattern vectors Mp, Mi) and the factor object Lobj (view
// L): the one kept with the factor when current, else made (over up to
// nt threads) and kept.
SEXP tail_plan(SEXP Lobj, SEXP Mp, SEXP Mi, const_CHM_SP M, CHM_FR L, int nt)
{
    SEXP wk = Rf_getAttrib(Lobj, tail_sym());
    if (tail_current(wk, Mp, Mi, Lobj)) return wk;
    int q = static_cast<int>(L->n), nnz = static_cast<int *>(M->p)[M->ncol];
    wk = Rf_protect(Rf_allocVector(VECSXP, NTAIL));
    SET_VECTOR_ELT(wk, TE_HEAD, Rf_allocVector(INTSXP, NTHEAD));
    SET_VECTOR_ELT(wk, TE_MP, Mp);
    SET_VECTOR_ELT(wk, TE_MI, Mi);
    SET_VECTOR_ELT(wk, TE_PERM, R_do_slot(Lobj, ruvo_permSym));
    SET_VECTOR_ELT(wk, TE_SUPER, factor_slot(Lobj, "super"));
    SET_VECTOR_ELT(wk, TE_PI, factor_slot(Lobj, "pi"));
    SET_VECTOR_ELT(wk, TE_PX, factor_slot(Lobj, "px"));
    SET_VECTOR_ELT(wk, TE_S, factor_slot(Lobj, "s"));
    int *head = INTEGER(VECTOR_ELT(wk, TE_HEAD));
    std::memset(head, 0, NTHEAD * sizeof(int));
    head[TH_NNZ] = nnz;
    const void *vmax = vmaxget();
    int *dest = work_int(nnz), *lead = work_int(static_cast<size_t>(lead_width) * q);
    bool ok = plan_tail(M, L, head, dest, lead, nt);
    head[TH_USABLE] = ok;
    SET_VECTOR_ELT(wk, TE_DEST, Rf_allocVector(INTSXP, ok ? nnz : 0));
    SET_VECTOR_ELT(wk, TE_LEAD, Rf_allocVector(INTSXP, ok ? lead_width * head[TH_M] : 0));
    if (ok) {
        std::memcpy(INTEGER(VECTOR_ELT(wk, TE_DEST)), dest, nnz * sizeof(int));
        std::memcpy(INTEGER(VECTOR_ELT(wk, TE_LEAD)), lead,
                    static_cast<size_t>(lead_width) * head[TH_M] * sizeof(int));
    }
    vmaxset(vmax);
    Rf_setAttrib(Lobj, tail_sym(), wk);
    Rf_unprotect(1);
    return wk;
}

// ---- the trailing update C <- C - sum_k l_k l_k' (lower triangle) ----
// The panel's columns packed by row blocks: ap rows in blocks of MR, bp in
// blocks of NR, each block k-major (K columns of MR or NR values).  Every
// entry of C gets the sum over the panel's columns in their order, then is
// decreased by it: the same operations whatever the tile sizes, so the
// result does not depend on the instruction set chosen at run time.
#if defined(__GNUC__)
#if defined(__clang__)
#define RUVO_UNROLL _Pragma("unroll")
#else
#define RUVO_UNROLL _Pragma("GCC unroll 8")
#endif
typedef double vd2 __attribute__((vector_size(16)));
typedef double vd4 __attribute__((vector_size(32)));

// C (n x n, column stride ld) <- C - a b' in the lower triangle of the tile
// of rows i0 .. i0 + MR - 1 and columns j0 .. j0 + NR - 1.
template <class V, int W, int MR, int NR>
inline __attribute__((always_inline)) void tile(double *C, int ld, int n,
                                                const double *a, const double *b,
                                                int K, int i0, int j0)
{
    // the loops over the tile's registers unrolled whole (at -O2 GCC keeps
    // some of them, and the accumulators then leave the registers)
    constexpr int MV = MR / W;
    V acc[MV][NR];
    RUVO_UNROLL for (int u = 0; u < MV; u++)
        RUVO_UNROLL for (int v = 0; v < NR; v++) acc[u][v] = V{};
    for (int k = 0; k < K; k++) {
        V av[MV];
        RUVO_UNROLL for (int u = 0; u < MV; u++)
            std::memcpy(&av[u], a + k * MR + u * W, sizeof(V));
        RUVO_UNROLL for (int v = 0; v < NR; v++) {
            V bv;
            RUVO_UNROLL for (int w = 0; w < W; w++) bv[w] = b[k * NR + v];
            RUVO_UNROLL for (int u = 0; u < MV; u++) acc[u][v] += av[u] * bv;
        }
    }
    for (int v = 0; v < NR; v++) {
        int j = j0 + v;
        if (j >= n) break;
        double *c = C + static_cast<size_t>(j) * ld;
        for (int u = 0; u < MV; u++)
            for (int w = 0; w < W; w++) {
                int i = i0 + u * W + w;
                if (i >= j && i < n) c[i] -= acc[u][v][w];
            }
    }
}

// The tiles of the column tiles J0 .. J1 - 1 of C.
template <class V, int W, int MR, int NR>
inline __attribute__((always_inline)) void panel_update(double *C, int ld, int n,
                                                        const double *ap,
                                                        const double *bp, int K,
                                                        int J0, int J1)
{
    int nI = (n + MR - 1) / MR;
    for (int J = J0; J < J1; J++)
        for (int I = (J * NR) / MR; I < nI; I++)
            tile<V, W, MR, NR>(C, ld, n, ap + static_cast<size_t>(I) * K * MR,
                               bp + static_cast<size_t>(J) * K * NR, K, I * MR, J * NR);
}
#endif

constexpr int MR_WIDE = 8, MR_NARROW = 4, NR_TILE = 4;

void update_plain(double *C, int ld, int n, const double *ap, const double *bp,
                  int K, int MR, int J0, int J1)
{
#if defined(__GNUC__)
    (void)MR;
    panel_update<vd2, 2, MR_NARROW, NR_TILE>(C, ld, n, ap, bp, K, J0, J1);
#else
    int NR = NR_TILE, jend = J1 * NR < n ? J1 * NR : n;
    for (int j = J0 * NR; j < jend; j++)
        for (int i = j; i < n; i++) {
            double acc = 0;
            const double *a = ap + static_cast<size_t>(i / MR) * K * MR + i % MR,
                         *b = bp + static_cast<size_t>(j / NR) * K * NR + j % NR;
            for (int k = 0; k < K; k++) acc += a[k * MR] * b[k * NR];
            C[i + static_cast<size_t>(j) * ld] -= acc;
        }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) void update_avx2(double *C, int ld, int n,
                                                 const double *ap, const double *bp,
                                                 int K, int J0, int J1)
{
    panel_update<vd4, 4, MR_WIDE, NR_TILE>(C, ld, n, ap, bp, K, J0, J1);
}
bool use_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#else
bool use_avx2() { return false; }
void update_avx2(double *, int, int, const double *, const double *, int, int, int) {}
#endif

// Packed panels: row blocks of MR (ap) and NR (bp) for n rows and up to
// panel_cols columns, in R work memory.
struct Packed {
    int MR, NR;
    size_t na, nb;
    double *ap, *bp;
};
Packed packed_panels(int n)
{
    Packed pk;
    pk.MR = use_avx2() ? MR_WIDE : MR_NARROW;
    pk.NR = NR_TILE;
    pk.na = static_cast<size_t>((n + pk.MR - 1) / pk.MR) * pk.MR * panel_cols;
    pk.nb = static_cast<size_t>((n + pk.NR - 1) / pk.NR) * pk.NR * panel_cols;
    pk.ap = work_alloc<double>(pk.na);   // cleared by every panel's packing
    pk.bp = work_alloc<double>(pk.nb);
    return pk;
}
inline void pack_entry(Packed &pk, int K, int c, int r, double v)
{
    pk.ap[(static_cast<size_t>(r / pk.MR) * K + c) * pk.MR + r % pk.MR] = v;
    pk.bp[(static_cast<size_t>(r / pk.NR) * K + c) * pk.NR + r % pk.NR] = v;
}
// The row blocks of rows r0 .. r1 - 1 of a panel of K columns cleared (r0
// a multiple of row_align).
inline void clear_rows(Packed &pk, int K, int r0, int r1)
{
    size_t a0 = static_cast<size_t>(r0 / pk.MR) * K * pk.MR,
           a1 = static_cast<size_t>((r1 + pk.MR - 1) / pk.MR) * K * pk.MR,
           b0 = static_cast<size_t>(r0 / pk.NR) * K * pk.NR,
           b1 = static_cast<size_t>((r1 + pk.NR - 1) / pk.NR) * K * pk.NR;
    std::memset(pk.ap + a0, 0, (a1 - a0) * sizeof(double));
    std::memset(pk.bp + b0, 0, (b1 - b0) * sizeof(double));
}
// Splits the nJ column tiles (NR columns each) of the lower triangle of an
// n x n block into nt ranges of about equal work: range t is tiles
// cut[t] .. cut[t + 1] - 1.
void split_tiles(int n, int NR, int nJ, int nt, int *cut)
{
    double total = 0;
    for (int J = 0; J < nJ; J++) total += n - J * NR;
    cut[0] = 0;
    double acc = 0;
    int t = 1;
    for (int J = 0; J < nJ && t < nt; J++) {
        acc += n - J * NR;
        while (t < nt && acc >= total * t / nt) cut[t++] = J + 1;
    }
    while (t <= nt) cut[t++] = nJ;
}

// C (n x n, stride ld, lower triangle) <- C - P P' for the K columns packed,
// over up to nt threads.
void packed_update(double *C, int ld, int n, const Packed &pk, int K, int nt)
{
    int nJ = (n + pk.NR - 1) / pk.NR;
    nt = threads_for(0.5 * n * (n + 1.0) * K, nt < nJ ? nt : nJ);
    int cut[max_threads + 1];
    split_tiles(n, pk.NR, nJ, nt, cut);
    run_parts(nt, [&](int t) {
        if (pk.MR == MR_WIDE) update_avx2(C, ld, n, pk.ap, pk.bp, K, cut[t], cut[t + 1]);
        else update_plain(C, ld, n, pk.ap, pk.bp, K, pk.MR, cut[t], cut[t + 1]);
    });
}

// The panel of K columns and n rows packed, by ranges of rows over up to
// nt threads (moves: the entries to place): each range cleared, then
// fill(r0, r1) packs the panel's entries of rows r0 .. r1 - 1.  The packed
// values do not depend on the split.
template <class F>
void pack_panel(Packed &pk, int n, int K, double moves, int nt, const F &fill)
{
    double cleared = 2.0 * (n + row_align) * K;
    int np = threads_for(moves + cleared, nt, thread_moves), cut[max_threads + 1];
    split_rows(n, np, cut);
    run_parts(np, [&](int t) {
        if (cut[t] >= cut[t + 1]) return;   // an empty range clears nothing
        clear_rows(pk, K, cut[t], cut[t + 1]);
        fill(cut[t], cut[t + 1]);
    });
}

// C <- C - l l' (lower triangle) in the columns of C that the first nb of
// the nk entries of a column l of L21 give: its values v at the rows (of
// the factor, m before C's) r, ascending.
void column_update(double *C, int T, const double *v, const int *r, int nb,
                   int nk, int m)
{
    for (int b = 0; b < nb; b++) {
        double *c = C + static_cast<size_t>(r[b] - m) * T - m, vb = v[b];
        for (int a = b; a < nk; a++) c[r[a]] -= v[a] * vb;
    }
}

// C (T x T, lower triangle) <- C - L21 L21' from the leading columns' values
// in Lx (lead as plan_tail fills it, rows from L's s), panel by panel: a
// panel whose columns are dense enough (sum of squared counts at least a
// quarter of T^2 times its columns) packed and in tiles, the others column
// by column in blocks of C's columns (the choice does not depend on the
// instruction set).
void trailing_update(double *C, int T, int m, const int *lead, const int *s,
                     const double *Lx, Packed &pk, int nt)
{
    const void *vmax = vmaxget();
    int *cur = work_int(static_cast<size_t>(panel_cols) * nt),
        jb = 32768 / T > 8 ? 32768 / T : 8;
    for (int k0 = 0; k0 < m; k0 += panel_cols) {
        int K = m - k0 < panel_cols ? m - k0 : panel_cols;
        const int *ld0 = lead + static_cast<size_t>(lead_width) * k0;
        double sq = 0;
        for (int c = 0; c < K; c++) {
            double nk = ld0[lead_width * c + 3];
            sq += nk * nk;
        }
        if (4 * sq < static_cast<double>(T) * T * K) {
            // by blocks of C's columns that stay in cache, each column's
            // entries in that block from where the last block left it;
            // each thread a range of C's columns
            int nb = (T + jb - 1) / jb, np = threads_for(0.5 * sq, nt < nb ? nt : nb);
            int cut[max_threads + 1];
            split_tiles(T, jb, nb, np, cut);
            run_parts(np, [&](int t) {
                int *ct = cur + static_cast<size_t>(panel_cols) * t, first = cut[t] * jb;
                for (int c = 0; c < K; c++) {
                    const int *ld = ld0 + lead_width * c, *r = s + ld[2];
                    int b = 0;
                    while (b < ld[3] && r[b] < first + m) b++;
                    ct[c] = b;
                }
                for (int B = cut[t]; B < cut[t + 1]; B++) {
                    int j1 = (B + 1) * jb + m;
                    for (int c = 0; c < K; c++) {
                        const int *ld = ld0 + lead_width * c, *r = s + ld[2];
                        int b = ct[c];
                        while (b < ld[3] && r[b] < j1) b++;
                        column_update(C, T, Lx + ld[1] + ct[c], r + ct[c], b - ct[c],
                                      ld[3] - ct[c], m);
                        ct[c] = b;
                    }
                }
            });
            continue;
        }
        double moves = 0;
        for (int c = 0; c < K; c++) moves += ld0[lead_width * c + 3];
        pack_panel(pk, T, K, moves, nt, [&](int r0, int r1) {
            for (int c = 0; c < K; c++) {
                const int *ld = ld0 + lead_width * c, *rows = s + ld[2];
                const double *v = Lx + ld[1];
                // the column's rows from r0 on (ascending)
                int lo = 0, hi = ld[3];
                while (lo < hi) {
                    int mid = lo + (hi - lo) / 2;
                    if (rows[mid] - m < r0) lo = mid + 1;
                    else hi = mid;
                }
                for (int t = lo; t < ld[3] && rows[t] - m < r1; t++)
                    pack_entry(pk, K, c, rows[t] - m, v[t]);
            }
        });
        packed_update(C, T, T, pk, K, nt);
    }
    vmaxset(vmax);
}

// The Cholesky factor of the dense T x T matrix C (lower triangle, stride
// T) in place, right-looking by panels of chol_cols columns: each panel
// factored column by column, then the rest of C updated by the panel's
// product through the packed tiles.  Returns 0, or the (1-based) column
// whose pivot is not positive and finite.
constexpr int chol_cols = 128;
int dense_cholesky(double *C, int T, Packed &pk, int nt)
{
    for (int j0 = 0; j0 < T; j0 += chol_cols) {
        int j1 = T - j0 < chol_cols ? T : j0 + chol_cols;
        for (int j = j0; j < j1; j++) {
            double *cj = C + static_cast<size_t>(j) * T;
            for (int k = j0; k < j; k++) {
                const double *ck = C + static_cast<size_t>(k) * T;
                double f = ck[j];
                for (int i = j; i < T; i++) cj[i] -= ck[i] * f;
            }
            double d = cj[j];
            if (!(d > 0 && d < R_PosInf)) return j + 1;
            d = std::sqrt(d);
            cj[j] = d;
            for (int i = j + 1; i < T; i++) cj[i] /= d;
        }
        int n2 = T - j1, K = j1 - j0;
        if (n2 <= 0) break;
        pack_panel(pk, n2, K, static_cast<double>(n2) * K, nt, [&](int r0, int r1) {
            for (int c = 0; c < K; c++) {
                const double *v = C + static_cast<size_t>(j0 + c) * T + j1;
                for (int r = r0; r < r1; r++) pack_entry(pk, K, c, r, v[r]);
            }
        });
        packed_update(C + static_cast<size_t>(j1) * (T + 1), T, n2, pk, K, nt);
    }
    return 0;
}

// The number of threads of the option ruvo.threads (1 when unset).
int option_threads()
{
    static SEXP sym = nullptr;
    if (!sym) sym = Rf_install("ruvo.threads");
    SEXP v = Rf_GetOption1(sym);
    if (v == R_NilValue) return 1;
    double d = (TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP) && XLENGTH(v) == 1
                   ? Rf_asReal(v) : NA_REAL;
    if (!(d >= 1 && d < R_PosInf) || d != std::floor(d))
        Rf_error("option 'ruvo.threads' must be a positive whole number");
    return d > max_threads ? max_threads : static_cast<int>(d);
}

// M's entries of columns j0 .. j1 - 1 added to their places in L's values
// (scaled on both sides by scale when given).
template <bool scaled>
void place_entries(double *Lx, const_CHM_SP M, const int *dest, const double *scale,
                   int j0, int j1)
{
    const int *Mp = static_cast<int *>(M->p), *Mi = static_cast<int *>(M->i);
    const double *Mx = static_cast<double *>(M->x);
    for (int j = j0; j < j1; j++) {
        double sj = scaled ? scale[j] : 1;
        for (int e = Mp[j]; e < Mp[j + 1]; e++) {
            int d = dest[e];
            if (d >= 0) Lx[d] += scaled ? Mx[e] * (sj * scale[Mi[e]]) : Mx[e];
        }
    }
}

// L's values <- P (M + I) P' with its leading columns factored, L11 =
// D^(1/2) and L21 = B D^(-1/2), over up to nt threads in three steps:
// ranges of L's values cleared; ranges of M's columns placed (every
// stored entry has a place of its own, so no place is written by two
// threads); ranges of the leading columns given their identity and
// factored.  The trailing block's identity is added by the caller.
// Returns the first leading column whose pivot is not positive and
// finite, or -1.
int place_and_lead(double *Lx, size_t xsize, const_CHM_SP M, const int *dest,
                   const double *scale, const int *lead, int m, int nt)
{
    int ncol = static_cast<int>(M->ncol), nnz = static_cast<int *>(M->p)[ncol];
    int np = threads_for(static_cast<double>(xsize), nt, thread_moves);
    run_parts(np, [&](int t) {
        size_t a = xsize * t / np, b = xsize * (t + 1) / np;
        std::memset(Lx + a, 0, (b - a) * sizeof(double));
    });
    int cut[max_threads + 1];
    np = threads_for(static_cast<double>(nnz), nt, thread_moves);
    split_columns(static_cast<int *>(M->p), ncol, np, cut);
    run_parts(np, [&](int t) {
        if (scale) place_entries<true>(Lx, M, dest, scale, cut[t], cut[t + 1]);
        else place_entries<false>(Lx, M, dest, scale, cut[t], cut[t + 1]);
    });
    int fail[max_threads];
    np = threads_for(static_cast<double>(nnz), nt, thread_moves);
    run_parts(np, [&](int t) {
        fail[t] = -1;
        for (int k = static_cast<int>(static_cast<long>(m) * t / np),
                 k1 = static_cast<int>(static_cast<long>(m) * (t + 1) / np);
             k < k1; k++) {
            const int *ld = lead + static_cast<size_t>(lead_width) * k;
            double dk = Lx[ld[0]] + 1;
            if (!(dk > 0 && dk < R_PosInf)) {
                fail[t] = k;
                return;
            }
            double sk = std::sqrt(dk);
            Lx[ld[0]] = sk;
            double *v = Lx + ld[1];
            for (int r = 0; r < ld[3]; r++) v[r] /= sk;
        }
    });
    for (int t = 0; t < np; t++)
        if (fail[t] >= 0) return fail[t];
    return -1;
}

}  // namespace

// factorize_tail: the numeric factor of P (M + I) P' into the supernodal L
// for a symmetric M (pattern vectors Mp, Mi, held by the caller) whose
// permuted leading block, up to L's last supernode, is diagonal and whose
// last supernode is a dense block of the remaining columns; with scale,
// of the matrix whose entry (i, j) is scale[i] M[i, j] scale[j] (formed as
// each entry is placed: no scaled copy of M).  Returns TAIL_NONE when the
// route does not serve M and L (nothing written), TAIL_NOT_PD when the
// factor is not positive definite (L->minor set to the column that failed,
// L's values unusable), TAIL_DONE otherwise.  The work is split over the
// threads of the option ruvo.threads, with a result that does not depend
// on their number.
int factorize_tail(SEXP Lobj, SEXP Mp, SEXP Mi, const_CHM_SP M, CHM_FR L,
                   const double *scale)
{
    if (!L->is_super || !L->is_ll || L->xtype != CHOLMOD_REAL ||
        L->itype != CHOLMOD_INT || !M->stype || !M->packed ||
        M->xtype != CHOLMOD_REAL || M->ncol != L->n || M->nrow != L->n ||
        TYPEOF(Mp) != INTSXP || TYPEOF(Mi) != INTSXP ||
        static_cast<int *>(M->p) != INTEGER(Mp) ||
        static_cast<int *>(M->i) != INTEGER(Mi))
        return TAIL_NONE;
    int nt = option_threads();
    SEXP wk = Rf_protect(tail_plan(Lobj, Mp, Mi, M, L, nt));
    const int *head = INTEGER(VECTOR_ELT(wk, TE_HEAD));
    if (!head[TH_USABLE]) {
        Rf_unprotect(1);
        return TAIL_NONE;
    }
    int m = head[TH_M], T = head[TH_T], q = m + T;
    const int *dest = INTEGER(VECTOR_ELT(wk, TE_DEST)),
              *lead = INTEGER(VECTOR_ELT(wk, TE_LEAD)), *s = static_cast<int *>(L->s);
    double *Lx = static_cast<double *>(L->x), *C = Lx + head[TH_TRAIL];
    int bad = place_and_lead(Lx, L->xsize, M, dest, scale, lead, m, nt);
    if (bad >= 0) {
        L->minor = bad;
        Rf_unprotect(1);
        return TAIL_NOT_PD;
    }
    for (int k = 0; k < T; k++) C[static_cast<size_t>(k) * (T + 1)] += 1;
    const void *vmax = vmaxget();
    Packed pk = packed_panels(T);
    trailing_update(C, T, m, lead, s, Lx, pk, nt);
    int info = dense_cholesky(C, T, pk, nt);
    vmaxset(vmax);
    Rf_unprotect(1);
    if (info) {
        L->minor = m + info - 1;
        return TAIL_NOT_PD;
    }
    L->minor = q;
    return TAIL_DONE;
}
