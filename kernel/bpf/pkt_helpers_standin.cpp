// Stand-in until the network core's packet helpers exist: no helper of
// this system moves or resizes packet data yet.
#include <morvu/bpf_vchecks.h>

bool bpf_helper_changes_packet(u64 (*)(u64, u64, u64, u64, u64)) { return false; }
