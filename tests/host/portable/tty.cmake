# The terminal layer: disciplines, N_TTY, flip buffers, settings and
# speeds, over the sleeping locks and workqueues of the seam, with the
# process-group signalling stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/tty/*.cpp
    ${ROOT}/kernel/signal_pgrp_standin.cpp
    ${ROOT}/fs/sync_standin.cpp)
