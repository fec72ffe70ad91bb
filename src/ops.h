// Internal operations shared across the subsystems of the library, and the
// registered .Call routines.
#ifndef RUVO_OPS_H
#define RUVO_OPS_H

#include "stubs.h"

// ---- covariance factors and A ----
int ST_sizes(SEXP ST, const int *Gp, double **st, int *nc, int *nlev);
double *ST_extract_pars(SEXP x, double *pars);
void ST_assign_pars(SEXP x, const double *pars);
void update_A(SEXP x);
// Whether column j of A holds, for each term in order, the nc effects of
// exactly one level (per_col entries in all), the builder's layout.
bool one_level_column(const int *Ai, const int *Ap, int j, int per_col,
                      const int *Gp, const int *nc, const int *nlev, int nt);
void apply_T_blocks(CHM_SP A, const int *Gp, const int *nc, const int *nlev,
                    double **st, int nt);

// ---- sparse factor, fixed-effects factors, solution, deviance ----
double weighted_resid(double *res, const double *sr, const double *y,
                      const double *mu, int n);
void set_sigmas(double *d, int n, int p, bool linear);
void profiled_criteria(double *d, int n, int p);
double update_L(SEXP x);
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
SEXP pirls_work(SEXP x, SEXP Mobj, const_CHM_SP M, CHM_FR L, int nscratch,
                CrossWork *w, double **scratch);
bool refresh_L(SEXP x, CrossWork *w = nullptr);
bool solve_in_place(int sys, CHM_FR L, CHM_DN B);
void P_sdmult(double *dest, const int *perm, const_CHM_SP M, const double *B,
              int k);
void tsdmult_add(double *y, const_CHM_SP M, const double *x);
int downdate_RX(double *RX, const double *RZX, int q, int p, double *d);
bool downdate_cancels(const double *RX, const double *VV, int p);
int residual_RX(double *RX, const double *RZX, CHM_SP M, CHM_FR L, double *V,
                int n, int q, int p, double *d);
double update_RX(SEXP x);
int refresh_RX(SEXP x);
void update_projection(SEXP x, double *cu, double *cbeta);
double lmm_solve_deviance(SEXP x);
void update_ranef(SEXP x);
void ranef_from_u(SEXP x);
void A_for_ST(SEXP x);
double update_dev(SEXP x);
bool factorize_L(CHM_SP M, CHM_FR L);
// A symmetric q x q product in compressed columns with sorted rows, in R
// work memory (sym_product).
struct SymProduct {
    int q, nnz;
    int *p, *i;
    double *x;
};
bool sym_product(const_CHM_SP M, const double *sw, bool full, SymProduct *S);

// The columns of a factor, simplicial or supernodal, as runs of stored
// entries: column j holds len[j] entries, diagonal first, with row indices
// at rows + ri[j] and values at off[j] of the factor's value array; map (n
// entries) and acc (maxlen) are the work arrays of selected_inverse.
struct FactorColumns {
    const int *rows;
    const double *x;
    int *ri, *off, *len, *map;
    double *acc;
    int xsize, maxlen;
};
void factor_columns(CHM_FR L, FactorColumns *fc);
bool selected_inverse(const FactorColumns &fc, int n, double *Z);

// ---- crossproducts of linear models ----
bool xprod_layout_ok(SEXP xp, int q, int p, bool deep);
bool xprod_defer_A(SEXP x);
bool xprod_A_pending(SEXP x);
void xprod_A_current(SEXP x);
void sync_slots(SEXP x);
int xprod_deviance(SEXP x, double *crit);
int xprod_factor(SEXP x, CHM_FR L);
SEXP xprod_usable(SEXP x);

// ---- family functions, mean update, PIRLS ----
void compute_linkinv(double *mu, double *muEta, const double *eta, int n,
                     int lnkTyp);
void compute_var(double *var, const double *mu, int n, int vTyp);
double *dev_resids(const double *mu, const double *pWt, const double *y,
                   int n, int vTyp, double *ans, const int *fac);
void update_eta_mu(SEXP x, double *pu = nullptr);
double update_mu(SEXP x, double *pu = nullptr);
int update_u(SEXP x);
int pirls(SEXP x, bool *converged, bool warm, bool joint);
double update_dev_beta(SEXP x);
bool canonical_glmm(SEXP x);

// ---- gradient of the criterion of generalized models ----
bool laplace_gradient_ok(SEXP x);
bool laplace_gradient(SEXP x, double *grad);
bool criterion_gradient_ok(SEXP x);
bool criterion_gradient(SEXP x, double *grad);

// ---- gradient of the adaptive Gauss-Hermite deviance ----
bool agq_gradient(SEXP x, double *grad);

// ---- MCMC steps ----
void MCMC_fixef_u(SEXP x, double sigma, double *fixefOut, double *ranefOut);
void MCMC_S(SEXP x, double sigma);
double MCMC_condmode(SEXP x);
void MCMC_Lambda_b(SEXP x, double sigma);

// ---- registered routines ----
SEXP ruvo_ghq(SEXP n);
SEXP mer_MCMCsamp(SEXP ans, SEXP x);
SEXP mer_create_L(SEXP CmP);
SEXP mer_create_xprod(SEXP x);
SEXP mer_gradient(SEXP x);
SEXP glmm_start(SEXP X, SEXP y, SEXP pw, SEXP off, SEXP codes, SEXP steps);
SEXP mer_optimize(SEXP x);
SEXP mer_postVar(SEXP x, SEXP which);
SEXP ruvo_factor_inverse(SEXP L, SEXP i, SEXP j);
SEXP mer_update_L(SEXP x);
SEXP mer_update_RX(SEXP x);
SEXP mer_update_dev(SEXP x);
SEXP mer_update_dev_beta(SEXP x);
SEXP mer_agq_gradient(SEXP x);
SEXP mer_update_projection(SEXP x);
SEXP mer_update_ranef(SEXP x);
SEXP mer_update_mu(SEXP x);
SEXP mer_update_u(SEXP x);
SEXP mer_ST_chol(SEXP x);
SEXP mer_ST_getPars(SEXP x);
SEXP mer_ST_initialize(SEXP ST, SEXP Gp, SEXP Zt);
SEXP mer_ST_setPars(SEXP x, SEXP pars);
SEXP mer_ST_assignPars(SEXP x, SEXP pars);
SEXP mer_sync_slots(SEXP x);
SEXP mer_validate(SEXP x);
SEXP merMCMC_validate(SEXP ans);
SEXP merMCMC_VarCorr(SEXP x, SEXP type);
SEXP spR_optimize(SEXP x, SEXP verb);
SEXP spR_update_mu(SEXP x);

#endif
