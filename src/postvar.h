// Conditional variances of the random effects, and the selected inversion
// of the sparse factor that they (and the Laplace gradient) read.
#ifndef RUVO_POSTVAR_H
#define RUVO_POSTVAR_H

#include "stubs.h"

// The columns of a factor, simplicial or supernodal, as runs of stored
// entries: column j holds len[j] entries, diagonal first, with row indices
// at rows + ri[j] and values at off[j] of the factor's value array; map (n
// entries) and acc (maxlen) are the work arrays of selected_inverse.
struct FactorColumns {
    const int *rows;
    const double *x;
    int *ri, *off, *len, *map;
    double *acc;
    int xsize, maxlen;
};
// Fills fc for L (arrays in R work memory).
void factor_columns(CHM_FR L, FactorColumns *fc);
// Z (laid out as the factor's values) <- the entries of (L L')^-1 on the
// pattern of L; false when a column needs an entry off the pattern.
bool selected_inverse(const FactorColumns &fc, int n, double *Z);

// registered routines
SEXP mer_postVar(SEXP x, SEXP which);
SEXP ruvo_factor_inverse(SEXP L, SEXP i, SEXP j);

#endif
