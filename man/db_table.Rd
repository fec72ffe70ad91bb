\name{db_table}
\alias{db_table}
\alias{db_queries}
\alias{db_show_queries}
\alias{merDB-class}
\title{Fit Mixed Models on a Table in a Database}
\description{
  \code{lmm()} and \code{glmm()} fit a model to a table that stays in a
  database: the database computes the model's crossproducts with
  \code{GROUP BY} queries and the package fits from them, with no rows in
  R.  \code{db_table} names a table of a DBI connection; a lazy table of
  dbplyr and the path of a Parquet or CSV file (read by an in-process
  DuckDB) are taken as \code{data} as well.  \code{db_queries} shows the
  SQL a fit ran; \code{db_show_queries} the SQL a fit would run, without
  running it.
}
\usage{
db_table(con, name)
db_queries(fit)
db_show_queries(formula, data, family = stats::gaussian, weights = NULL,
                offset = NULL, contrasts = NULL)
}
\arguments{
  \item{con}{a DBI connection (SQLite, DuckDB, PostgreSQL, a sparklyr
    connection, \dots).}
  \item{name}{the table's name, or a \code{DBI::Id} for a table in a
    schema.}
  \item{fit}{a model fitted on a table in a database.}
  \item{formula, data, family, contrasts}{as for \code{lmm()} and
    \code{glmm()}; \code{data} a table in a database.}
  \item{weights, offset}{the names of the columns of the prior weights
    and of an offset, or \code{NULL}.}
}
\details{
  Formulas take bare columns: numeric, character, factor or logical
  (treatment contrasts, levels sorted as \code{factor()} sorts them),
  interactions, \code{(1 | g)}, \code{(1 + x | g)}, \code{(x || g)},
  \code{g/h} and crossed terms; \code{weights} and \code{offset} name
  columns, and \code{offset()} terms may stand in the formula.  A term
  that is a function of columns (\code{poly(x, 2)}, \code{log(x)}) is
  refused: compute it as a column of the table first.  Rows with a NULL
  in a used column are dropped (counted by the database and reported);
  \code{na.action = na.fail} stops instead.  \code{subset} is refused:
  filter the table.

  A linear fit scans the table once for a reference fit of the fixed
  effects and once per pair of grouping factors; its result is a
  \code{merDB} object, a \code{mer} model without rows.  Methods that need
  only the criterion and the crossproducts work as for in-memory fits:
  \code{print}, \code{summary} (Satterthwaite df), \code{fixef},
  \code{ranef} (with \code{condVar}), \code{VarCorr}, \code{logLik},
  \code{AIC}, \code{BIC}, \code{vcov}, \code{confint} (profiles),
  \code{anova} between such fits, \code{tidy}, \code{glance}.
  \code{fitted(fit, table = NULL)}, \code{residuals}, \code{augment}
  and \code{predict} without new data return a lazy table of dbplyr: the
  rows of the table with columns \code{.fitted} and/or \code{.resid},
  from a query that joins small temporary tables of the random effects
  (kept until the connection closes); with \code{table = "name"} they
  write a new table of that name instead (never an existing one) and
  return its \code{db_table}.  Random-effects terms with factor columns
  on their left side are not taken by these.  \code{model.frame},
  \code{model.matrix} and \code{weights} need the rows and say so;
  \code{simulate}, \code{bootstrap}, \code{mcmc_sample} and
  Kenward-Roger degrees of freedom refuse.

  Generalized models (binomial with the logit link, with a 0/1 response
  or proportions and their totals as weights; Poisson with the log link)
  are fitted by the Laplace approximation.  Every pass is one aggregate
  query grouped by the levels of all grouping factors, with the linear
  predictor formed in the query; it gives the crossproducts at the
  working weights and the exact gradient of the criterion.  Newton steps
  in the random and fixed effects (one pass each, from the modes of the
  evaluation before) reach the modes for given covariance parameters,
  which PORT optimizes with that gradient.  The result is a \code{merDB}
  object of a generalized model with the methods above;
  \code{fit@db$passes} counts its passes, \code{vcov} comes from the
  Hessian of the criterion (by differences of its gradient) and
  \code{confint} gives profile intervals of every parameter: the fixed
  effects and the standard deviations and correlations of every
  random-effects term (on the scale \code{VarCorr} shows, as for
  in-memory fits).  Every point of a profile is a refit by passes with
  the profiled parameter held, from the point before, so an interval
  costs a few hundred passes; it needs the fit's connection open (once it
  is closed, and with \code{method = "Wald"}, Wald intervals of the fixed
  effects).  Random-effects terms take numeric columns only.

  Memory: R holds the crossproducts, never the rows.  DuckDB runs in the
  R process and keeps the blocks of the table it reads cached up to its
  memory limit, so a scan's memory grows to that limit whatever its
  aggregate needs; a linear fit's scans therefore run under a lower
  limit, the option \code{ruvo.db_scan_memory} (default \code{"64MB"};
  \code{FALSE} for none), and a query whose aggregate needs more runs
  again under the connection's own limit (as do the fit's later
  queries); DuckDB's cached blocks are dropped after each of them.  The
  passes of a generalized fit run under the connection's limit (their
  aggregates would spill to disk under the lower one).  During the fit's
  queries insertion order is not preserved; the connection's settings
  are restored when the fit ends.

  Identifiers are quoted by \code{DBI::dbQuoteIdentifier}; no value of
  the user's is written into SQL text (the levels of factors enter
  temporary tables that the queries join).  The user's tables are never
  written; the temporary tables of a fit are removed when it ends, by
  error or interrupt too.
}
\value{
  \code{db_table}: an object of class \code{ruvo_db_table}.
  \code{db_queries}: the SQL texts, with the number of scans as
  attribute \code{scans}.  \code{db_show_queries}: the SQL texts of a
  fit's queries (for a generalized fit its first query and one pass), with
  placeholders \code{\{beta0[j]\}} and \code{\{beta[j]\}} for the numbers
  earlier queries compute.
}
\examples{
if (requireNamespace("RSQLite", quietly = TRUE)) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "sleep", MASS::oats)
  fit <- lmm(Y ~ N + (1 | B/V), data = db_table(con, "sleep"))
  fixef(fit)
  attr(db_queries(fit), "scans")
  DBI::dbDisconnect(con)
}
}
