// Stand-in for the express-data-path links until their owner exists: none
// can hold a program yet.
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>

int xdp_link_create(const bpf_cmd_attr *, bpf_prog *) { return -EOPNOTSUPP; }
