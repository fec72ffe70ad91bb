\name{mer-class}
\docType{class}
\alias{mer-class}
\alias{show,mer-method}
\alias{print.mer}
\alias{summary.mer}
\alias{print.summary.mer}
\alias{fixef.mer}
\alias{ranef.mer}
\alias{print.ranef.mer}
\alias{coef.mer}
\alias{print.coef.mer}
\alias{VarCorr.mer}
\alias{print.VarCorr.mer}
\alias{sigma.mer}
\alias{logLik.mer}
\alias{deviance.mer}
\alias{nobs.mer}
\alias{fitted.mer}
\alias{residuals.mer}
\alias{vcov.mer}
\alias{formula.mer}
\alias{getCall.mer}
\alias{family.mer}
\alias{model.frame.mer}
\alias{model.matrix.mer}
\alias{update.mer}
\title{Fitted Mixed-Effects Models and Their Methods}
\description{
  Objects of class \code{"mer"} are the linear, generalized linear and
  nonlinear mixed-effects models fitted by \code{\link{lmm}},
  \code{\link{glmm}} and \code{\link{nlmm}}.  The methods below extract
  what the fit found.  None of them changes the model: copies of a model
  (\code{m2 <- m1}) stay independent.
}
\section{Contents}{
  The slots hold the model in the layout the compiled library works on:
  \code{dims} (sizes, flags, the optimizer's code \code{convCode} and
  \code{evalStatus}, the status of the last evaluation of the criterion:
  0 evaluated, 1 no conditional modes found, 2 the sparse factor not
  positive definite or not finite),
  \code{deviance} (criteria), \code{flist} (grouping factors), \code{Zt}
  (transposed random-effects model matrix), \code{X}, \code{y},
  \code{ST} (relative covariance factors), \code{fixef}, \code{ranef},
  \code{u}, \code{L} (sparse Cholesky factor), \code{xprod} (for linear
  models, the crossproducts of the data from which each evaluation of the
  criterion is computed; an empty list otherwise) and others, and \code{info},
  a list with the call, formula, model frame and family.  Use the
  methods rather than the slots.
}
\usage{
\method{print}{mer}(x, digits = max(3, getOption("digits") - 3), ...)
\method{summary}{mer}(object, correlation = TRUE, ddf = "Satterthwaite", ...)
\method{print}{summary.mer}(x, digits = max(3, getOption("digits") - 3),
      correlation = x$correlation, ...)
\method{fixef}{mer}(object, ...)
\method{ranef}{mer}(object, condVar = FALSE, postVar = FALSE, ...)
\method{print}{ranef.mer}(x, ...)
\method{coef}{mer}(object, ...)
\method{print}{coef.mer}(x, ...)
\method{VarCorr}{mer}(x, sigma = 1, ...)
\method{print}{VarCorr.mer}(x, digits = 4, ...)
\method{sigma}{mer}(object, ...)
\method{logLik}{mer}(object, REML = NULL, ...)
\method{deviance}{mer}(object, REML = FALSE, ...)
\method{nobs}{mer}(object, ...)
\method{fitted}{mer}(object, level = 1, ...)
\method{residuals}{mer}(object, type = c("response", "pearson", "working",
          "deviance"), level = 1, ...)
\method{vcov}{mer}(object, full = TRUE, ...)
\method{formula}{mer}(x, ...)
\method{getCall}{mer}(x, ...)
\method{family}{mer}(object, ...)
\method{model.frame}{mer}(formula, ...)
\method{model.matrix}{mer}(object, type = c("fixed", "random"), ...)
\method{update}{mer}(object, formula., ..., evaluate = TRUE)
}
\arguments{
  \item{x, object, formula}{a fitted model of class \code{"mer"} (or the
    object to print).}
  \item{digits}{significant digits to print.}
  \item{condVar}{if \code{TRUE}, each data frame of random effects gets an
    attribute \code{"condVar"}: an array of conditional
    variance-covariance matrices of the random effects of each level,
    given the data and the estimates: one matrix per level (third index)
    over all the data frame's columns, so that the covariances between
    terms on the same grouping factor, as in \code{(x || g)}, are
    included.}
  \item{postVar}{the older name of \code{condVar}.}
  \item{correlation}{whether the printed summary shows the correlations
    of the fixed-effects estimates.}
  \item{ddf}{denominator degrees of freedom of the t tests of the fixed
    effects of linear models: \code{"Satterthwaite"} (p-values from the t
    distribution with Satterthwaite's df), \code{"Kenward-Roger"} (Kenward
    and Roger's adjusted standard errors and df, for REML fits) or
    \code{"none"} (t values alone).}
  \item{level}{\code{fitted}, \code{residuals}: 1 for the fitted values
    with the random effects (conditional on the predicted random effects),
    0 for the population level (fixed effects only); \code{fitted} also
    takes \code{0:1}, for a matrix with both, columns \code{fixed} and
    the grouping factor's name (as nlme's \code{fitted.lme}).}
  \item{full}{\code{vcov} of a binomial or Poisson mixed model: if
    \code{TRUE}, the covariance from the Hessian of the fitting criterion
    (Laplace or adaptive quadrature approximation of the deviance) in the
    covariance parameters and the fixed effects together; if
    \code{FALSE}, the one conditional on the estimated covariance
    parameters, which is smaller.  For linear models the two agree
    asymptotically and the conditional one is returned.}
  \item{sigma}{not used (for compatibility with nlme's generic).}
  \item{REML}{\code{logLik}: the REML criterion (\code{TRUE}) or the
    log-likelihood (\code{FALSE}) at the estimates; by default as the
    model was fitted.  \code{deviance}: likewise, by default the
    likelihood.}
  \item{type}{\code{residuals}: response residuals \eqn{y - \hat y},
    Pearson residuals (divided by the residual standard deviation for
    linear models, by the square root of the variance function for
    generalized models), working or deviance residuals.
    \code{model.matrix}: the fixed-effects matrix or the sparse
    random-effects matrix.}
  \item{formula.}{changes to the formula (for a nonlinear model, to its
    \code{model}), as in \code{\link{update.formula}}.}
  \item{evaluate}{if \code{FALSE}, return the updated call.}
  \item{\dots}{further arguments: for \code{update}, arguments of the
    fitting function to change; for \code{print}, passed on.  The
    extractors stop with an error naming any argument they do not take.}
}
\details{
  \code{summary} shows AIC, BIC and the log-likelihood as \code{AIC()},
  \code{BIC()} and \code{logLik()} give them (for a REML fit the BIC
  counts \eqn{n - p} observations, as nlme does), and \eqn{-2} times the
  log-likelihood: \code{"REML criterion"} for a REML fit (what
  \code{deviance(m, REML = TRUE)} gives), \code{"deviance"} otherwise
  (what \code{deviance()} and \code{anova()} give); \code{print} and
  \code{glance} use the same names and numbers.  Then the quantiles (minimum,
  quartiles, maximum) of the scaled residuals (Pearson residuals,
  \code{residuals(object, "pearson")}; element \code{residuals} of the
  summary), the random-effects table (variances, standard deviations and
  correlations of each term and the residual), the number of observations
  and of levels of each grouping factor, the fixed-effects table (estimates,
  standard errors and t values, or z values with p-values for families
  without a scale), their correlations, and the optimizer's result.  For
  linear models the t tests have Satterthwaite's denominator degrees of
  freedom and p-values (see \code{\link{anova.mer}}); for binomial and
  Poisson models the standard errors come from the Hessian of the fitting
  criterion in all parameters, and the summary says which covariance it
  shows.

  \code{fixef}, \code{ranef} and \code{VarCorr} are the generics of the
  nlme package, so that code written for \code{nlme::lme} fits works.
  \code{ranef} returns a list with a data frame per grouping factor (rows
  levels, columns effects); \code{coef} adds the fixed effects.
  \code{VarCorr} returns a list of covariance matrices, one per term, with
  attributes \code{"stddev"} and \code{"correlation"}, and attribute
  \code{"sc"}, the residual standard deviation.

  \code{sigma} is the residual standard deviation that the criterion
  profiles: \eqn{\sqrt{pwrss/(n-p)}} for REML, \eqn{\sqrt{pwrss/n}} for
  ML, with prior weights included (the residual variance of an
  observation with weight \eqn{w} is \eqn{\sigma^2/w}); 1 for binomial
  and Poisson models.
  \code{logLik} has attributes \code{df} (fixed effects, covariance
  parameters and the residual scale) and \code{nobs} (\eqn{n}, or
  \eqn{n - p} for a REML criterion, as in nlme); for weighted linear and
  nonlinear models with normal residuals it includes the term
  \eqn{\sum \log w_i / 2} of the weighted normal density.  \code{AIC} and \code{BIC} follow from it.

  \code{vcov} is the estimated covariance matrix of the fixed effects;
  see \code{full}.  \code{confint} gives profile, Wald or bootstrap
  intervals for all parameters (\code{\link{confint.mer}}).
}
\seealso{\code{\link{lmm}}, \code{\link{predict.mer}},
  \code{\link{simulate.mer}}, \code{\link{anova.mer}},
  \code{\link{plot.mer}}, \code{\link{confint.mer}},
  \code{\link{bootstrap}}.}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
print(fm)
summary(fm)
fixef(fm)
head(ranef(fm)$Subject)
str(attr(ranef(fm, condVar = TRUE)$Subject, "condVar"))
head(coef(fm)$Subject)
VarCorr(fm)
sigma(fm)
logLik(fm)
logLik(fm, REML = FALSE)
deviance(fm)
c(AIC = AIC(fm), BIC = BIC(fm), n = nobs(fm))
head(fitted(fm))
head(residuals(fm, type = "pearson"))
vcov(fm)
confint(fm, method = "Wald")
head(fitted(fm, level = 0))
summary(fm, correlation = FALSE, ddf = "none")
formula(fm)
family(fm)
dim(model.frame(fm))
dim(model.matrix(fm))
dim(model.matrix(fm, "random"))
fm0 <- update(fm, . ~ . - Sex)
fixef(fm0)
}
\keyword{classes}
\keyword{models}
