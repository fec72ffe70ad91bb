// Starting fixed effects of a generalized mixed model: a few steps of
// iteratively reweighted least squares of the fixed effects alone.
#ifndef RUVO_START_H
#define RUVO_START_H

#include "stubs.h"

// registered routines
SEXP glmm_start(SEXP X, SEXP y, SEXP pw, SEXP off, SEXP codes, SEXP steps);

#endif
