\name{reexports}
\docType{import}
\alias{reexports}
\alias{fixef}
\alias{ranef}
\alias{VarCorr}
\title{Generics Taken from nlme}
\description{
  These generics are imported from the nlme package and exported again,
  so that \code{fixef}, \code{ranef} and \code{VarCorr} work on the models
  of this package and on those of nlme alike.  See
  \code{nlme::\link[nlme]{fixef}}, \code{nlme::\link[nlme]{ranef}} and
  \code{nlme::\link[nlme]{VarCorr}}, and the methods in
  \code{\link{mer-class}}.
}
\keyword{internal}
