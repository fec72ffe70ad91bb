## Every diagnostic plot is drawn to a PNG file that must exist and not be
## blank: larger than an empty page drawn on the same device.

png_of <- function(file, expr, width = 600, height = 500) {
    grDevices::png(file, width = width, height = height)
    on.exit(grDevices::dev.off())
    force(expr)
    invisible(file)
}

is_png <- function(file)
    identical(readBin(file, "raw", 8L),
              as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))

test_that("each plot renders to a PNG that is not blank", {
    skip_if_not(capabilities("png"), "no PNG device")
    dir <- tempfile("plots")
    dir.create(dir)
    blank <- png_of(file.path(dir, "blank.png"), graphics::plot.new())
    orth <- as.data.frame(nlme::Orthodont)
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    set.seed(2)
    n <- 2400
    d <- data.frame(g = factor(sprintf("unit%03d", sample(400, n, TRUE))),
                    x = rnorm(n))
    d$y <- 1 + d$x + rnorm(400)[d$g] + rnorm(n)
    d$b <- rbinom(n, 1, plogis(d$x + 0.5 * rnorm(400)[d$g]))
    big <- lmm(y ~ x + (1 | g), d)
    mid <- lmm(y ~ x + (1 | g), d[d$g %in% levels(d$g)[1:100], ])
    gb <- glmm(b ~ x + (1 | g), d, family = binomial)
    cases <- list(
        resid = quote(plot(fm)),
        caterpillar_27 = quote(plot(fm, type = "ranef")),
        caterpillar_100_thinned = quote(plot(mid, type = "ranef")),
        caterpillar_400_ends = quote(plot(big, type = "ranef")),
        caterpillar_400_thin = quote(plot(big, type = "ranef", labels = "thin")),
        qq_residuals = quote(qqnorm(fm)),
        qq_ranef = quote(qqnorm(fm, type = "ranef")),
        qq_ranef_type = quote(plot(fm, type = "qqranef")),
        by_group = quote(plot(fm, type = "group")),
        by_group_100 = quote(plot(mid, type = "group")),
        binned = quote(plot(gb, type = "binned")))
    for (nm in names(cases)) {
        f <- file.path(dir, paste0(nm, ".png"))
        png_of(f, eval(cases[[nm]]))
        expect_true(file.exists(f) && is_png(f), info = nm)
        expect_gt(file.size(f), 3 * file.size(blank), label = nm)
    }
})

test_that("labels are chosen by how many levels fit", {
    ns <- asNamespace("ruvo")
    expect_identical(ns$label_mode("auto", 20, 40), "all")
    expect_identical(ns$label_mode("auto", 100, 40), "thin")
    expect_identical(ns$label_mode("auto", 1000, 40), "ends")
    expect_identical(ns$label_mode("none", 10, 40), "none")
    ## thinned labels fit and keep the first level
    r <- ns$label_rows(1000, 40, "thin")
    expect_lte(length(r), 40)
    expect_equal(r[1], 1)
})

test_that("binned residuals: bins by fitted probability, weighted means", {
    gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
               family = binomial)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    tab <- plot(gm, type = "binned", bins = 4)
    expect_identical(nrow(tab), 4L)
    expect_identical(sum(tab$n), nrow(esoph))
    ## the lowest bin by hand: the 22 smallest fitted probabilities
    mu <- fitted(gm)
    tot <- esoph$ncases + esoph$ncontrols
    i <- order(mu)[1:22]
    y <- esoph$ncases[i] / tot[i]
    expect_equal(tab$residual[1], sum(tot[i] * (y - mu[i])) / sum(tot[i]))
    expect_equal(tab$se[1], sqrt(sum(tot[i] * mu[i] * (1 - mu[i]))) / sum(tot[i]))
    fm <- lmm(distance ~ age + (1 | Subject), nlme::Orthodont)
    expect_error(plot(fm, type = "binned"), "binomial")
    expect_error(plot(fm, type = "ranef", factor = "nope"), "Subject")
})

test_that("every plot leaves the graphical parameters as it found them", {
    orth <- as.data.frame(nlme::Orthodont)
    fm <- lmm(distance ~ age + Sex + (1 + age | Subject), orth)
    gm <- glmm(cbind(ncases, ncontrols) ~ tobgp + (1 | agegp), esoph,
               family = binomial)
    set.seed(1)
    s <- mcmc_sample(fm, 20, progress = FALSE)
    pr <- profile(lmm(distance ~ age + (1 | Subject), orth),
                  which = c("sigma", "age"))
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    ## margins and layout the user set beforehand
    graphics::par(mar = c(6, 5, 2, 2), mfrow = c(1, 1), cex = 0.9)
    p0 <- graphics::par(no.readonly = TRUE)
    ## the coordinates and axis ticks of the last panel, and whether a page
    ## is open, change with any plot
    drawn <- c("usr", "xaxp", "yaxp", "new")
    cases <- list(quote(plot(fm)), quote(plot(fm, type = "ranef")),
                  quote(plot(fm, type = "ranef", labels = "ends", nends = 3)),
                  quote(plot(fm, type = "qq")), quote(plot(fm, type = "qqranef")),
                  quote(plot(fm, type = "group")),
                  quote(plot(gm, type = "binned")), quote(qqnorm(fm)),
                  quote(qqnorm(fm, type = "ranef")), quote(plot(s)),
                  quote(plot(pr)))
    for (cl in cases) {
        graphics::par(p0)
        before <- graphics::par(no.readonly = TRUE)
        eval(cl)
        after <- graphics::par(no.readonly = TRUE)
        keep <- setdiff(names(before), drawn)
        changed <- keep[!mapply(identical, before[keep], after[keep])]
        expect_identical(changed, character(0), info = paste(deparse1(cl), paste(changed, collapse = " ")))
    }
})
