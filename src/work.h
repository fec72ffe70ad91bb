// Work memory of the library's routines.  Work vectors come from R_alloc:
// the caller brackets its work with vmaxget()/vmaxset(), and R releases
// them on every path, an error (a longjmp) included.  Nothing here is
// freed by hand.
#ifndef RUVO_WORK_H
#define RUVO_WORK_H

#include <cstddef>
#include <cstring>
#include "layout.h"

// n elements of type T (at least one, so that n = 0 gives a valid
// pointer), contents unspecified.
template <typename T>
inline T *work_alloc(size_t n)
{
    return reinterpret_cast<T *>(R_alloc(n ? n : 1, sizeof(T)));
}

// n doubles set to 0.
inline double *work_real(size_t n)
{
    double *ans = work_alloc<double>(n);
    std::memset(ans, 0, (n ? n : 1) * sizeof(double));
    return ans;
}

// n ints, contents unspecified.
inline int *work_int(size_t n) { return work_alloc<int>(n); }

#endif
