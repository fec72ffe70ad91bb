// The deviance evaluation that serves every kind of model: the objective
// of the optimizer at the parameters installed in the object.
#ifndef RUVO_DEVIANCE_H
#define RUVO_DEVIANCE_H

#include "stubs.h"

// The profiled criterion of a linear model; for a generalized or nonlinear
// model, after PIRLS, the Laplace approximation (nAGQ = 1) or the adaptive
// Gauss-Hermite quadrature.  +Inf, with dims[evalStatus] saying why, for
// an evaluation that cannot be completed.
double update_dev(SEXP x);

// registered routines
SEXP mer_update_dev(SEXP x);

#endif
