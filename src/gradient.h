// Gradient of the Laplace deviance of a generalized mixed model with a
// canonical link in the covariance parameters and the fixed effects, and
// the choice between it and the gradient of the adaptive quadrature.
#ifndef RUVO_GRADIENT_H
#define RUVO_GRADIENT_H

#include "stubs.h"

// Whether laplace_gradient serves x.
bool laplace_gradient_ok(SEXP x);
// grad (np + p values) <- the gradient of deviance[devML] at the state
// update_dev left; false, grad untouched, when not served (served: the
// caller has checked laplace_gradient_ok).
bool laplace_gradient(SEXP x, double *grad, bool served = false);
// Whether criterion_gradient serves x (Laplace or adaptive quadrature).
bool criterion_gradient_ok(SEXP x);
// The gradient of the criterion at the state the last evaluation left
// (served: criterion_gradient_ok checked by the caller).
bool criterion_gradient(SEXP x, double *grad, bool served = false);

// registered routines
SEXP mer_gradient(SEXP x);

#endif
