# The terminal layer: disciplines, N_TTY, flip buffers, settings and
# speeds, over the sleeping locks and workqueues of the seam (which
# records process-group signals).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/tty/*.cpp
)
