// Generalized and nonlinear mixed models: inverse links, variance
// functions and deviance residuals by code, the conditional mean update
// (with the evaluation of a nonlinear model in an R environment) and
// penalized iteratively reweighted least squares (PIRLS) for the modes u.
#ifndef RUVO_GLMM_H
#define RUVO_GLMM_H

#include "stubs.h"

// mu = g^-1(eta) and muEta = dmu/deta for the link code lnkTyp.
void compute_linkinv(double *mu, double *muEta, const double *eta, int n,
                     int lnkTyp);
// var = V(mu) for the variance code vTyp.
void compute_var(double *var, const double *mu, int n, int vTyp);
// Adds the deviance contribution of observation i to ans[fac[i] - 1]
// (ans[0] when fac is null); returns ans.
double *dev_resids(const double *mu, const double *pWt, const double *y,
                   int n, int vTyp, double *ans, const int *fac);
// eta (or the evaluated nonlinear model and V), mu and muEta from fixef,
// u and A; pu, when given, is scratch of q doubles.
void update_eta_mu(SEXP x, double *pu = nullptr);
// update_eta_mu, then var, resid, wrss, sumSqU, pwrss and the sigmas;
// returns pwrss.
double update_mu(SEXP x, double *pu = nullptr);
// The conditional modes u by PIRLS; *converged says whether it converged.
// Returns the number of accepted updates.
int pirls(SEXP x, bool *converged, bool warm);
// pirls from u = 0: the number of accepted updates, 0 when it fails.
int update_u(SEXP x);
// A generalized model with the canonical link of its variance.
bool canonical_glmm(SEXP x);

// registered routines
SEXP mer_update_mu(SEXP x);
SEXP mer_update_u(SEXP x);

#endif
