// The sparse Cholesky factor L of P (M M' + I) P', M the weighted A (A, A's
// pattern with the values of Cx, or Cm): its creation with the symbolic
// analysis, its numeric refactorization (directly, from a q x q product
// kept with the factor, or in closed form for a diagonal factor), the
// residual weights and residuals that go with it, and the solves with it.
#ifndef RUVO_SPARSE_FACTOR_H
#define RUVO_SPARSE_FACTOR_H

#include "stubs.h"

// res[i] = sr[i] (y[i] - mu[i]) (sr null: ones); returns the sum of the
// squared res, the weighted residual sum of squares.
double weighted_resid(double *res, const double *sr, const double *y,
                      const double *mu, int n);
// The sum of squares of v[0 .. n-1].
inline double sum_sq(const double *v, int n)
{
    double ss = 0;
    for (int i = 0; i < n; i++) ss += v[i] * v[i];
    return ss;
}
// deviance[wrss] <- wrss, [sumSqU] <- ssu and [pwrss] <- their sum, the one
// place where the penalized weighted residual sum of squares is formed;
// returns it.
inline double set_pwrss(double *d, double wrss, double ssu)
{
    d[wrss_POS] = wrss;
    d[sumSqU_POS] = ssu;
    return d[pwrss_POS] = wrss + ssu;
}
// The same when pwrss itself is what was formed (from the crossproducts,
// by subtraction, kept as formed): wrss <- pwrss - ssu.
inline double set_pwrss_total(double *d, double pwrss, double ssu)
{
    d[wrss_POS] = pwrss - ssu;
    d[sumSqU_POS] = ssu;
    return d[pwrss_POS] = pwrss;
}
// deviance[sigmaML] and [sigmaREML] from deviance[pwrss], the one place
// where they are formed.
void set_sigmas(double *d, int n, int p, bool linear);

// A symmetric q x q product in compressed columns with sorted rows, in R
// work memory (sym_product).
struct SymProduct {
    int q, nnz;
    int *p, *i;
    double *x;
};
// *S <- M W M' (W the squares of sw, null for I): the upper triangle
// (full false) or both triangles.  False when it has more than INT_MAX
// entries.
bool sym_product(const_CHM_SP M, const double *sw, bool full, SymProduct *S);

// Work storage of the refactorization from the q x q cross-product: the
// lower triangle S of P M M' P' on the pattern of a supernodal L (column j
// of S holds the rows of column j of L) and, for every product of two
// entries of a column of M, its position in S.  Filled by crossprod_setup
// in the caller's R work memory; `usable` false means the factorization
// goes through CHOLMOD's own product of M.
struct CrossWork {
    bool usable;
    int q, nnz;
    int *Sp, *Si, *pair_start, *pair_pos;
    double *Sx;
};
void crossprod_setup(CrossWork *w, const_CHM_SP M, CHM_FR L);
// The work of PIRLS kept with the factor object in slot L (crossprod_setup
// and nscratch doubles of scratch); returns the list that holds it, which
// the caller protects while it uses the arrays.
SEXP pirls_work(SEXP x, SEXP Mobj, const_CHM_SP M, CHM_FR L, int nscratch,
                CrossWork *w, double **scratch);

// The matrix M whose cross-product is factored: A, or A's pattern with the
// values of Cx (the caller's view of A is redirected), or null when the
// caller views Cm.
CHM_SP weighted_M(SEXP x, CHM_SP A);
// The numeric factor of P (M M' + I) P' (M symmetric: of P (M + I) P') into
// L; false when it is not positive definite.
bool factorize_L(CHM_SP M, CHM_FR L);
// The numeric factor of P (M + I) P' for a symmetric M whose permuted
// leading block is diagonal and whose last supernode of L is dense
// (tail_factor.cpp); Mp and Mi are the R vectors that M's p and i view.
// With scale, M's entry (i, j) counts as scale[i] M[i, j] scale[j].
enum TailResult { TAIL_NONE = 0, TAIL_NOT_PD, TAIL_DONE };
int factorize_tail(SEXP Lobj, SEXP Mp, SEXP Mi, const_CHM_SP M, CHM_FR L,
                   const double *scale = nullptr);
// factorize_L for a symmetric M viewed from the R vectors Mp and Mi, with
// the factor object Lobj that L views: by factorize_tail where it serves.
bool factorize_sym_L(SEXP Lobj, SEXP Mp, SEXP Mi, CHM_SP M, CHM_FR L);
// update_L without the error for an unusable factor: false, with
// logDetL2 NaN, when it is not positive definite or not finite.  A usable
// w refactors from the q x q product.
bool refresh_L(SEXP x, CrossWork *w = nullptr);
// Residual weights and residuals (with pWt or var), the weighted matrix
// (with sqrtXWt), L, logDetL2, pwrss = sumSqU + wrss and the sigmas;
// returns pwrss.  A factor that is not positive definite is an error.
double update_L(SEXP x);
// B <- L^-1 B (sys CHOLMOD_L) or L'^-1 B (CHOLMOD_Lt), no permutation;
// false when CHOLMOD returns no result.
bool solve_in_place(int sys, CHM_FR L, CHM_DN B);

// registered routines
SEXP mer_create_L(SEXP CmP);
SEXP mer_update_L(SEXP x);

#endif
