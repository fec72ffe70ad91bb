\name{ruvo_control}
\alias{ruvo_control}
\alias{print.ruvo_control}
\title{Settings of the Optimizer}
\description{
  Limits and output level of the optimizer used by \code{\link{lmm}},
  \code{\link{glmm}} and \code{\link{nlmm}}.
}
\usage{
ruvo_control(maxIter = 300L, maxFunEvals = 900L, verbose = 0L)
\method{print}{ruvo_control}(x, ...)
}
\arguments{
  \item{maxIter}{the maximum number of iterations (a positive whole number,
    at most \code{.Machine$integer.max}; a larger one is an error).}
  \item{maxFunEvals}{the maximum number of evaluations of the criterion
    (a positive whole number, at most \code{.Machine$integer.max}).}
  \item{verbose}{the optimizer prints its progress at this level (its
    absolute value); a negative value also traces the inner iterations of
    generalized and nonlinear models.  \code{TRUE} means 1.  At most
    \code{.Machine$integer.max} in size.}
  \item{x}{settings to print.}
  \item{\dots}{not used.}
}
\value{A list of class \code{"ruvo_control"}.}
\details{
  The optimizer's return code is kept in the fitted model.  Codes 3 to 6
  (X-convergence, relative function convergence, both, absolute function
  convergence) mean convergence; the others (7 singular convergence, 8
  false convergence, 9 function evaluation limit, 10 iteration limit, ...)
  give a warning in words.  When the criterion could not be evaluated at
  the final parameters (the iteration for the conditional modes of a
  generalized or nonlinear model did not converge, or the sparse Cholesky
  factor was not finite), the fit warns as well: a trial point where that
  happens counts as an infinite criterion, so that the optimizer moves
  away from it.
}
\examples{
ruvo_control(maxIter = 50)
fm <- suppressWarnings(lmm(distance ~ age + (1 + age | Subject),
                           nlme::Orthodont,
                           control = ruvo_control(maxIter = 2)))
fm@dims[["convCode"]]
}
\keyword{models}
