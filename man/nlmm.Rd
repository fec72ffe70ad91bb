\name{nlmm}
\alias{nlmm}
\title{Fit a Nonlinear Mixed-Effects Model}
\description{
  Fits a nonlinear mixed-effects model with Gaussian residuals by maximum
  likelihood (Laplace approximation).  Parameters of the nonlinear model
  get fixed effects, with covariates, and random effects by grouping
  factors, in the style of \code{nlme::nlme}.
}
\usage{
nlmm(model, data, fixed, random, start, weights, subset, na.action,
     control = ruvo_control())
}
\arguments{
  \item{model}{a two-sided formula whose right side is the nonlinear
    model.  Its value must carry a \code{"gradient"} attribute (as the
    self-starting models such as \code{\link{SSlogis}} do); a plain
    expression is differentiated symbolically with \code{\link{deriv}}.}
  \item{data}{a data frame with the variables of the model.}
  \item{fixed}{a formula \code{p1 + p2 ~ rhs} or a list of formulas
    \code{p ~ rhs} naming the parameters and their fixed-effects
    covariates; by default every parameter has a single fixed effect.}
  \item{random}{a formula \code{p1 + p2 ~ 1 | g} (correlated random
    effects of the parameters on the left by the levels of \code{g}) or a
    list of such formulas, one term each.}
  \item{start}{starting values of the fixed effects, a named vector; by
    default, for a self-starting model, its initial values.}
  \item{weights}{optional positive prior weights.}
  \item{subset, na.action, control}{as for \code{\link{lmm}}.}
}
\value{An object of class \code{\linkS4class{mer}}.}
\seealso{\code{\link{lmm}}, \code{\link{mer-class}}.}
\examples{
nm <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Orange,
           random = Asym ~ 1 | Tree)
nm
fixef(nm)
## the same model as a plain expression
nm2 <- nlmm(circumference ~ Asym / (1 + exp((xmid - age) / scal)), Orange,
            random = Asym ~ 1 | Tree,
            start = c(Asym = 192, xmid = 728, scal = 348))
}
\keyword{models}
