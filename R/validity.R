## Validity methods of the model and sample classes: the compiled checks
## return TRUE or the message of the first inconsistency found.
setValidity("mer", function(object) .Call(C_mer_validate, object))
setValidity("merMCMC", function(object) .Call(C_merMCMC_validate, object))
