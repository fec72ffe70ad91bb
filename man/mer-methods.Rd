\name{mer-methods}
\alias{mer-methods}
\alias{terms.mer}
\alias{df.residual.mer}
\alias{weights.mer}
\alias{drop1.mer}
\alias{add1.mer}
\alias{getVarCov.mer}
\alias{$,mer-method}
\alias{$<-,mer-method}
\alias{recover_data.mer}
\alias{emm_basis.mer}
\title{Further Methods for Fitted Mixed-Effects Models}
\description{
  Methods that R's modelling functions and the emmeans package call on a
  fitted model: its terms, residual degrees of freedom, weights,
  likelihood-ratio tests of single fixed-effects terms, covariance
  matrices as nlme defines them, and estimated marginal means.
}
\usage{
\method{terms}{mer}(x, ...)
\method{df.residual}{mer}(object, ...)
\method{weights}{mer}(object, type = c("prior", "working"), ...)
\method{drop1}{mer}(object, scope, test = c("Chisq", "none"), k = 2, ...)
\method{add1}{mer}(object, scope, test = c("Chisq", "none"), k = 2, ...)
\method{getVarCov}{mer}(obj, individuals,
          type = c("random.effects", "conditional", "marginal"), ...)
}
\arguments{
  \item{x, object, obj}{a fitted model of class \code{"mer"}.}
  \item{type}{for \code{weights}: the prior weights (ones when the fit
    has none; for a binomial response given as counts, the numbers of
    trials) or the working weights of the last iteration of a generalized
    model.  For \code{getVarCov}: see Details.}
  \item{scope}{for \code{drop1}: the terms of the fixed part to drop, as a
    character vector or a formula (default: every term whose removal
    keeps the formula hierarchical).  For \code{add1}: a formula such as
    \code{~ . + x} or a character vector of terms to add.}
  \item{test}{\code{"Chisq"} adds the likelihood-ratio statistic and its
    chi-squared p-value.}
  \item{k}{the penalty per parameter of the AIC column.}
  \item{individuals}{levels of the first grouping factor whose
    observations the conditional or marginal covariance covers (default:
    the first level).}
  \item{\dots}{unused.}
}
\details{
  \code{terms} gives the terms of the fixed-effects part (not defined for
  nonlinear models).  \code{df.residual} is the number of observations
  less the number of parameters that \code{logLik} counts.
  \code{model.weights} reads a model frame: use
  \code{model.weights(model.frame(m))}.

  \code{drop1} and \code{add1} refit the model once per term and compare
  by the likelihood-ratio test; every model, the original included, is
  fitted by maximum likelihood (a REML fit is refitted first).

  \code{getVarCov} with \code{type = "random.effects"} gives the
  covariance matrix of the random effects of a term (a list for several
  terms); \code{"conditional"} the covariance \eqn{\sigma^2 W^{-1}} of the
  responses of each individual given the random effects, and
  \code{"marginal"} their covariance \eqn{\sigma^2 (Z \Lambda \Lambda' Z'
  + W^{-1})} over all random-effects terms (linear mixed models only).

  The methods \code{recover_data} and \code{emm_basis} of the emmeans
  package are registered when emmeans is loaded: \code{emmeans(m, ~ f)}
  then works on linear and generalized linear mixed models.  For linear
  models the degrees of freedom are those of the summary: by
  Satterthwaite's approximation for each contrast (and for the rows of a
  joint test together, as \code{anova} gives them), or with
  \code{emmeans(m, ~ f, ddf = "Kenward-Roger")} Kenward and Roger's
  adjusted covariance and df (REML fits); \code{ddf = "none"} and
  generalized models give infinite df (Wald intervals and tests).
  emmeans' \code{df} argument sets others.

  \code{m$call} and \code{m$formula} give the call and the formula;
  other names are an error that points to the methods, and \code{$<-} is
  an error (refit with \code{update}).
}
\value{
  \code{drop1} and \code{add1}: a table of class \code{"anova"} with
  columns \code{npar}, \code{AIC}, \code{LRT} and \code{Pr(Chi)}.
  \code{getVarCov}: a matrix, or a list of matrices named by individual.
}
\examples{
fm <- lmm(distance ~ age + Sex + (1 | Subject), nlme::Orthodont)
drop1(fm)
getVarCov(fm, individuals = "M01", type = "marginal")
df.residual(fm)
}
\keyword{models}
