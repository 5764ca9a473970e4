# The firmware-node property interface and the property entries of software
# nodes.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/base/property.cpp
    ${ROOT}/drivers/base/swnode.cpp)
