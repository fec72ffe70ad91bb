// Gauss-Hermite quadrature: the rule (nodes and weights of a given order)
// and the adaptive quadrature of the deviance of a generalized or
// nonlinear model with one grouping factor about its conditional modes.
#ifndef RUVO_QUADRATURE_H
#define RUVO_QUADRATURE_H

#include "stubs.h"

// The adaptive Gauss-Hermite approximation of the deviance about the modes
// in u (PIRLS has run), stored in deviance[devML] and returned; u and the
// slots of update_mu are left at the modes.
double agq_deviance(SEXP x, CHM_FR L);

// registered routines
SEXP ruvo_ghq(SEXP n);

#endif
