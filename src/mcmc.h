// MCMC sampling of linear mixed models: the Gibbs steps, the sampler that
// fills a merMCMC object, and the per-sample variances of the terms.
#ifndef RUVO_MCMC_H
#define RUVO_MCMC_H

#include "stubs.h"

// L, RZX, RX and the conditional modes of fixef and u for the parameters
// in ST/A; returns deviance[pwrss] of the modes.
double MCMC_condmode(SEXP x);
// Draws (fixef, u) given the covariance parameters and sigma.
void MCMC_fixef_u(SEXP x, double sigma, double *fixefOut, double *ranefOut);
// Draws the covariance factors given fixef, u and sigma.
void MCMC_S(SEXP x, double sigma);
// Draws the covariance factors given b = Lambda u and sigma.
void MCMC_Lambda_b(SEXP x, double sigma);

// registered routines
SEXP mer_MCMCsamp(SEXP ans, SEXP x);
SEXP merMCMC_VarCorr(SEXP x, SEXP type);

#endif
