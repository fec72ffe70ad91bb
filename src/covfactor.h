// Relative covariance factors and the matrix A: the covariance parameter
// vector read from and written into ST, the per-term sizes, and A =
// Lambda' Zt with Lambda = T S block by block (T unit lower triangular and
// S diagonal, both packed in ST[k]: S on the diagonal, T in the strict
// lower triangle).
#ifndef RUVO_COVFACTOR_H
#define RUVO_COVFACTOR_H

#include "stubs.h"

// For each term k: nc[k] (order of ST[k]), nlev[k] = (Gp[k+1] - Gp[k]) /
// nc[k] and, when st is not null, ST[k]'s data.  Returns the largest nc.
int ST_sizes(SEXP ST, const int *Gp, double **st, int *nc, int *nlev);
// pars <- the covariance parameters in ST (per term: the diagonal, then the
// strict lower triangle column by column).  Returns pars.
double *ST_extract_pars(SEXP x, double *pars);
// ST <- pars, then A for them (A_for_ST).
void ST_assign_pars(SEXP x, const double *pars);
// A for the factors in ST: now, or, for a linear model evaluated from its
// crossproducts, when a routine that reads A runs (sync_slots).
void A_for_ST(SEXP x);
// The values of A = Lambda' Zt from Zt and ST; A's pattern is fixed.
void update_A(SEXP x);
// Whether column j of A holds, for each term in order, the nc effects of
// exactly one level (per_col entries in all), the builder's layout.
bool one_level_column(const int *Ai, const int *Ap, int j, int per_col,
                      const int *Gp, const int *nc, const int *nlev, int nt);
// In every column of A and every term with nc >= 2: the term's m x nc
// block of entries times T from the right.  Only A's values change.
void apply_T_blocks(CHM_SP A, const int *Gp, const int *nc, const int *nlev,
                    double **st, int nt);

// ---- the products with T and S: the one implementation every route uses.
// A block B is m x nc, column-major with leading dimension ld: column j
// holds effect j of m levels (or observations); st is ST[k], nc x nc.

// B <- B T: the product BLAS dtrmm("R", "L", "N", "U") forms, written out
// with the same loop order because the blocks are tiny and the call
// overhead would dominate.
inline void block_times_T(double *B, int m, int ld, int nc, const double *st)
{
    for (int j = 0; j < nc; j++)
        for (int k = j + 1; k < nc; k++) {
            double t = st[k + j * nc];
            if (t == 0) continue;
            const double *Bk = B + static_cast<size_t>(k) * ld;
            double *Bj = B + static_cast<size_t>(j) * ld;
            for (int i = 0; i < m; i++) Bj[i] += t * Bk[i];
        }
}

// B <- B T S, the rows of Lambda' = S T' applied to m columns: A = Lambda'
// Zt column by column, Lambda' times a dense matrix.  Each entry sees the
// same operations in the same order as block_times_T followed by the
// scaling (a single row, m = 1, accumulates in a register).
inline void block_times_TS(double *B, int m, int ld, int nc, const double *st)
{
    if (m == 1) {
        for (int j = 0; j < nc; j++) {
            double acc = B[static_cast<size_t>(j) * ld];
            for (int k = j + 1; k < nc; k++) {
                double t = st[k + j * nc];
                if (t != 0) acc += t * B[static_cast<size_t>(k) * ld];
            }
            B[static_cast<size_t>(j) * ld] = acc * st[j * (nc + 1)];
        }
        return;
    }
    block_times_T(B, m, ld, nc, st);
    for (int j = 0; j < nc; j++) {
        double sc = st[j * (nc + 1)];
        double *Bj = B + static_cast<size_t>(j) * ld;
        for (int i = 0; i < m; i++) Bj[i] *= sc;
    }
}

// B <- B S T', the levels of one term of Lambda u (row l of B is u_l', and
// becomes (T S u_l)').
inline void block_times_STt(double *B, int m, int ld, int nc, const double *st)
{
    for (int j = 0; j < nc; j++) {
        double sc = st[j * (nc + 1)];
        double *Bj = B + static_cast<size_t>(j) * ld;
        for (int i = 0; i < m; i++) Bj[i] *= sc;
    }
    // column j gains T[j, k] times column k < j: from the last column, so
    // that every column read is still S u
    for (int j = nc - 1; j > 0; j--)
        for (int k = j - 1; k >= 0; k--) {
            double t = st[j + k * nc];
            if (t == 0) continue;
            const double *Bk = B + static_cast<size_t>(k) * ld;
            double *Bj = B + static_cast<size_t>(j) * ld;
            for (int i = 0; i < m; i++) Bj[i] += t * Bk[i];
        }
}

// Lam <- scale T S as a dense lower triangular nc x nc block (leading
// dimension ld); the strict upper triangle is not written.
inline void TS_matrix(const double *st, int nc, double scale, double *Lam,
                      int ld)
{
    for (int j = 0; j < nc; j++) {
        double sj = st[j * (nc + 1)] * scale;
        Lam[j + static_cast<size_t>(j) * ld] = sj;
        for (int r = j + 1; r < nc; r++)
            Lam[r + static_cast<size_t>(j) * ld] = st[r + j * nc] * sj;
    }
}

// registered routines
SEXP mer_ST_getPars(SEXP x);
SEXP mer_ST_assignPars(SEXP x, SEXP pars);
SEXP mer_ST_setPars(SEXP x, SEXP pars);
SEXP mer_ST_initialize(SEXP ST, SEXP Gp, SEXP Zt);
SEXP mer_ST_chol(SEXP x);

#endif
