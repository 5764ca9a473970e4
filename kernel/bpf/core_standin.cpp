// Stand-in for BPF program images until the BPF core exists: there are none.
#include <morvu/extable.h>

const exception_entry *bpf_extable_search(unsigned long) { return nullptr; }
bool bpf_address_in_image(unsigned long) { return false; }
