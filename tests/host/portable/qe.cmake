# The QUICC Engine: core, MURAM, interrupt controller, pin ports, UCC
# channels and GPIO banks, against the register model of tests/host/qe.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/soc/fsl/qe/*.cpp)
