// SYN cookies over IPv6 from any SYN: the cookie made for a SYN is
// accepted with the MSS class it chose during its minute and the next and
// refused from the second minute on; whatever other ACK is checked (other
// addresses, ports, sequence or cookie bits), the answer is 0 or one of
// the four classes.
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/tcp_ipv6.h>
#include <morvu/jiffies.h>

void seam_jiffies_set(u32 value);

namespace {

bool is_class(int mss) { return mss == 0 || mss == 1220 || mss == 1420 || mss == 1440 || mss == 8940; }

struct hdrs {
    ipv6hdr ih;
    tcphdr th;
};

int check(hdrs h, u32 seq_plus_one, u32 cookie)
{
    h.th.seq = cpu_to_be32(seq_plus_one);
    return __cookie_v6_check(&h.ih, &h.th, cookie);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 16 + 16 + 2 + 2 + 4 + 2 + 4 + 1 + 8)
        return 0;
    hdrs h{};
    memcpy(h.ih.saddr.s6_addr, data, 16);
    memcpy(h.ih.daddr.s6_addr, data + 16, 16);
    memcpy(&h.th.source, data + 32, 2);
    memcpy(&h.th.dest, data + 34, 2);
    u32 seq, start;
    u16 mss;
    memcpy(&seq, data + 36, 4);
    memcpy(&mss, data + 40, 2);
    memcpy(&start, data + 42, 4);
    const u8 how = data[46];
    u32 other;
    memcpy(&other, data + 47, 4);
    u32 later;
    memcpy(&later, data + 51, 4);
    h.th.seq = cpu_to_be32(seq);

    u16 got = mss;
    const u32 cookie = __cookie_v6_init_sequence(&h.ih, &h.th, &got); // at whatever time the clock shows
    if (!is_class(got) || got == 0 || got > (mss < 1220 ? 1220 : mss))
        abort();

    // Within its own minute or the next: accepted with its class; from
    // the second minute on, refused. The clock stays clear of its wrap.
    start %= 0x40000000u;
    seam_jiffies_set(start);
    u16 got2 = mss;
    const u32 made = __cookie_v6_init_sequence(&h.ih, &h.th, &got2);
    if (got2 != got)
        abort();
    const u32 age = later % (180 * HZ);
    seam_jiffies_set(start + age);
    const u32 minutes = (start + age) / (60 * HZ) - start / (60 * HZ);
    const int back = check(h, seq + 1, made);
    if (minutes <= 1 ? back != got2 : back != 0)
        abort();

    // Another ACK: any answer is a class or 0.
    seam_jiffies_set(start);
    hdrs m = h;
    switch (how % 6) {
    case 0:
        m.ih.saddr.s6_addr[other % 16] ^= (u8)(1 + (other >> 8) % 255);
        break;
    case 1:
        m.ih.daddr.s6_addr[other % 16] ^= (u8)(1 + (other >> 8) % 255);
        break;
    case 2:
        m.th.source ^= (u16)(1 + other % 0xffff);
        break;
    case 3:
        m.th.dest ^= (u16)(1 + other % 0xffff);
        break;
    case 4:
        break;
    default:
        break;
    }
    const u32 ack_cookie = how % 6 == 4 ? cookie ^ (1 + other % 0xffffff) : (how % 6 == 5 ? other : cookie);
    const u32 ack_seq = how % 6 == 5 ? later : seq + 1;
    if (!is_class(check(m, ack_seq, ack_cookie)))
        abort();
    for (size_t off = 55; off + 4 <= size; off += 4) {
        u32 c;
        memcpy(&c, data + off, 4);
        if (!is_class(check(h, seq + 1, c)))
            abort();
    }
    return 0;
}
