\name{plot.mer}
\alias{plot.mer}
\alias{qqnorm.mer}
\title{Diagnostic Plots of a Fitted Mixed-Effects Model}
\description{
  Standardized residuals against fitted values, caterpillar plots of the
  random effects with intervals from their conditional variances, normal
  QQ plots of the residuals or of the random effects, residuals by level
  of a grouping factor, and binned residuals of a binomial model.
}
\usage{
\method{plot}{mer}(x, type = c("residuals", "ranef", "qq", "qqranef",
     "group", "binned"), factor = 1, level = 0.95,
     labels = c("auto", "all", "thin", "ends", "none"), nends = 15,
     bins = NULL, ...)
\method{qqnorm}{mer}(y, type = c("residuals", "ranef"), factor = 1, ...)
}
\arguments{
  \item{x, y}{a fitted model.}
  \item{type}{the plot: \code{"residuals"} (standardized residuals
    against fitted values), \code{"ranef"} (caterpillar plot),
    \code{"qq"} and \code{"qqranef"} (normal QQ plots of the standardized
    residuals and of the conditional modes), \code{"group"} (box plots of
    the standardized residuals by level of a grouping factor, ordered by
    their median) or \code{"binned"} (binomial models).}
  \item{factor}{the grouping factor (name or number).}
  \item{level}{the level of the intervals of the caterpillar plot.}
  \item{labels}{how levels are labelled when there are many:
    \code{"auto"} draws every label when they fit the height of the
    device, every k-th label up to five times as many levels, and beyond
    that only the \code{nends} levels at either end of the caterpillar
    plot (the count of the levels between is shown); \code{"all"},
    \code{"thin"}, \code{"ends"} and \code{"none"} force one choice.}
  \item{nends}{the number of levels at each end shown by \code{labels =
    "ends"}.}
  \item{bins}{the number of bins of the binned residuals (default: the
    square root of the number of observations from 100 on, else 10).}
  \item{\dots}{graphical parameters passed to the plotting functions.}
}
\details{
  Binned residuals: the observations are put in bins of about equal size
  by fitted probability; each point is the mean response residual of a
  bin (weighted by the numbers of trials) against its mean fitted
  probability, and the grey lines are plus and minus two standard errors
  of that mean under the model.  Points outside them are red.
}
\value{\code{x} (or \code{y}), invisibly; for \code{type = "binned"} a
  data frame of the bins (\code{fitted}, \code{residual}, \code{se},
  \code{n}, \code{outside}), invisibly.}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
plot(fm)
plot(fm, type = "ranef", factor = "Subject")
qqnorm(fm, type = "ranef")
plot(fm, type = "group")
gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
           family = binomial)
plot(gm, type = "binned")
}
\keyword{hplot}
