// Assembly of Z'WZ for fits whose rows stay in a database.
#ifndef RUVO_DB_ASSEMBLE_H
#define RUVO_DB_ASSEMBLE_H

#define R_NO_REMAP
#include <Rinternals.h>

SEXP ruvo_db_csc(SEXP q, SEXP blocks);
SEXP ruvo_db_upper(SEXP p, SEXP i, SEXP x);

#endif
