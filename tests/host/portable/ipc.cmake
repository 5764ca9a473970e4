# System V IPC: the registry, name spaces and message queues, under the
# name-space code that names them.
file(GLOB MORVU_HOST_IPC_SOURCES CONFIGURE_DEPENDS ${ROOT}/ipc/*.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_HOST_IPC_SOURCES})
