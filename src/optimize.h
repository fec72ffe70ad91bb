// Optimization driver: minimizes the deviance over the covariance
// parameters (and the fixed effects of generalized and nonlinear models)
// with the PORT routines of the stats package.
#ifndef RUVO_OPTIMIZE_H
#define RUVO_OPTIMIZE_H

#include "stubs.h"

// registered routines
SEXP mer_optimize(SEXP x);

#endif
