// Host builds carry no pipe files: a FIFO inode's operations exist so the
// inode code links, and its open fails.
#include <morvu/fs.h>
#include <morvu/pipe.h>
#include <morvu/errno.h>

static int seam_fifo_open(inode *, file *) { return -ENXIO; }

constinit const file_operations pipe_file_ops = {.open = seam_fifo_open};
