\name{glmm}
\alias{glmm}
\title{Fit a Generalized Linear Mixed-Effects Model}
\description{
  Fits a generalized linear mixed-effects model by maximum likelihood,
  with the Laplace approximation or adaptive Gauss-Hermite quadrature of
  the integral over the random effects.
}
\usage{
glmm(formula, data = NULL, family = gaussian, nAGQ = 1, weights, offset,
     subset, na.action, contrasts = NULL, start = NULL,
     control = ruvo_control(), ...)
}
\arguments{
  \item{formula}{a two-sided formula with random-effects terms in bar
    notation, as for \code{\link{lmm}}.}
  \item{data}{a data frame in which the variables are found.}
  \item{family}{the family of the response, as in \code{\link{glm}}: a
    family function, its name or a family object.  Available families:
    binomial, poisson, Gamma, inverse.gaussian, gaussian; available links:
    logit, probit, cloglog, identity, log, sqrt, inverse (as the family
    allows).  The gaussian family with identity link is fitted by
    \code{\link{lmm}} with \code{REML = FALSE}.}
  \item{nAGQ}{the number of quadrature points per random effect; 1 means
    the Laplace approximation.  More than 1 needs a model with a single
    grouping factor.  At most 300: beyond about 360 points the weights of
    the outermost nodes of the Gauss-Hermite rule are below the smallest
    double, and far fewer points already give the integral to rounding
    error.}
  \item{weights}{optional prior weights (for a binomial response of
    proportions, the numbers of trials).}
  \item{start}{optional starting values of the fixed effects: one finite
    number per column of the fixed-effects model matrix (named by them or
    in their order).  By default they come from a generalized linear model
    without random effects, which needs them itself for some links (for
    example the identity link of the poisson family).}
  \item{offset, subset, na.action, contrasts, control, \dots}{as for
    \code{\link{lmm}}.}
}
\details{
  A binomial response may be 0/1, logical, a factor (the first level
  meaning failure), proportions with the numbers of trials as weights, or
  a two-column matrix \code{cbind(successes, failures)}.  A response of
  the wrong type for the family (outside [0, 1] for binomial, negative
  for poisson, not positive for Gamma) is an error naming the response.

  The log-likelihood (\code{logLik}) of binomial and Poisson models
  includes the constant of the saturated model, so that it is the
  log-likelihood of the data.  What \code{print}, \code{summary},
  \code{glance}, \code{anova} and \code{deviance} call the deviance is
  \eqn{-2} times that log-likelihood (not the deviance relative to the
  saturated model that the optimizer minimizes, which differs from it by
  a constant of the data).

  Binomial models with the logit link and Poisson models with the log
  link are fitted by Newton steps on the exact gradient of that
  criterion (Laplace, or adaptive quadrature with one grouping factor),
  with a Hessian from differences of the gradient and secant updates;
  other families and links by a quasi-Newton search on finite
  differences.  Either way the fit ends with the end-point check
  described in \code{\link{lmm}}.  Data for which the fitted
  probabilities of a binomial model reach 0 or 1 numerically (separation)
  give the warning \dQuote{fitted probabilities numerically 0 or 1
  occurred}: the likelihood then has no finite maximum.
}
\value{An object of class \code{\linkS4class{mer}}.}
\seealso{\code{\link{lmm}}, \code{\link{mer-class}}.}
\examples{
gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
           family = binomial)
summary(gm)
## Poisson counts, adaptive quadrature
glmm(y ~ lbase + trt + (1 | subject), MASS::epil, family = poisson,
     nAGQ = 5)
}
\keyword{models}
