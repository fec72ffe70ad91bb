// Conditional variances of the random effects: for selected terms, the
// variance-covariance matrix of the random effects of every level given the
// data and the current parameters of a fitted model.
#include <R_ext/BLAS.h>
#include <cstring>
#include "ops.h"

// mer_postVar: a list with one nc x nc x nlev array per term selected by
// which (a logical vector, one entry per grouping factor; every entry other
// than FALSE selects).  Slice l of the array of term k is
//   sc^2 T S (E_l' (M M' + I)^-1 E_l) S T',
// E_l selecting the level's random effects, sc the residual standard
// deviation (sigmaREML or sigmaML as isREML says) for a model with a free
// scale and 1 otherwise.  Reads the model's L, ST, Gp, dims and deviance;
// changes nothing.  Errors: a model whose terms do not each have a
// grouping factor of their own, and a which of the wrong type or length.
SEXP mer_postVar(SEXP x, SEXP which)
{
    const int *Gp = slot_int(x, ruvo_GpSym), *dims = dims_of(x);
    int nf = LENGTH(slot(x, ruvo_flistSym)), nt = dims[nt_POS],
        q = dims[q_POS];
    CHM_FR L = AS_CHM_FR(slot(x, ruvo_LSym));
    R_CheckStack();

    if (nf != nt) Rf_error(_("Code not written yet"));
    if (!Rf_isLogical(which) || LENGTH(which) != nf)
        Rf_error(_("which must be a logical vector of length %d"), nf);
    const int *sel = LOGICAL(which);
    int nsel = 0;
    for (int k = 0; k < nt; k++)
        if (sel[k]) nsel++;
    if (nt == 0 || nsel == 0) return Rf_allocVector(VECSXP, 0);

    SEXP ans = Rf_protect(Rf_allocVector(VECSXP, nsel));
    double **st = static_cast<double **>(alloca(nt * sizeof(double *)));
    int *nc = static_cast<int *>(alloca(nt * sizeof(int)));
    int *nlev = static_cast<int *>(alloca(nt * sizeof(int)));
    R_CheckStack();
    ST_sizes(slot(x, ruvo_STSym), Gp, st, nc, nlev);

    const void *vmax = vmaxget();
    const int *perm = static_cast<int *>(L->Perm);
    int *iperm = reinterpret_cast<int *>(R_alloc(q ? q : 1, sizeof(int)));
    for (int j = 0; j < q; j++) iperm[perm[j]] = j;

    const double *d = dev_of(x);
    double sc = dims[useSc_POS]
        ? (dims[isREML_POS] ? d[sigmaREML_POS] : d[sigmaML_POS])
        : 1.0, one = 1.0;

    for (int k = 0, pos = 0; k < nt; k++) {
        if (!sel[k]) continue;
        int nck = nc[k], nlk = nlev[k], ncsq = nck * nck;
        // the array comes first: no CHOLMOD storage is held while R
        // allocates
        SEXP arr = Rf_alloc3DArray(REALSXP, nck, nck, nlk);
        SET_VECTOR_ELT(ans, pos++, arr);
        double *av = REAL(arr);

        // B: the permuted indicator of one level's random effects, scaled
        // by sc S; one entry per column, only its row indices change
        CHM_SP B = M_cholmod_allocate_sparse(q, nck, nck, 1, 1, 0,
                                             CHOLMOD_REAL, &c);
        int *Bp = static_cast<int *>(B->p), *Bi = static_cast<int *>(B->i);
        double *Bx = static_cast<double *>(B->x);
        for (int m = 0; m <= nck; m++) Bp[m] = m;
        for (int m = 0; m < nck; m++) Bx[m] = st[k][m * (nck + 1)] * sc;

        for (int l = 0; l < nlk; l++) {
            for (int m = 0; m < nck; m++) Bi[m] = iperm[Gp[k] + l + m * nlk];
            CHM_SP Y = M_cholmod_spsolve(CHOLMOD_L, L, B, &c);
            CHM_SP Yt = M_cholmod_transpose(Y, 1, &c);
            M_cholmod_free_sparse(&Y, &c);
            CHM_SP C = M_cholmod_aat(Yt, nullptr, 0, 1, &c);
            CHM_DN Cd = M_cholmod_sparse_to_dense(C, &c);
            M_cholmod_free_sparse(&C, &c);
            M_cholmod_free_sparse(&Yt, &c);
            double *slice = av + static_cast<size_t>(l) * ncsq;
            std::memcpy(slice, Cd->x, ncsq * sizeof(double));
            M_cholmod_free_dense(&Cd, &c);
            if (nck > 1) {
                F77_CALL(dtrmm)("L", "L", "N", "U", &nck, &nck, &one, st[k],
                                &nck, slice, &nck FCONE FCONE FCONE FCONE);
                F77_CALL(dtrmm)("R", "L", "T", "U", &nck, &nck, &one, st[k],
                                &nck, slice, &nck FCONE FCONE FCONE FCONE);
            }
        }
        M_cholmod_free_sparse(&B, &c);
    }
    vmaxset(vmax);
    Rf_unprotect(1);
    return ans;
}
