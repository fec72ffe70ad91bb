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
\alias{confint.mer}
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
  \code{u}, \code{L} (sparse Cholesky factor) and others, and \code{info},
  a list with the call, formula, model frame and family.  Use the
  methods rather than the slots.
}
\usage{
\method{print}{mer}(x, digits = max(3, getOption("digits") - 3), ...)
\method{summary}{mer}(object, ...)
\method{print}{summary.mer}(x, digits = max(3, getOption("digits") - 3), ...)
\method{fixef}{mer}(object, ...)
\method{ranef}{mer}(object, condVar = FALSE, ...)
\method{print}{ranef.mer}(x, ...)
\method{coef}{mer}(object, ...)
\method{print}{coef.mer}(x, ...)
\method{VarCorr}{mer}(x, sigma = 1, ...)
\method{print}{VarCorr.mer}(x, digits = 4, ...)
\method{sigma}{mer}(object, ...)
\method{logLik}{mer}(object, REML = NULL, ...)
\method{deviance}{mer}(object, REML = FALSE, ...)
\method{nobs}{mer}(object, ...)
\method{fitted}{mer}(object, ...)
\method{residuals}{mer}(object, type = c("response", "pearson", "working",
          "deviance"), ...)
\method{vcov}{mer}(object, ...)
\method{confint}{mer}(object, parm, level = 0.95, ...)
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
    given the data and the estimates.}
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
  \item{parm, level}{the fixed effects (names or numbers) and the
    confidence level of Wald intervals.}
  \item{formula.}{changes to the formula, as in \code{\link{update.formula}}.}
  \item{evaluate}{if \code{FALSE}, return the updated call.}
  \item{\dots}{further arguments: for \code{update}, arguments of the
    fitting function to change; otherwise not used.}
}
\details{
  \code{summary} shows the fitting criterion, AIC, BIC, log-likelihood and
  deviance, the random-effects table (variances, standard deviations and
  correlations of each term and the residual), the number of observations
  and of levels of each grouping factor, the fixed-effects table (estimates,
  standard errors and t values, or z values with p-values for families
  without a scale), their correlations, and the optimizer's result.

  \code{fixef}, \code{ranef} and \code{VarCorr} are the generics of the
  nlme package, so that code written for \code{nlme::lme} fits works.
  \code{ranef} returns a list with a data frame per grouping factor (rows
  levels, columns effects); \code{coef} adds the fixed effects.
  \code{VarCorr} returns a list of covariance matrices, one per term, with
  attributes \code{"stddev"} and \code{"correlation"}, and attribute
  \code{"sc"}, the residual standard deviation.

  \code{sigma} is the residual standard deviation that the criterion
  profiles: \eqn{\sqrt{pwrss/(n-p)}} for REML, \eqn{\sqrt{pwrss/n}} for
  ML, with prior weights included; 1 for binomial and Poisson models.
  \code{logLik} has attributes \code{df} (fixed effects, covariance
  parameters and the residual scale) and \code{nobs} (\eqn{n}, or
  \eqn{n - p} for a REML criterion, as in nlme); for weighted linear
  models it includes the term \eqn{\sum \log w_i / 2} of the weighted
  normal density.  \code{AIC} and \code{BIC} follow from it.

  \code{vcov} is the estimated covariance matrix of the fixed effects
  given the covariance parameters, and \code{confint} gives Wald
  intervals from it.
}
\seealso{\code{\link{lmm}}, \code{\link{predict.mer}},
  \code{\link{simulate.mer}}, \code{\link{anova.mer}},
  \code{\link{plot.mer}}.}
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
confint(fm)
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
