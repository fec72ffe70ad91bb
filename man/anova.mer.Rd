\name{anova.mer}
\alias{anova.mer}
\title{Likelihood-Ratio Tests for Fitted Mixed-Effects Models}
\description{
  With two or more models, a table of likelihood-ratio tests of the
  nested models in order of their numbers of parameters; with one model,
  sequential F statistics of its fixed-effects terms.
}
\usage{
\method{anova}{mer}(object, ...)
}
\arguments{
  \item{object}{a fitted model.}
  \item{\dots}{further fitted models to compare.}
}
\details{
  Models fitted by REML are refitted by maximum likelihood first (with a
  message), since REML criteria of models with different fixed effects
  cannot be compared.  The models must have been fitted to the same
  observations.  The table gives, for each model, the number of
  parameters, AIC, BIC, log-likelihood, deviance, and against the model
  before it the chi-square statistic, its degrees of freedom and p-value.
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
}
\keyword{models}
