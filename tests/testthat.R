library(testthat)
library(ruvo)
test_check("ruvo")
