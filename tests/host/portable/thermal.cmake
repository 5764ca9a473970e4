# The thermal core and the step-wise governor; the power-off hook is the
# test's own (tests/host/thermal).
file(GLOB MORVU_HOST_THERMAL_SOURCES CONFIGURE_DEPENDS ${ROOT}/drivers/thermal/*.cpp)
list(REMOVE_ITEM MORVU_HOST_THERMAL_SOURCES ${ROOT}/drivers/thermal/thermal_poweroff.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_HOST_THERMAL_SOURCES})
