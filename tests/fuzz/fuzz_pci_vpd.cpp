// Random Vital Product Data behind the simulator's engine: the size found
// from the tags, reads at positions and counts from the input, and the tag
// and keyword searches over an exact-size heap copy (a read past it is
// caught). The size must be what the tags describe and never above the
// 32 KB the address register can reach; a read may only return bytes of
// the store, never issue an address with the write flag, and end inside
// the size; a search answers an offset inside what it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include "host_names.h"
#include "../host/pci/cfg_sim.h"
#include <morvu/pci.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <asm/pci-bridge.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

constexpr size_t vpd_max = 0x8000;

[[noreturn]] void fail(const char *what, long a, long b)
{
    fprintf(stderr, "%s: %#lx %#lx\n", what, a, b);
    __builtin_trap();
}

// What the tags describe, walked as the format defines it.
size_t tag_size(const std::vector<u8> &v)
{
    size_t off = 0;
    while (off < vpd_max) {
        u8 b = v[off];
        if (b & 0x80) {
            u8 item = b & 0x7f;
            if (item == 0x0f)
                return off;
            if ((item != 0x02 && item != 0x10 && item != 0x11) || off + 3 > vpd_max)
                return 0;
            off += 3 + (v[off + 1] | (size_t)v[off + 2] << 8);
        } else {
            off += (b & 7) + 1;
            if (b >> 3 == 0x0f)
                return off <= vpd_max ? off : vpd_max;
            if (b >> 3 != 0x02)
                return 0;
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    cfg_sim sim;
    cfg_sim_active = &sim;
    pci_hose hose = {};
    pci_bus bus = {};
    bus.sysdata = &hose;
    bus.ops = &cfg_sim_ops;
    pci_dev dev = {};
    dev.bus = &bus;
    dev.devfn = PCI_DEVFN(5, 0);
    dev.error_state = pci_channel_io_normal;
    strcpy(dev.name, "0000:00:05.0");
    cfg_sim_fn &f = sim.add(0, dev.devfn, 0x8086, 0x100e, 0x02000000);
    f.add_vpd(0x48);

    // Header: where the contents sit (the tail of the store is reachable
    // too), how many accesses the function answers, and two reads.
    const size_t at = (size_t)(data[0] | data[1] << 8) & (vpd_max - 8);
    const bool limited = data[2] & 1;
    f.vpd_ok = limited ? data[3] : 1 << 30;
    const u16 rpos[2] = {(u16)(data[4] << 8 | data[5]), (u16)(data[6] << 7)};
    data += 8;
    size -= 8;
    for (size_t i = 0; i < size && at + i < vpd_max; i++)
        f.vpd[at + i] = data[i];
    if (at) // the walk starts at 0: lead it to the contents with filler items
        for (size_t off = 0; off + 8 <= at; off += 8)
            f.vpd[off] = 0x17; // small item 2, seven data bytes

    if (vpd_record_create(&dev))
        fail("no record", 0, 0);
    static u8 buf[vpd_max + 8];
    ssize_t n = pci_read_vpd(&dev, 0, vpd_max + 8, buf);
    if (!limited) {
        size_t want = tag_size(f.vpd);
        if (want == 0 ? n != -EIO : n != (ssize_t)want)
            fail("size", n, (long)want);
    }
    if (n > (ssize_t)vpd_max)
        fail("size past the store", n, 0);
    if (n > 0 && memcmp(buf, f.vpd.data(), (size_t)n))
        fail("contents", n, 0);
    for (u16 p : rpos) {
        ssize_t got = pci_read_vpd(&dev, p, 300, buf);
        if (got > 300 || (got > 0 && (n <= 0 || p + got > n || memcmp(buf, f.vpd.data() + p, (size_t)got))))
            fail("read", p, got);
    }
    for (u32 a : f.vpd_addrs)
        if (a & 0x8000)
            fail("a read wrote", a, 0);

    // The searches over what the read returned, copied to its exact size.
    if (n > 0) {
        u8 *copy = static_cast<u8 *>(malloc((size_t)n));
        memcpy(copy, buf, (size_t)n);
        const unsigned len = (unsigned)n;
        for (u8 tag : {0x82, 0x90, 0x91, 0x78, 0x10}) {
            int off = pci_vpd_find_tag(copy, 0, len, tag);
            if (off == -ENOENT)
                continue;
            if (off < 0 || (unsigned)off >= len || ((tag & 0x80) && (unsigned)off + 3 > len))
                fail("tag", off, tag);
            if (!(tag & 0x80) || tag != 0x90)
                continue;
            // Keywords inside read-only data, bounded by the tag's length
            // cut to what was read.
            unsigned start = (unsigned)off + 3, klen = copy[off + 1] | copy[off + 2] << 8;
            if (start + klen > len)
                klen = len - start;
            for (const char *kw : {"PN", "SN", "RV"}) {
                int k = pci_vpd_find_info_keyword(copy, start, klen, kw);
                if (k != -ENOENT && (k < (int)start || (unsigned)k + 3 > start + klen || copy[k] != (u8)kw[0]))
                    fail("keyword", k, start);
            }
        }
        free(copy);
    }
    vpd_record_free(&dev);
    return 0;
}
