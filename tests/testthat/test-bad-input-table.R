## Bad input at the interface: every row runs in a child R process of its
## own and must end in a clear R error (or, where the row says so, a
## documented warning with a usable result) -- never a crash, a hang or a
## silent fit.  A crashed child or one that runs past its time limit fails
## its row.

## Objects every row may use: data, two fitted models, a chain.
bad_input_setup <- quote({
    set.seed(1)
    d <- data.frame(g = gl(10, 6), h = gl(6, 1, 60), x = rnorm(60))
    d$y <- 1 + d$x + rnorm(10)[d$g] + rnorm(60)
    d$cnt <- rpois(60, exp(0.5 + 0.3 * d$x))
    d$bin <- rbinom(60, 1, plogis(d$x))
    d$suc <- rbinom(60, 5, 0.4)
    d$fail <- 5 - d$suc
    d$ch <- as.character(d$g)
    d$w <- runif(60, 0.5, 2)
    O <- as.data.frame(datasets::Orange)
    m <- lmm(y ~ x + (1 | g), d)
    m2 <- lmm(y ~ x + (1 | h) + (1 | g), d)
    s <- mcmc_sample(m, 20, progress = FALSE)
    s2 <- mcmc_sample(m2, 20, progress = FALSE)
    sp <- sparse_glm(cnt ~ x + g, d, family = poisson)
})

## name, expression, expected outcome ("error", "warning", or "message":
## a result with a documented message; "value": a result without either)
## and a pattern of the message (fixed text unless it starts with "^")
bad_input_rows <- list(
    ## ---- data
    list("data is a number", quote(lmm(y ~ x + (1 | g), data = 1)),
         "error", "data"),
    list("response not in data", quote(lmm(zz ~ x + (1 | g), d)),
         "error", "zz"),
    list("response is text", quote(lmm(ch ~ x + (1 | g), d)),
         "error", "^.*(response|numeric|text)"),
    list("response all missing",
         quote(lmm(y ~ x + (1 | g), transform(d, y = NA_real_))),
         "error", "^.*(observation|missing)"),
    list("response with Inf", quote(lmm(y ~ x + (1 | g), transform(d, y = replace(y, 3, Inf)))),
         "error", "^.*(finite|infinite)"),
    list("constant response",
         quote(lmm(y ~ x + (1 | g), transform(d, y = 1))),
         "error", "the response (less any offset) is constant"),
    list("response fitted exactly by the fixed effects",
         quote(lmm(I(1e6 * (1 + x)) ~ x + (1 | g), d)),
         "error", "the fixed effects fit the response exactly"),
    list("zero rows", quote(lmm(y ~ x + (1 | g), d[0, ])),
         "error", "^."),
    list("fewer observations than fixed effects",
         quote(lmm(y ~ x + h + (1 | g), d[1:4, ])), "error", "^."),
    list("covariate with NaN and na.fail",
         quote(lmm(y ~ x + (1 | g), transform(d, x = replace(x, 2, NaN)),
                   na.action = na.fail)), "error", "missing"),
    list("covariate with Inf",
         quote(lmm(y ~ x + (1 | g), transform(d, x = replace(x, 2, -Inf)))),
         "error", "^.*(finite|infinite)"),
    list("grouping factor with one level",
         quote(lmm(y ~ x + (1 | one), transform(d, one = factor(1)))),
         "error", "^.*level"),
    list("grouping factor with a level per observation",
         quote(lmm(y ~ x + (1 | id), transform(d, id = factor(1:60)))),
         "error", "^.*level"),
    list("grouping factor missing everywhere",
         quote(lmm(y ~ x + (1 | gg), transform(d, gg = factor(NA)))),
         "error", "^."),
    list("random slope on a variable not in data",
         quote(lmm(y ~ x + (zz | g), d)), "error", "zz"),
    ## ---- formulas
    list("no random-effects term", quote(lmm(y ~ x, d)), "error",
         "^.*random"),
    list("one-sided formula", quote(lmm(~ x + (1 | g), d)), "error",
         "^.*(response|two-sided|formula)"),
    list("formula given as a number", quote(lmm(42, d)),
         "error", "^.*formula"),
    list("grouping factor not in data", quote(lmm(y ~ x + (1 | nope), d)),
         "error", "nope"),
    list("random term without effects", quote(lmm(y ~ x + (0 | g), d)),
         "error", "^."),
    list("aliased fixed effects (documented message, column dropped)",
         quote(lmm(y ~ x + x2 + (1 | g), transform(d, x2 = 2 * x))),
         "message", "rank deficient"),
    ## ---- families and responses
    list("unknown family name", quote(glmm(bin ~ x + (1 | g), d, family = "nonsense")),
         "error", "nonsense"),
    list("family without the library's link",
         quote(glmm(bin ~ x + (1 | g), d, family = binomial("cauchit"))),
         "error", "cauchit"),
    list("quasi family", quote(glmm(cnt ~ x + (1 | g), d, family = quasipoisson)),
         "error", "quasipoisson"),
    list("binomial response above 1",
         quote(glmm(cnt ~ x + (1 | g), d, family = binomial)),
         "error", "between 0 and 1"),
    list("binomial counts negative",
         quote(glmm(cbind(suc, fail - 6) ~ x + (1 | g), d, family = binomial)),
         "error", "non-negative"),
    list("poisson response negative",
         quote(glmm(I(cnt - 3) ~ x + (1 | g), d, family = poisson)),
         "error", "negative"),
    list("poisson response not whole (documented warning)",
         quote(glmm(I(cnt + 0.5) ~ x + (1 | g), d, family = poisson)),
         "warning", "^non-integer counts in response 'I\\(cnt \\+ 0.5\\)'$"),
    list("Gamma response with zeros",
         quote(glmm(I(cnt * 1) ~ x + (1 | g), transform(d, cnt = replace(cnt, 1, 0)),
                    family = Gamma)), "error", "positive"),
    list("nAGQ zero", quote(glmm(bin ~ x + (1 | g), d, family = binomial, nAGQ = 0)),
         "error", "nAGQ"),
    list("nAGQ not whole", quote(glmm(bin ~ x + (1 | g), d, family = binomial, nAGQ = 2.5)),
         "error", "nAGQ"),
    list("nAGQ > 1 with two grouping factors",
         quote(glmm(bin ~ x + (1 | g) + (1 | h), d, family = binomial, nAGQ = 3)),
         "error", "nAGQ"),
    ## ---- weights and offsets
    list("negative weights", quote(lmm(y ~ x + (1 | g), d, weights = -w)),
         "error", "weights"),
    list("weights of the wrong length",
         quote(lmm(y ~ x + (1 | g), d, weights = w[1:10])), "error", "^.*(length|weights)"),
    list("missing weights with na.fail",
         quote(lmm(y ~ x + (1 | g), transform(d, w = replace(w, 4, NA)),
                   weights = w, na.action = na.fail)), "error", "missing"),
    list("all weights zero", quote(lmm(y ~ x + (1 | g), d, weights = 0 * w)),
         "error", "^."),
    list("weights as text", quote(lmm(y ~ x + (1 | g), d, weights = ch)),
         "error", "^."),
    list("offset of the wrong length",
         quote(lmm(y ~ x + (1 | g), d, offset = 1:3)), "error", "^.*(length|offset)"),
    list("offset with Inf",
         quote(glmm(cnt ~ x + (1 | g), d, family = poisson,
                    offset = rep(c(0, Inf), 30))), "error", "^.*(finite|infinite)"),
    ## ---- nonlinear models and starting values
    list("nonlinear start missing a parameter",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree, start = c(Asym = 192, xmid = 728))),
         "error", "^.*(start|scal)"),
    list("nonlinear model whose parameter has no start (not a data column)",
         quote(nlmm(circumference ~ c0 + Asym / (1 + exp((xmid - age) / 350)), O,
                    random = Asym ~ 1 | Tree, start = c(Asym = 192, xmid = 728))),
         "error", "'start' gives no value for a parameter 'c0'"),
    list("nonlinear start of the wrong length, unnamed",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree, start = c(192, 728))),
         "error", "^.*start"),
    list("nonlinear start NA",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree,
                    start = c(Asym = NA, xmid = 728, scal = 348))),
         "error", "'start' must hold finite numbers"),
    list("nonlinear start as text",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree,
                    start = c(Asym = "a", xmid = "728", scal = "348"))),
         "error", "'start' must hold finite numbers"),
    list("nonlinear model undefined at the start",
         quote(nlmm(circumference ~ Asym * log(age - xmid), O,
                    random = Asym ~ 1 | Tree, start = c(Asym = 30, xmid = 5000))),
         "error", "not finite at the starting values"),
    list("random effect on an unknown parameter",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Bsym ~ 1 | Tree,
                    start = c(Asym = 192, xmid = 728, scal = 348))),
         "error", "Bsym"),
    ## ---- control settings
    list("negative iteration limit",
         quote(lmm(y ~ x + (1 | g), d, control = ruvo_control(maxIter = -1))),
         "error", "maxIter"),
    ## counts beyond the integer range would become NA
    list("iteration limit beyond the integer range",
         quote(ruvo_control(maxIter = 1e10)), "error",
         "'maxIter' must be a positive whole number no larger than 2147483647"),
    list("evaluation limit beyond the integer range",
         quote(lmm(y ~ x + (1 | g), d, control = list(maxFunEvals = 2^31))),
         "error",
         "'maxFunEvals' must be a positive whole number no larger than 2147483647"),
    list("verbosity beyond the integer range",
         quote(ruvo_control(verbose = -1e10)), "error",
         "'verbose' must be at most 2147483647 in size"),
    list("quadrature points above the limit",
         quote(glmm(bin ~ x + (1 | g), d, binomial, nAGQ = 301)), "error",
         "'nAGQ' must be at most 300"),
    list("a million quadrature points",
         quote(glmm(cnt ~ x + (1 | g), d, poisson, nAGQ = 1e6)), "error",
         "'nAGQ' must be at most 300"),
    list("unknown control setting",
         quote(lmm(y ~ x + (1 | g), d, control = list(tol = 1))),
         "error", "tol"),
    list("REML missing", quote(lmm(y ~ x + (1 | g), d, REML = NA)),
         "error", "REML"),
    list("evaluation limit reached (documented warning)",
         quote(lmm(y ~ x + (1 | h) + (x | g), d,
                   control = ruvo_control(maxFunEvals = 2))),
         "warning", "did not converge"),
    ## ---- hand-broken objects passed to exported functions
    list("sampler on a model whose u is too short",
         quote({ m@u <- numeric(1); mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sampler on a model whose L belongs to another model",
         quote({ m@L <- m2@L; mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sampler on a model with truncated dims",
         quote({ m@dims <- m@dims[1:5]; mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sampler on a model whose ST has the wrong order",
         quote({ m@ST[[1]] <- diag(3); mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sampler on a model whose Zt has other rows than A",
         quote({ m@Zt <- m2@Zt; mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sampler on a generalized model",
         quote(mcmc_sample(glmm(bin ~ x + (1 | g), d, family = binomial), 5,
                           progress = FALSE)), "error",
         "linear mixed models (fitted by lmm()) only"),
    list("sampler on a chain instead of a model",
         quote(mcmc_sample(s, 5, progress = FALSE)), "error", "mer"),
    list("sampler with a negative sample size",
         quote(mcmc_sample(m, -3, progress = FALSE)), "error", "'n'"),
    list("sampler with no chains",
         quote(mcmc_sample(m, 5, chains = 0, progress = FALSE)), "error",
         "'chains'"),
    list("sampler thinning by a fraction of a draw",
         quote(mcmc_sample(m, 5, thin = 0.5, progress = FALSE)), "error",
         "'thin'"),
    list("a chain holding another model's parameters",
         quote({ s@ST <- s2@ST; VarCorr(s) }), "error",
         "not a consistent sample object"),
    list("a chain whose term sizes name more terms than it samples",
         quote({ s@nc <- c(1L, 1L, 1L); VarCorr(s) }), "error",
         "not a consistent sample object"),
    list("conditional variances of a model whose ST has the wrong order",
         quote({ m@ST[[1]] <- diag(2); ranef(m, condVar = TRUE) }),
         "error", "not a consistent model object"),
    list("likelihood-ratio test with a model whose u is too short",
         quote({ m2@u <- 1; anova(m, m2) }),
         "error", "not a consistent model object"),
    list("a chain whose sigma slot is too short",
         quote({ s@sigma <- 1; as.matrix(s) }),
         "error", "not a consistent sample object"),
    list("predict with a covariate missing from newdata",
         quote(predict(m, newdata = d[, c("g", "y")])), "error",
         "variable(s) 'x' of the model missing from 'newdata'"),
    list("predict with a missing grouping value in newdata (NA there, as lm gives)",
         quote({ p <- predict(m, newdata = transform(d[1:3, ], g = factor(c(NA, "1", "2"))))
                 stopifnot(is.na(p[[1]]), !anyNA(p[2:3]),
                           all.equal(p[2:3], predict(m, newdata = data.frame(x = d$x[2:3], g = c("1", "2"))),
                                     check.attributes = FALSE))
                 p }), "value", "^"),
    list("predict on a list of columns",
         quote(predict(m, newdata = list(x = c(0, 1), g = c("1", "2")))),
         "value", "^"),
    list("predict on a list of columns of different lengths",
         quote(predict(m, newdata = list(x = c(0, 1, 2), g = c("1", "2")))),
         "error", "different lengths"),
    list("step on a mixed model", quote(step(m, trace = 0)), "error",
         "drop1() and add1() test fixed-effects terms"),
    list("a slot read with '$'", quote(m$fixef), "error",
         "'$fixef' is not defined for mer objects: use the methods"),
    ## ---- cases found by generated input
    list("duplicated random-effects term",
         quote(lmm(y ~ x + (1 | g) + (1 | g), d)), "error",
         "random-effects term '(1 | g)' appears more than once"),
    ## units of a covariate do not change the fit (ML: the REML criterion
    ## moves by a constant with the units of X)
    list("covariates on extreme scales",
         quote({ f <- lmm(y ~ I(x * 1e8) + (I(x * 1e8) | g), d, REML = FALSE)
                 f0 <- lmm(y ~ x + (x | g), d, REML = FALSE)
                 stopifnot(abs(logLik(f) - logLik(f0)) < 1e-6,
                           max(abs(fitted(f) / fitted(f0) - 1)) < 1e-6); f }),
         "value", "^"),
    list("generalized model with a covariate on an extreme scale",
         quote({ f <- glmm(cnt ~ I(x * 1e6) + (1 | g), d, family = poisson)
                 f0 <- glmm(cnt ~ x + (1 | g), d, family = poisson)
                 stopifnot(abs(logLik(f) - logLik(f0)) < 1e-6,
                           max(abs(fitted(f) / fitted(f0) - 1)) < 1e-5); f }),
         "value", "^"),
    list("intercept removed after the bar term",
         quote({ f <- lmm(y ~ x + (1 | g) - 1, d)
                 stopifnot(identical(names(fixef(f)), "x")); f }), "value", "^"),
    list("'.' for the other columns of data",
         quote({ f <- lmm(y ~ . + (1 | g), d[, c("y", "x", "h", "g")])
                 stopifnot(identical(names(fixef(f))[1:2], c("(Intercept)", "x")),
                           !any(grepl("^g", names(fixef(f))))); f }), "value", "^"),
    list("parts of longer vectors, as lm accepts",
         quote({ yy <- c(d$y, d$y); xx <- c(d$x, d$x); gg <- c(d$g, d$g)
                 f <- lmm(yy[1:60] ~ xx[1:60] + (1 | gg[1:60]))
                 stopifnot(all.equal(unname(fixef(f)), unname(fixef(m)), tolerance = 1e-6))
                 f }), "value", "^"),
    list("one-level factor covariate",
         quote(lmm(y ~ x + f + (1 | g), transform(d, f = factor("a")))), "error",
         "covariate 'f' has a single value"),
    list("generalized model that needs starting values",
         quote(glmm(cnt ~ x + (1 | g), d, family = poisson("identity"))), "error",
         "give them with 'start'"),
    list("generalized model with starting values",
         quote(glmm(I(cnt + 2) ~ x + (1 | g), d, family = poisson("identity"),
                    start = c(3, 0.3))), "value", "^"),
    list("starting values of the wrong length",
         quote(glmm(cnt ~ x + (1 | g), d, family = poisson, start = 1)), "error",
         "'start' must hold 2 finite number(s)"),
    list("binomial log link leaving (0, 1)",
         quote(glmm(bin ~ x + (1 | g), d, family = binomial("log"))), "error",
         "left the range of family 'binomial'"),
    list("nonlinear model with a date as grouping variable",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                    transform(O, D = as.Date("2020-01-01") + as.integer(Tree)),
                    random = Asym ~ 1 | D)), "value", "^"),
    list("sparse GLM with all weights zero",
         quote(sparse_glm(cnt ~ x, d, family = poisson, weights = 0 * w)), "error",
         "all weights are zero"),
    list("sparse GLM with one observation",
         quote(sparse_glm(cnt ~ x, d[1, ], family = poisson)), "error",
         "1 observation(s) with positive weight for 2 coefficient(s)"),
    list("sparse GLM with a hand-made family object",
         quote(sparse_glm(cnt ~ x, d, family = structure(list(family = "poisson",
                                                             link = "log"),
                                                        class = "family"))),
         "error", "lacks the function(s)"),
    list("sparse GLM given a random-effects term",
         quote(sparse_glm(cnt ~ x + (1 | g), d, family = poisson)), "error",
         "use glmm()"),
    list("predict with a new level",
         quote(predict(m, newdata = transform(d, g = factor("new")))),
         "error", "^.*level"),
    list("fixed effects of the wrong length",
         quote({ m@fixef <- 1; mcmc_sample(m, 5, progress = FALSE) }),
         "error", "not a consistent model object"),
    list("sparse GLM with negative weights",
         quote(sparse_glm(cnt ~ x, d, family = poisson, weights = -w)),
         "error", "weights"),
    list("sparse GLM with an unknown family",
         quote(sparse_glm(cnt ~ x, d, family = "nonsense")), "error", "nonsense"),
    list("sparse GLM with an offset of the wrong length",
         quote(sparse_glm(cnt ~ x, d, family = poisson, offset = 1:7)),
         "error", "^."),
    ## ---- data that leave a random effect without information
    list("random slope on a covariate that is zero everywhere",
         quote(lmm(y ~ x + (1 | g) + (0 + z | g), transform(d, z = 0))), "error",
         "random-effects covariate 'z' of term '(0 + z | g)' is zero in every observation used"),
    list("generalized model with a zero random-effects covariate",
         quote(glmm(cnt ~ x + (1 + z | g), transform(d, z = 0), family = poisson)),
         "error", "random-effects covariate 'z' of term '(1 + z | g)' is zero"),
    ## ---- habits from nlme
    list("nlme variance function as weights",
         quote(lmm(y ~ x + (1 | g), d, weights = varPower())), "error",
         "'weights' of lmm() are prior weights, one number per observation (the residual variance is sigma^2 / weights), not a variance function"),
    list("nlme variance function given by its formula",
         quote(lmm(y ~ x + (1 | g), d, weights = ~ x)), "error",
         "not a variance function"),
    list("nlme variance function object in a generalized model",
         quote({ vf <- nlme::varIdent(form = ~ 1 | h)
                 glmm(cnt ~ x + (1 | g), d, family = poisson, weights = vf) }),
         "error", "'weights' of glmm() are prior weights"),
    list("nlme variance function in a nonlinear model",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree,
                    start = c(Asym = 192, xmid = 728, scal = 348),
                    weights = nlme::varPower())), "error",
         "'weights' of nlmm() are prior weights"),
    list("nlme correlation structure",
         quote(lmm(y ~ x + (1 | g), d, correlation = nlme::corAR1())), "error",
         "lmm() does not fit correlation structures of the residuals"),
    list("nlme correlation structure in a generalized model",
         quote(glmm(cnt ~ x + (1 | g), d, family = poisson,
                    correlation = nlme::corCompSymm(form = ~ 1 | g))), "error",
         "glmm() does not fit correlation structures of the residuals"),
    list("nlme's separate random formula",
         quote(lmm(y ~ x, d, random = ~ 1 | g)), "error",
         "write y ~ x + (1 | g) for nlme's random = ~ 1 | g"),
    list("nlme's method argument",
         quote(lmm(y ~ x + (1 | g), d, method = "ML")), "error",
         "use REML = FALSE for maximum likelihood"),
    list("misspelled argument of a fitting function",
         quote(lmm(y ~ x + (1 | g), d, REMl = FALSE)), "error",
         "lmm() does not take argument 'REMl'"),
    ## ---- terms the data cannot tell apart
    list("grouping factor that is also a fixed effect (documented warning)",
         quote(lmm(y ~ x + g + (1 | g), d)), "warning",
         "random-effects term for 'g' is not identifiable: its effect(s) '(Intercept)' are combinations of the fixed effects ('g' also among the fixed-effects terms), so the variance(s) cannot be told from them"),
    list("random slope repeated by a fixed interaction (documented warning)",
         quote(glmm(cnt ~ x * g + (0 + x | g), d, family = poisson)), "warning",
         "its effect(s) 'x' are combinations of the fixed effects ('x:g' also among the fixed-effects terms)"),
    list("fixed slopes by group beside a random intercept are identifiable",
         quote(lmm(y ~ x:g + (1 | g), d)), "value", "^"),
    list("likelihood-ratio test of models with equal numbers of parameters (documented warning)",
         quote(anova(lmm(y ~ x + (1 | g), d), lmm(y ~ cnt + (1 | g), d))), "warning",
         "the same number of parameters, so these models are not nested"),
    ## ---- arguments of the methods
    list("simulate with no responses",
         quote(simulate(m, nsim = 0)), "error",
         "'nsim' must be a positive whole number"),
    list("bootstrap interval at a level above 1",
         quote(confint(bootstrap(m, 4, seed = 1), level = 2)), "error",
         "'level' must be a single number between 0 and 1"),
    list("drop1 with a misspelled argument",
         quote(drop1(m, tst = "Chisq")), "error",
         "drop1() does not take argument 'tst'"),
    list("add1 with a misspelled argument",
         quote(add1(m, ~ . + h, tst = "Chisq")), "error",
         "add1() does not take argument 'tst'"),
    ## ---- internal messages that reached users
    list("nonlinear self-starting model with a data column missing",
         quote(nlmm(circumference ~ SSlogis(agex, Asym, xmid, scal), O,
                    random = Asym ~ 1 | Tree)),
         "error", "variable 'agex' of the model not found in 'data'"),
    list("nonlinear model with a missing data column named like a function",
         quote(nlmm(circumference ~ Asym / (1 + exp((xmid - t) / scal)), O,
                    fixed = Asym + xmid + scal ~ 1, random = Asym ~ 1 | Tree,
                    start = c(Asym = 192, xmid = 728, scal = 348))),
         "error", "variable 't' of the model not found in 'data'"),
    list("nonlinear model, not self-starting, with a data column missing and no start",
         quote(nlmm(circumference ~ Asym / (1 + exp((xmid - agex) / scal)), O,
                    random = Asym ~ 1 | Tree)),
         "error", "here taken to be 'Asym', 'xmid', 'agex', 'scal' (the variables of the model that 'data' does not hold)"),
    list("nonlinear model with aliased columns of a parameter",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                    transform(O, a1 = rep(1:5, 7), a2 = 2 * rep(1:5, 7)),
                    fixed = list(Asym ~ a1 + a2, xmid + scal ~ 1),
                    random = Asym ~ 1 | Tree, start = c(192, 0, 0, 728, 348))),
         "error", "the fixed-effects formula of parameter 'Asym' gives aliased or constant column(s) 'a2'"),
    list("nonlinear model with a constant covariate of a parameter",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                    transform(O, k = 3), fixed = list(Asym ~ 1, xmid ~ k, scal ~ 1),
                    random = Asym ~ 1 | Tree, start = c(192, 728, 0, 348))),
         "error", "parameter 'xmid' gives aliased or constant column(s) 'k'"),
    list("nested grouping whose outer factor has one level",
         quote(lmm(y ~ x + (1 | f/g), transform(d, f = factor("a")))),
         "error", "grouping factor 'f' has only one level: the nested term '(1 | f/g)' stands for '(1 | f) + (1 | f:g)'"),
    list("nonlinear model with a nested grouping whose outer factor has one level",
         quote(nlmm(circumference ~ SSlogis(age, Asym, xmid, scal),
                    transform(O, f = factor("a")), random = Asym ~ 1 | f/Tree)),
         "error", "the nested term '(1 | f/Tree)' stands for '(1 | f) + (1 | f:Tree)'"),
    list("sparse GLM with an aliased column (documented message, column dropped)",
         quote(sparse_glm(cnt ~ x + x2 + g, transform(d, x2 = 2 * x), family = poisson)),
         "message", "model matrix is rank deficient: dropping 1 column(s): x2"))

## Runs one row in a child: the outcome ("error", "warning" or "value"),
## the messages, and whether a fitted value could be printed.
bad_input_child <- function(setup, code) {
    suppressPackageStartupMessages(library(ruvo))
    env <- new.env(parent = globalenv())
    suppressMessages(eval(setup, env))
    warns <- msgs <- character(0)
    out <- withCallingHandlers(
        tryCatch({
            v <- eval(code, env)
            utils::capture.output(print(v))
            list(kind = "value", msg = "")
        }, error = function(e) list(kind = "error", msg = conditionMessage(e))),
        warning = function(w) {
            warns <<- c(warns, conditionMessage(w))
            invokeRestart("muffleWarning")
        },
        message = function(m) {
            msgs <<- c(msgs, conditionMessage(m))
            invokeRestart("muffleMessage")
        })
    if (out$kind == "value" && length(warns)) out$kind <- "warning"
    else if (out$kind == "value" && length(msgs)) out$kind <- "message"
    out$warnings <- warns
    out$messages <- msgs
    out
}

test_that("bad input ends in a clear error or a documented warning, never a crash or a hang", {
    skip_if_not_installed("callr")
    rows <- bad_input_rows
    ## children in batches, in parallel
    batch <- 8L
    results <- vector("list", length(rows))
    for (start in seq(1L, length(rows), by = batch)) {
        idx <- start:min(start + batch - 1L, length(rows))
        procs <- lapply(idx, function(i)
            callr::r_bg(bad_input_child,
                        args = list(bad_input_setup, rows[[i]][[2L]]),
                        libpath = .libPaths(), package = FALSE))
        for (k in seq_along(idx)) {
            p <- procs[[k]]
            p$wait(120000)
            results[[idx[k]]] <- if (p$is_alive()) {
                p$kill()
                list(kind = "hang", msg = "no answer within 120 s")
            } else tryCatch(p$get_result(), error = function(e)
                list(kind = "crash",
                     msg = paste(conditionMessage(e), p$get_exit_status())))
        }
    }
    for (i in seq_along(rows)) {
        row <- rows[[i]]
        res <- results[[i]]
        want <- row[[3L]]
        pat <- row[[4L]]
        got <- switch(want, warning = paste(res$warnings, collapse = " | "),
                      message = paste(res$messages, collapse = " | "),
                      res$msg)
        info <- sprintf("row %d (%s): %s [%s]", i, row[[1L]], res$kind, got)
        expect_identical(res$kind, want, info = info)
        if (identical(res$kind, want)) {
            if (startsWith(pat, "^")) expect_match(got, pat, info = info)
            else expect_true(grepl(pat, got, fixed = TRUE), info = info)
        }
    }
    ## under the memory check the rows also run in this process, so that
    ## the error paths they take are checked for memory faults and leaks
    if (nzchar(Sys.getenv("RUVO_MEMCHECK"))) {
        env0 <- new.env(parent = globalenv())
        suppressMessages(eval(bad_input_setup, env0))
        for (i in seq_along(rows)) {
            env <- new.env(parent = env0)
            r <- tryCatch(suppressWarnings(suppressMessages({
                v <- eval(rows[[i]][[2L]], env)
                utils::capture.output(print(v))
                "value"
            })), error = function(e) "error")
            expect_true(r %in% c("value", "error"))
        }
    }
    ## the table's results, for the report
    if (nzchar(Sys.getenv("RUVO_SHOW_TABLE"))) {
        cat("\n")
        for (i in seq_along(rows))
            cat(sprintf("%2d | %-55s | %-7s | %s\n", i, rows[[i]][[1L]],
                        results[[i]]$kind,
                        substr(gsub("\n", " ", switch(results[[i]]$kind,
                            warning = paste(results[[i]]$warnings, collapse = " | "),
                            message = paste(results[[i]]$messages, collapse = " | "),
                            results[[i]]$msg)), 1, 110)))
    }
})
