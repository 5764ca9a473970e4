# The entropy pool, the fast generator and the hardware-random core need
# interrupts, timers, the scheduler and user-memory iterators, which exist
# only as seams (tests/host/seam/seam_random.cpp); host_names_random.h
# renames those and the three public names other areas' fakes define.
set(MORVU_RANDOM_SOURCES ${ROOT}/drivers/char/random.cpp ${ROOT}/lib/prandom.cpp
    ${ROOT}/drivers/char/hw_random/core.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_RANDOM_SOURCES}
    ${ROOT}/drivers/char/misc.cpp ${ROOT}/drivers/char/random_dev.cpp)
set_source_files_properties(${MORVU_RANDOM_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/seam/host_names_random.h")
set_source_files_properties(${CMAKE_SOURCE_DIR}/seam/seam_random.cpp PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/seam/host_names_random.h")
