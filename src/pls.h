// Penalized least squares of a linear mixed model: the fixed-effects
// factors RZX and RX, the solution for fixef and u with the penalized
// weighted residual sum of squares, the profiled ML deviance and REML
// criterion, and ranef from u.
#ifndef RUVO_PLS_H
#define RUVO_PLS_H

#include "stubs.h"

constexpr double two_pi = 6.283185307179586;

// dest <- P M B for k columns of B; perm null means P = I.
void P_sdmult(double *dest, const int *perm, const_CHM_SP M, const double *B,
              int k);
// y <- y + M' x, one sum per column of M.
void tsdmult_add(double *y, const_CHM_SP M, const double *x);
// update_RX without the error: LAPACK's info (0: RX and logDetRX2 written;
// k > 0: not positive definite at column k).
int refresh_RX(SEXP x);
// RX <- the upper Cholesky factor of RX - RZX'RZX (RX holding V'V on
// entry) and deviance[logDetRX2]; returns LAPACK's info.
int downdate_RX(double *RX, const double *RZX, int q, int p, double *d);
// Whether the downdate lost more than 8 digits at a pivot (VV the diagonal
// of V'V).
bool downdate_cancels(const double *RX, const double *VV, int p);
// RX and logDetRX2 from the residuals of the columns of V (overwritten)
// instead of the downdate; LAPACK's info.
int residual_RX(double *RX, const double *RZX, CHM_SP M, CHM_FR L, double *V,
                int n, int q, int p, double *d);
// RZX with L RZX = P M V, RX with RX'RX = V'V - RZX'RZX, logDetRX2; returns
// deviance[devML].  A downdate that is not positive definite is an error.
double update_RX(SEXP x);
// cu = L^-1 P M wy and cbeta = RX^-T (V'wy - RZX'cu); deviance[pwrss] of
// the solution they determine.
void update_projection(SEXP x, double *cu, double *cbeta);
// fixef, u, resid and the criteria of a linear model; returns the REML
// criterion or the ML deviance (NA, nothing changed, for other kinds).
double lmm_solve_deviance(SEXP x);
// The reference fit of the fixed effects alone, beta0 = (V'V)^-1 V'wr for
// the n x p matrix V (Cholesky factor of V'V, one step of refinement), and
// wr <- wr - V beta0, wr holding the response on entry.  VtV is V'V (its
// upper triangle is read), or null to form it here.  Returns false, with
// beta0 = 0 and wr unchanged, when p = 0 or V'V is not positive
// definite.
bool reference_fit(const double *V, int n, int p, const double *VtV,
                   double *beta0, double *wr);
// devML, devREML and the sigmas from deviance[pwrss], logDetL2, logDetRX2.
void profiled_criteria(double *d, int n, int p);
// ranef = T S (P' u) after sync_slots; eta and mu of a linear model.
void update_ranef(SEXP x);
// ranef = T S (P' u) alone, O(q).
void ranef_from_u(SEXP x);

// registered routines
SEXP mer_update_RX(SEXP x);
SEXP mer_update_projection(SEXP x);
SEXP mer_update_ranef(SEXP x);

#endif
