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
\alias{as.mcmc.list.merMCMC}
\title{MCMC Samples of Linear Mixed Models and Their Methods}
\description{
  Objects of class \code{"merMCMC"} hold the draws of
  \code{\link{mcmc_sample}}: fixed effects, covariance parameters, the
  residual standard deviation, the deviance and optionally the random
  effects, one column per draw, the draws of chain 1 first, then those of
  chain 2, and so on (slots \code{fixef}, \code{ST}, \code{sigma},
  \code{deviance}, \code{ranef}; \code{chains} holds the number of
  chains).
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
\method{as.mcmc.list}{merMCMC}(x, ...)
}
\arguments{
  \item{x, object}{an \code{"merMCMC"} object (or its summary).}
  \item{level}{the level of the intervals of the summary.}
  \item{digits}{significant digits to print.}
  \item{ranef}{include the random effects (when they were kept).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{sigma}{not used.}
  \item{which}{the columns (names or numbers) to plot.}
  \item{\dots}{further arguments (passed on by \code{as.data.frame},
    \code{as.mcmc} and \code{as.mcmc.list} to \code{as.matrix}; not used
    otherwise).}
}
\details{
  \code{as.matrix} gives one row per draw: the fixed effects; for each
  random-effects term the standard deviations of its effects
  (\code{"sd(x | g)"}) and the correlations of pairs of them
  (\code{"cor(a,b | g)"}); the residual standard deviation and the
  deviance (the ML deviance at the conditional modes for the covariance
  parameters the draw started from).  \code{as.data.frame} adds the
  column \code{chain}.

  \code{summary} gives the posterior mean, standard deviation, median and
  the equal-tailed interval of each column, its effective sample size
  (summed over the chains) and, with two or more chains, the potential
  scale reduction factor across chains (Rhat), both computed by the coda
  package (\code{NA} when coda is not installed, for a single chain, or
  for a constant column).  Its print shows each number to its own
  significant digits, and no Rhat column for a single chain.

  \code{VarCorr} gives, per draw, the variances and covariances of the
  effects of every term (\code{"var(x | g)"}, \code{"cov(a,b | g)"}) and
  the residual variance.  \code{plot} draws the trace of each chain (one
  colour per chain) and the density of all draws, per column.
  \code{as.mcmc} converts to the chain class of the coda package (which
  must be installed): an \code{"mcmc"} object for one chain, an
  \code{"mcmc.list"} for several; \code{as.mcmc.list} always gives the
  list.
}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(2)
ch <- mcmc_sample(fm, 300, chains = 2)
ch
head(as.matrix(ch))
head(as.data.frame(ch))
head(VarCorr(ch))
summary(ch, level = 0.9)
plot(ch)
if (requireNamespace("coda", quietly = TRUE))
    summary(coda::as.mcmc.list(ch))
}
\keyword{classes}
