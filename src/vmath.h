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
// The inverse logit link: e = exp(eta), with e = e_lo below lo and e_hi
// above hi (lo and hi within [-708, 708]); mu = e / (e + 1), muEta = (1 -
// mu) mu.
// out[i] = sqrt(w[i] / v[i]), a null w or v standing for ones; out is
// neither w nor v.
void vsqrt_ratio(double *out, const double *w, const double *v, int n);
// When every y[i] is 0 or 1: out[i] = -log(1 - mu[i]) where y[i] is 0 and
// -log(mu[i]) where it is 1, and true; otherwise false, out unspecified.
bool vbinary_neglog(double *out, const double *y, const double *mu, int n);
void vlogit(double *mu, double *muEta, const double *eta, int n, double lo,
            double hi, double e_lo, double e_hi);

#endif
