// Gradient of the adaptive Gauss-Hermite deviance of a generalized mixed
// model with one grouping factor and a canonical link.
#ifndef RUVO_AGQ_GRADIENT_H
#define RUVO_AGQ_GRADIENT_H

#include "stubs.h"

// grad (np + p values) <- the gradient of deviance[devML] at the state
// update_dev left; false, grad untouched, when the model is not served.
bool agq_gradient(SEXP x, double *grad);

// registered routines
SEXP mer_agq_gradient(SEXP x);

#endif
