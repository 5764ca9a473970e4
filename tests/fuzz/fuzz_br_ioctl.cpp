// The old bridge commands with fuzzed argument words: the device-private
// set (four words) and the device-less get commands (three words), with
// capacities, skips and port numbers from the input, buffers that fault or
// not and callers with or without the capability. Counts follow the
// clamps, nothing is written past what a command returns, refused changes
// leave the bridge as it was, and nothing stays allocated.
#include "fuzz_bridge.h"
#include "seam_uaccess.h"
#include <sys/mman.h>
#include <net/dev_ioctl.h>
#include <morvu/errno.h>

extern bool seam_capable;

using namespace fuzz_br;

namespace
{

constexpr size_t BUF = 16384, GUARD = 256, FAULT = 4096;
constexpr u8 FILL = 0xa5;

struct low_memory {
    u8 *args;  // argument words
    u8 *buf;   // what commands copy out, then a guard
    u8 *fault; // copies touching it fail
};

low_memory *memory()
{
    static low_memory m;
    if (m.args)
        return &m;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    const size_t len = 4096 + BUF + GUARD + FAULT;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    // Argument words are 32 bits: the memory must lie below 4 GiB.
    if (p == MAP_FAILED || (uintptr_t)p + len > 0xffffffffu)
        abort();
    m.args = static_cast<u8 *>(p);
    m.buf = m.args + 4096;
    m.fault = m.buf + BUF + GUARD;
    return &m;
}

u32 word_of(const void *p) { return (u32)(uintptr_t)p; }

u32 be_word(const uint8_t *d) { return (u32)d[0] << 24 | (u32)d[1] << 16 | (u32)d[2] << 8 | d[3]; }

// Nothing written at or past byte n of the buffer.
void check_untouched_from(const low_memory *m, size_t n)
{
    for (size_t i = n; i < BUF + GUARD; i++)
        if (m->buf[i] != FILL)
            abort();
}

struct bridge_values {
    unsigned long fd, ht, ma, at;
    u8 prio[2];
    u32 stp;
    u8 port_prio[NPORTS];
    u32 port_cost[NPORTS];
    bool operator==(const bridge_values &) const = default;
};

bridge_values values()
{
    bridge_values v = {br->bridge_forward_delay, br->bridge_hello_time, br->bridge_max_age, br->ageing_time,
                       {br->bridge_id_.prio[0], br->bridge_id_.prio[1]}, br->stp_state, {}, {}};
    for (int i = 0; i < NPORTS; i++) {
        v.port_prio[i] = ports[i].priority;
        v.port_cost[i] = ports[i].path_cost;
    }
    return v;
}

unsigned int entries_with_port()
{
    unsigned int n = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        n += f->dst != nullptr && !br_fdb_has_expired(br, f);
    return n;
}

} // namespace

// Input: a flag byte (bit 0 privileged, bit 1 the output pointer faults,
// bit 2 the argument words fault, bit 3 the device-less entry), four
// big-endian argument words, then source addresses to learn, six bytes
// each, on the port their first byte picks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    // Entries live for the default five minutes; the clock stands still.
    br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
    if (size < 17 || size > 17 + 6 * 64)
        return 0;
    low_memory *m = memory();
    const u8 flags = data[0];
    u32 w[4];
    for (int i = 0; i < 4; i++)
        w[i] = be_word(data + 1 + 4 * i);
    const bool deviceless = flags & 8;
    const bool out_faults = flags & 2;
    const bool args_fault = flags & 4;
    const u32 cmd = w[0];
    // Changes the harness cannot carry out (ports by index, the spanning
    // tree's mode, priorities and costs, the ageing work) are only
    // checked for their refusal.
    const bool harness_change = !deviceless && (cmd == 4 || cmd == 5 || cmd == 11 || (cmd >= 14 && cmd <= 17));
    // Only the two read commands of the device-less entry: the others
    // register bridges.
    if (deviceless && cmd > 1)
        return 0;
    const bool privileged = (flags & 1) && !harness_change;

    local_bh_disable();
    rcu_read_lock();
    for (size_t off = 17; off + 6 <= size; off += 6) {
        u8 mac[6];
        memcpy(mac, data + off, 6);
        mac[0] &= 0xfe;
        if (!is_valid_ether_addr(mac))
            continue;
        br_fdb_learn(br, &ports[data[off] % NPORTS], mac, 0, 0);
    }
    rcu_read_unlock();
    local_bh_enable();
    const unsigned int live = entries_with_port();

    memset(m->buf, FILL, BUF + GUARD);
    if (out_faults)
        w[1] = word_of(m->fault);
    else if (cmd == 6 || cmd == 7 || cmd == 13 || cmd == 18 || (deviceless && cmd == 1))
        w[1] = word_of(m->buf);
    memcpy(m->args, w, sizeof(w));
    const bridge_values before = values();
    const long objects_before = seam_live_objects();

    seam_capable = privileged;
    seam_set_user_fault_range(args_fault ? m->args : m->fault, args_fault ? 16 : FAULT);
    int ret;
    rtnl_lock();
    if (deviceless) {
        ret = br_deviceless_ioctl(&init_net, 0x8940, m->args);
    } else {
        ifreq_record ifr = {};
        memcpy(ifr.ifr_name, brdev->name, IFNAMSIZ);
        const u32 a = word_of(m->args);
        memcpy(ifr.ifr_data, &a, 4);
        ret = br_dev_ioctl_entry(brdev, &ifr, 0x89F0);
    }
    rtnl_unlock();
    seam_set_user_fault_range(nullptr, 0);
    seam_capable = true;

    if (args_fault) {
        if (ret != -EFAULT || !(values() == before))
            abort();
        check_untouched_from(m, 0);
    } else if (deviceless) {
        if (cmd == 0 && ret != 1)
            abort();
        if (cmd == 1) {
            if (w[2] >= 2048) {
                if (ret != -ENOMEM)
                    abort();
            } else if (ret < 0 ? ret != -EFAULT || !out_faults : ret > (int)w[2] || (ret > 0 && out_faults)) {
                abort();
            }
            check_untouched_from(m, ret > 0 ? 4 * (size_t)ret : 0);
        }
    } else {
        switch (cmd) {
        case 6:
            if (ret != (out_faults ? -EFAULT : 0))
                abort();
            check_untouched_from(m, out_faults ? 0 : 72);
            break;
        case 7: {
            const s32 cap = (s32)w[2];
            const int want = cap < 0 ? -EINVAL : out_faults ? -EFAULT : cap == 0 ? 256 : cap > 1024 ? 1024 : cap;
            if (ret != want)
                abort();
            if (ret > 0) {
                const s32 *slot = reinterpret_cast<const s32 *>(m->buf);
                for (int i = 0; i < ret; i++) {
                    const s32 expect = i >= 1 && i <= NPORTS ? pdevs[i - 1]->ifindex : 0;
                    if (slot[i] != expect)
                        abort();
                }
            }
            check_untouched_from(m, ret > 0 ? 4 * (size_t)ret : 0);
            break;
        }
        case 13: {
            const bool exists = w[2] >= 1 && w[2] <= NPORTS;
            if (ret != (!exists ? -EINVAL : out_faults ? -EFAULT : 0))
                abort();
            check_untouched_from(m, ret == 0 ? 48 : 0);
            break;
        }
        case 18: {
            const unsigned int cap = w[2] < 256 ? w[2] : 256;
            const unsigned int left = w[3] < live ? live - w[3] : 0;
            const unsigned int most = cap < left ? cap : left;
            if (ret < 0 ? ret != -EFAULT || !out_faults || most == 0 : (unsigned int)ret != most || (ret > 0 && out_faults))
                abort();
            if (ret > 0) {
                const auto *r = reinterpret_cast<const bridge_fdb_legacy *>(m->buf);
                for (int i = 0; i < ret; i++)
                    if (r[i].port_no < 1 || r[i].port_no > NPORTS)
                        abort();
            }
            check_untouched_from(m, ret > 0 ? 16 * (size_t)ret : 0);
            break;
        }
        case 4: case 5: case 8: case 9: case 10: case 11: case 14: case 15: case 16: case 17:
            if (!privileged) {
                if (ret != -EPERM || !(values() == before))
                    abort();
            } else if (ret != 0 && !(values() == before)) {
                abort(); // a refused time leaves every value
            }
            check_untouched_from(m, 0);
            break;
        default:
            if (ret != -EOPNOTSUPP || !(values() == before))
                abort();
            check_untouched_from(m, 0);
            break;
        }
    }
    // A read's own allocations are gone again (a change's announcement
    // may stay queued).
    const bool read = deviceless || cmd == 6 || cmd == 7 || cmd == 13 || cmd == 18;
    if (read && seam_live_objects() != objects_before)
        abort();
    check_fdb();
    flush_fdb();
    // Later inputs start from the same times.
    br->bridge_forward_delay = br->forward_delay = 15 * BR_HZ;
    br->bridge_hello_time = br->hello_time = 2 * BR_HZ;
    br->bridge_max_age = br->max_age = 20 * BR_HZ;
    return 0;
}
