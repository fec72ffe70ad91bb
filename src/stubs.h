// Stubs to the C-callables of the Matrix package (CHOLMOD and its
// conversions, prefix M_) and of the stats package (PORT, prefix S_).
// Each stub looks its routine up on first use and keeps the address.
#ifndef RUVO_STUBS_H
#define RUVO_STUBS_H

#include <alloca.h>
#include "layout.h"

// Declared by Matrix's cholmod.h, defined in frame.cpp:
//   M_R_cholmod_start, M_cholmod_finish, M_cholmod_analyze,
//   M_cholmod_factorize_p, M_cholmod_solve, M_cholmod_spsolve,
//   M_cholmod_free_dense, M_cholmod_free_sparse, M_cholmod_free_factor,
//   M_cholmod_change_factor,
//   M_cholmod_sdmult,
//   M_cholmod_transpose, M_cholmod_aat, M_cholmod_sparse_to_dense,
//   M_cholmod_allocate_sparse.

// ---- CHOLMOD's errors and warnings ----
// The handler of the common object (ruvo_R_cholmod_error) only records
// what CHOLMOD reports, so that CHOLMOD releases its own memory and its
// routine returns its failure value (null or 0).  The stub of every CHOLMOD
// routine on the common object then raises the report: the warning as an
// R warning, the error as an R error ("Cholmod error '%s' at file:%s, line
// %d").  A caller that holds memory across CHOLMOD calls brackets them with
// chm_defer() ... chm_take(): inside the bracket the stubs return without
// raising; chm_take() ends it and hands over the report, which the caller
// raises with chm_raise() once it has freed what it holds.  Nothing inside
// a bracket may raise an R error.
struct ChmEntry {
    int status;          // 0: none
    int line;
    char file[256], message[256];
};
struct ChmReport {
    ChmEntry error;      // the first error (status < 0)
    ChmEntry warning;    // the last warning (status > 0)
};
void chm_record(int status, const char *file, int line, const char *message);
void chm_after();
void chm_defer();
ChmReport chm_take();
void chm_raise(const ChmReport &r);
// Whether a report holds an error.
inline bool chm_failed(const ChmReport &r) { return r.error.status != 0; }

// Views of R objects as CHOLMOD headers owned by the caller.
CHM_SP M_as_cholmod_sparse(CHM_SP ans, SEXP x, Rboolean check_Udiag,
                           Rboolean sort_in_place);
CHM_FR M_as_cholmod_factor(CHM_FR ans, SEXP x);
CHM_DN M_as_cholmod_dense(CHM_DN ans, SEXP x);
CHM_DN M_numeric_as_chm_dense(CHM_DN ans, double *v, int nr, int nc);
SEXP M_chm_factor_to_SEXP(const_CHM_FR f, int dofree);
double M_chm_factor_ldetL2(const_CHM_FR f);

// PORT optimizer
void S_Rf_divset(int alg, int iv[], int liv, int lv, double v[]);
void S_nlminb_iterate(double b[], double d[], double fx, double g[],
                      double h[], int iv[], int liv, int lv, int n,
                      double v[], double x[]);
void S_nlsb_iterate(double b[], double d[], double dr[], int iv[], int liv,
                    int lv, int n, int nd, int p, double r[], double rd[],
                    double v[], double x[]);

// A view of a dgCMatrix slot of an object made by the package's builders,
// for the routines that run once per function evaluation: it fills the
// header from the slots after O(1) checks of the slot lengths, without the
// O(nnz) validation that Matrix's as_cholmod_sparse repeats on every call.
// Matrix's own view (CHECKED_CHM_SP) is used where an object is met for the
// first time (factor creation, validity checks).
CHM_SP dgC_view(CHM_SP ans, SEXP x);
// The same for the factor object in L: the header is filled from the slots
// without CHOLMOD's O(nnz) check of the factor; an object whose slot
// lengths do not fit goes through Matrix's checked view instead.
CHM_FR factor_view(CHM_FR ans, SEXP x);

// Views on the stack of the calling routine (no copy of the data).
#define AS_CHM_SP(x)                                                        \
    dgC_view(static_cast<CHM_SP>(alloca(sizeof(cholmod_sparse))), x)
#define CHECKED_CHM_SP(x)                                                   \
    M_as_cholmod_sparse(static_cast<CHM_SP>(alloca(sizeof(cholmod_sparse))),\
                        x, TRUE, FALSE)
#define AS_CHM_FR(x)                                                        \
    factor_view(static_cast<CHM_FR>(alloca(sizeof(cholmod_factor))), x)
#define CHECKED_CHM_FR(x)                                                   \
    M_as_cholmod_factor(static_cast<CHM_FR>(alloca(sizeof(cholmod_factor))),\
                        x)
#define AS_CHM_DN(x)                                                        \
    M_as_cholmod_dense(static_cast<CHM_DN>(alloca(sizeof(cholmod_dense))), x)
#define N_AS_CHM_DN(v, nr, nc)                                              \
    M_numeric_as_chm_dense(                                                 \
        static_cast<CHM_DN>(alloca(sizeof(cholmod_dense))), v, nr, nc)

#endif
