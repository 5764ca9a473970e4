# The SoC PCI controller's windows and configuration access, on a register
# model; the host-bridge records, the early accessors and the core's
# stand-ins.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/sysdev/fsl_pci.cpp
    ${ROOT}/arch/powerpc/kernel/pci_hooks.cpp
    ${ROOT}/arch/powerpc/kernel/pci_common.cpp
    ${ROOT}/arch/powerpc/kernel/pci_mmap.cpp
    ${ROOT}/arch/powerpc/kernel/pci_of_scan.cpp
    ${ROOT}/arch/powerpc/platforms/85xx/tl_duz4900_wmac.cpp
    ${ROOT}/arch/powerpc/sysdev/fsl_lbc.cpp
    ${ROOT}/drivers/pci/access.cpp
    ${ROOT}/drivers/pci/iomap.cpp
    ${ROOT}/drivers/pci/of.cpp
    ${ROOT}/drivers/pci/pci-driver.cpp
    ${ROOT}/drivers/pci/pci.cpp
    ${ROOT}/drivers/pci/search.cpp
    ${ROOT}/drivers/pci/slot.cpp
    ${ROOT}/drivers/pci/vpd.cpp
    ${ROOT}/drivers/pci/probe.cpp
    ${ROOT}/drivers/pci/setup-bus.cpp
    ${ROOT}/drivers/pci/setup-res.cpp
    ${ROOT}/drivers/pci/proc.cpp
    ${ROOT}/drivers/pci/pci-sysfs.cpp
    ${ROOT}/drivers/pci/config_copy.cpp
    ${ROOT}/drivers/pci/mmap.cpp
    ${ROOT}/drivers/pci/rom.cpp
    ${ROOT}/drivers/pci/host-bridge.cpp
    ${ROOT}/drivers/pci/device.cpp
    ${ROOT}/drivers/pci/bus.cpp
    ${ROOT}/drivers/pci/pm.cpp
    ${ROOT}/drivers/pci/state.cpp
    ${ROOT}/drivers/pci/reset.cpp
    ${ROOT}/drivers/pci/vc.cpp
    ${ROOT}/drivers/pci/quirks-reset.cpp
    ${ROOT}/drivers/pci/quirks.cpp
    ${ROOT}/drivers/pci/irq.cpp
    ${ROOT}/drivers/pci/options.cpp
    ${ROOT}/drivers/pci/pcie-settings.cpp
    ${ROOT}/drivers/pci/pcie/*.cpp)

# The presence wait sleeps; the enumeration tests count the sleeps instead
# (tests/host/seam/seam_msleep.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC -Wl,--wrap=_Z6msleepj)
