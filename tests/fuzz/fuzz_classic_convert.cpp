// Fuzzed bytes as a checked classic program and a packet: the program
// translated and run by the BPF interpreter must return what the classic
// interpreter returns, and every step must stay inside the translation.
#include "fuzz_skb.h"
#include "classic_gen.h"
#include "../oracle/classic_oracle.h"
#include <net/filter_classic.h>
#include <morvu/bpf.h>
#include <morvu/netdevice.h>
#include "../../kernel/bpf/interp_sandbox.h"

namespace {

const bpf_insn *run_first, *run_end;
bool step_inside(const bpf_insn *insn)
{
    if (insn < run_first || insn >= run_end)
        abort();
    return true;
}
const bpf_interp_sandbox hooks = {step_inside, nullptr, nullptr, nullptr, [](u8) { abort(); }};

net_device dev;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true);
    if (size < 3)
        return 0;
    const unsigned int n = data[0] % 48 + 1, linear = data[1], flags = data[2];
    data += 3;
    size -= 3;
    std::vector<sock_filter> prog = classic_gen::program(data, size, n);
    if (classic_filter_check(prog.data(), n))
        return 0; // out-of-range jumps and unstored words: not this target's subject

    sock_fprog fprog = {(u16)n, prog.data()};
    classic_filter_program *fp;
    if (bpf_prog_create(&fp, &fprog))
        abort();
    skbuff *skb = fuzz_skb_from(data, size, 16, linear, 24);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, (int)(flags % 20));
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = (flags & 0x80) ? &dev : nullptr;
    dev.ifindex = 7;
    dev.type = 1;
    skb->mark = 0x80000000u | flags;
    skb->pkttype = flags & 7;
    skb->vlan_tag_present = (flags >> 3) & 1;

    const u32 want = classic_filter_run(prog.data(), n, skb);
    run_first = fp->runner->insnsi;
    run_end = run_first + fp->runner->len;
    bpf_interp_sandbox_hooks = &hooks;
    const u32 got = classic_filter_program_run(fp, skb);
    bpf_interp_sandbox_hooks = nullptr;
    if (got != want)
        abort();
    bpf_prog_destroy(fp);
    kfree_skb(skb);
    return 0;
}
