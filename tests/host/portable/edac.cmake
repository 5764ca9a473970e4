# The EDAC framework, its memory-controller, device and PCI layers, and the
# SoC's DDR, L2 and PCI error drivers over the register model of
# tests/models.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/edac/*.cpp
    ${ROOT}/tests/models/mpc85xx_edac_model.cpp)
