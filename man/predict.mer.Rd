\name{predict.mer}
\alias{predict.mer}
\title{Predictions from a Fitted Mixed-Effects Model}
\description{
  Predicted values for the data of the fit or for new data, at the
  population level or with the random effects.  An offset, given in the
  formula or through the \code{offset} argument of the fit, is evaluated
  on \code{newdata}.
}
\usage{
\method{predict}{mer}(object, newdata = NULL, level = 1,
        allow.new.levels = FALSE, type = c("link", "response"),
        na.action = stats::na.pass, se.fit = FALSE,
        interval = c("none", "confidence"), conf.level = 0.95, ...)
}
\arguments{
  \item{object}{a fitted model from \code{\link{lmm}}, \code{\link{glmm}}
    or \code{\link{nlmm}}.}
  \item{newdata}{an optional data frame with the variables of the model;
    by default the data of the fit.}
  \item{level}{1 to include the random effects, 0 for the population
    level (fixed effects only).}
  \item{allow.new.levels}{if \code{TRUE}, levels of a grouping factor that
    the fit has not seen are predicted with random effects 0; otherwise
    they are an error.}
  \item{type}{the linear predictor (for a nonlinear model the value of
    the model) or, for models with a family, the response (mean) scale.}
  \item{na.action}{missing-value action for \code{newdata}.}
  \item{se.fit}{if \code{TRUE}, standard errors of the predictions from
    the covariance of the fixed effects (\code{\link{vcov.mer}}); at
    level 0 only.}
  \item{interval}{\code{"confidence"} for Wald confidence intervals of
    the population-level predictions (on the response scale, the ends of
    the interval on the link scale mapped through the inverse link).
    Linear models take the quantile of the t distribution with each
    prediction's Satterthwaite degrees of freedom (as the summary's t
    tests), generalized models the normal quantile.}
  \item{conf.level}{the confidence level of the intervals.}
  \item{\dots}{not used (an error names any argument given).}
}
\value{A named numeric vector; with \code{se.fit = TRUE} a list with
  \code{fit} and \code{se.fit}; with \code{interval = "confidence"} the
  fit is a matrix with columns \code{fit}, \code{lwr} and \code{upr}.  On the data of the fit, with
  \code{level = 1}, it equals \code{fitted(object)} (on the response
  scale).}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
nd <- data.frame(age = c(8, 14), Sex = "Male", Subject = c("M01", "M99"))
predict(fm, nd, allow.new.levels = TRUE)
predict(fm, nd, level = 0)
predict(fm, nd, level = 0, interval = "confidence")
}
\keyword{models}
