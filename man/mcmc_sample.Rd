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
