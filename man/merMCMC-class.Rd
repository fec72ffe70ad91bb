\name{merMCMC-class}
\docType{class}
\alias{merMCMC-class}
\alias{show,merMCMC-method}
\alias{print.merMCMC}
\alias{summary.merMCMC}
\alias{print.summary.merMCMC}
\alias{as.matrix.merMCMC}
\alias{as.data.frame.merMCMC}
\alias{VarCorr.merMCMC}
\alias{plot.merMCMC}
\alias{as.mcmc.merMCMC}
\title{MCMC Samples of Linear Mixed Models and Their Methods}
\description{
  Objects of class \code{"merMCMC"} hold the samples drawn by
  \code{\link{mcmc_sample}}: fixed effects, covariance parameters, the
  residual standard deviation, the deviance and optionally the random
  effects, one column per sample (slots \code{fixef}, \code{ST},
  \code{sigma}, \code{deviance}, \code{ranef}).
}
\usage{
\method{print}{merMCMC}(x, ...)
\method{summary}{merMCMC}(object, level = 0.95, ...)
\method{print}{summary.merMCMC}(x, digits = 4, ...)
\method{as.matrix}{merMCMC}(x, ranef = FALSE, ...)
\method{as.data.frame}{merMCMC}(x, row.names = NULL, optional = FALSE, ...)
\method{VarCorr}{merMCMC}(x, sigma = 1, ...)
\method{plot}{merMCMC}(x, which = NULL, ...)
\method{as.mcmc}{merMCMC}(x, ...)
}
\arguments{
  \item{x, object}{an \code{"merMCMC"} object (or its summary).}
  \item{level}{the level of the intervals of the summary.}
  \item{digits}{significant digits to print.}
  \item{ranef}{include the random effects (when they were kept).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{sigma}{not used.}
  \item{which}{the columns (names or numbers) to plot.}
  \item{\dots}{further arguments (passed on by \code{as.data.frame} and
    \code{as.mcmc} to \code{as.matrix}; not used otherwise).}
}
\details{
  \code{as.matrix} gives one row per sample: the fixed effects, the
  standard deviations of the random-effects terms, the residual standard
  deviation and the deviance.  \code{summary} gives the mean, standard
  deviation, median and the equal-tailed interval of each column.
  \code{VarCorr} gives the variances of the terms and of the residual per
  sample.  \code{plot} draws a trace and a density per column.
  \code{as.mcmc} converts to the chain class of the coda package (which
  must be installed).
}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(2)
ch <- mcmc_sample(fm, 300)
ch
head(as.matrix(ch))
head(as.data.frame(ch))
head(VarCorr(ch))
summary(ch, level = 0.9)
plot(ch)
if (requireNamespace("coda", quietly = TRUE))
    summary(coda::as.mcmc(ch))
}
\keyword{classes}
