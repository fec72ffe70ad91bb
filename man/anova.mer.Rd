\name{anova.mer}
\alias{anova.mer}
\title{Likelihood-Ratio Tests for Fitted Mixed-Effects Models}
\description{
  With two or more models, a table of likelihood-ratio tests of the
  nested models in order of their numbers of parameters; with one model,
  sequential or marginal F tests of its fixed-effects terms (Wald
  chi-square tests for generalized linear mixed models).
}
\usage{
\method{anova}{mer}(object, ..., ddf = "Satterthwaite", type = "I")
}
\arguments{
  \item{object}{a fitted model.}
  \item{\dots}{further fitted models of this package to compare; any
    other object is an error that names its class.}
  \item{ddf}{for one linear model, the denominator degrees of freedom of
    the F tests: \code{"Satterthwaite"}, \code{"Kenward-Roger"} (REML
    fits of up to 4000 observations) or \code{"none"} (F values alone).}
  \item{type}{for one model, \code{"I"} (or \code{"sequential"}): each
    term after the terms before it; \code{"III"} (or \code{"marginal"}):
    each term given all the others.}
}
\details{
  Models fitted by REML are refitted by maximum likelihood first (with a
  message), since REML criteria of models with different fixed effects
  cannot be compared.  The models must have been fitted to the same
  observations.  The table gives, for each model, the number of
  parameters, AIC, BIC, log-likelihood, deviance, and against the model
  before it the chi-square statistic, its degrees of freedom and p-value.
  Two models with the same number of parameters are not nested: their
  row has no statistic, with a warning to compare them by AIC or BIC.

  With one model, the F statistics are sequential (each term after the
  terms before it).  For linear models they come with numerator and
  denominator degrees of freedom and p-values; the denominator df are
  Satterthwaite's, from the covariance of the fixed-effects estimates
  as a function of the covariance parameters and the Hessian of the
  fitting criterion (REML for REML fits), combined over the rows of a
  term's contrasts.  On balanced split-plot and nested designs they are
  the degrees of freedom of the classical analysis of variance stratum of
  each term.  With \code{ddf = "Kenward-Roger"} the covariance of the
  fixed effects is Kenward and Roger's adjusted one (computed with dense
  matrices of the size of the data, in the variances and covariances of
  the terms and the residual variance), and the F statistic is scaled
  and gets their denominator df.

  Marginal tests (\code{type = "III"}) test the coefficients
  \eqn{\beta_T}{beta_T} of each term together, given all the other
  coefficients: \eqn{F = \beta_T' V_{TT}^{-1} \beta_T / d_T}{F = beta_T'
  V_TT^-1 beta_T / d_T}, with \eqn{V} the covariance of the fixed-effects
  estimates and \eqn{d_T} the number of the term's coefficients, and the
  denominator df of that contrast as above.  They depend on the coding of
  factors (contrasts), as in nlme.  The last term's marginal and
  sequential tests are the same.

  For a generalized linear mixed model the tests are Wald chi-square
  tests with \eqn{d_T} degrees of freedom, from \code{vcov()} (by default
  the covariance from the Hessian of the criterion): marginal,
  \eqn{\beta_T' V_{TT}^{-1} \beta_T}{beta_T' V_TT^-1 beta_T}, or
  sequential, the squares of \eqn{R\beta}{R beta} over the term's
  coefficients, with \eqn{R} the upper Cholesky factor of
  \eqn{V^{-1}}{V^-1}.

  The heading describes each model by its formula, for a nonlinear model
  with its fixed and random formulas.  The sequential F statistics
  of a nonlinear model are those of the terms of each parameter's fixed
  formula.
}
\value{A data frame of class \code{"anova"}.}
\examples{
fm1 <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
fm2 <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
anova(fm1, fm2)
anova(fm2)
anova(fm2, type = "III")
}
\keyword{models}
