// Elementwise exponential and logarithm over arrays, four lanes at a time
// where the compiler has vector types.  Both are accurate to about one
// unit in the last place; arguments outside the kernels' range (very large
// or small, zero, negative, subnormal, infinite or NaN) are passed to the C
// library, so every value has the C library's special-case behaviour.
// out may be the same array as in.
#ifndef RUVO_VMATH_H
#define RUVO_VMATH_H

void vexp(double *out, const double *in, int n);
void vlog(double *out, const double *in, int n);

#endif
