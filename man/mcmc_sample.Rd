\name{mcmc_sample}
\alias{mcmc_sample}
\title{Markov Chain Monte Carlo Sample from a Linear Mixed Model}
\description{
  Draws a Markov chain Monte Carlo sample from the posterior distribution
  of the parameters of a linear mixed model fitted by \code{\link{lmm}},
  under flat priors on the fixed effects and on the relative covariance
  factors of the random effects and the prior
  \eqn{p(\sigma^2) \propto 1/\sigma^2}{p(sigma^2) ~ 1/sigma^2} on the
  residual variance.
}
\usage{
mcmc_sample(fit, n = 1000L, burnin = 100L, thin = 1L, chains = 1L,
            ranef = FALSE, progress = interactive(), chunk = NULL)
}
\arguments{
  \item{fit}{a linear mixed model fitted by \code{\link{lmm}}.}
  \item{n}{the number of draws kept per chain.}
  \item{burnin}{the number of iterations of each chain discarded before
    the first kept draw.}
  \item{thin}{keep every \code{thin}-th iteration after the burn-in.}
  \item{chains}{the number of chains.}
  \item{ranef}{if \code{TRUE}, the random effects are kept too.}
  \item{progress}{show a progress bar when the run takes more than about
    a second.}
  \item{chunk}{the number of iterations run between updates of the
    progress bar; by default chunks of about 0.2 seconds.  The chains are
    the same whatever the chunks.}
}
\details{
  \emph{The model and the prior.}  Given the covariance parameters, the
  response is \eqn{y = X\beta + Z\Lambda u + \epsilon}{y = X beta + Z
  Lambda u + e} with \eqn{u \sim N(0, \sigma^2 I)}{u ~ N(0, sigma^2 I)}
  and \eqn{\epsilon \sim N(0, \sigma^2 W^{-1})}{e ~ N(0, sigma^2 W^-1)}
  (\eqn{W} the prior weights), where \eqn{\Lambda}{Lambda} is block
  diagonal with one lower triangular factor \eqn{\Lambda_k = T_k S_k}{Lambda_k
  = T_k S_k} per random-effects term, repeated for every level of its
  grouping factor; the covariance matrix of the effects of one level of
  term \eqn{k} is \eqn{\sigma^2 \Lambda_k \Lambda_k'}{sigma^2 Lambda_k
  Lambda_k'}.  The prior is flat on \eqn{\beta}{beta}, flat on the entries
  of every \eqn{\Lambda_k}{Lambda_k} (its diagonal and the entries below
  it) and \eqn{p(\sigma^2) \propto 1/\sigma^2}{p(sigma^2) ~ 1/sigma^2}.
  Under this prior the marginal posterior density of the covariance
  parameters is proportional to \eqn{\exp(-d/2)}{exp(-d/2)}, \eqn{d} the
  REML criterion of the model at those parameters, and given them
  \eqn{\sigma^2}{sigma^2} is distributed as the penalized weighted
  residual sum of squares divided by a \eqn{\chi^2}{chi-square} variate
  with \eqn{n - p} degrees of freedom.  The posterior is proper only when
  every term has enough levels (for a scalar random intercept beside a
  fixed intercept, at least three levels): a model is refused before
  anything is drawn when the random effects of a term, in a generic
  direction of its \eqn{m} effects, add no more than \eqn{m} dimensions to
  the columns of \eqn{X} (as the first column of the term's factor grows,
  the likelihood then falls no faster than the prior's mass grows), or
  when the fixed and random effects reproduce the response exactly.  The model does not change when a
  column of \eqn{\Lambda_k}{Lambda_k} and the matching random effects change
  sign, so the chain records the factors with a non-negative diagonal.

  \emph{The sweep.}  Each iteration draws, in turn, \eqn{\sigma}{sigma}
  given the covariance parameters (as above); the fixed and spherical
  random effects given the covariance parameters and \eqn{\sigma}{sigma},
  jointly and exactly from their normal distribution; all entries of the
  factors given the effects and \eqn{\sigma}{sigma}, jointly from their
  normal full conditional (the linear predictor is linear in them); and
  then the factors once more given the random effects on their own scale,
  \eqn{b = \Lambda u}{b = Lambda u}, held fixed (a draw that does not
  involve the data and keeps the chain moving when the data determine the
  random effects well; terms with no more levels than effects skip it).
  A kept draw of the random effects is \eqn{b = \Lambda u}{b = Lambda u}
  with the factors of the same draw, after both factor steps, so that
  every row of the sample is one state of the chain.

  \emph{Starting points.}  The first chain starts at the estimates of
  \code{fit}; every further chain at a draw from the fit's approximate
  posterior: the normal approximation of \eqn{\exp(-d/2)}{exp(-d/2)} in
  the standard deviations, correlations and \eqn{\sigma}{sigma} at the
  estimates, with covariance twice the inverse Hessian of \eqn{d}
  (a parameter on a bound of the parameter space gets a normal whose
  standard deviation is the distance at which \eqn{d} rises by 1), standard
  deviations reflected at 0.  Dispersed starts let the potential scale
  reduction factors of the summary see what one start cannot.

  \emph{Random numbers.}  Each chain has a stream of its own of the
  \code{"L'Ecuyer-CMRG"} generator, seeded from one draw of R's current
  generator: after \code{\link{set.seed}} every chain is reproducible, and
  chain \eqn{k} is the same whatever the number of chains.  R's own
  generator advances by that one draw and keeps its kind.  The model
  \code{fit} is not changed.

  A run can be interrupted (Ctrl-C) at any time: the sampler checks for an
  interrupt at the end of an iteration, at least every tenth of a second.

  Generalized and nonlinear mixed models are refused.
}
\value{An object of class \code{\linkS4class{merMCMC}} holding
  \code{n * chains} draws, chain after chain.}
\seealso{\code{\link{merMCMC-class}} for the methods: summaries with
  effective sample sizes and potential scale reduction factors, traces and
  densities.}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
set.seed(1)
ch <- mcmc_sample(fm, 500, chains = 2)
summary(ch)
fm2 <- lmm(distance ~ age + (age | Subject), nlme::Orthodont)
summary(mcmc_sample(fm2, 500))
}
\keyword{models}
