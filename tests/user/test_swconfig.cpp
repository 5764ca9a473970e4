// The "switch" generic netlink family as the switch configuration tool
// uses it, against the AR8327 model the test image keeps registered with
// the boot word "ar8x_model_switch" (tests/emu/test_ar8x_switch.py): the
// switch dump, the attribute listings, VLAN ports set, applied and read
// back, the counter and address-table texts, and an ordinary user refused.
// A boot without a switch has nothing to run.
#include "lib/user.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_GENERIC = 16;
// An acknowledged request ends with an MSG_ERROR message carrying code 0 on success, a dump with
// MSG_DONE; exchange relies on one of the two to know when to stop reading.
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_DUMP = 0x300;
constexpr u16 MSG_ERROR = 2, MSG_DONE = 3;

// Commands and attributes of the family.
enum : u8 {
    GET_SWITCH = 1, LIST_GLOBAL = 3, GET_GLOBAL = 4, SET_GLOBAL = 5,
    LIST_PORT = 6, GET_PORT = 7, LIST_VLAN = 9, GET_VLAN = 10, SET_VLAN = 11,
};
enum : u16 {
    A_ID = 2, A_DEV_NAME = 3, A_ALIAS = 4, A_NAME = 5, A_VLANS = 6, A_PORTS = 7, A_PORTMAP = 8, A_CPU_PORT = 9,
    A_OP_ID = 10, A_OP_NAME = 12, A_OP_PORT = 13, A_OP_VLAN = 14, A_OP_INT = 15, A_OP_STR = 16,
    A_OP_PORTS = 17, A_PORT = 20,
};
// NESTED is the top bit of an attribute's type. Readers mask types with 0x3fff, so an attribute
// matches whether or not the sender set that bit.
constexpr u16 PORT_ID = 1, PORT_TAGGED = 2, NESTED = 0x8000;

// Sixteen bytes, followed in a request by a four-byte generic header (command, version, two
// reserved bytes), so attributes start at offset 20.
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
// len counts these four bytes and the payload, but not the padding that brings the next attribute
// to a multiple of four.
struct nl_attr {
    u16 len, type;
};

// One request under construction.
struct request {
    // The message is kept as raw bytes at its wire offsets; len is both the end of what is built
    // and the value of the header's length field.
    alignas(4) u8 b[512];
    u32 len;

    request(u16 type, u8 cmd, u16 flags = F_REQUEST | F_ACK)
    {
        // Clearing the buffer first leaves the reserved bytes and all attribute padding zero,
        // since later steps only skip over them.
        memset(b, 0, sizeof b);
        const nl_hdr h = {0, type, flags, 1, 0};
        memcpy(b, &h, sizeof h);
        b[16] = cmd;
        b[17] = 1; // version
        len = 20;
        memcpy(b, &len, 4);
    }
    // Appends one attribute and rewrites the header's length, so the request can be sent after any
    // call. For the string "switch" on a fresh request, n is 7: the attribute says 11, and len
    // goes from 20 to (20 + 11 + 3) & ~3 = 32.
    request &attr(u16 type, const void *data, u32 n)
    {
        const nl_attr a = {(u16)(4 + n), type};
        memcpy(b + len, &a, 4);
        if (n)
            memcpy(b + len + 4, data, n);
        len = (len + 4 + n + 3) & ~3u;
        memcpy(b, &len, 4);
        return *this;
    }
    request &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    request &str(u16 type, const char *s) { return attr(type, s, (u32)strlen(s) + 1); }
    // Opens a nest as an attribute without payload and returns its offset, which end needs to fill
    // in the length once the children are in.
    u32 begin(u16 type)
    {
        const u32 at = len;
        attr((u16)(type | NESTED), nullptr, 0);
        return at;
    }
    request &end(u32 at)
    {
        // Everything appended since begin belongs to the nest, its own header included: a port
        // nest with just a PORT_ID is 4 + 8 = 12 bytes.
        const u16 n = (u16)(len - at);
        memcpy(b + at, &n, 2);
        return *this;
    }
};

// Finds the first attribute of a type at one level, without looking into nests; null when it is
// absent or when a length is malformed before it is reached.
const nl_attr *find_attr(const u8 *p, long len, u16 type)
{
    while (len >= 4) {
        auto *a = reinterpret_cast<const nl_attr *>(p);
        if (a->len < 4 || a->len > len)
            return nullptr;
        if ((a->type & 0x3fff) == type)
            return a;
        // The last attribute may come without its padding: with 7 bytes left and a len of 7 the
        // step is 8, and len drops to -1, which ends the loop.
        const long step = (a->len + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}
const u8 *data_of(const nl_attr *a) { return reinterpret_cast<const u8 *>(a) + 4; }
long payload_of(const nl_attr *a) { return (long)a->len - 4; }
// A missing or short attribute reads as 0, so callers can pass find_attr's result straight in.
u32 u32_of(const nl_attr *a)
{
    u32 v = 0;
    if (a && payload_of(a) >= 4)
        memcpy(&v, data_of(a), 4);
    return v;
}
const char *str_of(const nl_attr *a) { return a ? reinterpret_cast<const char *>(data_of(a)) : ""; }

constinit int sock = -1;
constinit u16 family;
// Aligned because the attribute walks cast pointers into it. Each receive overwrites it, so a
// callback must copy what it wants to keep.
alignas(4) u8 rx[16384];

// Sends one request and hands every family message of the answer to fn
// (attributes after the generic header); the acknowledgement's error or,
// for a dump, 0 at its end.
template <typename Fn>
long exchange(const request &r, Fn &&fn)
{
    // Port id 0 addresses the kernel.
    struct {
        u16 family, pad;
        u32 pid, groups;
    } dst = {AF_NETLINK, 0, 0, 0};
    // The codes -1000 to -1003 are this function's own: a failed or partial send, a bad message
    // length, an error message too short for its code, and 64 reads without an end.
    if (sys(__NR_sendto, sock, r.b, r.len, 0, &dst, (int)sizeof dst) != (long)r.len)
        return -1000;
    for (int reads = 0; reads < 64; reads++) {
        const long n = sys(__NR_recvfrom, sock, rx, sizeof rx, 0, nullptr, nullptr);
        if (n < 0)
            return n;
        // One receive may hold several messages, and an answer may span several receives; only an
        // error, an acknowledgement or the end of a dump leaves both loops.
        for (long off = 0; off + 16 <= n;) {
            nl_hdr h;
            memcpy(&h, rx + off, sizeof h);
            if (h.len < 16 || off + h.len > (u32)n)
                return -1001;
            if (h.type == MSG_ERROR) {
                s32 err = -1002;
                if (h.len >= 20)
                    memcpy(&err, rx + off + 16, 4);
                return err;
            }
            if (h.type == MSG_DONE)
                return 0;
            if (h.len >= 20)
                fn(rx + off + 20, (long)h.len - 20);
            off += (h.len + 3) & ~3u;
        }
    }
    return -1003;
}
// For requests where only the outcome counts, such as sets.
long exchange(const request &r)
{
    return exchange(r, [](const u8 *, long) {});
}

u16 resolve_family(const char *name)
{
    request q(16 /* controller */, 3 /* get family */);
    q.str(2, name);
    // Stays 0 when the lookup fails, which main takes as no such family; that is why the
    // exchange's result can be dropped.
    u16 id = 0;
    (void)exchange(q, [&](const u8 *p, long n) {
        const nl_attr *a = find_attr(p, n, 1);
        if (a)
            memcpy(&id, data_of(a), 2);
    });
    return id;
}

// One listing: every attribute's id and name.
struct listing {
    u32 ids[64];
    char names[64][32];
    int n;
    long err;
    // An unknown name gives ~0u, which main's tests against 4096 also reject.
    u32 id_of(const char *name) const
    {
        for (int i = 0; i < n; i++)
            if (!strcmp(names[i], name))
                return ids[i];
        return ~0u;
    }
};

void list_attrs(u8 cmd, listing *l)
{
    l->n = 0;
    request q(family, cmd);
    q.u32a(A_ID, 1);
    // Not a dump: each attribute arrives as a message of its own and the acknowledgement closes
    // the listing. Entries past the 64th are dropped.
    l->err = exchange(q, [&](const u8 *p, long n) {
        if (l->n >= 64)
            return;
        l->ids[l->n] = u32_of(find_attr(p, n, A_OP_ID));
        (void)strscpy(l->names[l->n], str_of(find_attr(p, n, A_OP_NAME)), sizeof l->names[0]);
        l->n++;
    });
}

// A where_type of 0 means a global attribute; otherwise where is the port or VLAN number.
request op(u8 cmd, u32 id, u16 where_type = 0, u32 where = 0)
{
    request q(family, cmd);
    q.u32a(A_ID, 1).u32a(A_OP_ID, id);
    if (where_type)
        q.u32a(where_type, where);
    return q;
}

// A string or integer value read back.
char text[4096];
long get_text(const request &q)
{
    // Cleared first, so a refused read cannot leave the previous text to be matched.
    text[0] = 0;
    return exchange(q, [](const u8 *p, long n) {
        const nl_attr *s = find_attr(p, n, A_OP_STR);
        if (s)
            (void)strscpy(text, str_of(s), sizeof text);
    });
}
long get_int(const request &q, u32 *v)
{
    return exchange(q, [&](const u8 *p, long n) { *v = u32_of(find_attr(p, n, A_OP_INT)); });
}

// The ports of a VLAN as the tool prints them, "0t 1 2".
long get_ports(u32 ports_id, u32 vlan, char *out, size_t size)
{
    out[0] = 0;
    return exchange(op(GET_VLAN, ports_id, A_OP_VLAN, vlan), [&](const u8 *p, long n) {
        const nl_attr *list = find_attr(p, n, A_OP_PORTS);
        if (!list)
            return;
        const u8 *q = data_of(list);
        long rem = payload_of(list);
        size_t len = 0;
        // Walked by hand because find_attr would return only the first port of the list.
        while (rem >= 4) {
            auto *e = reinterpret_cast<const nl_attr *>(q);
            if (e->len < 4 || e->len > rem)
                break;
            if ((e->type & 0x3fff) == A_PORT) {
                const u32 id = u32_of(find_attr(data_of(e), payload_of(e), PORT_ID));
                // The tagged flag has no payload; its presence is its value.
                const bool tagged = find_attr(data_of(e), payload_of(e), PORT_TAGGED);
                // scnprintf returns what it stored, not what it wanted to store, so len stays
                // below size even when the text is cut.
                len += (size_t)scnprintf(out + len, size - len, "%s%u%s", len ? " " : "", id, tagged ? "t" : "");
            }
            const long step = (e->len + 3) & ~3;
            q += step;
            rem -= step;
        }
    });
}

// Filled by main from the listings before unprivileged_requests uses them.
constinit u32 ports_attr = ~0u, arl_attr = ~0u, vlan_attr = ~0u;

// An ordinary user may list and read, but not set or read the address table.
int unprivileged_requests()
{
    // All three ids change, so root cannot be regained; hence this runs in a child. The return
    // value names the step that failed.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    request set = op(SET_VLAN, ports_attr, A_OP_VLAN, 1);
    const u32 at = set.begin(A_OP_PORTS);
    const u32 e = set.begin(A_PORT);
    // Port 3 is not in the VLAN main configured, so the last comparison with "0t 1 2" can also
    // show a set that took effect despite the error.
    set.u32a(PORT_ID, 3).end(e).end(at);
    if (exchange(set) != -EPERM)
        return 2;
    if (get_text(op(GET_GLOBAL, arl_attr)) != -EPERM)
        return 3;
    u32 v = 0;
    if (get_int(op(GET_GLOBAL, vlan_attr), &v) != 0 || v != 1)
        return 4;
    char ports[64];
    if (get_ports(ports_attr, 1, ports, sizeof ports) != 0 || strcmp(ports, "0t 1 2"))
        return 5;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    sock = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK("a generic netlink socket opens", sock >= 0);
    family = resolve_family("switch");
    CHECK("the switch family exists", family != 0);
    if (sock < 0 || !family)
        return check_failures;

    // The dump: one switch, described whole.
    int switches = 0;
    u32 id = 0, vlans = 0, ports = 0, cpu = ~0u;
    int map_entries = 0;
    char dev[16] = "", alias[32] = "", name[32] = "";
    // No acknowledgement is asked for, as MSG_DONE ends a dump. The callback runs once per switch,
    // and the later checks see the last one.
    const long dumped = exchange(request(family, GET_SWITCH, F_REQUEST | F_DUMP), [&](const u8 *p, long n) {
        switches++;
        id = u32_of(find_attr(p, n, A_ID));
        (void)strscpy(dev, str_of(find_attr(p, n, A_DEV_NAME)), sizeof dev);
        (void)strscpy(alias, str_of(find_attr(p, n, A_ALIAS)), sizeof alias);
        (void)strscpy(name, str_of(find_attr(p, n, A_NAME)), sizeof name);
        vlans = u32_of(find_attr(p, n, A_VLANS));
        ports = u32_of(find_attr(p, n, A_PORTS));
        cpu = u32_of(find_attr(p, n, A_CPU_PORT));
        const nl_attr *map = find_attr(p, n, A_PORTMAP);
        for (const u8 *q = map ? data_of(map) : nullptr; q && q < data_of(map) + payload_of(map);) {
            auto *e = reinterpret_cast<const nl_attr *>(q);
            if (e->len < 4)
                break;
            map_entries += (e->type & 0x3fff) == A_PORTS;
            q += (e->len + 3) & ~3;
        }
    });
    CHECK_EQ("the dump ends", dumped, 0);
    // Having no switch is not a failure, so only earlier failed checks count here.
    if (!switches) {
        printf("swconfig: no switch registered, nothing to configure\n");
        return check_failures;
    }
    printf("swconfig: %s \"%s\" on %s, %u ports, %u VLANs\n", dev, name, alias, ports, vlans);
    CHECK_EQ("one switch", switches, 1);
    CHECK_EQ("its id is 1", id, 1);
    CHECK("named switch0", !strcmp(dev, "switch0"));
    CHECK("with the bus as its alias", !strcmp(alias, "ar8x-kt"));
    CHECK("an Atheros AR8327", !strcmp(name, "Atheros AR8327"));
    CHECK("of 4096 VLANs and 7 ports", vlans == 4096 && ports == 7);
    CHECK_EQ("its CPU port is 0", cpu, 0);
    CHECK_EQ("and the port map has every port", map_entries, 7);

    listing global, vlan, port;
    list_attrs(LIST_GLOBAL, &global);
    list_attrs(LIST_VLAN, &vlan);
    list_attrs(LIST_PORT, &port);
    CHECK("the three listings answer", !global.err && !vlan.err && !port.err);
    CHECK("the global listing ends with apply and reset",
          global.n >= 2 && global.ids[global.n - 2] == 4096 && !strcmp(global.names[global.n - 2], "apply") &&
              global.ids[global.n - 1] == 4097 && !strcmp(global.names[global.n - 1], "reset"));
    vlan_attr = global.id_of("enable_vlan");
    arl_attr = global.id_of("arl_table");
    ports_attr = vlan.id_of("ports");
    const u32 poll_attr = global.id_of("ar8xxx_mib_poll_interval"), mib_attr = port.id_of("mib");
    // The apply and reset commands sit at 4096 and 4097, so ids below 4096 rule out both those and
    // the ~0u of a missing name.
    CHECK("the driver's attributes are listed",
          vlan_attr < 4096 && arl_attr < 4096 && poll_attr < 4096 && mib_attr < 4096 && ports_attr != ~0u);
    printf("swconfig: %d global, %d port and %d VLAN attributes\n", global.n, port.n, vlan.n);

    // VLAN 1 of "0t 1 2", applied, read back.
    CHECK_EQ("VLAN mode on", exchange(op(SET_GLOBAL, vlan_attr).u32a(A_OP_INT, 1)), 0);
    // Sizes as built: 44 bytes up to the list, then its header of 4, 16 for tagged port 0 and 12
    // each for ports 1 and 2. The list's length becomes 44 and the whole request 88 bytes.
    request set = op(SET_VLAN, ports_attr, A_OP_VLAN, 1);
    const u32 list = set.begin(A_OP_PORTS);
    const u32 tagged_port = set.begin(A_PORT);
    set.u32a(PORT_ID, 0).attr(PORT_TAGGED, nullptr, 0).end(tagged_port);
    for (u32 p = 1; p <= 2; p++) {
        const u32 e = set.begin(A_PORT);
        set.u32a(PORT_ID, p).end(e);
    }
    set.end(list);
    CHECK_EQ("VLAN 1 ports set", exchange(set), 0);
    printf("swconfig: applying\n");
    // 4096 is the id the listing gave for apply; it is set without a value.
    CHECK_EQ("the configuration is applied", exchange(op(SET_GLOBAL, 4096)), 0);
    char got[64];
    CHECK_EQ("VLAN 1 ports read", get_ports(ports_attr, 1, got, sizeof got), 0);
    printf("swconfig: VLAN 1 ports %s\n", got);
    CHECK("as 0t 1 2", !strcmp(got, "0t 1 2"));
    // The table has 4096 VLANs, numbered from 0, so 4096 is the first number outside it.
    CHECK_EQ("a VLAN past the table is refused", exchange(op(GET_VLAN, ports_attr, A_OP_VLAN, 4096)), -EINVAL);

    // The counters: one poll period, then the text of port 1.
    CHECK_EQ("counter polling on", exchange(op(SET_GLOBAL, poll_attr).u32a(A_OP_INT, 2000)), 0);
    CHECK_EQ("port 1 counters read", get_text(op(GET_PORT, mib_attr, A_OP_PORT, 1)), 0);
    CHECK("TxByte 1536 shown as 1.5 KiB", strstr(text, "TxByte      : 1536 (1.5 KiB)\n"));
    CHECK_EQ("counter polling off", exchange(op(SET_GLOBAL, poll_attr).u32a(A_OP_INT, 0)), 0);

    const long arl = get_text(op(GET_GLOBAL, arl_attr));
    CHECK_EQ("the address table reads", arl, 0);
    CHECK("101 entries are cut to 100", strstr(text, "Too many entries found, displaying the first 100 only!\n"));
    printf("swconfig: address table of %u bytes\n", (unsigned)strlen(text));

    // Kept until here because the child expects VLAN mode on and VLAN 1 as "0t 1 2", both set
    // above.
    CHECK_EQ("an ordinary user is refused sets and the address table", run_in_child(unprivileged_requests), 0);
    printf("swconfig: done\n");
    return check_failures;
}
