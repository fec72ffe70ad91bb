\name{reexports}
\docType{import}
\alias{reexports}
\alias{fixef}
\alias{ranef}
\alias{VarCorr}
\alias{getVarCov}
\alias{tidy}
\alias{glance}
\alias{augment}
\title{Generics Taken from nlme and generics}
\description{
  These generics are imported from the nlme package and exported again,
  so that \code{fixef}, \code{ranef} and \code{VarCorr} work on the models
  of this package and on those of nlme alike.  See
  \code{nlme::\link[nlme]{fixef}}, \code{nlme::\link[nlme]{ranef}},
  \code{nlme::\link[nlme]{VarCorr}} and \code{nlme::\link[nlme]{getVarCov}},
  and the methods in \code{\link{mer-class}} and
  \code{\link{mer-methods}}.  \code{tidy}, \code{glance} and
  \code{augment} come from the generics package (see
  \code{\link{tidy.mer}}).
}
\keyword{internal}
