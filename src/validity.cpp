// Object checks: the validity routines of mer and merMCMC objects.  Each
// returns TRUE or the message of the first check that fails (a string, not
// an error); neither changes the object.
#include <cstdio>
#include "validity.h"
#include "xprod.h"

namespace {

constexpr int msg_size = 128;     // formatted messages: at most 127 chars

// The result of a failed check: the translated message as a string.
SEXP failure(const char *msg) { return Rf_mkString(msg); }

// Length check: passes when the slot has length m, or is empty and empty is
// allowed.  Writes the message into buf and returns false otherwise.
bool length_ok(SEXP obj, SEXP sym, int m, bool empty_ok, char *buf)
{
    int len = LENGTH(slot(obj, sym));
    if (len == m || (empty_ok && len == 0)) return true;
    std::snprintf(buf, msg_size, _("Slot %s must have length %d."),
                  CHAR(PRINTNAME(sym)), m);
    return false;
}

// Matrix check: passes when the slot is a double matrix of exactly r by c.
bool matrix_ok(SEXP obj, SEXP sym, int r, int c, char *buf)
{
    SEXP v = slot(obj, sym), d = Rf_getAttrib(v, R_DimSymbol);
    if (LENGTH(d) == 2 && Rf_isReal(v) && INTEGER(d)[0] == r &&
        INTEGER(d)[1] == c)
        return true;
    std::snprintf(buf, msg_size,
                  _("Slot %s must be a numeric matrix of size %d by %d"),
                  CHAR(PRINTNAME(sym)), r, c);
    return false;
}

// An integer vector of length len whose names attribute has length len.
bool named_of_length(SEXP v, int len)
{
    return LENGTH(v) == len &&
           LENGTH(Rf_getAttrib(v, R_NamesSymbol)) == len;
}

const char *dims_msg = "dims slot not named or incorrect length";
const char *gp_len_msg = "Slot Gp must have length dims['nt'] + 1";
const char *gp_ends_msg =
    "Gp[1] != 0 or Gp[dims['nt'] + 1] != dims['q']";

}  // namespace

// mer_validate: TRUE, or the message of the first failing check.  Zt, A and
// L are viewed first; a slot that Matrix cannot view stops with its error.
SEXP mer_validate(SEXP x)
{
    CHM_SP Zt = CHECKED_CHM_SP(slot(x, ruvo_ZtSym));
    CHM_SP A = CHECKED_CHM_SP(slot(x, ruvo_ASym));
    CHM_FR L = CHECKED_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();
    char buf[msg_size];

    SEXP dimsP = slot(x, ruvo_dimsSym);
    if (LENGTH(dimsP) < NDIMS) return failure(_(dims_msg));
    const int *dims = INTEGER(dimsP);
    int nt = dims[nt_POS], n = dims[n_POS], p = dims[p_POS], q = dims[q_POS],
        s = dims[s_POS], nAGQ = dims[nAGQ_POS];
    SEXP flist = slot(x, ruvo_flistSym), GpP = slot(x, ruvo_GpSym),
         ST = slot(x, ruvo_STSym), devP = slot(x, ruvo_devianceSym);
    SEXP asgn = Rf_getAttrib(flist, Rf_install("assign"));
    int nf = LENGTH(flist);

    if (nt < 1 || LENGTH(ST) != nt)
        return failure(_("Slot ST must have length dims['nt']"));
    if (!Rf_isInteger(asgn) || LENGTH(asgn) != nt)
        return failure(_("Slot flist must have integer attribute 'assign' "
                         "of length dims['nt']"));
    if (nAGQ < 1) return failure(_("nAGQ must be positive"));
    if (nAGQ > 1 && nf != 1)
        return failure(_("AGQ method requires a single grouping factor"));
    for (int k = 0; k < nt; k++) {
        int a = INTEGER(asgn)[k];
        if (a < 1 || a > nf)
            return failure(_("All elements of the assign attribute must be "
                             "in [1,length(flist)]"));
    }
    if (LENGTH(GpP) != nt + 1) return failure(_(gp_len_msg));
    const int *Gp = INTEGER(GpP);
    if (Gp[0] != 0 || Gp[nt] != q) return failure(_(gp_ends_msg));
    if (!named_of_length(devP, NDEV))
        return failure(_("deviance slot not named or incorrect length"));
    if (!named_of_length(dimsP, NDIMS)) return failure(_(dims_msg));
    if (static_cast<int>(L->n) != q || !L->is_ll || !L->is_monotonic)
        return failure(_("Slot L must be a monotonic LL' factorization of "
                         "size dims['q']"));
    if (Zt->nrow != L->n || static_cast<int>(Zt->ncol) != n * s)
        return failure(_("Slot Zt must by dims['q']  by dims['n']*dims['s']"));
    if (A->nrow != L->n || A->ncol != Zt->ncol)
        return failure(_("Slot A must be dims['q']  by dims['n']*dims['s']"));

    // a non-empty offset is added to all n * s entries of the linear
    // predictor, so it has that length (n for s = 1)
    struct { SEXP sym; int len; bool empty_ok; } lengths[] = {
        {ruvo_etaSym, n, false},     {ruvo_fixefSym, p, false},
        {ruvo_muEtaSym, n, true},    {ruvo_muSym, n, false},
        {ruvo_offsetSym, n * s, true}, {ruvo_pWtSym, n, true},
        {ruvo_ranefSym, q, false},   {ruvo_residSym, n, false},
        {ruvo_sqrtrWtSym, n, true},  {ruvo_uSym, q, false},
        {ruvo_VSym, n * s, true},    {ruvo_varSym, n, true},
        {ruvo_ySym, n, false}};
    for (const auto &l : lengths)
        if (!length_ok(x, l.sym, l.len, l.empty_ok, buf)) return failure(buf);
    if (!matrix_ok(x, ruvo_XSym, n * s, p, buf) ||
        !matrix_ok(x, ruvo_RZXSym, q, p, buf) ||
        !matrix_ok(x, ruvo_RXSym, p, p, buf))
        return failure(buf);

    for (int i = 0; i < nf; i++)
        if (!Rf_isFactor(VECTOR_ELT(flist, i)))
            return failure(_("flist must be a list of factors"));
    for (int k = 0; k < nt; k++) {
        SEXP STk = VECTOR_ELT(ST, k), d = Rf_getAttrib(STk, R_DimSymbol);
        if (!Rf_isReal(STk) || LENGTH(d) != 2 || INTEGER(d)[0] != INTEGER(d)[1])
            return failure(_("Slot ST must be a list of square numeric "
                             "matrices"));
        if (Gp[k] > Gp[k + 1])
            return failure(_("Gp must be non-decreasing"));
    }
    if (R_has_slot(x, ruvo_xprodSym)) {
        SEXP xp = slot(x, ruvo_xprodSym);
        if (TYPEOF(xp) != VECSXP ||
            (LENGTH(xp) && !xprod_layout_ok(xp, q, p, true)))
            return failure(_("Slot xprod must be an empty list or the "
                             "crossproducts of the model as the library "
                             "lays them out"));
    }
    return Rf_ScalarLogical(TRUE);
}

// merMCMC_validate: TRUE, or the message of the first failing check.
SEXP merMCMC_validate(SEXP ans)
{
    char buf[msg_size];
    int nsamp = slot_len(ans, ruvo_devianceSym);
    if (nsamp < 1) return failure(_("number of samples must be positive"));
    SEXP dimsP = slot(ans, ruvo_dimsSym);
    if (!named_of_length(dimsP, NDIMS)) return failure(_(dims_msg));
    const int *dims = INTEGER(dimsP);
    int nt = dims[nt_POS], p = dims[p_POS], q = dims[q_POS],
        np = dims[np_POS];
    SEXP GpP = slot(ans, ruvo_GpSym);
    // (a negative nt fails here too, before Gp is read)
    if (nt < 0 || LENGTH(GpP) != nt + 1) return failure(_(gp_len_msg));
    const int *Gp = INTEGER(GpP);
    if (Gp[0] != 0 || Gp[nt] != q) return failure(_(gp_ends_msg));
    if (!length_ok(ans, ruvo_ncSym, nt, false, buf) ||
        !length_ok(ans, ruvo_sigmaSym, nsamp, !dims[useScale_POS], buf) ||
        !matrix_ok(ans, ruvo_STSym, np, nsamp, buf) ||
        !matrix_ok(ans, ruvo_fixefSym, p, nsamp, buf) ||
        (slot_len(ans, ruvo_ranefSym) &&
         !matrix_ok(ans, ruvo_ranefSym, q, nsamp, buf)))
        return failure(buf);
    // the samples of several chains follow each other: the number of
    // chains (empty: one) divides the number of samples
    static SEXP chainsSym = Rf_install("chains");
    if (R_has_slot(ans, chainsSym)) {
        SEXP ch = slot(ans, chainsSym);
        if (LENGTH(ch) > 1 ||
            (LENGTH(ch) == 1 && (TYPEOF(ch) != INTSXP || INTEGER(ch)[0] < 1 ||
                                 nsamp % INTEGER(ch)[0] != 0)))
            return failure(_("Slot chains must be empty or a number of "
                             "chains that divides the number of samples"));
    }
    return Rf_ScalarLogical(TRUE);
}
