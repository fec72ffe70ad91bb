// Conditional variances of the random effects: for selected grouping
// factors, the variance-covariance matrix of the random effects of every
// level given the data and the current parameters of a fitted model.
//
// The blocks of (L L')^-1 that they need come from a selected inversion of
// the factor: the entries of Z = (L L')^-1 on the pattern of L, column by
// column from the last, by the recurrence that Z L = L^-T gives,
//   Z[i, j] = -(sum over k > j in column j of L: Z[i, k] L[k, j]) / L[j, j]
//             (i > j in column j),
//   Z[j, j] = (1 / L[j, j] - sum over k > j: Z[k, j] L[k, j]) / L[j, j].
// Every Z[i, k] that column j needs lies on the pattern of L (the rows of a
// column below row k belong to column k for every row k of the column), so
// the work is that of one numeric factorization and the storage that of L.
// A level whose block is not on the pattern (effects that share no
// observation) is served by triangular solves instead.
#include <R_ext/BLAS.h>
#include <cstring>
#include "covfactor.h"
#include "postvar.h"

// Fills the column runs of L; work arrays (those of selected_inverse too)
// from R_alloc, so that the inversion allocates nothing.  Does not check
// the factor beyond what its view guarantees.
void factor_columns(CHM_FR L, FactorColumns *fc)
{
    int n = static_cast<int>(L->n);
    fc->ri = reinterpret_cast<int *>(R_alloc(n ? n : 1, sizeof(int)));
    fc->off = reinterpret_cast<int *>(R_alloc(n ? n : 1, sizeof(int)));
    fc->len = reinterpret_cast<int *>(R_alloc(n ? n : 1, sizeof(int)));
    fc->x = static_cast<const double *>(L->x);
    fc->maxlen = 0;
    if (L->is_super) {
        const int *super = static_cast<int *>(L->super),
                  *pi = static_cast<int *>(L->pi),
                  *px = static_cast<int *>(L->px);
        fc->rows = static_cast<int *>(L->s);
        fc->xsize = static_cast<int>(L->xsize);
        for (int sn = 0; sn < static_cast<int>(L->nsuper); sn++) {
            int nsrow = pi[sn + 1] - pi[sn];
            for (int j = super[sn]; j < super[sn + 1]; j++) {
                int jj = j - super[sn];
                fc->ri[j] = pi[sn] + jj;
                fc->off[j] = px[sn] + jj * nsrow + jj;
                fc->len[j] = nsrow - jj;
            }
        }
    } else {
        const int *p = static_cast<int *>(L->p), *nz = static_cast<int *>(L->nz);
        fc->rows = static_cast<int *>(L->i);
        fc->xsize = static_cast<int>(L->nzmax);
        for (int j = 0; j < n; j++) {
            fc->ri[j] = fc->off[j] = p[j];
            fc->len[j] = nz[j];
        }
    }
    for (int j = 0; j < n; j++)
        if (fc->len[j] > fc->maxlen) fc->maxlen = fc->len[j];
    fc->map = reinterpret_cast<int *>(R_alloc(n ? n : 1, sizeof(int)));
    fc->acc = reinterpret_cast<double *>(
        R_alloc(fc->maxlen ? fc->maxlen : 1, sizeof(double)));
}

// Selected inversion: writes into Z (laid out as the factor's values) the
// entries of (L L')^-1 on the pattern of L.  Returns false when a column
// needs an entry off the pattern (never for a factor from a symbolic
// analysis); Z is then incomplete.  Raises no R error.
bool selected_inverse(const FactorColumns &fc, int n, double *Z)
{
    int *map = fc.map;
    double *acc = fc.acc;
    for (int i = 0; i < n; i++) map[i] = -1;
    for (int j = n - 1; j >= 0; j--) {
        int m = fc.len[j];
        const int *rj = fc.rows + fc.ri[j];
        const double *lj = fc.x + fc.off[j];
        double *zj = Z + fc.off[j], d = lj[0];
        for (int a = 1; a < m; a++) {
            map[rj[a]] = a;
            acc[a] = 0;
        }
        long hits = 0;
        for (int b = 1; b < m; b++) {
            int k = rj[b], mk = fc.len[k];
            const int *rk = fc.rows + fc.ri[k];
            const double *zk = Z + fc.off[k];
            double lb = lj[b];
            // Z[i, k] for i >= k in column k; those with i in column j of
            // L contribute to acc of row i (times L[k, j]) and, below the
            // diagonal, to acc of row k (times L[i, j])
            for (int e = 0; e < mk; e++) {
                int a = map[rk[e]];
                if (a < 0) continue;
                hits++;
                acc[a] += zk[e] * lb;
                if (e) acc[b] += zk[e] * lj[a];
            }
        }
        for (int a = 1; a < m; a++) map[rj[a]] = -1;
        if (hits != static_cast<long>(m - 1) * m / 2) return false;
        double diag = 1.0 / d;
        for (int a = 1; a < m; a++) {
            zj[a] = -acc[a] / d;
            diag -= lj[a] * zj[a];
        }
        zj[0] = diag / d;
    }
    return true;
}

namespace {

// Entry (r, s) of (L L')^-1 from the selected inverse, rows in L's order;
// false when the entry is off the pattern.
bool inverse_entry(const FactorColumns &fc, const double *Z, int r, int s,
                   double *val)
{
    int lo = r < s ? r : s, hi = r < s ? s : r;
    const int *rl = fc.rows + fc.ri[lo];
    for (int e = 0; e < fc.len[lo]; e++)
        if (rl[e] == hi) {
            *val = Z[fc.off[lo] + e];
            return true;
        }
    return false;
}

// The block of (L L')^-1 at the rows pos[0..nt-1] (L's order) by solves:
// out (nt x nt, column-major) = Y' Y with L Y = the indicator columns of
// pos.  B is a q x nt sparse matrix with one unit entry per column whose
// row indices are set here.  Raises nothing: returns false when CHOLMOD
// gave no result, with CHOLMOD's report in *report and every intermediate
// result freed.
bool inverse_block_solve(CHM_FR L, CHM_SP B, const int *pos, int nt,
                         double *out, ChmReport *report)
{
    int *Bi = static_cast<int *>(B->i);
    for (int m = 0; m < nt; m++) Bi[m] = pos[m];
    chm_defer();
    CHM_SP Y = M_cholmod_spsolve(CHOLMOD_L, L, B, &c);
    CHM_SP Yt = Y ? M_cholmod_transpose(Y, 1, &c) : nullptr;
    M_cholmod_free_sparse(&Y, &c);
    CHM_SP C = Yt ? M_cholmod_aat(Yt, nullptr, 0, 1, &c) : nullptr;
    M_cholmod_free_sparse(&Yt, &c);
    CHM_DN Cd = C ? M_cholmod_sparse_to_dense(C, &c) : nullptr;
    M_cholmod_free_sparse(&C, &c);
    bool ok = Cd != nullptr;
    if (ok)
        std::memcpy(out, Cd->x, static_cast<size_t>(nt) * nt * sizeof(double));
    M_cholmod_free_dense(&Cd, &c);
    *report = chm_take();
    return ok;
}

} // namespace

// mer_postVar: a list of conditional variance arrays, one per grouping
// factor selected by which (a logical vector, one entry per grouping
// factor; every entry other than FALSE selects), in factor order.  The
// array of a factor is nc x nc x nlev, nc counting every effect of every
// term on the factor (terms in term order, effects within a term); when
// each term has a factor of its own (length of flist equal to dims['nt'])
// which[k] selects term k and the arrays are those of the terms.  Slice l
// is
//   sc^2 TS (E_l' (M M' + I)^-1 E_l) (TS)',
// E_l selecting the level's random effects, TS the block-diagonal relative
// covariance factor of the factor's terms, sc the residual standard
// deviation (sigmaREML or sigmaML as isREML says) for a model with a free
// scale and 1 otherwise.  Reads the model's L, ST, Gp, flist, dims and
// deviance; changes nothing.  Errors: a which of the wrong type or length,
// a flist whose "assign" attribute does not map the terms onto it.
SEXP mer_postVar(SEXP x, SEXP which)
{
    const int *Gp = slot_int(x, ruvo_GpSym), *dims = dims_of(x);
    SEXP flist = slot(x, ruvo_flistSym);
    int nf = LENGTH(flist), nt = dims[nt_POS], q = dims[q_POS];
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();

    if (!Rf_isLogical(which) || LENGTH(which) != nf)
        Rf_error(_("which must be a logical vector of length %d"), nf);
    // fac[k]: the group (result element) of term k
    int *fac = static_cast<int *>(alloca((nt ? nt : 1) * sizeof(int)));
    R_CheckStack();
    if (nf == nt) {
        for (int k = 0; k < nt; k++) fac[k] = k;
    } else {
        SEXP asgn = Rf_getAttrib(flist, Rf_install("assign"));
        if (!Rf_isInteger(asgn) || LENGTH(asgn) != nt)
            Rf_error(_("Slot flist must have integer attribute 'assign' "
                       "of length dims['nt']"));
        for (int k = 0; k < nt; k++) {
            fac[k] = INTEGER(asgn)[k] - 1;
            if (fac[k] < 0 || fac[k] >= nf)
                Rf_error(_("All elements of the assign attribute must be "
                           "in [1,length(flist)]"));
        }
    }
    const int *sel = LOGICAL(which);
    int nsel = 0;
    for (int g = 0; g < nf; g++)
        if (sel[g]) nsel++;
    if (nt == 0 || nsel == 0) return Rf_allocVector(VECSXP, 0);

    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);
    // every term of a group has the group's number of levels
    int *gsize = static_cast<int *>(alloca(nf * sizeof(int)));
    int *glev = static_cast<int *>(alloca(nf * sizeof(int)));
    R_CheckStack();
    for (int g = 0; g < nf; g++) gsize[g] = 0, glev[g] = -1;
    for (int k = 0; k < nt; k++) {
        int g = fac[k];
        if (glev[g] >= 0 && glev[g] != nlev[k])
            Rf_error(_("terms on grouping factor %d differ in their number "
                       "of levels"), g + 1);
        glev[g] = nlev[k];
        gsize[g] += nc[k];
    }

    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, nsel));
    const double *d = dev_of(x);
    double sc = dims[useScale_POS]
        ? (dims[isREML_POS] ? d[sigmaREML_POS] : d[sigmaML_POS])
        : 1.0, one = 1.0;

    const void *vmax = vmaxget();
    const int *perm = static_cast<int *>(L->Perm);
    int *iperm = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int j = 0; j < q; j++) iperm[perm[j]] = j;
    FactorColumns fc;
    factor_columns(L, &fc);
    double *Z = reinterpret_cast<double *>(
        R_alloc(fc.xsize ? fc.xsize : 1, sizeof(double)));
    bool closed = selected_inverse(fc, q, Z);

    for (int g = 0, pos = 0; g < nf; g++) {
        if (!sel[g] || gsize[g] == 0) {
            if (sel[g]) SET_VECTOR_ELT(ans, pos++,
                                       Rf_alloc3DArray(REALSXP, 0, 0, 0));
            continue;
        }
        int ng = gsize[g], nl = glev[g], ngsq = ng * ng;
        SEXP arr = Rf_alloc3DArray(REALSXP, ng, ng, nl);
        SET_VECTOR_ELT(ans, pos++, arr);
        double *av = REAL(arr);

        // per effect of the group: its position at level 0; Lam = sc TS of the group (ng x ng, lower
        // triangular, column-major)
        int *first = reinterpret_cast<int *>(R_alloc(ng, sizeof(int)));
        int *rows = reinterpret_cast<int *>(R_alloc(ng, sizeof(int)));
        double *Lam = reinterpret_cast<double *>(R_alloc(ngsq, sizeof(double)));
        std::memset(Lam, 0, ngsq * sizeof(double));
        bool diagLam = true;
        for (int k = 0, o = 0; k < nt; k++) {
            if (fac[k] != g) continue;
            int nck = nc[k];
            for (int m = 0; m < nck; m++) first[o + m] = Gp[k] + m * nlev[k];
            TS_matrix(st[k], nck, sc, Lam + o * (ng + 1), ng);
            for (int m = 0; m < nck; m++)
                for (int r = m + 1; r < nck; r++)
                    if (Lam[(o + r) + (o + m) * ng] != 0) diagLam = false;
            o += nck;
        }

        CHM_SP B = nullptr;   // right-hand sides of the solves, when needed
        ChmReport warned = {};   // a warning of the solves, raised once B is freed
        for (int l = 0; l < nl; l++) {
            double *slice = av + static_cast<size_t>(l) * ngsq;
            for (int a = 0; a < ng; a++)
                rows[a] = iperm[first[a] + l];
            bool ok = closed;
            for (int b = 0; ok && b < ng; b++)
                for (int a = b; ok && a < ng; a++) {
                    double v = 0;
                    ok = inverse_entry(fc, Z, rows[a], rows[b], &v);
                    slice[a + b * ng] = slice[b + a * ng] = v;
                }
            if (!ok) {
                if (!B) {
                    B = M_cholmod_allocate_sparse(q, ng, ng, 1, 1, 0,
                                                  CHOLMOD_REAL, &c);
                    int *Bp = static_cast<int *>(B->p);
                    double *Bx = static_cast<double *>(B->x);
                    for (int m = 0; m <= ng; m++) Bp[m] = m;
                    for (int m = 0; m < ng; m++) Bx[m] = 1.0;
                }
                // B is freed before CHOLMOD's report is raised
                ChmReport report;
                if (!inverse_block_solve(L, B, rows, ng, slice, &report)) {
                    M_cholmod_free_sparse(&B, &c);
                    chm_raise(report);
                    Rf_error(_("cholmod_spsolve failed"));
                }
                if (report.warning.status) warned.warning = report.warning;
            }
            if (diagLam) {
                for (int b = 0; b < ng; b++)
                    for (int a = 0; a < ng; a++)
                        slice[a + b * ng] *= Lam[a * (ng + 1)] *
                                             Lam[b * (ng + 1)];
            } else {
                F77_CALL(dtrmm)("L", "L", "N", "N", &ng, &ng, &one, Lam, &ng,
                                slice, &ng FCONE FCONE FCONE FCONE);
                F77_CALL(dtrmm)("R", "L", "T", "N", &ng, &ng, &one, Lam, &ng,
                                slice, &ng FCONE FCONE FCONE FCONE);
            }
        }
        if (B) M_cholmod_free_sparse(&B, &c);
        chm_raise(warned);
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}

// ruvo_factor_inverse: entries (i[k], j[k]) of M^-1 for a factor L of
// P M P' (L L', simplicial or supernodal), rows and columns 0-based in M's
// order; an entry off the pattern of L is NA.  Pairs on the pattern of M
// always lie on that of L.  The requests are served column by column of
// the selected inverse, so the work is that of one factorization plus the
// number of requests.
SEXP ruvo_factor_inverse(SEXP Lf, SEXP i, SEXP j)
{
    if (!Rf_isInteger(i) || !Rf_isInteger(j) || LENGTH(i) != LENGTH(j))
        Rf_error(_("i and j must be integer vectors of the same length"));
    CHM_FR L = CHECKED_CHM_FR(Lf);
    R_CheckStack();
    if (!L->is_ll && !L->is_super)
        Rf_error(_("the factor must be of the form L L'"));
    int q = static_cast<int>(L->n), m = LENGTH(i);
    const int *ri = INTEGER(i), *rj = INTEGER(j),
              *perm = static_cast<int *>(L->Perm);
    for (int k = 0; k < m; k++)
        if (ri[k] < 0 || ri[k] >= q || rj[k] < 0 || rj[k] >= q)
            Rf_error(_("i and j must lie in 0..%d"), q - 1);
    SEXP ans = Rf_protect(Rf_allocVector(REALSXP, m));
    double *out = REAL(ans);
    const void *vmax = vmaxget();
    FactorColumns fc;
    factor_columns(L, &fc);
    double *Z = reinterpret_cast<double *>(
        R_alloc(fc.xsize ? fc.xsize : 1, sizeof(double)));
    if (!selected_inverse(fc, q, Z))
        Rf_error(_("the selected inversion of the factor failed"));
    // the requests by the column (in L's order) of the lower of the two
    int *iperm = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int a = 0; a < q; a++) iperm[a] = a;
    if (perm) for (int a = 0; a < q; a++) iperm[perm[a]] = a;
    int *start = reinterpret_cast<int *>(R_alloc(q + 1, sizeof(int)));
    int *order = reinterpret_cast<int *>(R_alloc(m ? m : 1, sizeof(int)));
    std::memset(start, 0, (q + 1) * sizeof(int));
    for (int k = 0; k < m; k++) {
        int a = iperm[ri[k]], b = iperm[rj[k]];
        start[(a < b ? a : b) + 1]++;
    }
    for (int a = 0; a < q; a++) start[a + 1] += start[a];
    int *fill = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    std::memcpy(fill, start, q * sizeof(int));
    for (int k = 0; k < m; k++) {
        int a = iperm[ri[k]], b = iperm[rj[k]];
        order[fill[a < b ? a : b]++] = k;
    }
    int *map = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int a = 0; a < q; a++) map[a] = -1;
    for (int col = 0; col < q; col++) {
        if (start[col] == start[col + 1]) continue;
        const int *rows = fc.rows + fc.ri[col];
        for (int e = 0; e < fc.len[col]; e++) map[rows[e]] = e;
        for (int t = start[col]; t < start[col + 1]; t++) {
            int k = order[t], a = iperm[ri[k]], b = iperm[rj[k]];
            int e = map[a < b ? b : a];
            out[k] = e < 0 ? NA_REAL : Z[fc.off[col] + e];
        }
        for (int e = 0; e < fc.len[col]; e++) map[rows[e]] = -1;
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}
