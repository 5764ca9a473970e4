// Texts into the special net.ipv4 handlers, writes and reads at any length
// and position, on the initial name space's IPv4 and TCP settings. Every
// result is one the handler may give; a refused write changes nothing;
// what is stored keeps its rules (a port range inside 1..65535 and above
// the unprivileged start, a ping group pair in order or the empty 1 0,
// bounded flags); a read never writes past the reader's room; the Fast
// Open keys read back as keys that parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/af_inet.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sysctl_net_ipv4.h>
#include <net/tcp_cong.h>
#include <net/tcp_settings.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

namespace {

constexpr size_t GUARD = 16;
constexpr unsigned char FILL = 0xa5;

int mpath_policy;

struct snapshot {
    int range[2], unpriv;
    u32 groups[2];
    u8 fwd_prio;
    int mpath, blackhole;
    u8 keys[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH];
    int nkeys;
    char cc[16];

    bool operator==(const snapshot &o) const
    {
        return range[0] == o.range[0] && range[1] == o.range[1] && unpriv == o.unpriv && groups[0] == o.groups[0] &&
               groups[1] == o.groups[1] && fwd_prio == o.fwd_prio && mpath == o.mpath && blackhole == o.blackhole &&
               nkeys == o.nkeys && !memcmp(keys, o.keys, sizeof keys) && !strcmp(cc, o.cc);
    }
};

snapshot take()
{
    ipv4_net_state *st = ipv4_net(&init_net);
    tcp_net_settings *t = tcp_settings(&init_net);
    snapshot s;
    memset(&s, 0, sizeof s);
    s.range[0] = st->ip_local_port_range[0];
    s.range[1] = st->ip_local_port_range[1];
    s.unpriv = st->sysctl_ip_prot_sock;
    s.groups[0] = st->ping_group_range[0];
    s.groups[1] = st->ping_group_range[1];
    s.fwd_prio = st->sysctl_ip_fwd_update_priority;
    s.mpath = mpath_policy;
    s.blackhole = t->sysctl_tcp_fastopen_blackhole_timeout;
    s.nkeys = tcp_fastopen_keys_read(&init_net, s.keys);
    strncpy(s.cc, tcp_cong_default_get(), sizeof s.cc - 1);
    return s;
}

sysctl_entry row(int which)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    tcp_net_settings *t = tcp_settings(&init_net);
    sysctl_entry e = {};
    e.name = "x";
    e.mode = 0644;
    switch (which) {
    case 0:
        e.data = st->ip_local_port_range;
        e.maxlen = sizeof st->ip_local_port_range;
        e.proc_handler = ipv4_port_range_handler;
        break;
    case 1:
        e.data = &st->sysctl_ip_prot_sock;
        e.maxlen = sizeof(int);
        e.proc_handler = ipv4_unpriv_port_handler;
        break;
    case 2:
        e.data = st->ping_group_range;
        e.maxlen = sizeof st->ping_group_range;
        e.proc_handler = ipv4_ping_groups_handler;
        break;
    case 3:
        e.data = &st->sysctl_ip_fwd_update_priority;
        e.maxlen = sizeof(u8);
        e.proc_handler = ipv4_fwd_priority_handler;
        e.handler_arg1 = &init_net;
        break;
    case 4:
        e.data = &mpath_policy;
        e.maxlen = sizeof(int);
        e.proc_handler = ipv4_mpath_hash_handler;
        e.handler_arg1 = &init_net;
        break;
    case 5:
        e.maxlen = 16;
        e.proc_handler = tcp_congestion_control_handler;
        break;
    case 6:
        e.maxlen = 2048;
        e.mode = 0444;
        e.proc_handler = tcp_available_cc_handler;
        break;
    case 7:
        e.maxlen = 2048;
        e.proc_handler = tcp_allowed_cc_handler;
        break;
    case 8:
        e.maxlen = 2048;
        e.mode = 0444;
        e.proc_handler = tcp_available_ulp_handler;
        break;
    case 9:
        e.data = &t->sysctl_tcp_fastopen_blackhole_timeout;
        e.maxlen = sizeof(int);
        e.proc_handler = tcp_fastopen_blackhole_handler;
        break;
    default:
        e.maxlen = 0;
        e.mode = 0600;
        e.proc_handler = tcp_fastopen_key_handler;
        e.handler_arg1 = &init_net;
        break;
    }
    return e;
}

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    net_defaults_init();
    net_namespace_init();
    if (register_pernet_subsys(&ipv4_mib_ops) || register_pernet_subsys(&inet_defaults_ops) || tcp_settings_register())
        abort();
}

// The rules every stored value keeps, whatever was written.
void check_stored(const snapshot &s)
{
    if (s.range[0] < 1 || s.range[1] > 65535 || s.range[0] > s.range[1] || s.range[0] < s.unpriv)
        abort();
    if (s.unpriv < 0 || s.unpriv > 65535)
        abort();
    if (!(s.groups[0] == 1 && s.groups[1] == 0) && (s.groups[0] > s.groups[1] || s.groups[1] > 0x7fffffffu))
        abort();
    if (s.fwd_prio > 1 || s.mpath < 0 || s.mpath > 2 || s.blackhole < 0)
        abort();
    if (s.nkeys < 0 || s.nkeys > TCP_FASTOPEN_KEY_MAX || strcmp(s.cc, "reno"))
        abort();
}

// Reads the row into room bytes between guards; the text read.
size_t read_row(const sysctl_entry &e, size_t room, char *out)
{
    unsigned char *buf = static_cast<unsigned char *>(malloc(room + 2 * GUARD));
    memset(buf, FILL, room + 2 * GUARD);
    size_t len = room;
    loff_t pos = 0;
    const int r = e.proc_handler(&e, 0, buf + GUARD, &len, &pos);
    if (r != 0 && r != -ENOMEM)
        abort();
    if (len > room)
        abort();
    for (size_t i = 0; i < GUARD; i++)
        if (buf[i] != FILL || buf[GUARD + room + i] != FILL)
            abort();
    memcpy(out, buf + GUARD, len);
    out[len] = 0;
    free(buf);
    return r ? 0 : len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    start();
    const int which = data[0] % 11;
    const u8 knobs = data[1];
    const bool write = knobs & 1;
    const loff_t pos0 = (knobs & 6) == 6 ? (loff_t)(knobs >> 3) : 0;
    const size_t room = 1 + (knobs >> 3) * 8;
    data += 2;
    size -= 2;

    const sysctl_entry e = row(which);
    const snapshot before = take();
    if (write) {
        // The text in a buffer of exactly its size, as a write hands it over.
        char *text = static_cast<char *>(malloc(size ? size : 1));
        memcpy(text, data, size);
        size_t len = size;
        loff_t pos = pos0;
        const int r = e.proc_handler(&e, 1, text, &len, &pos);
        free(text);
        static const int allowed[] = {0, -EINVAL, -ENOMEM, -ENOENT, -EPERM};
        bool known = false;
        for (int a : allowed)
            known |= r == a;
        if (!known)
            abort();
        const snapshot after = take();
        if (r && !(after == before))
            abort(); // a refused write leaves every setting
        if (which == 6 || which == 8) {
            if (!(after == before))
                abort(); // read-only lists
        }
        check_stored(after);
    } else {
        check_stored(before);
    }

    static char out[4096];
    const size_t n = read_row(e, room, out);
    if (!(take() == before) && !write)
        abort(); // a read changes nothing
    if (which == 10 && room >= 72 && n) {
        // One key, or two with a comma, each of which parses back.
        u8 key[TCP_FASTOPEN_KEY_LENGTH];
        const char *comma = strchr(out, ',');
        const size_t first = comma ? (size_t)(comma - out) : n;
        if (tcp_fastopen_key_parse(out, first, key))
            abort();
        if (comma && tcp_fastopen_key_parse(comma + 1, n - first - 1, key))
            abort();
    }
    if (which == 0 && room >= 16 && n) {
        const snapshot s = take();
        char want[32];
        snprintf(want, sizeof want, "%d\t%d\n", s.range[0], s.range[1]);
        if (strcmp(out, want))
            abort();
    }
    return 0;
}
