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
    \code{.Machine$integer.max} in size.  A header line names the
    columns: the iteration, the criterion (deviance or REML criterion) and
    the parameters the optimizer works with (relative covariance factors,
    then for generalized and nonlinear models the fixed effects, in its
    working scale); with a negative level a second header names those of
    the inner iterations (iteration, step factor, convergence criterion,
    penalized weighted residual sum of squares after and before the step,
    and the second and third random effects).  The setting applies to the
    fit only: refits made by methods (\code{confint}, \code{profile},
    \code{bootstrap}, \code{anova}, \code{drop1}, \code{add1}) are quiet
    unless their own \code{verbose} argument asks.}
  \item{x}{settings to print.}
  \item{\dots}{not used.}
}
\value{A list of class \code{"ruvo_control"}.}
\details{
  The optimizer's return code of its last run is kept in the fitted
  model (codes 3 to 6: X-convergence, relative function convergence,
  both, absolute function convergence; 7 singular convergence, 8 false
  convergence, 9 function evaluation limit, 10 iteration limit).  Whether
  the fit reached an optimum is decided by a check of its end point (see
  \code{\link{lmm}}), not by the code alone: a fit whose end point passes
  the check gives no warning, one that does not warns in words.  The
  limits apply to each run of the optimizer; a run that reaches them
  (codes 9 and 10) is not restarted.  When the criterion could not be
  evaluated at the final parameters (the iteration for the conditional
  modes of a generalized or nonlinear model did not converge, or the
  sparse Cholesky factor was not finite), the fit warns as well: a trial
  point where that happens counts as an infinite criterion, so that the
  optimizer moves away from it.
}
\examples{
ruvo_control(maxIter = 50)
fm <- suppressWarnings(lmm(distance ~ age + (1 + age | Subject),
                           nlme::Orthodont,
                           control = ruvo_control(maxIter = 2)))
fm@dims[["convCode"]]
}
\keyword{models}
