## Data that several test files share: R's and the recommended packages'
## data sets as plain data frames.
orth <- as.data.frame(nlme::Orthodont)
oats <- as.data.frame(nlme::Oats)
