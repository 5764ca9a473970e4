# Open files: the open-flag builders, descriptor tables and status layouts.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/open.cpp
    ${ROOT}/fs/stat.cpp
    ${ROOT}/fs/file.cpp)
