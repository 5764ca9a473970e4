// Stand-ins for the hooks that programs are attached to until their owners
// exist: express-data-path links and iterator links. None can hold a
// program yet.
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>

int xdp_link_create(const bpf_cmd_attr *, bpf_prog *) { return -EOPNOTSUPP; }
