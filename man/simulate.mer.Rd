\name{simulate.mer}
\alias{simulate.mer}
\title{Simulate Responses from a Fitted Mixed-Effects Model}
\description{
  Draws new responses from the fitted model: new random effects from their
  estimated distribution, then new residuals (linear and nonlinear models,
  with variance \eqn{\sigma^2/w} for prior weights \eqn{w}) or responses
  from the family (binomial and Poisson models, linear or nonlinear).
}
\usage{
\method{simulate}{mer}(object, nsim = 1, seed = NULL, use.u = FALSE, ...)
}
\arguments{
  \item{object}{a fitted model from \code{\link{lmm}}, \code{\link{glmm}}
    or \code{\link{nlmm}}.}
  \item{nsim}{the number of responses to draw.}
  \item{seed}{an optional seed, as in \code{\link{simulate}}: with the same
    seed the same responses are drawn.}
  \item{use.u}{if \code{TRUE}, the responses are drawn given the fitted
    random effects (new residuals or family responses only); by default
    new random effects are drawn as well.}
  \item{\dots}{not used (an error names any argument given).}
}
\value{A data frame with \code{nsim} columns and an attribute
  \code{"seed"}, as for the method for linear models.}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
s <- simulate(fm, nsim = 3, seed = 1)
head(s)
## refit to a simulated response
d <- nlme::Orthodont
d$distance <- s$sim_1
fixef(lmm(distance ~ age + (1 | Subject), d))
}
\keyword{models}
