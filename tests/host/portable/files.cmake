# Open files: the open-flag builders, descriptor tables and status layouts.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/open.cpp
    ${ROOT}/fs/stat.cpp
    ${ROOT}/fs/file.cpp
    ${ROOT}/fs/file_table.cpp
    ${ROOT}/fs/eventpoll.cpp
    ${ROOT}/fs/aio_ring.cpp
    ${ROOT}/fs/file_calls.cpp
    ${ROOT}/fs/read_write.cpp
    ${ROOT}/fs/open_calls.cpp
    ${ROOT}/fs/stat_calls.cpp
    ${ROOT}/fs/fcntl.cpp
    ${ROOT}/fs/coredump_name.cpp
    ${ROOT}/fs/ioctl_fiemap.cpp
    ${ROOT}/fs/iomap/apply.cpp
    ${ROOT}/fs/iomap/fiemap.cpp
    ${ROOT}/fs/iomap/seek.cpp
    ${ROOT}/fs/iomap/page_state.cpp
    ${ROOT}/fs/iomap/swapfile.cpp
    ${ROOT}/fs/statfs.cpp)
# The direct-I/O walks, for their fuzz target only.
set(MORVU_FUZZ_EXTRA_fuzz_dio_walk ${ROOT}/fs/direct-io.cpp ${ROOT}/fs/iomap/direct-io.cpp)
