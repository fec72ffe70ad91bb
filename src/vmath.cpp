// Vector kernels of exp and log.  exp: x = k ln 2 + r with |r| <= ln 2 / 2,
// exp(r) by its Taylor polynomial of degree 13 (truncation below 1e-17
// relative), times 2^k built in the exponent field.  log: x = 2^k (1 + f)
// with sqrt(2)/2 <= 1 + f < sqrt(2), log(1 + f) = f - f^2/2 + s (f^2/2 + R)
// with s = f / (2 + f) and R a minimax polynomial in s^2 (the classic
// public-domain reduction).  Plain IEEE arithmetic only, so the results do
// not depend on the instruction set chosen at run time.
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif
#include "vmath.h"

// the vector types never cross a call boundary (everything is inlined into
// the two entry points), so the ABI note about passing them does not apply
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

#if defined(__GNUC__)
#define RUVO_ALWAYS inline __attribute__((always_inline))
#else
#define RUVO_ALWAYS inline
#endif

constexpr double ln2_hi = 6.93147180369123816490e-01;   // 0x3fe62e42fee00000
constexpr double ln2_lo = 1.90821492927058770002e-10;   // 0x3dea39ef35793c76
constexpr double log2e = 1.4426950408889634;
constexpr double round_shift = 6755399441055744.0;      // 1.5 * 2^52
constexpr double exp_lo = -708, exp_hi = 708;           // 2^k stays normal
constexpr double dbl_min = 2.2250738585072014e-308;
constexpr double dbl_max = 1.7976931348623157e+308;
constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                 Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                 Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                 Lg7 = 1.479819860511658591e-01;

// the scalar forms, for the last elements after the groups of lanes and for
// compilers without vector types
RUVO_ALWAYS void sqrt_ratio_from(double *out, const double *w, const double *v,
                                 int from, int n)
{
    for (int i = from; i < n; i++)
        out[i] = std::sqrt((w ? w[i] : 1) / (v ? v[i] : 1));
}

RUVO_ALWAYS void logit_from(double *mu, double *muEta, const double *eta,
                            int from, int n, double lo, double hi, double e_lo,
                            double e_hi)
{
    for (int i = from; i < n; i++) {
        double x = eta[i], e = x < lo ? e_lo : (x > hi ? e_hi : std::exp(x)),
               m = e / (e + 1);
        mu[i] = m;
        muEta[i] = (1 - m) * m;
    }
}

RUVO_ALWAYS bool exp_in_range(double x) { return x >= exp_lo && x <= exp_hi; }
RUVO_ALWAYS bool log_in_range(double x) { return x >= dbl_min && x <= dbl_max; }

#if defined(__GNUC__)
#define RUVO_VECTOR 1
// inlined into each clone, so that they are compiled for its instruction set
#define RUVO_INLINE inline __attribute__((always_inline))
typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));    // lane masks
typedef std::uint64_t v4u __attribute__((vector_size(32)));   // bit patterns

RUVO_INLINE v4d broadcast(double c) { return v4d{c, c, c, c}; }
RUVO_INLINE v4u ibroadcast(std::uint64_t c) { return v4u{c, c, c, c}; }
RUVO_INLINE v4d as_double(v4u b) { v4d d; std::memcpy(&d, &b, sizeof d); return d; }
RUVO_INLINE v4u as_bits(v4d d) { v4u b; std::memcpy(&b, &d, sizeof b); return b; }

RUVO_INLINE v4d exp4(v4d x)
{
    v4d t = x * log2e + round_shift;
    v4d k = t - round_shift;
    v4d r = (x - k * ln2_hi) - k * ln2_lo;
    v4d p = broadcast(1.0 / 6227020800.0);          // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // the low bits of t hold k; shifted into the exponent field with its bias
    v4u scale = (as_bits(t) + ibroadcast(1023)) << 52;
    return p * as_double(scale);
}

RUVO_INLINE v4d log4(v4d x)
{
    v4u ix = as_bits(x) + ibroadcast(0x00095f6200000000ULL);
    v4u e = ix >> 52;
    v4d m = as_double((ix & ibroadcast(0x000fffffffffffffULL)) +
                      ibroadcast(0x3fe6a09e00000000ULL));
    v4d k = as_double(e | ibroadcast(0x4330000000000000ULL)) -
            (4503599627370496.0 + 1023);
    v4d f = m - 1.0;
    v4d hfsq = 0.5 * f * f, s = f / (2.0 + f), z = s * s, w = z * z;
    v4d t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    v4d t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    v4d R = t2 + t1;
    return k * ln2_hi - ((hfsq - (s * (hfsq + R) + k * ln2_lo)) - f);
}

#if defined(__x86_64__) && !defined(__clang__) && defined(__linux__)
#define RUVO_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RUVO_CLONES
#endif

// Applies kernel to in[0 .. n-1] in groups of four (the last group padded
// with 1), then the C library's function to the lanes out of range.
template <v4d (*kernel)(v4d), bool (*in_range)(double), double (*libm)(double)>
RUVO_INLINE void apply4(double *out, const double *in, int n, double lo_,
                        double hi_)
{
    const v4d lo = broadcast(lo_), hi = broadcast(hi_);
    int full = n - n % 4;
    for (int i = 0; i < full; i += 4) {
        v4d x, y;
        std::memcpy(&x, in + i, sizeof x);
        y = kernel(x);
        v4l bad = ~(x >= lo) | (x > hi);   // NaN compares false
        bool ok = !((bad[0] | bad[1]) | (bad[2] | bad[3]));
        std::memcpy(out + i, &y, sizeof y);
        if (!ok)
            for (int l = 0; l < 4; l++)
                if (!in_range(x[l])) out[i + l] = libm(x[l]);
    }
    if (full < n) {
        int m = n - full;
        v4d x = {1.0, 1.0, 1.0, 1.0}, y;
        std::memcpy(&x, in + full, m * sizeof(double));
        y = kernel(x);
        for (int l = 0; l < m; l++)
            out[full + l] = in_range(x[l]) ? y[l] : libm(x[l]);
    }
}
#endif

double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }

}  // namespace

#ifdef RUVO_VECTOR
RUVO_CLONES void vexp(double *out, const double *in, int n)
{
    apply4<exp4, exp_in_range, libm_exp>(out, in, n, exp_lo, exp_hi);
}

RUVO_CLONES void vlog(double *out, const double *in, int n)
{
    apply4<log4, log_in_range, libm_log>(out, in, n, dbl_min, dbl_max);
}
RUVO_CLONES bool vbinary_neglog(double *out, const double *y, const double *mu,
                                int n)
{
    const v4d zero = broadcast(0.0), one = broadcast(1.0);
    int full = n - n % 4;
    v4l other = {0, 0, 0, 0};
    for (int i = 0; i < full; i += 4) {
        v4d yv, mv;
        std::memcpy(&yv, y + i, sizeof yv);
        std::memcpy(&mv, mu + i, sizeof mv);
        v4l y0 = yv == zero;
        other |= ~(y0 | (yv == one));
        v4d a = y0 ? one - mv : mv;
        std::memcpy(out + i, &a, sizeof a);
    }
    if (other[0] | other[1] | other[2] | other[3]) return false;
    for (int i = full; i < n; i++) {
        if (y[i] != 0 && y[i] != 1) return false;
        out[i] = y[i] == 0 ? 1 - mu[i] : mu[i];
    }
    apply4<log4, log_in_range, libm_log>(out, out, n, dbl_min, dbl_max);
    for (int i = 0; i < n; i++) out[i] = -out[i];
    return true;
}

RUVO_CLONES void vlogit(double *mu, double *muEta, const double *eta, int n,
                        double lo, double hi, double e_lo, double e_hi)
{
    const v4d vlo = broadcast(lo), vhi = broadcast(hi),
              vel = broadcast(e_lo), veh = broadcast(e_hi);
    int full = n - n % 4;
    for (int i = 0; i < full; i += 4) {
        v4d x, e;
        std::memcpy(&x, eta + i, sizeof x);
        // lo and hi lie inside the kernel's range, so every lane that
        // reaches the kernel's value is in range; NaN goes to the library
        e = x < vlo ? vel : (x > vhi ? veh : exp4(x));
        v4l nan = x != x;
        if (nan[0] | nan[1] | nan[2] | nan[3])
            for (int l = 0; l < 4; l++)
                if (x[l] != x[l]) e[l] = std::exp(x[l]);
        v4d m = e / (e + 1.0), d = (1.0 - m) * m;
        std::memcpy(mu + i, &m, sizeof m);
        std::memcpy(muEta + i, &d, sizeof d);
    }
    logit_from(mu, muEta, eta, full, n, lo, hi, e_lo, e_hi);
}
#else
void vlogit(double *mu, double *muEta, const double *eta, int n, double lo,
            double hi, double e_lo, double e_hi)
{
    logit_from(mu, muEta, eta, 0, n, lo, hi, e_lo, e_hi);
}

bool vbinary_neglog(double *out, const double *y, const double *mu, int n)
{
    for (int i = 0; i < n; i++) {
        if (y[i] != 0 && y[i] != 1) return false;
        out[i] = -std::log(y[i] == 0 ? 1 - mu[i] : mu[i]);
    }
    return true;
}

void vexp(double *out, const double *in, int n)
{
    for (int i = 0; i < n; i++) out[i] = std::exp(in[i]);
}

void vlog(double *out, const double *in, int n)
{
    for (int i = 0; i < n; i++) out[i] = std::log(in[i]);
}
#endif

// sqrt(w / v): correctly rounded division and square root, so the same
// values on every path; the vector square root needs the instruction set's
// own intrinsics
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) static void
sqrt_ratio_avx2(double *out, const double *w, const double *v, int n)
{
    const __m256d one = _mm256_set1_pd(1.0);
    int full = n - n % 4;
    for (int i = 0; i < full; i += 4) {
        __m256d a = w ? _mm256_loadu_pd(w + i) : one,
                b = v ? _mm256_loadu_pd(v + i) : one;
        _mm256_storeu_pd(out + i, _mm256_sqrt_pd(_mm256_div_pd(a, b)));
    }
    sqrt_ratio_from(out, w, v, full, n);
}

static void sqrt_ratio_sse2(double *out, const double *w, const double *v,
                            int n)
{
    const __m128d one = _mm_set1_pd(1.0);
    int full = n - n % 2;
    for (int i = 0; i < full; i += 2) {
        __m128d a = w ? _mm_loadu_pd(w + i) : one,
                b = v ? _mm_loadu_pd(v + i) : one;
        _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_div_pd(a, b)));
    }
    sqrt_ratio_from(out, w, v, full, n);
}

void vsqrt_ratio(double *out, const double *w, const double *v, int n)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) sqrt_ratio_avx2(out, w, v, n);
    else sqrt_ratio_sse2(out, w, v, n);
}
#else
void vsqrt_ratio(double *out, const double *w, const double *v, int n)
{
    sqrt_ratio_from(out, w, v, 0, n);
}
#endif
