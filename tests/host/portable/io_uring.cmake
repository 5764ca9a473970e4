# io_uring: ring sizes and offsets, the CQ and its overflow list, the opcode
# table and the SQE checks; the io-wq pools over fake worker threads
# (tests/host/seam/seam_io_wq.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/io_uring/ring_layout.cpp
    ${ROOT}/io_uring/opdef.cpp
    ${ROOT}/io_uring/io-wq.cpp
    ${ROOT}/io_uring/io-wq_worker.cpp
    ${ROOT}/io_uring/rsrc.cpp)
