## Validity methods of the model and sample classes: the compiled checks
## return TRUE or the message of the first inconsistency found.
setValidity("mer", function(object) .Call(C_mer_validate, object))
setValidity("merMCMC", function(object) {
    ok <- .Call(C_merMCMC_validate, object)
    if (!isTRUE(ok)) return(ok)
    ch <- object@chains
    if (length(ch) > 1L || (length(ch) == 1L &&
                            (is.na(ch) || ch < 1L ||
                             length(object@deviance) %% ch != 0L)))
        return("Slot chains must be empty or a number of chains that divides the number of samples")
    TRUE
})
