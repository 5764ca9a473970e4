# io_uring: ring sizes and offsets, the CQ and its overflow list, the opcode
# table and the SQE checks.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/io_uring/ring_layout.cpp
    ${ROOT}/io_uring/opdef.cpp)
