\name{lmm}
\alias{lmm}
\title{Fit a Linear Mixed-Effects Model}
\description{
  Fits a linear mixed-effects model by restricted (REML) or ordinary
  maximum likelihood.  Random effects are given in the model formula in
  bar notation.
}
\usage{
lmm(formula, data = NULL, REML = TRUE, weights, offset, subset, na.action,
    contrasts = NULL, control = ruvo_control(), ...)
}
\arguments{
  \item{formula}{a two-sided formula: the response, the fixed-effects
    terms and one or more random-effects terms in parentheses, see
    Details.}
  \item{data}{a data frame in which the variables are found (else the
    environment of the formula).}
  \item{REML}{\code{TRUE} for the REML criterion, \code{FALSE} for
    maximum likelihood.}
  \item{weights}{optional prior weights: the residual variance of
    observation \eqn{i} is \eqn{\sigma^2 / w_i}.  They must be finite and
    not negative; observations of weight 0 are left out of the fit with a
    message.  The fit does not depend on their units: weights \eqn{c
    w_i} give the fit of \eqn{w_i} with \eqn{\sigma} multiplied by
    \eqn{\sqrt{c}}.  A variance function of nlme (such as
    \code{varPower()}) is not supported and is refused with a message
    saying so.}
  \item{offset}{an optional offset of the linear predictor (terms
    \code{offset()} in the formula are added to it).}
  \item{subset}{an optional expression selecting the observations.}
  \item{na.action}{what to do with missing values, as in \code{\link{lm}};
    with \code{\link{na.exclude}} the fitted values and residuals are
    padded with \code{NA}.}
  \item{contrasts}{an optional list of contrasts of the factors of the
    fixed-effects part, as in \code{\link{model.matrix}}.}
  \item{control}{settings of the optimizer, from \code{\link{ruvo_control}}.}
  \item{\dots}{not used: any argument given here is an error that names
    it.  The arguments of nlme's \code{lme} get what to write instead:
    \code{correlation} (residual correlation structures are not fitted;
    the residuals are independent given the random effects),
    \code{random} (random-effects terms go into the formula) and
    \code{method} (use \code{REML}).}
}
\details{
  A random-effects term is \code{(lhs | g)}: the model matrix of the
  one-sided formula \code{~ lhs} gives correlated random effects for each
  level of the grouping factor \code{g}.  Thus \code{(1 | g)} is a random
  intercept, \code{(1 + x | g)} a correlated intercept and slope and
  \code{(0 + x | g)} a slope alone.  \code{(x || g)} gives uncorrelated
  effects: one term for the intercept and one for each term of \code{x}.
  The grouping side may be an interaction \code{g1:g2} (the levels that
  occur), a nesting \code{g1/g2} (the same as \code{(1 | g1) + (1 | g1:g2)})
  or a sum \code{g1 + g2} of grouping factors.  Any number of terms, nested
  or crossed, may appear in one formula.  As in \code{lm}, \code{- 1}
  removes the intercept and \code{.} stands for the columns of
  \code{data} that are neither the response nor a grouping variable of a
  random-effects term.  A term that appears twice is an error.

  Aliased columns of the fixed-effects model matrix are dropped with a
  message, as \code{lm} does.  A grouping factor must have at least two
  levels and fewer levels than observations.  A random effect whose
  covariate is zero in every observation is an error naming it; a
  random-effects term with an effect that the fixed effects repeat (a
  grouping factor that is also a fixed-effects term, as in
  \code{y ~ x + g + (1 | g)}) gets a warning that its variance is not
  identifiable.  Infinite values are an
  error; missing values are handled by \code{na.action}.

  The residual sum of squares is formed from the residuals, so the fit
  does not depend on the location or units of the response: a response
  whose mean is \eqn{10^8}{10^8} times its spread gives the same variance
  parameters, residual standard deviation and criterion as the centred
  response.  Only a response that the fixed effects fit exactly (to
  rounding error) is an error.

  Every fit ends with a check of its end point: a variance at 0 is
  accepted only if raising it does not increase the likelihood, and in
  the interior no small step may increase it.  Where the check fails the
  optimizer is restarted from the better point it found (at most three
  times, then a derivative-free search); a covariance factor that became
  singular is refitted once with its effects in another order.  The
  covariates of the random and fixed effects are centred and scaled
  internally, so the fit does not depend on their units or location
  (for \code{(x || g)}, whose model itself changes with the location of
  \code{x}, only on their units).  The optimizer runs at most 50
  iterations at a time; each further run starts where the last one
  stopped, in random-effects columns transformed so that the relative
  covariance factor is the identity there, which keeps variance ratios
  of \eqn{10^4}{10^4} and more (and correlations near +-1) within
  the default iteration limit, counted over all runs.  The end point is
  also compared with points far along the starting direction (ratios up
  to \eqn{10^{10}}{10^10}), with each covariance or variance set to 0
  or rescaled, and, for up to 500 observations, with full fits from
  starts 0.1, 10 and 100 times the default one; the best is kept.  A
  variance is reported at 0 when its standard deviation is below
  \eqn{10^{-4}}{1e-4} residual standard deviations per standard
  deviation of its covariate.
  \code{print} and \code{summary} then say one of: converged; converged
  with a singular covariance (naming the variance at 0 or the term whose
  correlation is at +-1); not converged, with the reason and what to try,
  which is also given as a warning; not identifiable, with a warning,
  when the random and fixed effects reproduce the response exactly (the
  rank of \eqn{[X Z]}{[X Z]} equals the number of observations of
  positive weight), so that the residual variance cannot be told from
  the random effects' and the likelihood need not have a maximum.  The outcome is kept in
  \code{object@info$optimum} (\code{status}, the optimizer's last
  \code{code}, \code{reason}, \code{advice}, \code{singular},
  \code{evals}, \code{restarts}, \code{check_evals}).
  An interrupt during the fit leaves every existing object unchanged.

  The option \code{ruvo.threads} (a positive whole number; default 1) is
  the number of threads for the dense part of the factorization of a
  model with two crossed random intercepts (the levels of the smaller
  factor form a dense block), read at each evaluation, for data in R and
  in a database alike.  The
  result is the same to the last bit for every number of threads; small
  dense blocks use one thread whatever the option says.
}
\value{
  An object of class \code{\linkS4class{mer}}; see \code{\link{mer-class}}
  for its methods.
}
\seealso{\code{\link{glmm}}, \code{\link{nlmm}}, \code{\link{mer-class}},
  \code{\link{anova.mer}}, \code{\link{predict.mer}}.}
\examples{
fm1 <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
fm1
## uncorrelated intercept and slope, by maximum likelihood
fm2 <- lmm(distance ~ age + Sex + (age || Subject), nlme::Orthodont,
           REML = FALSE)
VarCorr(fm2)
## nested grouping factors
lmm(yield ~ nitro + (1 | Block/Variety), nlme::Oats)
## crossed grouping factors, and an interaction
lmm(score ~ Machine + (1 | Worker) + (1 | Worker:Machine), nlme::Machines)
lmm(yield ~ nitro + (1 | Block) + (1 | Variety), nlme::Oats)
}
\keyword{models}
