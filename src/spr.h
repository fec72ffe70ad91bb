// Generalized linear models with a sparse model matrix (spR objects): the
// mean update and the iteratively reweighted least-squares fit.
#ifndef RUVO_SPR_H
#define RUVO_SPR_H

#include "stubs.h"

// registered routines
SEXP spR_update_mu(SEXP x);
SEXP spR_optimize(SEXP x, SEXP verb);

#endif
