\name{bootstrap}
\alias{bootstrap}
\alias{print.ruvo_boot}
\alias{confint.ruvo_boot}
\title{Parametric Bootstrap of a Mixed Model}
\description{
  Simulates responses from a fitted linear or generalized linear mixed
  model, refits the model to each of them and collects a statistic of
  every refit.
}
\usage{
bootstrap(fit, nsim = 100L, FUN = NULL, seed = NULL,
          parallel = c("no", "fork", "socket"), ncpus = 1L, cl = NULL,
          use.u = FALSE, progress = interactive(), verbose = 0L)
\method{print}{ruvo_boot}(x, digits = max(3, getOption("digits") - 3), ...)
\method{confint}{ruvo_boot}(object, parm, level = 0.95, ...)
}
\arguments{
  \item{fit}{a model fitted by \code{\link{lmm}} or \code{\link{glmm}}.}
  \item{nsim}{the number of replicates.}
  \item{FUN}{a function of a fitted model returning a numeric vector; by
    default the standard deviations, correlations, \code{sigma} and the
    fixed effects, named as in \code{\link{confint.mer}}.}
  \item{seed}{a seed for the replicates; by default one number drawn from
    the session's random numbers (the one draw by which
    \code{bootstrap} advances them: calls without a seed differ, and
    \code{set.seed()} before the call makes them reproducible).  The seed
    used is returned.}
  \item{parallel, ncpus, cl}{run the replicates in \code{ncpus} forked
    processes or socket workers of the parallel package (or on the cluster
    \code{cl}).  The replicates are split once into one contiguous chunk
    per worker.  With \code{"fork"} the first replicate runs in the
    session, and when its time shows that forking would save less than
    0.1 s the others run there too.  Socket workers attach the package
    from the library that this session loaded it from.}
  \item{use.u}{simulate given the fitted random effects (see
    \code{\link{simulate.mer}}) instead of drawing new ones.}
  \item{progress}{show a progress bar (on the standard error stream); in
    parallel it moves when the workers are done.}
  \item{verbose}{the optimizer's output level of the refits (as in
    \code{\link{ruvo_control}}); by default they are quiet, whatever the
    fit was made with.}
  \item{x, object}{a bootstrap result.}
  \item{parm, level}{statistics (names or numbers) and the level of the
    percentile intervals.}
  \item{digits}{significant digits to print.}
  \item{\dots}{not used (an error names any argument given).}
}
\details{
  Replicate \eqn{i} draws its response from the \eqn{i}-th
  L'Ecuyer-CMRG stream after \code{seed}, so the results for a seed are
  the same whatever the number of workers.  The replicates leave the
  session's random-number state as it was (and its kind of generator);
  with \code{seed = NULL} it has moved by the one draw of the seed.  Each refit works on a copy of the fit and
  starts from its estimates.  Refits that fail give a row of \code{NA}
  (with a warning); the optimizer's code of each refit is kept.
}
\value{
  An object of class \code{"ruvo_boot"}: a list with \code{t0} (the
  statistic of the fit), \code{t} (a matrix, one row per replicate),
  \code{nsim}, \code{seed}, \code{convCode}, \code{failed} and
  \code{use.u}.  \code{confint} gives percentile intervals.
}
\seealso{\code{\link{confint.mer}}, \code{\link{simulate.mer}}.}
\examples{
fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
b <- bootstrap(fm, nsim = 20, seed = 1)
b
confint(b)
}
\keyword{models}
