// Assembly of Z'WZ for fits whose rows stay in a database: the sums the
// queries return, in blocks of entries by level codes, written straight
// into compressed columns of its upper triangle, with no triplet copies.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include "db_assemble.h"

namespace {

// One block of entries: lists of chunks (row codes, column codes, values;
// codes 1-based into the maps), the maps from codes to 0-based level
// positions and the offsets of the block's rows and columns.
struct Block {
    SEXP i, j, x;
    const int *mi, *mj;
    int nmi, nmj, oi, oj;
};

Block read_block(SEXP b)
{
    Block k;
    k.i = VECTOR_ELT(b, 0);
    k.j = VECTOR_ELT(b, 1);
    k.x = VECTOR_ELT(b, 2);
    k.mi = INTEGER(VECTOR_ELT(b, 3));
    k.nmi = LENGTH(VECTOR_ELT(b, 3));
    k.mj = INTEGER(VECTOR_ELT(b, 4));
    k.nmj = LENGTH(VECTOR_ELT(b, 4));
    k.oi = INTEGER(VECTOR_ELT(b, 5))[0];
    k.oj = INTEGER(VECTOR_ELT(b, 6))[0];
    return k;
}

// The position (row, col) of entry e of chunk c of block k; false when a
// code falls outside its map.
inline bool entry_pos(const Block &k, int c, R_xlen_t e, int &r, int &col)
{
    int a = INTEGER(VECTOR_ELT(k.i, c))[e], b = INTEGER(VECTOR_ELT(k.j, c))[e];
    if (a < 1 || a > k.nmi || b < 1 || b > k.nmj) return false;
    r = k.oi + k.mi[a - 1];
    col = k.oj + k.mj[b - 1];
    return true;
}

// list(p = p, i = i, x = x) of compressed columns.
SEXP csc_list(SEXP p, SEXP i, SEXP x)
{
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(ans, 0, p);
    SET_VECTOR_ELT(ans, 1, i);
    SET_VECTOR_ELT(ans, 2, x);
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(nm, 0, Rf_mkChar("p"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("i"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("x"));
    Rf_setAttrib(ans, R_NamesSymbol, nm);
    Rf_unprotect(2);
    return ans;
}

} // namespace

// ruvo_db_csc(q, blocks): the q x q symmetric matrix whose entries are the
// blocks' values (an entry below the diagonal counts at its mirror place),
// duplicates summed, as compressed columns of its upper triangle with
// sorted rows: list(p, i, x).  Explicit zeros are kept.  The block lists
// are read as they are; nothing R holds is written.
SEXP ruvo_db_csc(SEXP qs, SEXP blocks)
{
    int q = Rf_asInteger(qs);
    int nb = LENGTH(blocks);
    if (q < 0) Rf_error("'q' must not be negative");
    // column counts, every entry in the upper triangle
    SEXP p = Rf_protect(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(q) + 1));
    int *pp = INTEGER(p);
    std::memset(pp, 0, (static_cast<size_t>(q) + 1) * sizeof(int));
    double total = 0;
    for (int b = 0; b < nb; b++) {
        Block k = read_block(VECTOR_ELT(blocks, b));
        for (int c = 0; c < LENGTH(k.i); c++) {
            R_xlen_t m = XLENGTH(VECTOR_ELT(k.i, c));
            if (XLENGTH(VECTOR_ELT(k.j, c)) != m || XLENGTH(VECTOR_ELT(k.x, c)) != m)
                Rf_error("the chunks of a block differ in length");
            for (R_xlen_t e = 0; e < m; e++) {
                int r = 0, col = 0;
                if (!entry_pos(k, c, e, r, col) || r < 0 || r >= q || col < 0 || col >= q)
                    Rf_error("an entry of Z'WZ falls outside its %d rows", q);
                pp[std::max(r, col) + 1]++;
                total++;
            }
        }
    }
    if (total > INT_MAX) Rf_error("Z'WZ has more than %d entries", INT_MAX);
    for (int c = 0; c < q; c++) pp[c + 1] += pp[c];
    int nnz = pp[q];
    SEXP ri = Rf_protect(Rf_allocVector(INTSXP, nnz));
    SEXP rx = Rf_protect(Rf_allocVector(REALSXP, nnz));
    int *ii = INTEGER(ri);
    double *xx = REAL(rx);
    // fill: a running position per column
    const void *vmax = vmaxget();
    int *next = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(q) + 1, sizeof(int)));
    std::memcpy(next, pp, (static_cast<size_t>(q) + 1) * sizeof(int));
    for (int b = 0; b < nb; b++) {
        Block k = read_block(VECTOR_ELT(blocks, b));
        for (int c = 0; c < LENGTH(k.i); c++) {
            R_xlen_t m = XLENGTH(VECTOR_ELT(k.i, c));
            const double *v = REAL(VECTOR_ELT(k.x, c));
            for (R_xlen_t e = 0; e < m; e++) {
                int r = 0, col = 0;
                entry_pos(k, c, e, r, col);
                if (r > col) std::swap(r, col);
                ii[next[col]] = r;
                xx[next[col]++] = v[e];
            }
        }
    }
    // per column: rows sorted, duplicates summed, compacted in place
    int *ord = nullptr;
    double *tx = nullptr;
    int *ti = nullptr;
    int maxlen = 0;
    for (int c = 0; c < q; c++) maxlen = std::max(maxlen, pp[c + 1] - pp[c]);
    ord = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(maxlen) + 1, sizeof(int)));
    ti = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(maxlen) + 1, sizeof(int)));
    tx = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(maxlen) + 1, sizeof(double)));
    int out = 0;
    for (int c = 0; c < q; c++) {
        int s = pp[c], len = pp[c + 1] - s;
        bool sorted = true;
        for (int e = 1; e < len && sorted; e++) sorted = ii[s + e - 1] < ii[s + e];
        pp[c] = out;
        if (sorted) {
            if (out != s) {
                std::memmove(ii + out, ii + s, len * sizeof(int));
                std::memmove(xx + out, xx + s, len * sizeof(double));
            }
            out += len;
            continue;
        }
        for (int e = 0; e < len; e++) ord[e] = e;
        std::stable_sort(ord, ord + len, [&](int a, int b) { return ii[s + a] < ii[s + b]; });
        int w = 0;
        for (int e = 0; e < len; e++) {
            int row = ii[s + ord[e]];
            double val = xx[s + ord[e]];
            if (w && ti[w - 1] == row) tx[w - 1] += val;
            else { ti[w] = row; tx[w] = val; w++; }
        }
        std::memcpy(ii + out, ti, w * sizeof(int));
        std::memcpy(xx + out, tx, w * sizeof(double));
        out += w;
    }
    pp[q] = out;
    vmaxset(vmax);
    if (out < nnz) {
        ri = Rf_lengthgets(ri, out);
        Rf_unprotect(1);
        Rf_protect(ri);
        rx = Rf_lengthgets(rx, out);
        Rf_unprotect(1);
        Rf_protect(rx);
    }
    SEXP ans = csc_list(p, ri, rx);
    Rf_unprotect(3);
    return ans;
}

// ruvo_db_upper(p, i, x): the upper triangle (rows <= column) of the
// compressed columns (p, i, x) with sorted rows: list(p, i, x), of the
// vectors given (not copies) when they hold no entry below the diagonal.
SEXP ruvo_db_upper(SEXP p, SEXP i, SEXP x)
{
    int q = LENGTH(p) - 1;
    const int *pp = INTEGER(p), *ii = INTEGER(i);
    const double *xx = REAL(x);
    if (q < 0 || LENGTH(i) != pp[q] || LENGTH(x) != pp[q])
        Rf_error("the compressed columns are not consistent");
    bool upper = true;
    for (int c = 0; c < q && upper; c++)
        upper = pp[c + 1] == pp[c] || ii[pp[c + 1] - 1] <= c;
    if (upper) return csc_list(p, i, x);
    SEXP up = Rf_protect(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(q) + 1));
    int *uq = INTEGER(up);
    uq[0] = 0;
    for (int c = 0; c < q; c++) {
        int n = 0;
        for (int e = pp[c]; e < pp[c + 1]; e++) n += ii[e] <= c;
        uq[c + 1] = uq[c] + n;
    }
    SEXP ui = Rf_protect(Rf_allocVector(INTSXP, uq[q]));
    SEXP ux = Rf_protect(Rf_allocVector(REALSXP, uq[q]));
    int *vi = INTEGER(ui);
    double *vx = REAL(ux);
    for (int c = 0, w = 0; c < q; c++)
        for (int e = pp[c]; e < pp[c + 1]; e++)
            if (ii[e] <= c) { vi[w] = ii[e]; vx[w++] = xx[e]; }
    SEXP ans = csc_list(up, ui, ux);
    Rf_unprotect(3);
    return ans;
}
