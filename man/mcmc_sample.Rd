\name{mcmc_sample}
\alias{mcmc_sample}
\title{Markov Chain Monte Carlo Sample from a Linear Mixed Model}
\description{
  Draws a Markov chain Monte Carlo sample from the posterior distribution
  of the parameters of a fitted linear mixed model (locally flat priors
  on the fixed effects, non-informative priors on the variances).
}
\usage{
mcmc_sample(x, nsamp = 1000L, ranef = FALSE, progress = interactive(),
            chunk = if (progress) max(1L, nsamp \%/\% 50L) else nsamp)
}
\arguments{
  \item{x}{a linear mixed model fitted by \code{\link{lmm}}; each
    random-effects term must have one effect per level.}
  \item{nsamp}{the number of samples; the first is the fit itself.}
  \item{ranef}{if \code{TRUE}, the random effects are kept too.}
  \item{progress}{show a progress bar.  The chain is the same with or
    without it.}
  \item{chunk}{the number of iterations run between updates of the
    progress bar.}
}
\details{
  The random numbers come from R's generator: \code{\link{set.seed}} makes
  the chain reproducible.  The model \code{x} is not changed.

  Each sweep draws, in turn, the residual standard deviation (from the
  penalized residual sum of squares of the current effects, with
  \eqn{n + q} degrees of freedom), the fixed and spherical random effects
  given the covariance parameters (exactly, from their conditional normal
  distribution), and the scale factors of the relative covariance factors,
  whose draw includes a penalty on the squared random effects and is
  truncated at 0.  This is not a Gibbs sampler for flat priors: the scale
  factors are shrunk toward 0, so the chain's standard deviations of the
  random effects tend to lie below the REML estimates and the residual
  standard deviation above.  Treat the chain as a description of the
  uncertainty of the fixed effects rather than as a posterior of the
  variance components.  Models with a term of more than one random effect
  per level, and generalized or nonlinear models, are refused.
}
\value{An object of class \code{\linkS4class{merMCMC}}.}
\seealso{\code{\link{merMCMC-class}} for the methods.}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(1)
ch <- mcmc_sample(fm, 500)
summary(ch)
}
\keyword{models}
