// Stand-in for trampolines: no program has one yet.
#include <morvu/bpf_prog.h>

void bpf_trampoline_release(void *) {}
