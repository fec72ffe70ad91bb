\name{confint.mer}
\alias{confint.mer}
\alias{profile.mer}
\alias{confint.profile.mer}
\alias{plot.profile.mer}
\alias{print.profile.mer}
\alias{as.data.frame.profile.mer}
\alias{intervals.mer}
\alias{intervals}
\alias{print.ruvo_ci}
\title{Confidence Intervals and Profiles for the Parameters of a Mixed Model}
\description{
  Intervals for every parameter of a fitted linear or generalized linear
  mixed model on the scale users read: the standard deviation of each
  random effect and the correlations within each term, the residual
  standard deviation \code{sigma}, and the fixed effects.  By default from
  the profile of the fitting criterion; Wald intervals from its Hessian;
  or percentile intervals of a parametric bootstrap.
}
\usage{
\method{confint}{mer}(object, parm, level = 0.95,
        method = c("profile", "Wald", "boot"), nsim = 500L, boot = NULL,
        seed = NULL, verbose = 0L, ...)
\method{profile}{mer}(fitted, which = NULL, level = 0.99, points = 40L,
        verbose = 0L, ...)
\method{confint}{profile.mer}(object, parm, level = 0.95, ...)
\method{plot}{profile.mer}(x, which = names(x),
     level = c(0.5, 0.8, 0.9, 0.95, 0.99), ...)
\method{print}{profile.mer}(x, ...)
\method{as.data.frame}{profile.mer}(x, ...)
\method{intervals}{mer}(object, level = 0.95,
          which = c("all", "var-cov", "fixed"),
          method = c("profile", "Wald", "boot"), ...)
\method{print}{ruvo_ci}(x, digits = max(3, getOption("digits") - 3), ...)
}
\arguments{
  \item{object, fitted}{a model fitted by \code{\link{lmm}} or
    \code{\link{glmm}} (binomial or Poisson family for the covariance
    parameters); for \code{confint.profile.mer} a profile.}
  \item{parm, which}{the parameters, by name or by position in the list
    \code{"<group>: sd <effect>"}, \code{"<group>: cor <effect>, <effect>"}
    (in the order of the terms), \code{"sigma"}, then the fixed effects;
    by default all.  For \code{intervals}, which group of parameters.}
  \item{level}{the confidence level; for \code{profile}, the largest
    two-sided level whose interval the profile must reach (it goes a
    little beyond); for the plot, the levels whose bounds on the signed
    root are drawn.}
  \item{method}{\code{"profile"}, \code{"Wald"} or \code{"boot"}.}
  \item{nsim, seed, boot}{for \code{method = "boot"}: the number of
    bootstrap replicates and their seed, or a result of
    \code{\link{bootstrap}} to use instead.}
  \item{points}{\code{profile}: the largest number of points on each
    side of the estimate.}
  \item{verbose}{the optimizer's output level of the refits (as in
    \code{\link{ruvo_control}}); by default they are quiet, whatever the
    fit was made with.}
  \item{x}{a profile or intervals to plot or print.}
  \item{digits}{significant digits to print.}
  \item{\dots}{for \code{method = "boot"}, arguments of
    \code{\link{bootstrap}} (such as \code{parallel} and \code{ncpus});
    otherwise an error names any argument given.}
}
\details{
  The profile of a parameter is the fitting criterion minimized over all
  other parameters with the parameter held at each of a sequence of
  values; its signed root
  \eqn{\zeta = sign(v - \hat v) \sqrt{d(v) - d(\hat v)}} is compared with
  normal quantiles, so the interval is the set of values that the
  likelihood-ratio test at that level does not reject.  Each end of the
  interval is found by a root search on the profile between the two
  profile points that bracket it, every trial value a refit with the
  parameter held there, so that \eqn{\zeta}{zeta} at the end is the normal
  quantile to about 1e-4.  \code{profile} places such points at the ends
  of the 95\% interval and of the interval of its own \code{level};
  \code{confint} on a profile interpolates between its points for other
  levels, while \code{confint} on a fit profiles for the level asked.  The covariance
  parameters are profiled on the criterion of the fit (the REML criterion
  for REML fits, else the likelihood; for generalized models the Laplace
  or quadrature approximation, with the fixed effects among the other
  parameters); the fixed effects of linear models on the likelihood (a
  REML fit is refitted by maximum likelihood for them).  Each evaluation
  works on a copy of the fit, so the model is never changed.  An interval
  whose profile does not reach the level before a bound of the parameter
  space (a standard deviation of 0, a correlation of -1 or 1) ends at that
  bound; such ends are marked in the attribute \code{"boundary"} and
  printed.  If the profile finds a lower criterion than the fit's, a
  warning says by how much.

  Wald intervals of the fixed effects use \code{\link{vcov.mer}} (for
  binomial and Poisson models the full Hessian); those of the covariance
  parameters use the Hessian of the criterion in the covariance
  parameters (central differences with a Richardson step), cut at their
  bounds; parameters on a bound get none.  Bootstrap intervals are
  percentiles of \code{\link{bootstrap}} replicates.

  Nonlinear models get Wald intervals of their fixed effects.

  \code{intervals} is the generic of the nlme package; its value has the
  structure and print method of nlme's intervals.
}
\value{
  \code{confint}: a matrix with a row per parameter and the lower and
  upper limits, of class \code{"ruvo_ci"}, with attributes
  \code{"boundary"} (a logical matrix) and \code{"method"}.
  \code{profile}: a list with a data frame per parameter (column
  \code{zeta}, the parameter, then all other parameters at the profile's
  optimum), of class \code{"profile.mer"}; \code{plot} draws the signed
  roots.
}
\seealso{\code{\link{bootstrap}}, \code{\link{anova.mer}},
  \code{\link{vcov.mer}}.}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
confint(fm)
confint(fm, method = "Wald")
pr <- profile(fm)
confint(pr, level = 0.9)
plot(pr)
intervals(fm)
}
\keyword{models}
