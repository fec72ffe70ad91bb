\name{tidy.mer}
\alias{tidy.mer}
\alias{glance.mer}
\alias{augment.mer}
\alias{as.data.frame.ranef.mer}
\alias{as.data.frame.VarCorr.mer}
\title{Tidy Data Frames of a Fitted Mixed-Effects Model}
\description{
  Methods of the generics \code{tidy}, \code{glance} and \code{augment}
  (package generics) and of \code{as.data.frame} for the random effects
  and the variance components: the fit as plain data frames.
}
\usage{
\method{tidy}{mer}(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
     conf.level = 0.95, conf.method = c("profile", "Wald", "boot"),
     ddf = "Satterthwaite", ...)
\method{glance}{mer}(x, ...)
\method{augment}{mer}(x, data = NULL, newdata = NULL, ...)
\method{as.data.frame}{ranef.mer}(x, row.names = NULL, optional = FALSE, ...)
\method{as.data.frame}{VarCorr.mer}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{x}{a fitted model (\code{tidy}, \code{glance}, \code{augment}), the
    result of \code{\link{ranef}} or of \code{\link{VarCorr}}.}
  \item{effects}{any of \code{"fixed"} (fixed effects), \code{"ran_pars"}
    (standard deviations and correlations of the random effects and the
    residual standard deviation) and \code{"ran_vals"} (the conditional
    modes of the random effects, with their conditional standard
    deviations) and \code{"ran_coefs"} (the coefficients of each level,
    \code{coef(x)} in long form: columns \code{group}, \code{level},
    \code{term}, \code{estimate}).}
  \item{conf.int, conf.level}{whether to add columns \code{conf.low} and
    \code{conf.high}, and their level: for the fixed effects and the
    variance parameters the intervals of \code{\link{confint}} by
    \code{conf.method}; for the random effects the mode plus or minus the
    normal quantile times the conditional standard deviation.}
  \item{conf.method}{how \code{\link{confint}} computes the intervals
    of the fixed effects and variance parameters: \code{"profile"}
    (likelihood-ratio profile, the default of \code{confint} too),
    \code{"Wald"} (fast) or \code{"boot"} (parametric bootstrap; further
    arguments such as \code{nsim} are passed on through \code{\dots}).}
  \item{ddf}{degrees of freedom of the t tests of a linear model's fixed
    effects, as in \code{\link{summary.mer}}: \code{"Satterthwaite"},
    \code{"Kenward-Roger"} (with its adjusted standard errors) or
    \code{"none"}.}
  \item{data}{the data the model was fitted to (default: its model
    frame); must have one row per fitted value.}
  \item{newdata}{new data: \code{augment} then gives their predictions.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{\dots}{passed on to \code{\link{predict}} by \code{augment}
    (for example \code{allow.new.levels}), to \code{\link{confint}} by
    \code{tidy}.}
}
\value{
  \code{tidy}: one row per parameter with columns \code{effect},
  \code{group} (grouping factor, or \code{"Residual"}), \code{level} (for
  random effects), \code{term} (\code{"sd__x"}, \code{"cor__x.z"},
  \code{"sd__Observation"} for variance parameters), \code{estimate},
  \code{std.error}, \code{statistic}, \code{df} and \code{p.value}
  (where the summary has them: the fixed effects of linear models get
  the summary's df and p-values) and the interval.

  \code{glance}: one row with \code{nobs}, \code{sigma}, \code{logLik},
  \code{AIC}, \code{BIC}, \eqn{-2} times the log-likelihood (as
  \code{REMLcrit} for a REML fit, its REML criterion; else as
  \code{deviance}), and \code{df.residual}: the numbers and names of
  the summary.

  \code{augment}: the data with \code{.fitted} (with the random effects,
  response scale), \code{.fixed} (population level, response scale) and
  \code{.resid} (response residuals).

  \code{as.data.frame} of random effects: columns \code{grpvar},
  \code{term}, \code{grp}, \code{condval} and \code{condsd}; the
  conditional standard deviations need \code{ranef(m, condVar = TRUE)}
  (else they are \code{NA}).  Of variance components: columns \code{grp},
  \code{var1}, \code{var2}, \code{vcov} and \code{sdcor} (standard
  deviations for variances, correlations for covariances), the residual
  last.
}
\examples{
fm <- lmm(distance ~ age + Sex + (1 + age | Subject), nlme::Orthodont)
tidy(fm, effects = c("fixed", "ran_pars"), conf.int = TRUE)
glance(fm)
head(augment(fm))
head(as.data.frame(ranef(fm, condVar = TRUE)))
as.data.frame(VarCorr(fm))
}
\keyword{models}
