# The SoC PCI controller's windows and configuration access, on a register
# model, with the early accessors and the core's configuration stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/sysdev/fsl_pci.cpp
    ${ROOT}/arch/powerpc/kernel/pci_hooks.cpp
    ${ROOT}/drivers/pci/access_standin.cpp)
