# Module objects: the ELF checks, section layout and relocation steps.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/module/elf.cpp
    ${ROOT}/arch/powerpc/kernel/module_32.cpp)
# Firmware names, the paths built from them and the request-flag rules.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/base/firmware_name.cpp ${ROOT}/drivers/base/firmware_rules.cpp)
