# Set-up and checks for the ruvo package.  The package is installed into a
# library of the checkout's own (.rlib), so nothing outside it is touched.
R ?= R
RSCRIPT ?= Rscript
RLIB ?= $(CURDIR)/.rlib
# the package's library first, then what R_LIBS held already
RUN = R_LIBS=$(RLIB)$${R_LIBS:+:$$R_LIBS} $(RSCRIPT)

.PHONY: install deps pkg-deps bench-deps demo test bench check check-memory memcheck warnings clean

# Peers that the tests and benchmarks compare against (tests skip a missing
# one).  Their dependency closures hold no other mixed-model fitting
# package.  Installed with default dependencies only, when missing, from
# the repositories R is configured with; without one, make deps says so.
PEERS = statmod GLMMadaptive glmmML coda callr emmeans DBI RSQLite dbplyr

# The packages go into the first writable library of R's library path (or,
# when none is writable, into $(RLIB)); the package itself into $(RLIB).
DEPS = RUVO_LIB=$(RLIB) $(RSCRIPT) tools/deps.R

install: pkg-deps
	@mkdir -p $(RLIB)
	$(R) CMD INSTALL --no-multiarch -l $(RLIB) .

# what DESCRIPTION lists in Depends, Imports and LinkingTo, when missing;
# fails when one of them cannot be installed
pkg-deps:
	@$(DEPS)

# pkg-deps and the test peers
deps:
	@$(DEPS) $(PEERS)

# gpboost and MatrixModels, for the comparisons of the benchmarks only
# (the tests do not use them); installed from the repositories R is
# configured with when missing.  gpboost compiles for several minutes.
bench-deps:
	@$(RSCRIPT) tools/bench-deps.R

# installs the package and runs its demonstration on data shipped with R
demo: install
	$(RUN) demo/ruvo.R

# runs the whole test suite; the last line reads "N passed, N failed, N skipped"
test: deps install
	$(RUN) tests/run-all.R

bench: deps install
	@for f in bench/*.R; do [ $$f = bench/common.R ] && continue; \
	  echo "== $$f"; $(RUN) $$f || exit 1; done

# the whole test suite under valgrind memcheck, on a build with the
# undefined-behaviour sanitizer in a library of its own (.rlib-memcheck);
# fails on any memory error, undefined behaviour or block lost by the
# package's library.  Logs in .memcheck/.  See the README for its duration.
check-memory: deps
	tools/memcheck/run.sh

# the error paths under valgrind memcheck (--leak-check=full): errors
# provoked on purpose (a factor that fails, an interrupt, options(warn = 2)
# with a CHOLMOD warning, CHOLMOD failures injected into the gradients and
# the conditional variances) and the successful paths, each in its own R
# process; prints the bytes lost per path and fails when a path loses more
# than R alone.  LIB=<library> measures a build installed there instead.
# Not part of make test (minutes).  Logs in .memcheck-errpaths/.
memcheck: deps
	tools/memcheck/errpaths.sh

# builds the library from clean sources with -Wall -Wextra -Wshadow
# -Wconversion as errors, into a library of its own (.rlib-warn); fails on
# any warning
warnings: pkg-deps
	@mkdir -p .rlib-warn
	R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.warn $(R) CMD INSTALL --preclean \
	  --no-multiarch --no-test-load -l .rlib-warn .

check:
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual ruvo_*.tar.gz

clean:
	rm -rf $(RLIB) src/*.o src/*.so ruvo_*.tar.gz ruvo.Rcheck .rlib-memcheck .memcheck .memcheck-errpaths .rlib-warn
