// Stand-ins for device offload and trampolines: no program is bound to a
// device and none has a trampoline yet.
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>

void bpf_offload_prog_destroy(bpf_prog *) {}
int bpf_offload_prog_compile(bpf_prog *) { return -EINVAL; }
void bpf_trampoline_release(void *) {}
// No device offers offload.
int bpf_prog_offload_init(bpf_prog *, u32) { return -EINVAL; }
