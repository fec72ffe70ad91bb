\name{sparse_glm}
\alias{sparse_glm}
\title{Generalized Linear Model with a Sparse Model Matrix}
\description{
  Fits a generalized linear model by iteratively reweighted least squares
  on a sparse model matrix, suited to models with many factor levels.
}
\usage{
sparse_glm(formula, data = NULL, family = gaussian, weights, offset,
           subset, na.action, contrasts = NULL)
}
\arguments{
  \item{formula}{a two-sided model formula, as for \code{\link{glm}}.}
  \item{data}{a data frame with the variables.}
  \item{family}{a family function, name or object, with a link and
    variance that the library implements (see \code{\link{glmm}}).}
  \item{weights, offset, subset, na.action, contrasts}{as for \code{\link{glm}}.}
}
\details{
  The model matrix comes from \code{Matrix::sparse.model.matrix}; aliased
  columns are dropped with a message: as \code{\link{lm}} finds them,
  each column whose residual on the kept columns before it is below
  \eqn{10^{-7}} of its norm (\code{\link{glm}} reports \code{NA} for
  them).  They are found from the sparse QR
  decomposition of the model matrix, which is never made dense.  The
  response is checked against the family as in \code{\link{glmm}}.

  As \code{\link{glm.fit}} does, the fit warns when the iteration stops
  without converging (\code{"algorithm did not converge"}), and when
  fitted probabilities of a binomial model are numerically 0 or 1 or
  fitted rates of a Poisson model numerically 0, as with separated
  data, whose likelihood has no finite maximum.  Element
  \code{"convCode"} of the object's \code{dims} slot records how the
  iteration stopped: 0 converged, 1 no step lowered the weighted
  residual sum of squares (without a warning when the residuals are
  already at the rounding error of the response, as for a response that
  the model fits exactly), 2 the iteration limit.
}
\value{An object of class \code{\linkS4class{spR}}.}
\seealso{\code{\link{spR-class}} for the methods.}
\examples{
sg <- sparse_glm(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, esoph,
                 family = binomial)
summary(sg)
}
\keyword{models}
