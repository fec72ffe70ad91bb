# Set-up and checks for the ruvo package.  The package is installed into a
# library of the checkout's own (.rlib), so nothing outside it is touched.
R ?= R
RSCRIPT ?= Rscript
RLIB ?= $(CURDIR)/.rlib

.PHONY: install demo test bench check clean deps

install:
	@mkdir -p $(RLIB)
	$(R) CMD INSTALL --no-multiarch -l $(RLIB) .

# installs the package and runs its demonstration on data shipped with R
demo: install
	R_LIBS=$(RLIB) $(RSCRIPT) demo/ruvo.R

# runs the whole test suite; the last line reads "N passed, N failed, N skipped"
test: install deps
	R_LIBS=$(RLIB) $(RSCRIPT) tests/run-all.R

bench: install
	@for f in bench/*.R; do echo "== $$f"; R_LIBS=$(RLIB) $(RSCRIPT) $$f || exit 1; done

check:
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual ruvo_*.tar.gz

clean:
	rm -rf $(RLIB) src/*.o src/*.so ruvo_*.tar.gz ruvo.Rcheck

# installs the peer packages that the tests compare with, when missing
DEPS = glmmML coda callr
deps:
	@$(RSCRIPT) -e 'p <- setdiff(strsplit("$(DEPS)", " ")[[1]], rownames(installed.packages())); if (length(p)) install.packages(p)'
