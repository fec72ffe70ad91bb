// Gauss-Hermite quadrature: the rule (nodes and weights of a given order)
// and the adaptive quadrature of the deviance of a generalized or
// nonlinear model with one grouping factor about its conditional modes.
#ifndef RUVO_QUADRATURE_H
#define RUVO_QUADRATURE_H

#include "stubs.h"

// ---- the walk over the product grid of K nodes for each of nre effects:
// counter[k] is the node of effect k, the first effect fastest.  Every
// quadrature walks it as
//   grid_first(counter, nre);
//   while (grid_more(counter, nre, K)) {
//       double W = grid_weight(counter, nre, ghw);  ... the point ...
//       grid_next(counter, nre, K);
//   }
inline void grid_first(int *counter, int nre)
{
    for (int k = 0; k < nre; k++) counter[k] = 0;
}
inline bool grid_more(const int *counter, int nre, int K)
{
    return counter[nre - 1] < K;
}
// The weight of the point: the product of the nodes' weights.
inline double grid_weight(const int *counter, int nre, const double *ghw)
{
    double W = 1.0;
    for (int k = 0; k < nre; k++) W *= ghw[counter[k]];
    return W;
}
inline void grid_next(int *counter, int nre, int K)
{
    counter[0]++;
    for (int k = 0; k < nre - 1 && counter[k] == K; k++) {
        counter[k] = 0;
        counter[k + 1]++;
    }
}

// The adaptive Gauss-Hermite approximation of the deviance about the modes
// in u (PIRLS has run), stored in deviance[devML] and returned; u and the
// slots of update_mu are left at the modes.
double agq_deviance(SEXP x, CHM_FR L);

// registered routines
SEXP ruvo_ghq(SEXP n);

#endif
