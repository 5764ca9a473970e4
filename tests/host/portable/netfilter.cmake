# The netfilter hook core, logging, queueing, socket-option ranges and the
# family helpers.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/net/netfilter/*.cpp)
