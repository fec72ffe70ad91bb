\name{spR-class}
\docType{class}
\alias{spR-class}
\alias{show,spR-method}
\alias{print.spR}
\alias{summary.spR}
\alias{print.summary.spR}
\alias{coef.spR}
\alias{fitted.spR}
\alias{residuals.spR}
\alias{deviance.spR}
\alias{logLik.spR}
\alias{vcov.spR}
\alias{predict.spR}
\alias{family.spR}
\alias{formula.spR}
\alias{nobs.spR}
\title{Generalized Linear Models with a Sparse Model Matrix: Methods}
\description{
  Objects of class \code{"spR"} are fitted by \code{\link{sparse_glm}}.
  Slots hold the transposed sparse model matrix (\code{Zt}), the
  coefficients (\code{fixef}), the fitted means (\code{mu}) and weights,
  and \code{info}, a list with the call, formula, family and model frame.
}
\usage{
\method{print}{spR}(x, digits = max(3, getOption("digits") - 3), ...)
\method{summary}{spR}(object, ...)
\method{print}{summary.spR}(x, digits = max(3, getOption("digits") - 3), ...)
\method{coef}{spR}(object, ...)
\method{fitted}{spR}(object, ...)
\method{residuals}{spR}(object, type = c("deviance", "pearson", "response",
          "working"), ...)
\method{deviance}{spR}(object, ...)
\method{logLik}{spR}(object, ...)
\method{vcov}{spR}(object, ...)
\method{predict}{spR}(object, newdata = NULL, type = c("link", "response"), ...)
\method{family}{spR}(object, ...)
\method{formula}{spR}(x, ...)
\method{nobs}{spR}(object, ...)
}
\arguments{
  \item{x, object}{a fitted \code{"spR"} model (or its summary).}
  \item{digits}{significant digits to print.}
  \item{type}{the kind of residuals; the scale of predictions.}
  \item{newdata}{an optional data frame for predictions.}
  \item{\dots}{not used.}
}
\details{
  As for \code{\link{glm}}: \code{vcov} is the dispersion times the
  inverse of the weighted cross-product of the model matrix, the
  dispersion being 1 for binomial and Poisson models and the Pearson
  statistic over the residual degrees of freedom otherwise;
  \code{summary} gives z or t tests accordingly.  \code{logLik} is
  glm's, from the family's AIC function, with the dispersion counted as a
  parameter for gaussian, Gamma and inverse Gaussian models, so that
  \code{AIC} and \code{BIC} apply; \code{summary} also gives
  \code{null.deviance} and \code{df.null} (the model with an intercept
  only and the offset, or the offset alone for a model without an
  intercept) and \code{aic}.
}
\examples{
sg <- sparse_glm(count ~ spray, InsectSprays, family = poisson)
sg
coef(sg)
head(fitted(sg))
head(residuals(sg, "pearson"))
deviance(sg)
logLik(sg); AIC(sg); BIC(sg)
summary(sg)$null.deviance
vcov(sg)[1:2, 1:2]
predict(sg, data.frame(spray = c("A", "C")), type = "response")
family(sg); formula(sg); nobs(sg)
summary(sg)
}
\keyword{classes}
