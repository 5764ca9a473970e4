// Stand-in for the classic-filter compiler's free routine: no native
// images are made yet, so there is only the program's memory.
#include <morvu/bpf.h>

void bpf_cbpf_jit_free(bpf_prog *prog) { bpf_prog_free_memory(prog); }
