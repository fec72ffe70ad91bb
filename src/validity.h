// Validity checks of mer and merMCMC objects: TRUE, or the message of the
// first check that fails.
#ifndef RUVO_VALIDITY_H
#define RUVO_VALIDITY_H

#include "stubs.h"

// registered routines
SEXP mer_validate(SEXP x);
SEXP merMCMC_validate(SEXP ans);

#endif
