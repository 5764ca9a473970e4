// Arbitrary frames through the PTP classifier and header finder: the class
// is 0 or one of the six carriers with a version nibble, and a header found
// lies wholly inside the frame's data.
#include "fuzz_skb.h"
#include <net/ptp_classify.h>
#include <net/filter_classic.h>
#include <morvu/bpf_prog.h>

extern classic_filter_program *ptp_insns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true); // the classifier program needs the per-CPU areas
    static bool built;
    if (!built) {
        ptp_classifier_setup();
        // The runner lives in page-allocator memory, which the leak checker
        // does not scan: its record stays reachable from here.
        static void *runner_aux = ptp_insns->runner->aux;
        (void)runner_aux;
        built = true;
    }
    if (size < 1 || size > 2048)
        return 0;
    // Byte 0 splits the frame between linear part and fragments.
    skbuff *skb = fuzz_skb_from(data + 1, size - 1, 16, data[0] * 8, 64);
    skb->mac_hdr = (u16)(skb->data - skb->head);
    const unsigned int c = ptp_classify_raw(skb);
    static const unsigned int carriers[] = {0x10, 0x20, 0x40, 0x90, 0xA0, 0xC0};
    bool known = c == 0;
    for (unsigned int k : carriers)
        known |= (c & ~0xfu) == k;
    if (!known)
        abort();
    for (unsigned int type : {c, (unsigned int)data[0]}) {
        const u8 *h = ptp_parse_header(skb, type);
        if (h && (h < skb->data || h + PTP_HEADER_LEN > skb->data + skb_headlen(skb)))
            abort();
    }
    kfree_skb(skb);
    return 0;
}
