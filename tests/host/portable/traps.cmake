# Traps and emulation: the instruction emulation and the SPE floating-point
# completion are portable; their memory and SPE state go through the seam.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/lib/sstep.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/math-emu/spe_soft.cpp
    ${ROOT}/arch/powerpc/math-emu/math_efp.cpp)
