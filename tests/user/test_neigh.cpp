// Neighbour entries and tables from a program, as "ip neigh" asks for them:
// routing-netlink requests of types 28-30, 66 and 67 built here on the ARP
// table, the neighbour parameter files under /proc/sys/net/ipv4/neigh, the
// same requests from another name space and from an unprivileged sender.
// Entries on a real device (replace, use, master filter) need the test
// image's ktnet pair and a bridge over it; without the pair those parts are
// left out.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 2;
constexpr int SOL_NETLINK = 270, NETLINK_EXT_ACK = 11;
constexpr unsigned MSG_DONTWAIT = 0x40;
// The meaning of these bits depends on the message: 0x200 is F_EXCL in a create, part of F_DUMP in
// a get, and F_ACK_TLVS in an acknowledgement.
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_REPLACE = 0x100, F_EXCL = 0x200, F_CREATE = 0x400, F_DUMP = 0x300;
constexpr u16 F_DUMP_FILTERED = 0x20, F_ACK_TLVS = 0x200;
constexpr u16 T_ERROR = 2, T_DONE = 3;
constexpr u16 NEWLINK = 16, DELLINK = 17, SETLINK = 19;
constexpr u16 NEWNEIGH = 28, DELNEIGH = 29, GETNEIGH = 30, SETNEIGHTBL = 67, NEWRULE = 32;
constexpr u16 NDA_DST = 1, NDA_LLADDR = 2, NDA_MASTER = 9, NDA_IFINDEX = 8;
constexpr u8 NTF_USE = 0x01, NTF_PROXY = 0x08;
constexpr u16 NUD_INCOMPLETE = 0x01, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80;
constexpr unsigned long CLONE_NEWUSER = 0x10000000, CLONE_NEWNET = 0x40000000;

struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct ndmsg {
    u8 family, pad1;
    u16 pad2;
    s32 ifindex;
    u16 state;
    u8 flags, type;
};
static_assert(sizeof(ndmsg) == 12);

// A request under construction: header, fixed part, attributes.
struct request {
    // The buffer and the offsets into it live inside the object. nest holds offsets and not
    // pointers, so a request can be returned by value, as neigh_req does. The caller keeps it
    // within 256 bytes and at most 4 nested levels.
    alignas(4) u8 b[256];
    u32 len;
    u32 nest[4];
    int depth;

    // Each request takes a new sequence number, the first being 101, by which ask tells its
    // answers from others. The length in the header stays 0 until finish sets it.
    request(u16 type, u16 flags, const void *fixed, u32 n) : b{}, len(16), nest{}, depth(0)
    {
        static u32 seq = 100;
        auto *h = reinterpret_cast<nl_hdr *>(b);
        *h = {0, type, (u16)(F_REQUEST | flags), ++seq, 0};
        memcpy(b + 16, fixed, n);
        len += (n + 3) & ~3u;
    }
    u32 seq() const { return reinterpret_cast<const nl_hdr *>(b)->seq; }
    // The attribute's own length leaves out the padding, while len is rounded up to a multiple of
    // 4. "nbr0" with its terminator has length 9 and takes 12 bytes.
    void attr(u16 type, const void *data, u16 n)
    {
        const u16 alen = (u16)(4 + n);
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &type, 2);
        memcpy(b + len + 4, data, n);
        len += (alen + 3) & ~3u;
    }
    void u32_attr(u16 type, u32 v) { attr(type, &v, 4); }
    // Remembers where the nested attribute begins, then writes its header with a length of 4. The
    // offset must be saved first, because attr moves len.
    void open(u16 type)
    {
        nest[depth++] = len;
        attr(type, nullptr, 0);
    }
    // Sets the length of the innermost open attribute to cover what was added since. For the
    // bridge request the nest starts at 44 and holds one attribute of 12 bytes, so len is 60 and
    // the length becomes 16.
    void close()
    {
        const u32 at = nest[--depth];
        const u16 alen = (u16)(len - at);
        memcpy(b + at, &alen, 2);
    }
    const u8 *finish()
    {
        reinterpret_cast<nl_hdr *>(b)->len = len;
        return b;
    }
};

// Overwritten by each receive, which is why ask copies the first message and the text into its
// answer.
alignas(4) u8 rx[16384];

// What came back for one request.
struct answer {
    long status;      // the acknowledgement's error or the done message's status; 1 when none came
    int msgs;         // data messages before it
    char text[96];    // the acknowledgement's message, if any
    alignas(4) u8 first[256]; // the first data message
    bool all_filtered; // every data message flagged as filtered
};

// Sends the request and reads until its acknowledgement or done message, counting the data
// messages on the way. A get with F_ACK brings its entry and then the acknowledgement; a dump ends
// with the done message. If neither comes, the status stays 1, which no kernel error equals, as
// those are negative.
answer ask(int fd, request &rq)
{
    answer a = {1, 0, {}, {}, true};
    nl_addr to = {AF_NETLINK, 0, 0, 0};
    const u8 *p = rq.finish();
    if (sys(__NR_sendto, fd, p, rq.len, 0, &to, (int)sizeof to) != (long)rq.len)
        return a;
    // The kernel handles the request during the send, so the receive need not wait and an empty
    // queue means nothing more is coming. The bound keeps an endless stream from holding the test.
    for (int rounds = 0; rounds < 64; rounds++) {
        const long r = sys(__NR_recvfrom, fd, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r <= 0)
            return a;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            // A length below 16 could stop the loop from advancing, and one past r would read old
            // bytes in rx.
            if (h->len < 16 || off + h->len > (unsigned long)r)
                return a;
            // Messages with another sequence number are skipped, such as what an earlier request
            // left unread.
            if (h->seq == rq.seq()) {
                if (h->type == T_ERROR || h->type == T_DONE) {
                    a.status = *reinterpret_cast<const s32 *>(rx + off + 16);
                    if (h->type == T_ERROR && (h->flags & F_ACK_TLVS)) {
                        // After the error and the echoed request (its header
                        // alone when capped) come the attributes.
                        const auto *orig = reinterpret_cast<const nl_hdr *>(rx + off + 20);
                        u32 at = 20 + ((h->flags & 0x100) ? 16 : ((orig->len + 3) & ~3u));
                        while (at + 4 <= h->len) {
                            u16 alen, type;
                            memcpy(&alen, rx + off + at, 2);
                            memcpy(&type, rx + off + at + 2, 2);
                            if (alen < 4)
                                break;
                            if (type == 1)
                                (void)strscpy(a.text, reinterpret_cast<const char *>(rx + off + at + 4),
                                              alen - 4u < sizeof a.text ? alen - 4u : sizeof a.text);
                            at += (alen + 3) & ~3u;
                        }
                    }
                    return a;
                }
                // Keeps the first 256 bytes of the first message; later ones are only counted and
                // checked for the filter flag.
                if (!a.msgs)
                    memcpy(a.first, rx + off, h->len < sizeof a.first ? h->len : sizeof a.first);
                // Starts out true and stays true for an empty answer, so a caller has to check
                // msgs as well.
                a.all_filtered = a.all_filtered && (h->flags & F_DUMP_FILTERED);
                a.msgs++;
            }
            off += (h->len + 3) & ~3u;
        }
    }
    return a;
}

// The attribute of a data message, or null.
const u8 *find_attr(const u8 *msg, u32 fixed, u16 want, u16 *n)
{
    const u32 len = reinterpret_cast<const nl_hdr *>(msg)->len;
    // Stops at the message's length or at 256, the size of answer::first, whichever comes first.
    // fixed is the size of the part between the netlink header and the attributes, 12 for an
    // ndmsg.
    for (u32 at = 16 + fixed; at + 4 <= len && at + 4 <= 256;) {
        u16 alen, type;
        memcpy(&alen, msg + at, 2);
        memcpy(&type, msg + at + 2, 2);
        if (alen < 4)
            return nullptr;
        if (type == want) {
            *n = (u16)(alen - 4);
            return msg + at + 4;
        }
        at += (alen + 3) & ~3u;
    }
    return nullptr;
}

int nl_socket()
{
    const long fd = sys(__NR_socket, AF_NETLINK, SOCK_RAW, 0);
    if (fd < 0)
        return -1;
    // Asks for the messages that go with errors; without the option answer::text would stay empty.
    int one = 1;
    (void)sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, 4);
    return (int)fd;
}

// Returns -1 both for a missing device and for a failed call. main uses this to find out whether
// the ktnet pair is there.
int ifindex_of(const char *name)
{
    struct {
        char name[16];
        int index;
        char rest[12];
    } r = {};
    (void)strscpy(r.name, name, sizeof r.name);
    const long s = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    const long err = sys(__NR_ioctl, s, 0x8933, &r);
    sys(__NR_close, s);
    return err ? -1 : r.index;
}

// Brings a device up; the ioctl's result.
long bring_up(const char *name)
{
    struct {
        char name[16];
        u16 flags;
        char rest[14];
    } r = {};
    (void)strscpy(r.name, name, sizeof r.name);
    const long s = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return s;
    // Reads the flags before setting bit 0, so the others are written back unchanged.
    long err = sys(__NR_ioctl, s, 0x8913, &r);
    if (!err) {
        r.flags |= 1;
        err = sys(__NR_ioctl, s, 0x8914, &r);
    }
    sys(__NR_close, s);
    return err;
}

// A neighbour request on the ARP table for the IPv4 address 10.77.0.last.
request neigh_req(u16 type, u16 flags, int ifindex, u16 state, u8 ntf, int last, const u8 *lladdr = nullptr)
{
    // The address and the link address go in only when given: a negative last leaves out NDA_DST,
    // which refusals uses, and a null lladdr leaves out NDA_LLADDR. lladdr must point to 6 bytes.
    ndmsg m = {AF_INET, 0, 0, ifindex, state, ntf, 0};
    request rq(type, flags, &m, sizeof m);
    if (last >= 0) {
        const u8 dst[4] = {10, 77, 0, (u8)last};
        rq.attr(NDA_DST, dst, 4);
    }
    if (lladdr)
        rq.attr(NDA_LLADDR, lladdr, 6);
    return rq;
}

// Has a meaning only when msgs is not 0; otherwise first is still all zeros.
const ndmsg *reply_ndm(const answer &a) { return reinterpret_cast<const ndmsg *>(a.first + 16); }

void proxy_entries(int fd, int any_dev)
{
    request add = neigh_req(NEWNEIGH, F_ACK | F_CREATE, 0, 0, NTF_PROXY, 1);
    CHECK_EQ("a proxy entry without a device", ask(fd, add).status, 0);
    request get = neigh_req(GETNEIGH, F_ACK, any_dev, 0, NTF_PROXY, 1);
    answer a = ask(fd, get);
    CHECK_EQ("a proxy get naming some device", a.status, 0);
    CHECK_EQ("finds the entry", a.msgs, 1);
    CHECK("flagged proxy", a.msgs == 1 && (reply_ndm(a)->flags & NTF_PROXY));
    // Without a reply the value is -1, so the check cannot pass on the zeros of an empty answer.
    CHECK_EQ("of no device", a.msgs == 1 ? reply_ndm(a)->ifindex : -1, 0);
    request del = neigh_req(DELNEIGH, F_ACK, 0, 0, NTF_PROXY, 1);
    CHECK_EQ("the proxy entry goes", ask(fd, del).status, 0);
    request again = neigh_req(GETNEIGH, F_ACK, any_dev, 0, NTF_PROXY, 1);
    a = ask(fd, again);
    CHECK_EQ("a gone proxy entry", a.status, -ENOENT);
    CHECK("says so", !strcmp(a.text, "Proxy neighbour entry not found"));
}

// Each refusal is checked by its error and by its text, since both share -EINVAL and only the text
// tells the missing address from the missing device.
void refusals(int fd, int dev)
{
    request nodst = neigh_req(NEWNEIGH, F_ACK | F_CREATE, dev, NUD_PERMANENT, 0, -1);
    answer a = ask(fd, nodst);
    CHECK_EQ("a new entry without an address", a.status, -EINVAL);
    CHECK("says which", !strcmp(a.text, "Network address not specified"));
    request nodev = neigh_req(NEWNEIGH, F_ACK | F_CREATE, 0, NUD_PERMANENT, 0, 2);
    a = ask(fd, nodev);
    CHECK_EQ("a new entry without a device", a.status, -EINVAL);
    CHECK("says so", !strcmp(a.text, "Device not specified"));
    request get = neigh_req(GETNEIGH, F_ACK, dev, 0, 0, 2);
    CHECK_EQ("and made none", ask(fd, get).status, -ENOENT);
}

// The link address of 10.77.0.last on the device, through a get.
u8 last_type; // the entry type of the last get

// Returns false unless exactly one entry came back, and then leaves out, state and last_type as
// they were. An entry with no link address, or one that is not 6 bytes long, gives six zeros.
bool lladdr_of(int fd, int dev, int last, u8 out[6], u16 *state)
{
    request get = neigh_req(GETNEIGH, F_ACK, dev, 0, 0, last);
    answer a = ask(fd, get);
    if (a.msgs != 1)
        return false;
    *state = reply_ndm(a)->state;
    last_type = reply_ndm(a)->type;
    u16 n = 0;
    const u8 *ll = find_attr(a.first, sizeof(ndmsg), NDA_LLADDR, &n);
    if (ll && n == 6)
        memcpy(out, ll, 6);
    else
        memset(out, 0, 6);
    return true;
}

void entries_on_a_device(int fd, int dev)
{
    const u8 first[6] = {2, 0, 0, 0, 0, 1}, second[6] = {2, 0, 0, 0, 0, 2};
    request add = neigh_req(NEWNEIGH, F_ACK | F_CREATE | F_EXCL, dev, NUD_PERMANENT, 0, 3, first);
    CHECK_EQ("a permanent entry", ask(fd, add).status, 0);
    request excl = neigh_req(NEWNEIGH, F_ACK | F_CREATE | F_EXCL, dev, NUD_PERMANENT, 0, 3, second);
    CHECK_EQ("an exclusive create of it again", ask(fd, excl).status, -EEXIST);
    // This create succeeds but changes nothing: without F_REPLACE the entry keeps its link
    // address, which the reads below confirm by comparing with first and not second.
    request plain = neigh_req(NEWNEIGH, F_ACK | F_CREATE, dev, NUD_PERMANENT, 0, 3, second);
    CHECK_EQ("a create without replace", ask(fd, plain).status, 0);
    u8 ll[6];
    u16 state = 0;
    CHECK("reads back", lladdr_of(fd, dev, 3, ll, &state));
    CHECK("keeps the valid address", !memcmp(ll, first, 6));
    CHECK_EQ("still permanent", state, NUD_PERMANENT);
    request repl = neigh_req(NEWNEIGH, F_ACK | F_CREATE | F_REPLACE, dev, NUD_PERMANENT, 0, 3, second);
    CHECK_EQ("a replace", ask(fd, repl).status, 0);
    CHECK("reads back", lladdr_of(fd, dev, 3, ll, &state));
    CHECK("takes the new address", !memcmp(ll, second, 6));

    // The use flag on an unknown address makes an entry; the pair has no
    // link header, so the entry needs no resolution.
    request use = neigh_req(NEWNEIGH, F_ACK | F_CREATE, dev, 0, NTF_USE, 4);
    CHECK_EQ("a use request", ask(fd, use).status, 0);
    CHECK("makes an entry", lladdr_of(fd, dev, 4, ll, &state));
    CHECK_EQ("that needs no resolution", state, NUD_NOARP);
}

// Dumps of the ARP table filtered by device and by master.
answer dump(int fd, u16 filter, int index)
{
    ndmsg m = {AF_INET, 0, 0, 0, 0, 0, 0};
    request rq(GETNEIGH, F_DUMP, &m, sizeof m);
    if (filter)
        rq.u32_attr(filter, (u32)index);
    return ask(fd, rq);
}

struct ifinfo {
    u8 family, pad;
    u16 type;
    s32 index;
    u32 flags, change;
};

void master_filter(int fd, int dev)
{
    answer all = dump(fd, 0, 0);
    CHECK_EQ("a whole dump", all.status, 0);
    // At least two, because other devices may have entries of their own; the filtered dump below
    // can ask for exactly two.
    CHECK("holds the device's two entries", all.msgs >= 2);
    answer own = dump(fd, NDA_IFINDEX, dev);
    CHECK_EQ("a device-filtered dump", own.status, 0);
    CHECK_EQ("holds its two entries", own.msgs, 2);
    CHECK("marked filtered", own.all_filtered);

    // A bridge as the device's master.
    ifinfo li = {0, 0, 0, 0, 0, 0};
    request mk(NEWLINK, F_ACK | F_CREATE | F_EXCL, &li, sizeof li);
    // The length of 5 includes the terminator, as does the 7 for "bridge".
    mk.attr(3, "nbr0", 5);
    mk.open(18);
    mk.attr(1, "bridge", 7);
    mk.close();
    CHECK_EQ("a bridge", ask(fd, mk).status, 0);
    const int br = ifindex_of("nbr0");
    CHECK("has an index", br > 0);
    // An Ethernet device: the use flag starts resolving the address.
    request use = neigh_req(NEWNEIGH, F_ACK | F_CREATE, br, 0, NTF_USE, 6);
    CHECK_EQ("a use request on the bridge", ask(fd, use).status, 0);
    u8 ll[6];
    u16 state = 0;
    CHECK("makes an entry", lladdr_of(fd, br, 6, ll, &state));
    CHECK_EQ("of a unicast address", last_type, 1);
    CHECK_EQ("that is being resolved", state, NUD_INCOMPLETE);
    answer none = dump(fd, NDA_MASTER, br);
    CHECK_EQ("a dump under a master with no ports", none.status, 0);
    CHECK_EQ("holds nothing", none.msgs, 0);
    // The same link header is used again with an index: here for the device, and later for the
    // bridge that is deleted.
    li.index = dev;
    request port(SETLINK, F_ACK, &li, sizeof li);
    port.u32_attr(10, (u32)br);
    CHECK_EQ("the device joins it", ask(fd, port).status, 0);
    answer under = dump(fd, NDA_MASTER, br);
    CHECK_EQ("a dump under the master", under.status, 0);
    CHECK_EQ("holds the port's entries", under.msgs, 2);
    CHECK("marked filtered", under.all_filtered);
    CHECK_EQ("of the port", under.msgs ? reply_ndm(under)->ifindex : -1, dev);
    answer other = dump(fd, NDA_MASTER, dev);
    CHECK_EQ("a device that is no master", other.msgs, 0);
    request leave(SETLINK, F_ACK, &li, sizeof li);
    // A master of 0 takes the device out of the bridge.
    leave.u32_attr(10, 0);
    CHECK_EQ("the device leaves", ask(fd, leave).status, 0);
    li.index = br;
    request gone(DELLINK, F_ACK, &li, sizeof li);
    CHECK_EQ("the bridge goes", ask(fd, gone).status, 0);
    // lladdr_of gives false because the get brings no entry.
    CHECK("and its entry with it", !lladdr_of(fd, br, 6, ll, &state));
}

// Removes what entries_on_a_device made. A success for both also shows that the entries outlived
// the device's time under the bridge.
void clean_entries(int fd, int dev)
{
    static const int lasts[] = {3, 4};
    for (int last : lasts) {
        request del = neigh_req(DELNEIGH, F_ACK, dev, 0, 0, last);
        CHECK_EQ("an entry goes", ask(fd, del).status, 0);
    }
}

char text[512];

// Reads the digits at the start of the file and stops at the first other character, such as the
// newline. An unreadable or empty file gives -1, a text without leading digits 0.
long read_int(const char *path)
{
    if (user_read_file(path, text, sizeof text) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Names in a directory, without "." and "..": the count, or -errno.
long entries_in(const char *path)
{
    const long dir = sys(__NR_openat, -100, path, 0x4000 /* O_DIRECTORY */, 0);
    if (dir < 0)
        return dir;
    alignas(8) static u8 ents[4096];
    long count = 0;
    for (;;) {
        // One call returns as many records as fit in the buffer, so it is repeated until it gives
        // 0. An error replaces the count gathered so far.
        const long n = sys(__NR_getdents64, dir, ents, sizeof ents);
        if (n <= 0) {
            if (n < 0)
                count = n;
            break;
        }
        for (long off = 0; off < n;) {
            // In a directory record the length is at byte 16 and the name at byte 19, after the
            // 8-byte inode, the 8-byte offset and the type byte.
            const u16 reclen = *reinterpret_cast<const u16 *>(ents + off + 16);
            const char *name = reinterpret_cast<const char *>(ents + off + 19);
            if (strcmp(name, ".") && strcmp(name, ".."))
                count++;
            off += reclen;
        }
    }
    sys(__NR_close, dir);
    return count;
}

// The two files show one setting in different units, at 1962 bytes for a packet. 180224 / 1962 is
// 91.8, read as 91; ten packets are stored as 19620; and 2000 bytes hold one whole packet. The
// division rounds down, so a value set in bytes does not come back exactly from the packet file.
void parameter_files()
{
    const char *qlen = "/proc/sys/net/ipv4/neigh/default/unres_qlen";
    const char *qbytes = "/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes";
    CHECK_EQ("the default queue bytes", read_int(qbytes), 180224);
    CHECK_EQ("read as packets", read_int(qlen), 91);
    CHECK_EQ("ten packets", user_write_file(qlen, "10"), 2);
    CHECK_EQ("stored as bytes", read_int(qbytes), 19620);
    CHECK_EQ("2000 bytes", user_write_file(qbytes, "2000"), 4);
    CHECK_EQ("read as one packet", read_int(qlen), 1);
    // Puts the default back, since the setting outlives this program.
    CHECK_EQ("the default back", user_write_file(qbytes, "180224"), 6);
    CHECK_EQ("a device's directory", entries_in("/proc/sys/net/ipv4/neigh/lo"), 16);
    // Four more than for a device: the settings of the table as a whole, gc_thresh1 among them,
    // are in this directory alone.
    CHECK_EQ("the default one", entries_in("/proc/sys/net/ipv4/neigh/default"), 20);
}

// In a name space of its own (child): the table request changes the
// parameters of that name space's "lo" and is refused for the thresholds.
int table_from_another_name_space()
{
    // Runs in a child so that the parent stays in its own name space. Each failure has its own
    // exit code, which the check in name_spaces prints against 0.
    if (sys(__NR_unshare, CLONE_NEWNET))
        return 1;
    const int fd = nl_socket();
    if (fd < 0)
        return 2;
    u32 hdr = AF_INET;
    request rq(SETNEIGHTBL, F_ACK, &hdr, 4);
    rq.attr(1, "arp_cache", 10);
    rq.open(6);
    rq.u32_attr(1, 1); // this name space's lo
    rq.u32_attr(8, 10); // queue length in packets
    rq.close();
    // The threshold belongs to the whole table, so the request ends in -ENOENT. The nested
    // parameters are applied before that, which is why the queue has changed in spite of the
    // error.
    rq.u32_attr(2, 77); // gc_thresh1
    if (ask(fd, rq).status != -ENOENT)
        return 3;
    // Ten packets at 1962 bytes each. The path is the one the parent reads, but it leads to the lo
    // of the caller's name space.
    if (read_int("/proc/sys/net/ipv4/neigh/lo/unres_qlen_bytes") != 19620)
        return 4;
    return 0;
}

// In a name space of another user name space (child): nothing to see.
int files_of_another_user_name_space()
{
    if (sys(__NR_unshare, CLONE_NEWUSER | CLONE_NEWNET))
        return 1;
    // The directory itself opens, so the count is 0 and not an error.
    if (entries_in("/proc/sys/net/ipv4/neigh/lo") != 0)
        return 2;
    // The table's default set belongs to the initial name space alone.
    const long n = entries_in("/proc/sys/net/ipv4/neigh/default");
    // A list of names and a wrong error get different codes; an empty directory is a failure too,
    // as -ENOENT is the one accepted result.
    if (n > 0)
        return 3;
    if (n != -ENOENT)
        return 4;
    return 0;
}

void name_spaces()
{
    // Taken before the child runs, so the comparison would show the child's 77 if it had come
    // through.
    const long thresh = read_int("/proc/sys/net/ipv4/neigh/default/gc_thresh1");
    CHECK_EQ("a set-table request from another name space", run_in_child(table_from_another_name_space), 0);
    CHECK_EQ("leaves this one's thresholds", read_int("/proc/sys/net/ipv4/neigh/default/gc_thresh1"), thresh);
    CHECK_EQ("and its lo's queue", read_int("/proc/sys/net/ipv4/neigh/lo/unres_qlen_bytes"), 180224);
    CHECK_EQ("another user name space's files", run_in_child(files_of_another_user_name_space), 0);
}

int unprivileged_requests()
{
    // Changes the real, effective and saved ids, so none is left to return to; the child keeps
    // this away from the parent. The socket is opened afterwards, so neither its opener nor the
    // sender is privileged.
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    const int fd = nl_socket();
    if (fd < 0)
        return 2;
    const u8 ll[6] = {2, 0, 0, 0, 0, 9};
    request add = neigh_req(NEWNEIGH, F_ACK | F_CREATE, 1, NUD_PERMANENT, 0, 5, ll);
    if (ask(fd, add).status != -EPERM)
        return 3;
    // There is no such entry, yet the answer is -EPERM and not -ENOENT: permission is checked
    // before the lookup.
    request del = neigh_req(DELNEIGH, F_ACK, 1, 0, 0, 5);
    if (ask(fd, del).status != -EPERM)
        return 4;
    u8 rule[12] = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    request nr(NEWRULE, F_ACK | F_CREATE, rule, sizeof rule);
    if (ask(fd, nr).status != -EPERM)
        return 5;
    // Reads stay open.
    request get = neigh_req(GETNEIGH, F_ACK, 1, 0, 0, 5);
    if (ask(fd, get).status != -ENOENT)
        return 6;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    const int fd = nl_socket();
    CHECK("a routing netlink socket", fd >= 0);
    if (fd < 0)
        return 1;
    const int lo = ifindex_of("lo");
    CHECK_EQ("lo's index", lo, 1);
    // With lo's address in place an unknown address is an ordinary one.
    CHECK_EQ("lo up", bring_up("lo"), 0);
    // Needs just lo, so it runs with or without the pair.
    refusals(fd, lo);
    const int kt1 = ifindex_of("ktnet1");
    // Any device will do for the proxy get, so lo stands in when ktnet1 is missing.
    proxy_entries(fd, kt1 > 0 ? kt1 : lo);
    parameter_files();
    name_spaces();
    const int kt0 = ifindex_of("ktnet0");
    if (kt0 > 0) {
        entries_on_a_device(fd, kt0);
        master_filter(fd, kt0);
        clean_entries(fd, kt0);
    }
    CHECK_EQ("unprivileged changes", run_in_child(unprivileged_requests), 0);
    // Marks in the output that the device parts ran, since leaving them out is not a failure.
    if (kt0 > 0)
        printf("neigh: the ktnet pair answered\n");
    return check_failures ? 1 : 0;
}
