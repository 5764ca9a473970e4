# Devpts: options, limits and the instance's index space.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/devpts/*.cpp)
