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
        interval = c("none", "confidence", "prediction"),
        conf.level = 0.95, ...)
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
    tests), generalized models the normal quantile.
    \code{"prediction"} (linear mixed models) for intervals of new
    observations, each with a new residual of variance
    \eqn{\sigma^2}{sigma^2}.  At level 0 the interval adds to the
    variance of \eqn{x'\hat\beta}{x' beta-hat} the random-effects
    variance \eqn{z'\Sigma z}{z' Sigma z} of the row's terms (a new draw
    of its groups); at level 1 it uses the prediction error variance of
    \eqn{x'\hat\beta + z'\hat b}{x' beta-hat + z' b-hat} given the
    covariance parameters (the conditional variance of the random
    effects together with that of the fixed effects and their
    covariance), and a new level of a grouping factor
    (\code{allow.new.levels = TRUE}) counts as a new draw.  The quantile
    is that of the t distribution with the Satterthwaite degrees of
    freedom of this variance as a function of the covariance parameters
    (as for the summary's t tests); the variance itself is taken at the
    estimates.}
  \item{conf.level}{the confidence level of the intervals.}
  \item{\dots}{not used (an error names any argument given).}
}
\value{A named numeric vector; with \code{se.fit = TRUE} a list with
  \code{fit} and \code{se.fit} (for prediction intervals the standard
  error of the predicted mean, \code{df}, the degrees of freedom of each
  interval, and \code{residual.scale}, the residual standard deviation);
  with an \code{interval} the
  fit is a matrix with columns \code{fit}, \code{lwr} and \code{upr}.  On the data of the fit, with
  \code{level = 1}, it equals \code{fitted(object)} (on the response
  scale).}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
nd <- data.frame(age = c(8, 14), Sex = "Male", Subject = c("M01", "M99"))
predict(fm, nd, allow.new.levels = TRUE)
predict(fm, nd, level = 0)
predict(fm, nd, level = 0, interval = "confidence")
predict(fm, nd, interval = "prediction", allow.new.levels = TRUE)
}
\keyword{models}
