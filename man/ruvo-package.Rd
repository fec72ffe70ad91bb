\name{ruvo-package}
\alias{ruvo-package}
\alias{ruvo}
\docType{package}
\title{Mixed-Effects Models with Sparse Random-Effects Structure}
\description{
  Linear (\code{\link{lmm}}), generalized linear (\code{\link{glmm}}) and
  nonlinear (\code{\link{nlmm}}) mixed-effects models with nested and
  crossed grouping factors.  The random-effects terms are written in the
  model formula in bar notation, \code{(1 | g)}.  The models are fitted
  by penalized least squares on a sparse Cholesky factor of the
  random-effects system; a compiled library does the numerical work in
  place on the model objects.  Fitted linear models can be sampled by
  Markov chain Monte Carlo (\code{\link{mcmc_sample}}), and generalized
  linear models with a sparse model matrix are fitted by
  \code{\link{sparse_glm}}.
}
\seealso{
  \code{\link{lmm}}, \code{\link{mer-class}} for the methods on fitted
  models.
}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
summary(fm)
}
\keyword{package}
