// Crossproducts of a linear mixed model (Z'WZ, Z'WX, X'WX and those of a
// reduced response), formed once per model and kept in the slot xprod
// (layout in layout.h), and the deviance evaluation that reads only them.
// A and the observation-length slots are brought up to date on demand.
#ifndef RUVO_XPROD_H
#define RUVO_XPROD_H

#include "stubs.h"

// Whether xp is laid out as the crossproducts of a model with q random and
// p fixed effects (deep: also the pattern of Z'WZ).
bool xprod_layout_ok(SEXP xp, int q, int p, bool deep);
// True when x evaluates from its crossproducts, so that A may wait until a
// routine reads it; marks A stale.
bool xprod_defer_A(SEXP x);
// True when x evaluates from its crossproducts and A waits for its values.
bool xprod_A_pending(SEXP x);
// A was just recomputed (update_A).
void xprod_A_current(SEXP x);
// Brings A, Cx and resid up to date when an evaluation from the
// crossproducts left them behind; does nothing otherwise.
void sync_slots(SEXP x);
// The linear model's evaluation from its crossproducts (XprodResult).
int xprod_deviance(SEXP x, double *crit);
// L from the crossproducts (XprodResult: XP_NONE, XP_NOT_PD or XP_DONE).
int xprod_factor(SEXP x, CHM_FR L);
// *M <- a view of Z'WZ of the crossproducts xp (its upper triangle, a
// symmetric matrix); false when xp is not laid out as crossproducts.
bool xprod_G_view(SEXP xp, cholmod_sparse *M);
// x's crossproducts, formed again first when an input slot was replaced,
// or null when x takes the direct route.
SEXP xprod_usable(SEXP x);

// registered routines
SEXP mer_create_xprod(SEXP x);
SEXP mer_sync_slots(SEXP x);

#endif
