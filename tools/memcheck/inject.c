/* Fault injection for the memory check of the error paths (errpaths.R):
 * wraps CHOLMOD routines that the Matrix package exports as C-callables,
 * so that the k-th following call of one of them fails as CHOLMOD fails
 * (status CHOLMOD_OUT_OF_MEMORY through the common object's error handler,
 * null or 0 returned, nothing allocated), or reports a warning through the
 * handler before doing its work.  The wrappers replace Matrix's entries in
 * R's table of C-callables: loaded after Matrix and before the package
 * looks its callables up (at its first call of each), the package reaches
 * CHOLMOD through them.  Not part of the package. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <string.h>
#include <cholmod.h>

static char target[64];
static int countdown = 0, warn_only = 0;

/* whether this call of routine name is the one to fail (or to warn) */
static int hit(const char *name, cholmod_common *cm)
{
    if (countdown <= 0 || strcmp(name, target) || --countdown) return 0;
    if (warn_only) {
        cm->status = CHOLMOD_NOT_POSDEF;
        if (cm->error_handler)
            cm->error_handler(CHOLMOD_NOT_POSDEF, "inject.c", __LINE__,
                              "injected warning");
        return 0;
    }
    cm->status = CHOLMOD_OUT_OF_MEMORY;
    if (cm->error_handler)
        cm->error_handler(CHOLMOD_OUT_OF_MEMORY, "inject.c", __LINE__,
                          "out of memory");
    return 1;
}

#define WRAP(ret, name, params, args, fail)                                  \
    static ret(*orig_##name) params;                                         \
    static ret wrap_##name params                                            \
    {                                                                        \
        if (hit(#name, cm)) return fail;                                     \
        return orig_##name args;                                             \
    }

WRAP(cholmod_dense *, cholmod_solve,
     (int sys, cholmod_factor *L, cholmod_dense *B, cholmod_common *cm),
     (sys, L, B, cm), NULL)
WRAP(cholmod_sparse *, cholmod_spsolve,
     (int sys, cholmod_factor *L, cholmod_sparse *B, cholmod_common *cm),
     (sys, L, B, cm), NULL)
WRAP(cholmod_sparse *, cholmod_transpose,
     (cholmod_sparse *A, int values, cholmod_common *cm), (A, values, cm), NULL)
WRAP(cholmod_sparse *, cholmod_aat,
     (cholmod_sparse *A, int *fset, size_t fsize, int mode, cholmod_common *cm),
     (A, fset, fsize, mode, cm), NULL)
WRAP(cholmod_dense *, cholmod_sparse_to_dense,
     (cholmod_sparse *A, cholmod_common *cm), (A, cm), NULL)
WRAP(cholmod_sparse *, cholmod_allocate_sparse,
     (size_t nrow, size_t ncol, size_t nzmax, int sorted, int packed,
      int stype, int xtype, cholmod_common *cm),
     (nrow, ncol, nzmax, sorted, packed, stype, xtype, cm), NULL)
WRAP(int, cholmod_factorize_p,
     (cholmod_sparse *A, double *beta, int *fset, size_t fsize,
      cholmod_factor *L, cholmod_common *cm),
     (A, beta, fset, fsize, L, cm), 0)
WRAP(cholmod_factor *, cholmod_analyze,
     (cholmod_sparse *A, cholmod_common *cm), (A, cm), NULL)
WRAP(int, cholmod_sdmult,
     (cholmod_sparse *A, int transpose, double *alpha, double *beta,
      cholmod_dense *X, cholmod_dense *Y, cholmod_common *cm),
     (A, transpose, alpha, beta, X, Y, cm), 0)

#define INSTALL(name)                                                        \
    orig_##name = (__typeof__(orig_##name)) R_GetCCallable("Matrix", #name);                \
    R_RegisterCCallable("Matrix", #name, (DL_FUNC) wrap_##name);

/* Puts the wrappers in place of Matrix's entries. */
SEXP inject_install(void)
{
    INSTALL(cholmod_solve)
    INSTALL(cholmod_spsolve)
    INSTALL(cholmod_transpose)
    INSTALL(cholmod_aat)
    INSTALL(cholmod_sparse_to_dense)
    INSTALL(cholmod_allocate_sparse)
    INSTALL(cholmod_factorize_p)
    INSTALL(cholmod_analyze)
    INSTALL(cholmod_sdmult)
    return R_NilValue;
}

/* The k-th following call of the routine named fails (warn FALSE) or
 * warns (warn TRUE); k = 0 disarms. */
SEXP inject_at(SEXP name, SEXP k, SEXP warn)
{
    strncpy(target, CHAR(STRING_ELT(name, 0)), sizeof target - 1);
    countdown = Rf_asInteger(k);
    warn_only = Rf_asLogical(warn);
    return R_NilValue;
}

/* The calls still to go before the failure (0: it happened, or disarmed). */
SEXP inject_pending(void)
{
    return Rf_ScalarInteger(countdown);
}
