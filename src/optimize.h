// Optimization driver: minimizes the deviance over the covariance
// parameters (and the fixed effects of generalized and nonlinear models)
// with the PORT routines of the stats package.
#ifndef RUVO_OPTIMIZE_H
#define RUVO_OPTIMIZE_H

#include "stubs.h"

// registered routines
SEXP mer_optimize(SEXP x);

// the history of modes of a nonlinear model (see optimize.cpp): the start
// of PIRLS predicted for the parameters installed (true when x has a
// current history), and the record of a converged evaluation
bool nl_predict_modes(SEXP x);
void nl_record_modes(SEXP x);

#endif
