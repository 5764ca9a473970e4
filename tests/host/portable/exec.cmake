# Program loading: the script line, ELF checks, string room and auxiliary vector.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/binfmt_checks.cpp)
