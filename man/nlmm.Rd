\name{nlmm}
\alias{nlmm}
\title{Fit a Nonlinear Mixed-Effects Model}
\description{
  Fits a nonlinear mixed-effects model by maximum likelihood (Laplace
  approximation or adaptive Gauss-Hermite quadrature).  Parameters of the
  nonlinear model get fixed effects, with covariates, and random effects
  by grouping factors, in the style of \code{nlme::nlme}.  The residuals
  are normal about the model, with variance \eqn{\sigma^2/w} for prior
  weights \eqn{w}; with a \code{family}, the model gives the linear
  predictor and the family's link maps it to the mean (a generalized
  nonlinear mixed model).
}
\usage{
nlmm(model, data, fixed, random, start, weights, subset, na.action,
     family = gaussian, nAGQ = 1, control = ruvo_control(), ...)
}
\arguments{
  \item{model}{a two-sided formula whose right side is the nonlinear
    model (the mean, or with a \code{family} the linear predictor).  Its
    value must carry a \code{"gradient"} attribute (as the self-starting
    models such as \code{\link{SSlogis}} do); a plain expression is
    differentiated symbolically with \code{\link{deriv}}.  The attribute
    is taken as the model's own only when the model is a single call of a
    function that sets it: an expression such as
    \code{log(SSlogis(age, Asym, xmid, scal))}, whose outer function keeps
    its argument's attribute, is differentiated by \code{deriv}, or by
    central differences where it calls functions \code{deriv} does not
    know.}
  \item{data}{a data frame with the variables of the model.}
  \item{fixed}{a formula \code{p1 + p2 ~ rhs} or a list of formulas
    \code{p ~ rhs} naming the parameters and their fixed-effects
    covariates; by default every parameter has a single fixed effect.}
  \item{random}{a formula \code{p1 + p2 ~ 1 | g} (correlated random
    effects of the parameters on the left by the levels of \code{g}) or a
    list of such formulas, one term each.  A nested grouping
    \code{g1/g2} gives a term for \code{g1} and one for \code{g1:g2}.}
  \item{start}{starting values of the fixed effects: a numeric vector or a
    list, see Details; by default, for a self-starting model without a
    \code{family}, its initial values.}
  \item{weights}{optional positive prior weights.}
  \item{subset, na.action, control, \dots}{as for \code{\link{lmm}}.}
  \item{family}{as for \code{\link{glmm}}: the default \code{gaussian}
    (identity link) fits normal residuals about the model; binomial,
    Poisson, Gamma and inverse Gaussian families with the links that
    \code{glmm} takes make a generalized nonlinear model.  A binomial
    response may be given as for \code{glmm}, for instance
    \code{cbind(successes, failures)}.}
  \item{nAGQ}{the number of adaptive Gauss-Hermite quadrature points per
    random effect; 1 (the default) is the Laplace approximation.  More
    than 1 needs a single grouping factor and, with a family, one without
    a scale parameter (binomial, Poisson).  With \eqn{d} random effects
    per level the model is evaluated at \code{nAGQ}\eqn{^d} points per
    quadrature, at most 300 (the largest \code{nAGQ} of one effect):
    \code{nAGQ} up to 17 for two effects, 6 for three.}
}
\details{
  The fixed effects are named as the fit reports them: the parameter's
  name for its intercept (or its only fixed effect) and
  \code{parameter.column} for the other columns of its model matrix, so
  that \code{fixed = list(Asym ~ Type, lrc ~ 1, c0 ~ 1)} on \code{CO2} has
  the fixed effects \code{Asym}, \code{Asym.TypeMississippi}, \code{lrc}
  and \code{c0}.  They come in the order of the parameters in
  \code{fixed} (without \code{fixed}, in the order in which they first
  occur in the model).

  \code{start} may be given
  \itemize{
    \item unnamed, one value per fixed effect in that order;
    \item named by fixed effect (\code{Asym.(Intercept)} may stand for
      the intercept \code{Asym});
    \item named by parameter: the parameter's value at every observation
      (its intercept, its other fixed effects starting at 0);
    \item as a list, where a parameter may also have one value per fixed
      effect.
  }
  Every parameter needs a value.  A model with a \code{family} needs
  \code{start}.

  The log-likelihood of a model with normal residuals includes the term
  \eqn{\sum \log(w)/2} of the prior weights, so that weights all equal to
  \eqn{c} multiply \eqn{\sigma^2} by \eqn{c} and leave the fixed effects,
  the random-effects standard deviations and the log-likelihood as they
  are.  With a family, the log-likelihood is that of \code{\link{glmm}}.
}
\value{An object of class \code{\linkS4class{mer}}.  The methods of
  fitted models apply, among them \code{predict} (on the scale of the
  model or, with \code{type = "response"}, of the mean), \code{simulate},
  \code{update} and \code{anova}.}
\seealso{\code{\link{lmm}}, \code{\link{glmm}}, \code{\link{mer-class}}.}
\examples{
nm <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Orange,
           random = Asym ~ 1 | Tree)
nm
fixef(nm)
## the same model as a plain expression
nm2 <- nlmm(circumference ~ Asym / (1 + exp((xmid - age) / scal)), Orange,
            random = Asym ~ 1 | Tree,
            start = c(Asym = 192, xmid = 728, scal = 348))
## prior weights: residual variance sigma^2 / w
Ow <- transform(Orange, w = ifelse(age > 1000, 2, 1))
nmw <- nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Ow,
            random = Asym ~ 1 | Tree, weights = w)
sigma(nmw)
## a covariate in a parameter, started by name
co <- nlmm(uptake ~ SSasympOff(conc, Asym, lrc, c0), CO2,
           fixed = list(Asym ~ Type, lrc ~ 1, c0 ~ 1),
           random = Asym ~ 1 | Plant,
           start = c(Asym = 32, lrc = -4.5, c0 = 50))
fixef(co)
## a generalized nonlinear model: binomial counts whose logit is a
## logistic curve in x, with a random midpoint per group
set.seed(7)
d <- data.frame(g = gl(8, 6), x = rep(seq(-2.5, 2.5, length.out = 6), 8))
d$succ <- rbinom(48, 12, plogis(4 / (1 + exp((rnorm(8, 0.2, 0.8)[d$g] -
                                               d$x) / 0.7)) - 2))
gn <- nlmm(cbind(succ, 12 - succ) ~ a / (1 + exp((xmid - x) / s)) - 2, d,
           random = xmid ~ 1 | g, family = binomial,
           start = c(a = 4, xmid = 0, s = 0.7))
gn
head(predict(gn, type = "response"))
}
\keyword{models}
