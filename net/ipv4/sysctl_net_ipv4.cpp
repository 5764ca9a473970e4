// The "net/ipv4" settings: a global table for the initial name space and
// one per-namespace table whose rows point into the name space's IPv4,
// ICMP and route state, with the handlers that check the two ranges, the
// unprivileged port start and the ping groups, and announce changes.
#include <net/udp.h>
#include <net/sysctl_net_ipv4.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp_cong.h>
#include <net/tcp_settings.h>
#include <morvu/sprintf.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/hex.h>
#include <morvu/jump_label.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

// Serialises the writers of the port range and the ping group range.
static constinit spinlock_t ipv4_sysctl_lock = {};

// One bit for each port from 0 to 65535, which takes 8192 bytes.
static constexpr int RESERVED_PORTS_BITS = 65536;

// Goes from the row's data pointer back to the state around it. This holds only while the row's
// data is the ip_local_port_range member itself, so the row must not be pointed at a copy.
static ipv4_net_state *state_of_port_range(void *data)
{
    return container_of(static_cast<int(*)[2]>(data), ipv4_net_state, ip_local_port_range);
}

// Repeats until both ends come from the same write. Without the sequence count, a reader during a
// change from 1000-2000 to 3000-4000 could see 3000-2000.
static void ipv4_local_port_range_read(ipv4_net_state *st, int *low, int *high)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&st->ip_local_ports_seq);
        *low = st->ip_local_port_range[0];
        *high = st->ip_local_port_range[1];
    } while (read_seqcount_retry(&st->ip_local_ports_seq, seq));
}

// A range of a single port is valid, and the lowest port may equal the start of the unprivileged
// ones. With that start at 1024, 1024-1024 passes and 1023-5000 does not.
bool ipv4_port_range_valid(int low, int high, int unpriv_start) { return high >= low && low >= unpriv_start; }

// The generic handler works on a copy of the pair, so a write that fails half-way or breaks a rule
// leaves the live range as it was. Only a checked pair is stored, under the lock and the sequence
// count. Reads show the copy and end early.
int ipv4_port_range_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    ipv4_net_state *st = state_of_port_range(e->data);
    static constexpr int port_min = 1, port_max = 65535;
    int range[2];
    ipv4_local_port_range_read(st, &range[0], &range[1]);
    // The row is copied as well, because it is shared by all callers and must not be made to point
    // at this call's stack.
    sysctl_entry tmp = *e;
    tmp.data = range;
    // Two ints, so a write that gives only one number changes the lower end and keeps the upper
    // one from the copy.
    tmp.maxlen = sizeof(range);
    tmp.handler_arg1 = const_cast<int *>(&port_min);
    tmp.handler_arg2 = const_cast<int *>(&port_max);
    const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    // Limits of 1 and 65535 were applied to each number separately; here the two are compared with
    // each other and with the unprivileged start.
    if (!ipv4_port_range_valid(range[0], range[1], READ_ONCE(st->sysctl_ip_prot_sock)))
        return -EINVAL;
    // Softirqs stay off while the count is odd. One that read the range on this processor in
    // between would wait for a write that cannot go on.
    local_bh_disable();
    spin_lock(&ipv4_sysctl_lock);
    bool warn = false;
    // Equal parity means both ends are even or both odd: 1024-2048 warns, 32768-60999 does not.
    // The flag is tested and set under the lock, so a namespace gets past this test once, and the
    // message is printed after the lock is released.
    if ((range[0] & 1) == (range[1] & 1) && !st->ip_local_port_range_parity_warned) {
        st->ip_local_port_range_parity_warned = true;
        warn = true;
    }
    write_seqcount_begin(&st->ip_local_ports_seq);
    st->ip_local_port_range[0] = range[0];
    st->ip_local_port_range[1] = range[1];
    write_seqcount_end(&st->ip_local_ports_seq);
    spin_unlock(&ipv4_sysctl_lock);
    local_bh_enable();
    if (warn && __printk_ratelimit(__func__))
        pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
    return 0;
}

// Keeps the rule of ipv4_port_range_valid from the other side: the unprivileged start may not rise
// above the lower end of the local port range. With a range from 32768, writing 32768 is accepted
// and 32769 gives -EINVAL.
int ipv4_unpriv_port_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    ipv4_net_state *st = container_of(static_cast<int *>(e->data), ipv4_net_state, sysctl_ip_prot_sock);
    static constexpr int port_min = 0, port_max = 65535;
    // A single int needs no sequence count; one marked read here and one marked write at the end
    // are enough.
    int val = READ_ONCE(st->sysctl_ip_prot_sock);
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.handler_arg1 = const_cast<int *>(&port_min);
    tmp.handler_arg2 = const_cast<int *>(&port_max);
    const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    int low, high;
    ipv4_local_port_range_read(st, &low, &high);
    if (val > low)
        return -EINVAL;
    WRITE_ONCE(st->sysctl_ip_prot_sock, val);
    return 0;
}

// The stored pair for a written pair: the empty [1, 0] when the written or
// the mapped ends are reversed.
int ipv4_ping_group_range_from_user(const user_namespace *ns, const int written[2], kgid_t out[2])
{
    // The numbers are group ids as the writer's user namespace knows them. Both must have a
    // mapping there, even when the pair is reversed, so a "1 0" meant to allow nobody still fails
    // if group 0 or 1 is unmapped.
    const kgid_t low = make_kgid(ns, (u32)written[0]);
    const kgid_t high = make_kgid(ns, (u32)written[1]);
    if (low == INVALID_GID || high == INVALID_GID)
        return -EINVAL;
    // Order is checked twice because a mapping need not keep it: 5-10 may map to 2005-1010. A
    // reversed pair is not an error but means that no group is allowed, since no id is at least 1
    // and at most 0.
    if (written[1] < written[0] || high < low) {
        out[0] = 1;
        out[1] = 0;
    } else {
        out[0] = low;
        out[1] = high;
    }
    return 0;
}

// Same pattern as the port range: consistent snapshot, generic handler on a copy, check, then
// store under the lock. The stored ids are the kernel's, and the text is in the ids of whoever
// reads or writes, so one range can look different from two user namespaces.
int ipv4_ping_groups_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    ipv4_net_state *st = container_of(static_cast<u32(*)[2]>(e->data), ipv4_net_state, ping_group_range);
    user_namespace *user_ns = current_user_ns();
    kgid_t low, high;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&st->ping_group_range_seq);
        low = st->ping_group_range[0];
        high = st->ping_group_range[1];
    } while (read_seqcount_retry(&st->ping_group_range_seq, seq));
    // The munged form gives an id without a mapping a substitute value to display, so reading
    // cannot fail on it.
    int range[2] = {(int)from_kgid_munged(user_ns, low), (int)from_kgid_munged(user_ns, high)};
    sysctl_entry tmp = *e;
    tmp.data = range;
    tmp.maxlen = sizeof(range);
    // Negative numbers are refused here, before the conversion to an unsigned id could turn them
    // into large ones.
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_INT_MAX;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    kgid_t stored[2];
    ret = ipv4_ping_group_range_from_user(user_ns, range, stored);
    if (ret)
        return ret;
    local_bh_disable();
    spin_lock(&ipv4_sysctl_lock);
    write_seqcount_begin(&st->ping_group_range_seq);
    st->ping_group_range[0] = stored[0];
    st->ping_group_range[1] = stored[1];
    write_seqcount_end(&st->ping_group_range_seq);
    spin_unlock(&ipv4_sysctl_lock);
    local_bh_enable();
    return 0;
}

// The stored byte goes through an int so that the limits are an int's.
int ipv4_fwd_priority_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // This row carries its namespace in handler_arg1, where the generic handler expects the lower
    // limit. That is why the copy gets both limits set anew before it is passed on.
    net_namespace *net = static_cast<net_namespace *>(e->handler_arg1);
    u8 *data = static_cast<u8 *>(e->data);
    int val = READ_ONCE(*data);
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_ONE;
    const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        // Stored before the listeners are told, so that one which reads the setting sees the new
        // value. The limits leave only 0 and 1, so the cast loses nothing. Writing the current
        // value again also notifies.
        WRITE_ONCE(*data, (u8)val);
        call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, net);
    }
    return ret;
}

// Here the generic handler writes the setting itself, as the copied row keeps the data pointer.
// The copy is needed for the limits 0 to 2, because the row's handler_arg1 holds the namespace.
int ipv4_mpath_hash_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net_namespace *net = static_cast<net_namespace *>(e->handler_arg1);
    sysctl_entry tmp = *e;
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_TWO;
    // A refused value leaves a nonzero result, and the listeners then hear nothing.
    const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
    return ret;
}

// --- TCP's special rows -------------------------------------------------------------

static constexpr size_t TCP_CA_BUF_MAX = 2048;
// Includes the terminating zero, so a name has at most 15 characters.
static constexpr size_t TCP_CA_NAME_LEN = 16;

// The text is exchanged through a local buffer: it starts as the current default, is shown on a
// read and replaced on a write. The new name takes effect only through tcp_cong_default_set, whose
// result, such as an unknown name, is returned to the writer.
int tcp_congestion_control_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char val[TCP_CA_NAME_LEN] = {};
    (void)strscpy(val, tcp_cong_default_get(), sizeof(val));
    sysctl_entry tmp = *e;
    tmp.data = val;
    tmp.maxlen = sizeof(val);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        ret = tcp_cong_default_set(val);
    return ret;
}

// Common part of the three list files. list fills the buffer with the current names for a read; on
// a write the text replaces them and goes to set. A null set makes the file read-only, and a write
// that gets this far ends with -EPERM.
static int tcp_list_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos,
                            void (*list)(char *, size_t), int (*set)(const char *))
{
    // Too large for the kernel stack, and zeroed so that the text ends properly even if list
    // writes nothing.
    char *buf = static_cast<char *>(kzalloc(TCP_CA_BUF_MAX, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    list(buf, TCP_CA_BUF_MAX);
    sysctl_entry tmp = *e;
    tmp.data = buf;
    tmp.maxlen = TCP_CA_BUF_MAX;
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        ret = set ? set(buf) : -EPERM;
    // Reached on success and on every error after the allocation, so set must not keep a pointer
    // into the buffer.
    kfree(buf);
    return ret;
}

int tcp_available_cc_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return tcp_list_handler(e, write, buffer, lenp, ppos, tcp_cong_available_list, nullptr);
}

int tcp_allowed_cc_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return tcp_list_handler(e, write, buffer, lenp, ppos, tcp_cong_allowed_list, tcp_cong_allowed_set);
}

int tcp_available_ulp_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return tcp_list_handler(e, write, buffer, lenp, ppos, tcp_ulp_available_list, nullptr);
}

// A successful write also clears the count of past disable events, so the new timeout starts
// without the history. The counter is found from the row's data pointer, so that has to be the
// member inside tcp_net_settings.
int tcp_fastopen_blackhole_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    tcp_net_settings *t =
        container_of(static_cast<int *>(e->data), tcp_net_settings, sysctl_tcp_fastopen_blackhole_timeout);
    sysctl_entry tmp = *e;
    tmp.handler_arg1 = SYSCTL_ZERO;
    // No upper limit, while the lower one of 0 refuses negative timeouts.
    tmp.handler_arg2 = nullptr;
    const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        atomic_set(&t->tfo_active_disable_times, 0);
    return ret;
}

// Writes the 16 key bytes as four groups of eight hex digits. Each group is a little-endian
// number, so the bytes 01 02 03 04 appear as 04030201. out needs room for TCP_FASTOPEN_KEY_TEXT
// characters, the terminator included.
void tcp_fastopen_key_format(const u8 *key, char *out)
{
    u32 w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (u32)key[4 * i] | (u32)key[4 * i + 1] << 8 | (u32)key[4 * i + 2] << 16 | (u32)key[4 * i + 3] << 24;
    snprintf(out, TCP_FASTOPEN_KEY_TEXT, "%08x-%08x-%08x-%08x", w[0], w[1], w[2], w[3]);
}

// The reverse of tcp_fastopen_key_format for len characters, which need not end in zero. Groups
// may be shorter than eight digits: "1-2-3-4" gives the bytes 01 00 00 00 02 00 00 00 and so on.
// key is written only after the whole text has been accepted.
int tcp_fastopen_key_parse(const char *text, size_t len, u8 *key)
{
    u32 w[4] = {};
    size_t at = 0;
    for (int g = 0; g < 4; g++) {
        int digits = 0;
        while (at < len && hex_to_bin((unsigned char)text[at]) >= 0) {
            // Eight digits fill the 32 bits. A ninth would push the first one out, so it is an
            // error.
            if (++digits > 8)
                return -EINVAL;
            w[g] = w[g] << 4 | (u32)hex_to_bin((unsigned char)text[at++]);
        }
        // Catches an empty text as well as two dashes in a row.
        if (!digits)
            return -EINVAL;
        // A dash must follow the first three groups; after the fourth only the end or blanks may
        // come.
        if (g < 3) {
            if (at >= len || text[at] != '-')
                return -EINVAL;
            at++;
        }
    }
    // Lets the newline of an echo command pass. Anything else that is left, such as a fifth group,
    // is refused.
    while (at < len && (text[at] == '\n' || text[at] == ' '))
        at++;
    if (at != len)
        return -EINVAL;
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            key[4 * i + b] = (u8)(w[i] >> (8 * b));
    return 0;
}

// Shows or replaces one or two keys, separated by a comma. On a write the first is the primary key
// and the optional second the backup. Both are parsed before the context is replaced, so a mistake
// in the second leaves the keys in use untouched.
int tcp_fastopen_key_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net_namespace *net = static_cast<net_namespace *>(e->handler_arg1);
    // Two keys of 35 characters, the comma and the end.
    constexpr int text_len = 2 * (TCP_FASTOPEN_KEY_TEXT - 1) + 2;
    char *text = static_cast<char *>(kzalloc(text_len, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    u8 keys[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH] = {};
    // A write does not need the current keys, so they are not fetched and the buffer starts with
    // the text of a zero key.
    int n = write ? 0 : tcp_fastopen_keys_read(net, keys);
    if (!n)
        n = 1; // no key shows as one of zeros
    tcp_fastopen_key_format(keys[0], text);
    if (n > 1) {
        const size_t l = strlen(text);
        // The comma takes the place of the first key's terminator at index 35. The second key
        // fills 36 to 70 and ends the text at 71, the last byte of the buffer.
        text[l] = ',';
        tcp_fastopen_key_format(keys[1], text + l + 1);
    }
    // The binary keys are no longer needed once the text exists. The explicit form is used because
    // a compiler may drop a plain memset of memory that is not read again; the array is filled
    // anew on a write.
    memzero_explicit(keys, sizeof(keys));
    sysctl_entry tmp = *e;
    // The row itself has no data and a length of 0, so both must be supplied here, or the generic
    // handler would have nothing to work on.
    tmp.data = text;
    tmp.maxlen = text_len;
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        const size_t len = strlen(text);
        const char *comma = strchr(text, ',');
        // The first key ends at the comma or, without one, at the end of the text. The second has
        // len - first - 1 characters: with 35 + 1 + 35 = 71 that leaves 35.
        const size_t first = comma ? (size_t)(comma - text) : len;
        ret = tcp_fastopen_key_parse(text, first, keys[0]);
        if (!ret && comma)
            ret = tcp_fastopen_key_parse(comma + 1, len - first - 1, keys[1]);
        // Passing null for the second key means that a single written key leaves no backup in
        // place.
        if (!ret)
            ret = tcp_fastopen_ctx_replace(nullptr, net, keys[0], comma ? keys[1] : nullptr);
        memzero_explicit(keys, sizeof(keys));
    }
    // The text holds the keys too, so all of the buffer is cleared before it goes back to the
    // allocator, on failures as well.
    memzero_explicit(text, text_len);
    kfree(text);
    return ret;
}

// --- The global table ---------------------------------------------------------------

static constexpr unsigned int fib_sync_mem_min = 64 * 1024;
// fib_sync_mem can be set from 65536 to 67108864 bytes, both ends included.
static constexpr unsigned int fib_sync_mem_max = 64 * 1024 * 1024;

// Rows whose values exist once for the whole system. They are registered for the initial namespace
// only, under the same path as the per-namespace rows, so a name must not appear in both tables.
// The last, empty row ends the table.
static constinit sysctl_entry ipv4_table[] = {
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    {"tcp_low_latency", &sysctl_tcp_low_latency, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_available_ulp", nullptr, (int)TCP_CA_BUF_MAX, 0444, nullptr, tcp_available_ulp_handler, nullptr, nullptr,
     nullptr},
    {"icmp_msgs_per_sec", &sysctl_icmp_msgs_per_sec, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     SYSCTL_ZERO, nullptr},
    {"icmp_msgs_burst", &sysctl_icmp_msgs_burst, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     SYSCTL_ZERO, nullptr},
    {"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    {"fib_sync_mem", &fib_sync_mem, sizeof(unsigned int), 0644, nullptr, proc_douintvec_minmax, nullptr,
     const_cast<unsigned int *>(&fib_sync_mem_min), const_cast<unsigned int *>(&fib_sync_mem_max)},
    {"tcp_rx_skb_cache", &tcp_rx_skb_cache_key, sizeof(tcp_rx_skb_cache_key), 0644, nullptr,
     sysctl_static_key_handler, nullptr, nullptr, nullptr},
    {"tcp_tx_skb_cache", &tcp_tx_skb_cache_key, sizeof(tcp_tx_skb_cache_key), 0644, nullptr,
     sysctl_static_key_handler, nullptr, nullptr, nullptr},
    {},
};

// --- The per-namespace table --------------------------------------------------------

namespace {

// Where a row's value lives in a name space.
// none: the handler finds its value itself; shared: a system-wide list.
enum class row_area : u8 { ipv4, icmp, route, reserved_ports, tcp, netns, none, shared };

// Template for one setting, independent of any namespace. ipv4_sysctl_net_register turns each into
// a sysctl_entry by finding the value's address with row_data.
struct ipv4_row {
    const char *name;
    row_area area;
    // Distance in bytes from the start of the area's structure. The macros cast it to sixteen
    // bits, so a field used in a row must begin below 65536.
    u16 offset;
    // Size of the field in bytes, which also tells the handler how many values an array has. The
    // port bitmap's length does not fit and is set at registration.
    u16 maxlen;
    u16 mode;
    sysctl_handler handler;
    // Ends up in handler_arg1, the same slot that carries the namespace, so a row with needs_net
    // set cannot pass a minimum this way.
    void *min;
    void *max;
    bool needs_net; // the special handler finds its name space in arg1
};

// Each of these macros expands to three initialisers, area, offset and maxlen. Offset and size
// therefore come from the same field, and a change of its type is followed automatically.
#define V4(field) row_area::ipv4, (u16)offsetof(ipv4_net_state, field), (u16)sizeof(ipv4_net_state::field)
#define ICMP(field) row_area::icmp, (u16)offsetof(icmp_net_conf, field), (u16)sizeof(icmp_net_conf::field)
#define RT(field) row_area::route, (u16)offsetof(rt_net_state, field), (u16)sizeof(rt_net_state::field)
#define TCP(field) row_area::tcp, (u16)offsetof(tcp_net_settings, field), (u16)sizeof(tcp_net_settings::field)
#define NS(field) row_area::netns, (u16)offsetof(net_namespace, field), (u16)sizeof(net_namespace::field)
// The length is given by hand because there is no field to measure. Both kinds of row get a null
// data pointer, so they need a handler that supplies its own buffer.
#define NODATA(len) row_area::none, (u16)0, (u16)(len)
// Differs from NODATA in the rights: the write bits are removed in every namespace but the initial
// one.
#define SHARED(len) row_area::shared, (u16)0, (u16)(len)
// The field must be one byte wide, as the handler writes a u8. Without limits the whole range of a
// byte is open.
#define B(name, field) {name, TCP(field), 0644, proc_dou8vec_minmax, nullptr, nullptr, false}
#define BR(name, field, lo, hi) {name, TCP(field), 0644, proc_dou8vec_minmax, lo, hi, false}
#define I(name, field, h) {name, TCP(field), 0644, h, nullptr, nullptr, false}
// For int fields, and also for arrays of them, where the limits apply to each element; tcp_rmem
// and tcp_wmem use it that way.
#define IR(name, field, lo, hi) {name, TCP(field), 0644, proc_dointvec_minmax, lo, hi, false}

// The table wants plain pointers, so uses of this constant cast the const away.
constexpr int byte_max = 255;
// Limits the handlers only read.
constinit unsigned int u_four = 4, u_31 = 31, u_127 = 127, u_255 = 255;
constinit int i_48 = 48, i_65535 = 65535, i_neg31 = -31, i_31 = 31, i_86400 = 86400, i_1000 = 1000, i_255 = 255;
constinit unsigned int u_probe_max = 42949672;
#define LIM(x) (&(x))

// The ICMP settings are kept as ints: their byte limits are checked here.
const ipv4_row ipv4_net_rows[] = {
    {"icmp_echo_ignore_all", ICMP(sysctl_icmp_echo_ignore_all), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     const_cast<int *>(&byte_max), false},
    {"icmp_echo_ignore_broadcasts", ICMP(sysctl_icmp_echo_ignore_broadcasts), 0644, proc_dointvec_minmax,
     SYSCTL_ZERO, const_cast<int *>(&byte_max), false},
    {"icmp_ignore_bogus_error_responses", ICMP(sysctl_icmp_ignore_bogus_error_responses), 0644,
     proc_dointvec_minmax, SYSCTL_ZERO, const_cast<int *>(&byte_max), false},
    {"icmp_errors_use_inbound_ifaddr", ICMP(sysctl_icmp_errors_use_inbound_ifaddr), 0644, proc_dointvec_minmax,
     SYSCTL_ZERO, const_cast<int *>(&byte_max), false},
    {"icmp_ratelimit", ICMP(sysctl_icmp_ratelimit), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr, false},
    {"icmp_ratemask", ICMP(sysctl_icmp_ratemask), 0644, proc_dointvec, nullptr, nullptr, false},
    {"ping_group_range", V4(ping_group_range), 0644, ipv4_ping_groups_handler, nullptr, nullptr, false},
    {"raw_l3mdev_accept", V4(sysctl_raw_l3mdev_accept), 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE,
     false},
    {"ip_dynaddr", V4(sysctl_ip_dynaddr), 0644, proc_dointvec_minmax, SYSCTL_ZERO, const_cast<int *>(&byte_max),
     false},
    {"ip_early_demux", V4(sysctl_ip_early_demux), 0644, proc_dou8vec_minmax, nullptr, nullptr, false},
    {"udp_early_demux", V4(sysctl_udp_early_demux), 0644, proc_douintvec, nullptr, nullptr, false},
    {"tcp_early_demux", V4(sysctl_tcp_early_demux), 0644, proc_douintvec, nullptr, nullptr, false},
    {"nexthop_compat_mode", V4(sysctl_nexthop_compat_mode), 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE,
     false},
    {"ip_default_ttl", V4(sysctl_ip_default_ttl), 0644, proc_dointvec_minmax, SYSCTL_ONE,
     const_cast<int *>(&byte_max), false},
    {"ip_local_port_range", V4(ip_local_port_range), 0644, ipv4_port_range_handler, nullptr, nullptr, false},
    {"ip_local_reserved_ports", row_area::reserved_ports, 0, (u16)0, 0644, proc_do_large_bitmap, nullptr, nullptr,
     false},
    {"ip_no_pmtu_disc", V4(sysctl_ip_no_pmtu_disc), 0644, proc_dou8vec_minmax, nullptr, nullptr, false},
    {"ip_forward_use_pmtu", V4(sysctl_ip_fwd_use_pmtu), 0644, proc_dou8vec_minmax, nullptr, nullptr, false},
    {"ip_forward_update_priority", V4(sysctl_ip_fwd_update_priority), 0644, ipv4_fwd_priority_handler, nullptr,
     nullptr, true},
    {"ip_nonlocal_bind", V4(sysctl_ip_nonlocal_bind), 0644, proc_dou8vec_minmax, nullptr, nullptr, false},
    {"ip_autobind_reuse", V4(sysctl_ip_autobind_reuse), 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE, false},
    {"fwmark_reflect", V4(sysctl_fwmark_reflect), 0644, proc_dou8vec_minmax, nullptr, nullptr, false},
    {"igmp_link_local_mcast_reports", V4(sysctl_igmp_llm_reports), 0644, proc_dointvec, nullptr, nullptr, false},
    {"igmp_max_memberships", V4(sysctl_igmp_max_memberships), 0644, proc_dointvec, nullptr, nullptr, false},
    {"igmp_max_msf", V4(sysctl_igmp_max_msf), 0644, proc_dointvec, nullptr, nullptr, false},
    {"igmp_qrv", V4(sysctl_igmp_qrv), 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr, false},
    {"fib_multipath_use_neigh", RT(sysctl_fib_multipath_use_neigh), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     SYSCTL_ONE, false},
    {"fib_multipath_hash_policy", RT(sysctl_fib_multipath_hash_policy), 0644, ipv4_mpath_hash_handler, nullptr,
     nullptr, true},
    {"ip_unprivileged_port_start", V4(sysctl_ip_prot_sock), 0644, ipv4_unpriv_port_handler, nullptr, nullptr,
     false},
    {"udp_l3mdev_accept", V4(sysctl_udp_l3mdev_accept), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE, false},
    {"udp_rmem_min", V4(sysctl_udp_rmem_min), 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr, false},
    {"udp_wmem_min", V4(sysctl_udp_wmem_min), 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr, false},
    B("tcp_ecn", sysctl_tcp_ecn),
    B("tcp_ecn_fallback", sysctl_tcp_ecn_fallback),
    B("tcp_fwmark_accept", sysctl_tcp_fwmark_accept),
    BR("tcp_l3mdev_accept", sysctl_tcp_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
    B("tcp_mtu_probing", sysctl_tcp_mtu_probing),
    I("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
    IR("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, LIM(i_48), LIM(i_65535)),
    IR("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, LIM(i_48), LIM(i_65535)),
    I("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec),
    {"tcp_probe_interval", TCP(sysctl_tcp_probe_interval), 0644, proc_douintvec_minmax, nullptr, LIM(u_probe_max),
     false},
    {"tcp_congestion_control", NODATA(TCP_CA_NAME_LEN), 0644, tcp_congestion_control_handler, nullptr, nullptr,
     false},
    {"tcp_available_congestion_control", SHARED(TCP_CA_BUF_MAX), 0444, tcp_available_cc_handler, nullptr, nullptr,
     false},
    {"tcp_allowed_congestion_control", SHARED(TCP_CA_BUF_MAX), 0644, tcp_allowed_cc_handler, nullptr, nullptr,
     false},
    I("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
    B("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    I("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
    BR("tcp_syn_retries", sysctl_tcp_syn_retries, SYSCTL_ONE, LIM(u_127)),
    B("tcp_synack_retries", sysctl_tcp_synack_retries),
    B("tcp_syncookies", sysctl_tcp_syncookies),
    BR("tcp_migrate_req", sysctl_tcp_migrate_req, SYSCTL_ZERO, SYSCTL_ONE),
    I("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
    BR("tcp_retries1", sysctl_tcp_retries1, nullptr, LIM(u_255)),
    B("tcp_retries2", sysctl_tcp_retries2),
    B("tcp_orphan_retries", sysctl_tcp_orphan_retries),
    I("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
    {"tcp_notsent_lowat", TCP(sysctl_tcp_notsent_lowat), 0644, proc_douintvec, nullptr, nullptr, false},
    BR("tcp_tw_reuse", sysctl_tcp_tw_reuse, SYSCTL_ZERO, SYSCTL_TWO),
    I("tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets, proc_dointvec),
    I("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
    I("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
    {"tcp_fastopen_key", NODATA(0), 0600, tcp_fastopen_key_handler, nullptr, nullptr, true},
    I("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout, tcp_fastopen_blackhole_handler),
    B("tcp_sack", sysctl_tcp_sack),
    B("tcp_window_scaling", sysctl_tcp_window_scaling),
    {"tcp_timestamps", NS(sysctl_tcp_timestamps), 0644, proc_dointvec_minmax, SYSCTL_ZERO, LIM(i_255), false},
    BR("tcp_early_retrans", sysctl_tcp_early_retrans, SYSCTL_ZERO, LIM(u_four)),
    B("tcp_recovery", sysctl_tcp_recovery),
    B("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
    B("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    B("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    B("tcp_stdurg", sysctl_tcp_stdurg),
    B("tcp_rfc1337", sysctl_tcp_rfc1337),
    B("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    B("tcp_fack", sysctl_tcp_fack),
    I("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
    B("tcp_dsack", sysctl_tcp_dsack),
    BR("tcp_app_win", sysctl_tcp_app_win, SYSCTL_ZERO, LIM(u_31)),
    IR("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, LIM(i_neg31), LIM(i_31)),
    B("tcp_frto", sysctl_tcp_frto),
    B("tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    BR("tcp_no_ssthresh_metrics_save", sysctl_tcp_no_ssthresh_metrics_save, SYSCTL_ZERO, SYSCTL_ONE),
    B("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    B("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    B("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    I("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
    I("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
    BR("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, SYSCTL_ONE, nullptr),
    IR("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, SYSCTL_ZERO, LIM(i_86400)),
    BR("tcp_autocorking", sysctl_tcp_autocorking, SYSCTL_ZERO, SYSCTL_ONE),
    I("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
    IR("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, SYSCTL_ZERO, LIM(i_1000)),
    IR("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, SYSCTL_ZERO, LIM(i_1000)),
    IR("tcp_wmem", sysctl_tcp_wmem, SYSCTL_ONE, nullptr),
    IR("tcp_rmem", sysctl_tcp_rmem, SYSCTL_ONE, nullptr),
    {"tcp_comp_sack_delay_ns", TCP(sysctl_tcp_comp_sack_delay_ns), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     false},
    {"tcp_comp_sack_slack_ns", TCP(sysctl_tcp_comp_sack_slack_ns), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     false},
    IR("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, SYSCTL_ZERO, LIM(i_255)),
    BR("tcp_reflect_tos", sysctl_tcp_reflect_tos, SYSCTL_ZERO, SYSCTL_ONE),
};
// Counts the templates without an end marker. The registered table needs one more entry for that.
constexpr size_t IPV4_NET_ROWS = sizeof(ipv4_net_rows) / sizeof(ipv4_net_rows[0]);

#undef V4
#undef ICMP
#undef RT
#undef TCP
#undef NS
#undef NODATA
#undef SHARED
#undef B
#undef BR
#undef I
#undef IR
#undef LIM

// What a namespace must keep to undo its registration: the handle and the table allocated for it.
struct ipv4_sysctl_net {
    sysctl_table_header *hdr;
    sysctl_entry *table;
};
constinit unsigned int ipv4_sysctl_net_id = 0;
// The id is assigned when ipv4_sysctl_ops is registered, so this works only from then on.
ipv4_sysctl_net *sysctl_net(const net_namespace *net)
{
    return static_cast<ipv4_sysctl_net *>(net_generic(net, ipv4_sysctl_net_id));
}

// Gives the address of a row's value in one namespace. The base is cast to char so that the offset
// counts bytes. The areas must already exist for that namespace, as their base pointers are used
// without a test.
void *row_data(net_namespace *net, const ipv4_row &r)
{
    switch (r.area) {
    case row_area::ipv4:
        return reinterpret_cast<char *>(ipv4_net(net)) + r.offset;
    case row_area::icmp:
        return reinterpret_cast<char *>(icmp_conf(net)) + r.offset;
    case row_area::route:
        return reinterpret_cast<char *>(rt_net(net)) + r.offset;
    case row_area::reserved_ports:
        // Returns the bitmap itself, not the field that points to it, so it has to be allocated
        // before the rows are built.
        return ipv4_net(net)->sysctl_local_reserved_ports;
    case row_area::tcp:
        return reinterpret_cast<char *>(tcp_settings(net)) + r.offset;
    case row_area::netns:
        return reinterpret_cast<char *>(net) + r.offset;
    case row_area::none:
    case row_area::shared:
        // Not an error: the handlers of these rows find their value without the data pointer.
        return nullptr;
    }
    return nullptr;
}

} // namespace

// Gives a namespace its own copy of the settings table with all addresses filled in. The bitmap
// comes first, the table next and the registration last, because files become reachable with it. A
// failure undoes the earlier steps and returns -ENOMEM.
int ipv4_sysctl_net_register(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    ipv4_sysctl_net *sn = sysctl_net(net);
    // The UDP minimums live with the other IPv4 settings.
    st->sysctl_udp_rmem_min = 4096;
    st->sysctl_udp_wmem_min = 4096;
    st->sysctl_local_reserved_ports =
        static_cast<unsigned long *>(kzalloc(RESERVED_PORTS_BITS / 8, GFP_KERNEL));
    if (!st->sysctl_local_reserved_ports)
        return -ENOMEM;
    // The extra entry stays zero from kzalloc and marks the end of the table.
    sysctl_entry *table = static_cast<sysctl_entry *>(kzalloc((IPV4_NET_ROWS + 1) * sizeof(sysctl_entry), GFP_KERNEL));
    if (!table)
        goto err_table;
    for (size_t i = 0; i < IPV4_NET_ROWS; i++) {
        const ipv4_row &r = ipv4_net_rows[i];
        sysctl_entry &e = table[i];
        e.name = r.name;
        e.data = row_data(net, r);
        // 65536 would become 0 in the template's sixteen-bit length, so it is set here. It counts
        // bits, unlike the byte lengths of the other rows.
        e.maxlen = r.area == row_area::reserved_ports ? RESERVED_PORTS_BITS : r.maxlen;
        // System-wide lists: only the initial name space may change them.
        e.mode = (r.area == row_area::shared && net != &init_net) ? (u16)(r.mode & ~0222) : r.mode;
        e.proc_handler = r.handler;
        // One slot serves two purposes: the namespace for handlers that ask for it, the lower
        // limit for the others.
        e.handler_arg1 = r.needs_net ? static_cast<void *>(net) : r.min;
        e.handler_arg2 = r.max;
    }
    sn->hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!sn->hdr)
        goto err_reg;
    sn->table = table;
    return 0;
// The labels fall through: a failed registration frees the table and the bitmap, a failed table
// allocation only the bitmap.
err_reg:
    kfree(table);
err_table:
    kfree(st->sysctl_local_reserved_ports);
    // Cleared so that no later user of the state follows a pointer to freed memory.
    st->sysctl_local_reserved_ports = nullptr;
    return -ENOMEM;
}

void ipv4_sysctl_net_unregister(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    ipv4_sysctl_net *sn = sysctl_net(net);
    // The table goes first: a reader of the bitmap row is done once it is.
    unregister_net_sysctl_table(sn->hdr);
    sn->hdr = nullptr;
    // The registered entries, and the names and data pointers in them, are used until the
    // unregistration returns, so the table may be freed only now.
    kfree(sn->table);
    sn->table = nullptr;
    kfree(st->sysctl_local_reserved_ports);
    st->sysctl_local_reserved_ports = nullptr;
}

// With id and size set, each namespace gets room for an ipv4_sysctl_net, which sysctl_net looks
// up. Init and exit run once for each namespace.
static constinit pernet_ops ipv4_sysctl_ops = {
    .init = ipv4_sysctl_net_register,
    .exit = ipv4_sysctl_net_unregister,
    .id = &ipv4_sysctl_net_id,
    .size = sizeof(ipv4_sysctl_net),
};

int ipv4_sysctl_subsys_init()
{
    // Must come first: the TCP rows take their addresses from tcp_settings when the per-namespace
    // tables are built below.
    if (tcp_settings_register())
        return -ENOMEM;
    sysctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
    if (!hdr)
        return -ENOMEM;
    // Also builds the table of the initial namespace, which already exists. If that fails, the
    // global rows are withdrawn again, so the path is not left with half of its settings.
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_net_sysctl_table(hdr);
        return -ENOMEM;
    }
    return 0;
}

// After the family's start-up in the same level (link order): the rows
// point into the IPv4, ICMP and route state that inet_init creates.
static int __init ipv4_sysctl_start() { return ipv4_sysctl_subsys_init(); }
late_startup_call(ipv4_sysctl_start);
