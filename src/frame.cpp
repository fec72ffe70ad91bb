// Package frame: routine registration, slot symbols, the CHOLMOD common
// object and its error handler, and the stubs to other packages' callables.
#include <R_ext/Lapack.h>
#include <R_ext/Rdynload.h>
#include <climits>
#include <cstring>
#include "agq_gradient.h"
#include "covfactor.h"
#include "db_assemble.h"
#include "deviance.h"
#include "glmm.h"
#include "gradient.h"
#include "mcmc.h"
#include "optimize.h"
#include "pls.h"
#include "postvar.h"
#include "quadrature.h"
#include "sparse_factor.h"
#include "spr.h"
#include "start.h"
#include "validity.h"
#include "xprod.h"

extern "C" {
cholmod_common c;

SEXP ruvo_ASym, ruvo_CmSym, ruvo_CxSym, ruvo_DimSym, ruvo_GpSym, ruvo_LSym,
    ruvo_RXSym, ruvo_RZXSym, ruvo_STSym, ruvo_VSym, ruvo_XSym,
    ruvo_XstSym, ruvo_ZtSym, ruvo_devianceSym, ruvo_dimsSym, ruvo_envSym, ruvo_etaSym,
    ruvo_fixefSym, ruvo_flistSym, ruvo_ghwSym, ruvo_ghxSym, ruvo_gradientSym,
    ruvo_iSym, ruvo_ncSym, ruvo_nlmodelSym, ruvo_muEtaSym, ruvo_muSym,
    ruvo_offsetSym, ruvo_pSym, ruvo_permSym, ruvo_pWtSym, ruvo_ranefSym,
    ruvo_residSym, ruvo_sigmaSym, ruvo_sqrtrWtSym, ruvo_sqrtXWtSym, ruvo_uSym,
    ruvo_varSym, ruvo_xSym, ruvo_xprodSym, ruvo_ySym;

// CHOLMOD's reports: the handler records them and returns, so that the
// CHOLMOD routine releases its own memory and returns its failure value;
// the stub of the routine raises them afterwards (chm_after).  Kept: the
// first error and the last warning since the last raise.
void ruvo_R_cholmod_error(int status, const char *file, int line,
                          const char *message)
{
    chm_record(status, file, line, message);
}
}

// ---- CHOLMOD's reports, raised after the routine has returned ----

namespace {
ChmReport pending;       // reported and not yet raised
bool deferred = false;   // inside a chm_defer() bracket

void copy_text(char *to, const char *from, size_t size)
{
    std::strncpy(to, from ? from : "", size - 1);
    to[size - 1] = '\0';
}
}  // namespace

void chm_record(int status, const char *file, int line, const char *message)
{
    ChmEntry *e = status < 0 ? &pending.error : &pending.warning;
    if (status < 0 && pending.error.status) return;   // the first error
    e->status = status;
    e->line = line;
    copy_text(e->file, file, sizeof e->file);
    copy_text(e->message, message, sizeof e->message);
}

void chm_defer()
{
    deferred = true;
}

ChmReport chm_take()
{
    ChmReport r = pending;
    pending.error.status = pending.warning.status = 0;
    deferred = false;
    return r;
}

void chm_raise(const ChmReport &r)
{
    const ChmEntry &w = r.warning, &e = r.error;
    if (w.status)
        Rf_warning("Cholmod warning '%s' at file:%s, line %d", w.message,
                   w.file, w.line);
    if (e.status)
        Rf_error("Cholmod error '%s' at file:%s, line %d", e.message, e.file,
                 e.line);
}

void chm_after()
{
    if (deferred || !(pending.error.status || pending.warning.status)) return;
    chm_raise(chm_take());
}

// ---- stubs: the address is looked up on the first call and kept ----

template <typename Fn>
static inline Fn callable(Fn &cache, const char *pkg, const char *name)
{
    // through void (*)(): the generic function pointer type
    if (!cache)
        cache = reinterpret_cast<Fn>(
            reinterpret_cast<void (*)()>(R_GetCCallable(pkg, name)));
    return cache;
}

#define RUVO_STUB(pkg, ret, stub, name, params, args)                      \
    ret stub params                                                        \
    {                                                                      \
        static ret(*fn) params = nullptr;                                  \
        return callable(fn, pkg, name) args;                               \
    }
#define M_STUB(ret, name, params, args)                                    \
    RUVO_STUB("Matrix", ret, M_##name, #name, params, args)
#define S_STUB(ret, name, params, args)                                    \
    RUVO_STUB("stats", ret, S_##name, #name, params, args)
// a CHOLMOD routine on the common object: its report is raised once it has
// returned
#define CHM_STUB(ret, name, params, args)                                  \
    ret M_##name params                                                    \
    {                                                                      \
        static ret(*fn) params = nullptr;                                  \
        ret ans = callable(fn, "Matrix", #name) args;                      \
        chm_after();                                                       \
        return ans;                                                        \
    }

M_STUB(int, cholmod_finish, (CHM_CM cm), (cm))   // at unload: raises nothing
M_STUB(CHM_SP, as_cholmod_sparse,
       (CHM_SP ans, SEXP x, Rboolean chk, Rboolean srt), (ans, x, chk, srt))
M_STUB(CHM_FR, as_cholmod_factor, (CHM_FR ans, SEXP x), (ans, x))
M_STUB(CHM_DN, as_cholmod_dense, (CHM_DN ans, SEXP x), (ans, x))
M_STUB(CHM_DN, numeric_as_chm_dense, (CHM_DN ans, double *v, int nr, int nc),
       (ans, v, nr, nc))
M_STUB(SEXP, chm_factor_to_SEXP, (const_CHM_FR f, int dofree), (f, dofree))
M_STUB(double, chm_factor_ldetL2, (const_CHM_FR f), (f))
CHM_STUB(CHM_FR, cholmod_analyze, (const_CHM_SP A, CHM_CM cm), (A, cm))
CHM_STUB(int, cholmod_factorize_p,
       (const_CHM_SP A, double *beta, int *fset, size_t fsize, CHM_FR L,
        CHM_CM cm),
       (A, beta, fset, fsize, L, cm))
CHM_STUB(CHM_DN, cholmod_solve,
       (int sys, const_CHM_FR L, const_CHM_DN B, CHM_CM cm), (sys, L, B, cm))
CHM_STUB(CHM_SP, cholmod_spsolve,
       (int sys, const_CHM_FR L, const_CHM_SP B, CHM_CM cm), (sys, L, B, cm))
CHM_STUB(int, cholmod_free_dense, (CHM_DN * A, CHM_CM cm), (A, cm))
CHM_STUB(int, cholmod_free_sparse, (CHM_SP * A, CHM_CM cm), (A, cm))
CHM_STUB(int, cholmod_free_factor, (CHM_FR * L, CHM_CM cm), (L, cm))
CHM_STUB(int, cholmod_change_factor,
       (int to_xtype, int to_ll, int to_super, int to_packed,
        int to_monotonic, CHM_FR L, CHM_CM cm),
       (to_xtype, to_ll, to_super, to_packed, to_monotonic, L, cm))
CHM_STUB(int, cholmod_sdmult,
       (const_CHM_SP A, int transpose, const double *alpha,
        const double *beta, const_CHM_DN X, CHM_DN Y, CHM_CM cm),
       (A, transpose, alpha, beta, X, Y, cm))
CHM_STUB(CHM_SP, cholmod_transpose, (const_CHM_SP A, int values, CHM_CM cm),
       (A, values, cm))
CHM_STUB(CHM_SP, cholmod_aat,
       (const_CHM_SP A, int *fset, size_t fsize, int mode, CHM_CM cm),
       (A, fset, fsize, mode, cm))
CHM_STUB(CHM_DN, cholmod_sparse_to_dense, (const_CHM_SP A, CHM_CM cm), (A, cm))
CHM_STUB(CHM_SP, cholmod_allocate_sparse,
       (size_t nrow, size_t ncol, size_t nzmax, int sorted, int packed,
        int stype, int xtype, CHM_CM cm),
       (nrow, ncol, nzmax, sorted, packed, stype, xtype, cm))

S_STUB(void, Rf_divset, (int alg, int iv[], int liv, int lv, double v[]),
       (alg, iv, liv, lv, v))
S_STUB(void, nlminb_iterate,
       (double b[], double d[], double fx, double g[], double h[], int iv[],
        int liv, int lv, int n, double v[], double x[]),
       (b, d, fx, g, h, iv, liv, lv, n, v, x))
S_STUB(void, nlsb_iterate,
       (double b[], double d[], double dr[], int iv[], int liv, int lv, int n,
        int nd, int p, double r[], double rd[], double v[], double x[]),
       (b, d, dr, iv, liv, lv, n, nd, p, r, rd, v, x))

// Starts the common object through Matrix's cholmod_start.  The CHOLMOD that
// Matrix ships keeps its print function in a configuration record of its
// own, not in the common object, and Matrix leaves it silent, so there is
// no member to clear here; the handler that cholmod_start installs is
// replaced by the caller.
int M_R_cholmod_start(CHM_CM cm)
{
    static int (*fn)(CHM_CM) = nullptr;
    return callable(fn, "Matrix", "cholmod_start")(cm);
}

CHM_SP dgC_view(CHM_SP ans, SEXP x)
{
    SEXP dim = R_do_slot(x, ruvo_DimSym), pp = R_do_slot(x, ruvo_pSym),
         ii = R_do_slot(x, ruvo_iSym), xx = R_do_slot(x, ruvo_xSym);
    int ncol = INTEGER(dim)[1];
    if (LENGTH(pp) != ncol + 1 || TYPEOF(ii) != INTSXP ||
        TYPEOF(xx) != REALSXP || LENGTH(ii) != LENGTH(xx) ||
        INTEGER(pp)[0] != 0 || INTEGER(pp)[ncol] > LENGTH(ii))
        Rf_error(_("invalid compressed sparse column matrix"));
    std::memset(ans, 0, sizeof(cholmod_sparse));
    ans->nrow = INTEGER(dim)[0];
    ans->ncol = ncol;
    ans->nzmax = LENGTH(ii);
    ans->p = INTEGER(pp);
    ans->i = INTEGER(ii);
    ans->x = REAL(xx);
    ans->stype = 0;
    ans->itype = CHOLMOD_INT;
    ans->xtype = CHOLMOD_REAL;
    ans->dtype = CHOLMOD_DOUBLE;
    ans->sorted = 1;
    ans->packed = 1;
    return ans;
}

static SEXP slot_sym(SEXP x, const char *name)
{
    return R_do_slot(x, Rf_install(name));
}

CHM_FR factor_view(CHM_FR ans, SEXP x)
{
    SEXP type = slot_sym(x, "type"), perm = R_do_slot(x, ruvo_permSym),
         cc = slot_sym(x, "colcount"), xx = R_do_slot(x, ruvo_xSym);
    int n = LENGTH(perm), ntype = LENGTH(type);
    const int *ty = INTEGER(type);
    bool ok = ntype >= 4 && LENGTH(cc) == n && TYPEOF(xx) == REALSXP &&
              TYPEOF(perm) == INTSXP;
    bool super = ok && ty[2];
    SEXP a1 = R_NilValue, a2 = R_NilValue, a3 = R_NilValue, a4 = R_NilValue,
         a5 = R_NilValue;
    if (ok && super) {
        a1 = slot_sym(x, "super");
        a2 = slot_sym(x, "pi");
        a3 = slot_sym(x, "px");
        a4 = slot_sym(x, "s");
        ok = ntype >= 6 && LENGTH(a1) >= 1 && LENGTH(a2) == LENGTH(a1) &&
             LENGTH(a3) == LENGTH(a1);
    } else if (ok) {
        a1 = R_do_slot(x, ruvo_pSym);
        a2 = R_do_slot(x, ruvo_iSym);
        a3 = slot_sym(x, "nz");
        a4 = slot_sym(x, "nxt");
        a5 = slot_sym(x, "prv");
        ok = LENGTH(a1) == n + 1 && LENGTH(a3) == n && LENGTH(a4) == n + 2 &&
             LENGTH(a5) == n + 2 && LENGTH(a2) == LENGTH(xx);
    }
    if (!ok) return M_as_cholmod_factor(ans, x);
    std::memset(ans, 0, sizeof(cholmod_factor));
    ans->itype = CHOLMOD_INT;
    ans->dtype = CHOLMOD_DOUBLE;
    ans->xtype = CHOLMOD_REAL;
    ans->ordering = ty[0];
    ans->is_ll = ty[1] != 0;
    ans->is_super = ty[2] != 0;
    ans->is_monotonic = ty[3] != 0;
    ans->n = n;
    ans->minor = n;
    ans->Perm = INTEGER(perm);
    ans->ColCount = INTEGER(cc);
    ans->x = REAL(xx);
    if (super) {
        ans->xsize = LENGTH(xx);
        ans->maxcsize = ty[4];
        ans->maxesize = ty[5];
        ans->nsuper = LENGTH(a1) - 1;
        ans->super = INTEGER(a1);
        ans->pi = INTEGER(a2);
        ans->px = INTEGER(a3);
        ans->s = INTEGER(a4);
        ans->ssize = LENGTH(a4);
    } else {
        ans->nzmax = LENGTH(xx);
        ans->p = INTEGER(a1);
        ans->i = INTEGER(a2);
        ans->nz = INTEGER(a3);
        ans->next = INTEGER(a4);
        ans->prev = INTEGER(a5);
    }
    return ans;
}

// ---- the codes of the object layout, for R ----

// A named integer vector of the names and values of a code table.
static SEXP named_ints(int n, const char *const *names, const int *vals)
{
    SEXP ans = Rf_protect(Rf_allocVector(INTSXP, n));
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; k++) {
        INTEGER(ans)[k] = vals[k];
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(ans, R_NamesSymbol, nm);
    Rf_unprotect(2);
    return ans;
}

SEXP ruvo_codes()
{
#define RUVO_NAME(name) #name,
#define RUVO_VAL(name) name##_POS,
#define RUVO_CNAME(cname, code, rname) rname,
#define RUVO_CVAL(cname, code, rname) cname,
    static const char *const dnames[] = {RUVO_DIMS(RUVO_NAME)};
    static const char *const vnames[] = {RUVO_DEVIANCE(RUVO_NAME)};
    static const char *const lnames[] = {RUVO_LINKS(RUVO_CNAME)};
    static const char *const tnames[] = {RUVO_VARIANCES(RUVO_CNAME)};
    static const int dvals[] = {RUVO_DIMS(RUVO_VAL)},
                     vvals[] = {RUVO_DEVIANCE(RUVO_VAL)},
                     lvals[] = {RUVO_LINKS(RUVO_CVAL)},
                     tvals[] = {RUVO_VARIANCES(RUVO_CVAL)};
#undef RUVO_NAME
#undef RUVO_VAL
#undef RUVO_CNAME
#undef RUVO_CVAL
    const char *const names[] = {"dims", "deviance", "lnkTyp", "vTyp",
                                 "ghq_max"};
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(ans, 0, named_ints(NDIMS, dnames, dvals));
    SET_VECTOR_ELT(ans, 1, named_ints(NDEV, vnames, vvals));
    SET_VECTOR_ELT(ans, 2, named_ints(static_cast<int>(sizeof lvals / sizeof *lvals),
                                      lnames, lvals));
    SET_VECTOR_ELT(ans, 3, named_ints(static_cast<int>(sizeof tvals / sizeof *tvals),
                                      tnames, tvals));
    SET_VECTOR_ELT(ans, 4, Rf_ScalarInteger(ghq_max));
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(ans, R_NamesSymbol, nm);
    Rf_unprotect(2);
    return ans;
}

// ---- the random-effects model matrix, for R ----

// ruvo_zt_slots: the slots i, p and x of Zt (q x n) from the grouping
// factors' codes (a list of nt integer vectors of length n, codes from 1),
// the terms' first rows Gp, numbers of effects nc and of levels nlev, and
// their raw model matrices Z (a list of nt elements, each an n x nc[k]
// double matrix or NULL for an intercept: values 1).  Column j holds, term
// after term and effect after effect, row Gp[k] + e nlev[k] + code - 1 with
// its value: sorted within the column.  Written in one pass into the three
// vectors, without temporaries of the data's length.
static SEXP ruvo_zt_slots(SEXP codes, SEXP Gp, SEXP nc, SEXP nlev, SEXP Z)
{
    int nt = LENGTH(codes);
    const int *gp = INTEGER(Gp), *ncs = INTEGER(nc), *nl = INTEGER(nlev);
    R_xlen_t n = nt ? XLENGTH(VECTOR_ELT(codes, 0)) : 0;
    int per_col = 0;
    for (int k = 0; k < nt; k++) per_col += ncs[k];
    if (static_cast<double>(n) * per_col > INT_MAX)
        Rf_error("the random-effects model matrix has more than %d entries",
                 INT_MAX);
    R_xlen_t nnz = n * per_col;
    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(ans, 0, Rf_allocVector(INTSXP, nnz));
    SET_VECTOR_ELT(ans, 1, Rf_allocVector(INTSXP, n + 1));
    SET_VECTOR_ELT(ans, 2, Rf_allocVector(REALSXP, nnz));
    int *zi = INTEGER(VECTOR_ELT(ans, 0)), *zp = INTEGER(VECTOR_ELT(ans, 1));
    double *zx = REAL(VECTOR_ELT(ans, 2));
    for (R_xlen_t j = 0; j <= n; j++) zp[j] = static_cast<int>(j * per_col);
    int off = 0;
    for (int k = 0; k < nt; k++) {
        const int *f = INTEGER(VECTOR_ELT(codes, k));
        SEXP Zk = VECTOR_ELT(Z, k);
        const double *z = Rf_isNull(Zk) ? nullptr : REAL(Zk);
        for (int e = 0; e < ncs[k]; e++) {
            int base = gp[k] + e * nl[k] - 1;
            R_xlen_t at = off + e;
            const double *ze = z ? z + static_cast<R_xlen_t>(e) * n : nullptr;
            for (R_xlen_t j = 0; j < n; j++, at += per_col) {
                zi[at] = base + f[j];
                zx[at] = ze ? ze[j] : 1.0;
            }
        }
        off += ncs[k];
    }
    Rf_unprotect(1);
    return ans;
}

// ruvo_reserve_heap: room in R's vector heap for about 'bytes' of vectors
// that the caller allocates next.  R enlarges its heap only after a full
// collection, by a fifth at a time, so that a model whose slots add several
// times the data's size to the heap pays one full collection per step (with
// the packages' code in the heap, about a tenth of a second each).  One
// vector of that size, never written (its pages are not touched) and left
// unreferenced, grows the heap in one step; the next collection, of the
// youngest generation, frees it.  Returns NULL.
static SEXP ruvo_reserve_heap(SEXP bytes)
{
    double b = Rf_asReal(bytes);
    if (b >= 1) Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(b));
    return R_NilValue;
}

// ruvo_chol: the upper Cholesky factor R of a symmetric matrix A (p x p,
// its upper triangle read), R'R = A, as R's chol() forms it with LAPACK
// (the strict lower triangle zero), without loading R's LAPACK module (a
// cost of the order of a small fit on a session's first call).
// Unpivoted (dpotrf): NULL when a leading minor is not positive.  Pivoted
// (dpstrf, tolerance tol): R of A's rows and columns in the order of
// attribute "pivot", attribute "rank" the number of pivots above tol.
// A itself is not changed.
static SEXP ruvo_chol(SEXP A, SEXP pivot, SEXP tol)
{
    if (!Rf_isReal(A) || !Rf_isMatrix(A))
        Rf_error("'A' must be a numeric matrix");
    int p = Rf_nrows(A);
    if (Rf_ncols(A) != p) Rf_error("'A' must be square");
    bool piv = Rf_asLogical(pivot) == TRUE;
    double t = Rf_asReal(tol);
    SEXP R = Rf_protect(Rf_allocMatrix(REALSXP, p, p));
    double *r = REAL(R);
    std::memcpy(r, REAL(A), static_cast<size_t>(p) * p * sizeof(double));
    int info = 0, rank = p;
    SEXP ip = R_NilValue;
    if (piv) {
        ip = Rf_protect(Rf_allocVector(INTSXP, p));
        const void *vmax = vmaxget();
        double *work = reinterpret_cast<double *>(R_alloc(2 * static_cast<size_t>(p) + 1, sizeof(double)));
        if (p > 0) F77_CALL(dpstrf)("U", &p, r, &p, INTEGER(ip), &rank, &t, work, &info FCONE);
        vmaxset(vmax);
    } else if (p > 0) {
        F77_CALL(dpotrf)("U", &p, r, &p, &info FCONE);
        if (info != 0) {
            Rf_unprotect(1);
            return R_NilValue;
        }
    }
    for (int j = 0; j < p; j++)
        for (int i = j + 1; i < p; i++) r[i + static_cast<size_t>(j) * p] = 0;
    if (piv) {
        Rf_setAttrib(R, Rf_install("pivot"), ip);
        Rf_setAttrib(R, Rf_install("rank"), Rf_ScalarInteger(rank));
        Rf_unprotect(1);
    }
    Rf_unprotect(1);
    return R;
}

// ruvo_col_range: the first, least and greatest value of each column of a
// double matrix X (n > 0 rows), in one pass without copies: a 3 x p
// matrix, whose column is NA throughout for a column holding NA or NaN
// (left to the caller).
static SEXP ruvo_col_range(SEXP X)
{
    if (!Rf_isReal(X) || !Rf_isMatrix(X) || Rf_nrows(X) < 1)
        Rf_error("'X' must be a numeric matrix with rows");
    R_xlen_t n = Rf_nrows(X);
    int p = Rf_ncols(X);
    SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, 3, p));
    double *r = REAL(out);
    for (int j = 0; j < p; j++) {
        const double *x = REAL(X) + n * j;
        double lo = x[0], hi = x[0];
        bool nan = ISNAN(x[0]);
        for (R_xlen_t i = 1; i < n && !nan; i++) {
            double v = x[i];
            if (ISNAN(v)) nan = true;
            else if (v < lo) lo = v;
            else if (v > hi) hi = v;
        }
        r[3 * j] = nan ? NA_REAL : x[0];
        r[3 * j + 1] = nan ? NA_REAL : lo;
        r[3 * j + 2] = nan ? NA_REAL : hi;
    }
    Rf_unprotect(1);
    return out;
}

// ---- registration ----

#define CALLDEF(name, n)                                                   \
    {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), n}

static const R_CallMethodDef CallEntries[] = {
    CALLDEF(ruvo_ghq, 1),
    CALLDEF(ruvo_codes, 0),
    CALLDEF(ruvo_zt_slots, 5),
    CALLDEF(ruvo_reserve_heap, 1),
    CALLDEF(ruvo_chol, 3),
    CALLDEF(ruvo_col_range, 1),
    CALLDEF(mer_agq_gradient, 1),
    CALLDEF(mer_MCMCsamp, 2),
    CALLDEF(mer_ST_chol, 1),
    CALLDEF(mer_ST_getPars, 1),
    CALLDEF(mer_ST_initialize, 3),
    CALLDEF(mer_ST_setPars, 2),
    CALLDEF(mer_ST_assignPars, 2),
    CALLDEF(mer_create_L, 1),
    CALLDEF(mer_create_xprod, 1),
    CALLDEF(mer_gradient, 1),
    CALLDEF(glmm_start, 6),
    CALLDEF(mer_optimize, 1),
    CALLDEF(mer_postVar, 2),
    CALLDEF(ruvo_factor_inverse, 3),
    CALLDEF(ruvo_db_csc, 2),
    CALLDEF(ruvo_db_upper, 3),
    CALLDEF(mer_update_L, 1),
    CALLDEF(mer_update_RX, 1),
    CALLDEF(mer_update_dev, 1),
    CALLDEF(mer_update_projection, 1),
    CALLDEF(mer_update_ranef, 1),
    CALLDEF(mer_update_mu, 1),
    CALLDEF(mer_update_u, 1),
    CALLDEF(mer_sync_slots, 1),
    CALLDEF(mer_validate, 1),
    CALLDEF(merMCMC_validate, 1),
    CALLDEF(merMCMC_VarCorr, 2),
    CALLDEF(spR_optimize, 2),
    CALLDEF(spR_update_mu, 1),
    {nullptr, nullptr, 0}};

extern "C" {
void R_init_ruvo(DllInfo *info)
{
    R_registerRoutines(info, nullptr, CallEntries, nullptr, nullptr);
    R_useDynamicSymbols(info, FALSE);

    // The layout of CHOLMOD's objects is the one of the Matrix headers this
    // library was compiled with: stop the load (an R error, before CHOLMOD
    // is started) when the loaded Matrix has another.
    SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("ruvo")));
    SEXP call = PROTECT(Rf_lang1(Rf_install("check_matrix_interface")));
    Rf_eval(call, ns);
    UNPROTECT(2);

    M_R_cholmod_start(&c);
    c.final_ll = 1;
    c.error_handler = ruvo_R_cholmod_error;

    ruvo_ASym = Rf_install("A");
    ruvo_CmSym = Rf_install("Cm");
    ruvo_CxSym = Rf_install("Cx");
    ruvo_DimSym = Rf_install("Dim");
    ruvo_GpSym = Rf_install("Gp");
    ruvo_LSym = Rf_install("L");
    ruvo_RXSym = Rf_install("RX");
    ruvo_RZXSym = Rf_install("RZX");
    ruvo_STSym = Rf_install("ST");
    ruvo_VSym = Rf_install("V");
    ruvo_XSym = Rf_install("X");
    ruvo_XstSym = Rf_install("Xst");  /* exported; no routine reads it */
    ruvo_ZtSym = Rf_install("Zt");
    ruvo_devianceSym = Rf_install("deviance");
    ruvo_dimsSym = Rf_install("dims");
    ruvo_envSym = Rf_install("env");
    ruvo_etaSym = Rf_install("eta");
    ruvo_fixefSym = Rf_install("fixef");
    ruvo_flistSym = Rf_install("flist");
    ruvo_ghwSym = Rf_install("ghw");
    ruvo_ghxSym = Rf_install("ghx");
    ruvo_gradientSym = Rf_install("gradient");
    ruvo_iSym = Rf_install("i");
    ruvo_ncSym = Rf_install("nc");
    ruvo_nlmodelSym = Rf_install("nlmodel");
    ruvo_muEtaSym = Rf_install("muEta");
    ruvo_muSym = Rf_install("mu");
    ruvo_offsetSym = Rf_install("offset");
    ruvo_pSym = Rf_install("p");
    ruvo_permSym = Rf_install("perm");
    ruvo_pWtSym = Rf_install("pWt");
    ruvo_ranefSym = Rf_install("ranef");
    ruvo_residSym = Rf_install("resid");
    ruvo_sigmaSym = Rf_install("sigma");
    ruvo_sqrtrWtSym = Rf_install("sqrtrWt");
    ruvo_sqrtXWtSym = Rf_install("sqrtXWt");
    ruvo_uSym = Rf_install("u");
    ruvo_varSym = Rf_install("var");
    ruvo_xSym = Rf_install("x");
    ruvo_xprodSym = Rf_install("xprod");
    ruvo_ySym = Rf_install("y");
}

void R_unload_ruvo(DllInfo *)
{
    M_cholmod_finish(&c);
}
}
