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

// registered routines
SEXP mer_ST_getPars(SEXP x);
SEXP mer_ST_assignPars(SEXP x, SEXP pars);
SEXP mer_ST_setPars(SEXP x, SEXP pars);
SEXP mer_ST_initialize(SEXP ST, SEXP Gp, SEXP Zt);
SEXP mer_ST_chol(SEXP x);

#endif
