// Stand-ins for the hooks that programs are attached to until their owners
// exist: network-namespace attachment and links, express-data-path links
// and iterator links. None can hold a program yet.
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>

int netns_bpf_prog_attach(const bpf_cmd_attr *, bpf_prog *) { return -EOPNOTSUPP; }
int netns_bpf_prog_detach(const bpf_cmd_attr *, u32) { return -EOPNOTSUPP; }
int netns_bpf_prog_query(const bpf_cmd_attr *, bpf_cmd_attr __user *) { return -EOPNOTSUPP; }
int netns_bpf_link_create(const bpf_cmd_attr *, bpf_prog *) { return -EOPNOTSUPP; }
int xdp_link_create(const bpf_cmd_attr *, bpf_prog *) { return -EOPNOTSUPP; }
