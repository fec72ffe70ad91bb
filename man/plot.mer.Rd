\name{plot.mer}
\alias{plot.mer}
\title{Plots of a Fitted Mixed-Effects Model}
\description{
  Standardized residuals against fitted values, or a caterpillar plot of
  the random effects of a grouping factor with intervals from their
  conditional variances.
}
\usage{
\method{plot}{mer}(x, type = c("residuals", "ranef"), factor = 1,
     level = 0.95, ...)
}
\arguments{
  \item{x}{a fitted model.}
  \item{type}{\code{"residuals"} or \code{"ranef"}.}
  \item{factor}{the grouping factor (name or number) of the caterpillar
    plot.}
  \item{level}{the level of the intervals of the caterpillar plot.}
  \item{\dots}{graphical parameters passed to \code{\link{plot}}.}
}
\value{\code{x}, invisibly.}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
plot(fm)
plot(fm, type = "ranef", factor = "Subject")
}
\keyword{hplot}
