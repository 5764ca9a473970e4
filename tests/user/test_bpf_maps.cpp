// Maps through the bpf system call: creation records each type refuses,
// the element commands with their flags and descriptor modes, freeze,
// batches with resume keys, the map file's fdinfo text, writable mappings
// and maps of maps. Records are built byte by byte in big-endian order.
#include "lib/user.h"

namespace {

// Sends raw bpf commands and checks the return codes, with errors as negative errno values, and
// the data read back. Requests are zero-filled blocks: create lays out a map's creation, elem the
// single-element commands and batch the bulk ones. The case functions share no variables and close
// the maps they make. Inside a function the order matters, since later checks count on what
// earlier ones stored, froze or unmapped.
constexpr long ENOTSUPP = 524;

// The request block for one command. All 120 bytes are passed whatever the command uses, so the
// constructor zeroes them and a field nobody sets reads as 0.
struct rec {
    alignas(8) unsigned char b[120];
    rec() { memset(b, 0, sizeof(b)); }
    rec &u32at(unsigned off, unsigned v)
    {
        b[off] = (unsigned char)(v >> 24);
        b[off + 1] = (unsigned char)(v >> 16);
        b[off + 2] = (unsigned char)(v >> 8);
        b[off + 3] = (unsigned char)v;
        return *this;
    }
    // Stores a pointer in a 64-bit field: the upper word at off is zero and the address goes into
    // the lower word at off + 4. The cast keeps 32 bits, so addresses must fit in that.
    rec &u64at(unsigned off, const void *p) { return u32at(off, 0).u32at(off + 4, (unsigned)(unsigned long)p); }
    unsigned get32(unsigned off) const
    {
        return (unsigned)b[off] << 24 | (unsigned)b[off + 1] << 16 | (unsigned)b[off + 2] << 8 | b[off + 3];
    }
    long run(long cmd) { return sys_bpf(cmd, b, sizeof(b)); }
};

// The block is returned rather than run, so that a caller can first add a name at offset 28 or the
// descriptor of an example inner map at 20.
rec create(unsigned type, unsigned ks, unsigned vs, unsigned max, unsigned flags = 0)
{
    rec r;
    r.u32at(0, type).u32at(4, ks).u32at(8, vs).u32at(12, max).u32at(16, flags);
    return r;
}

// Commands used here are 1 lookup, 2 update, 3 delete, 4 next key and 21 lookup-and-delete. For
// command 4 the value pointer receives the next key. The 64-bit flags field starts at 24, so its
// low word sits at 28.
long elem(long cmd, long fd, const void *key, void *value, unsigned flags = 0)
{
    rec r;
    r.u32at(0, (unsigned)fd).u64at(8, key).u64at(16, value).u32at(28, flags);
    return r.run(cmd);
}

void create_cases()
{
    // 0x08 asks for a read-only descriptor and 0x10 for a write-only one, so 0x18 contradicts
    // itself.
    CHECK_EQ("flags 0x18", create(1, 4, 4, 8, 0x18).run(0), -EINVAL);
    CHECK_EQ("type 7", create(7, 4, 4, 8).run(0), -EINVAL);
    CHECK_EQ("type 28", create(28, 4, 4, 8).run(0), -EINVAL);
    // The name field is bytes 28 to 43 and has to end in a zero. Sixteen characters fill it
    // completely; the 15 below leave byte 43 zero.
    rec name16 = create(1, 4, 4, 8);
    memcpy(name16.b + 28, "abcdefghijklmnop", 16);
    CHECK_EQ("a 16-character name", name16.run(0), -EINVAL);
    rec name15 = create(1, 4, 4, 8);
    memcpy(name15.b + 28, "Ab_9.abcdefghij", 15);
    const long fd = name15.run(0);
    CHECK("a 15-character name", fd >= 0);
    sys_close((int)fd);
    CHECK_EQ("hash key 513", create(1, 513, 4, 8).run(0), -E2BIG);
    // The bucket count is rounded up to a power of two. From 0x80000001 that would be 2^32, which
    // does not fit in 32 bits.
    CHECK_EQ("hash 0x80000001 entries", create(1, 4, 4, 0x80000001u, 1).run(0), -E2BIG);
    CHECK_EQ("LRU without preallocation", create(9, 4, 4, 8, 1).run(0), -ENOTSUPP);
    CHECK_EQ("array key 8", create(2, 8, 4, 8).run(0), -EINVAL);
    CHECK_EQ("array value 4194305", create(2, 4, 4194305, 1).run(0), -E2BIG);
    // The size has to be a power of two and a multiple of the page size. 6144 fails both, while
    // 2048 is a power of two but half a page.
    CHECK_EQ("ring buffer of 6144 bytes", create(27, 0, 0, 6144).run(0), -EINVAL);
    CHECK_EQ("ring buffer of 2048 bytes", create(27, 0, 0, 2048).run(0), -EINVAL);
    CHECK_EQ("ring buffer with a key", create(27, 4, 0, 4096).run(0), -EINVAL);
    CHECK_EQ("ring buffer with flag 1", create(27, 0, 0, 4096, 1).run(0), -EINVAL);
    CHECK_EQ("queue key size 4", create(22, 4, 4, 8).run(0), -EINVAL);
    // A trie key starts with a 4-byte prefix length, so a 4-byte key leaves no bytes to match.
    // Flag 1 is set so that the key size is the one thing wrong; the next line has a good key and
    // lacks the flag.
    CHECK_EQ("prefix trie key 4", create(11, 4, 4, 8, 1).run(0), -EINVAL);
    CHECK_EQ("prefix trie without no-preallocation", create(11, 8, 4, 8).run(0), -EINVAL);
}

void element_cases()
{
    const long fd = create(1, 4, 8, 4).run(0);
    CHECK("hash created", fd >= 0);
    unsigned key = 1;
    unsigned long long v = 0x0102030405060708ull, out = 0;
    CHECK_EQ("update", elem(2, fd, &key, &v), 0);
    CHECK_EQ("lookup", elem(1, fd, &key, &out), 0);
    CHECK("the value read back", out == v);
    CHECK_EQ("lookup with the lock flag", elem(1, fd, &key, &out, 4), -EINVAL);
    CHECK_EQ("lookup with flag 1", elem(1, fd, &key, &out, 1), -EINVAL);
    CHECK_EQ("no-exist on a present key", elem(2, fd, &key, &v, 1), -EEXIST);
    unsigned absent = 9;
    CHECK_EQ("exist on an absent key", elem(2, fd, &absent, &v, 2), -ENOENT);
    CHECK_EQ("lookup and delete on a hash", elem(21, fd, &key, &out), -ENOTSUPP);
    // Keys 2, 3 and 4 join key 1 and fill the four entries, which the full-map check and the
    // walk's count both rely on.
    for (unsigned k = 2; k <= 4; k++)
        elem(2, fd, &k, &v);
    unsigned k5 = 5;
    CHECK_EQ("a full map refuses a new key", elem(2, fd, &k5, &v), -E2BIG);
    CHECK_EQ("and still replaces a present one", elem(2, fd, &key, &v, 2), 0);
    unsigned next = 0, seen = 0;
    // A null key asks for the first key, then each answer becomes the next question. Hash order is
    // unspecified, so the keys are counted and not compared.
    long r = elem(4, fd, nullptr, &next);
    CHECK_EQ("next key from no key", r, 0);
    while (r == 0) {
        seen++;
        unsigned cur = next;
        r = elem(4, fd, &cur, &next);
    }
    CHECK_EQ("the walk ends with ENOENT", r, -ENOENT);
    CHECK_EQ("and sees every key once", seen, 4);
    CHECK_EQ("delete", elem(3, fd, &key, nullptr), 0);
    CHECK_EQ("delete again", elem(3, fd, &key, nullptr), -ENOENT);
    CHECK_EQ("a descriptor that is not a map", elem(1, 0, &key, &out), -EINVAL);
    CHECK_EQ("a closed descriptor", elem(1, 200, &key, &out), -EBADF);
    sys_close((int)fd);

    // Array elements exist, zero-filled, from creation on, so the lookup succeeds though nothing
    // was stored.
    const long ro = create(2, 4, 4, 2, 0x8).run(0);
    unsigned idx = 0, val = 5;
    CHECK_EQ("update through a read-only descriptor", elem(2, ro, &idx, &val), -EPERM);
    CHECK_EQ("lookup through it", elem(1, ro, &idx, &val), 0);
    sys_close((int)ro);
    const long wo = create(2, 4, 4, 2, 0x10).run(0);
    CHECK_EQ("lookup through a write-only descriptor", elem(1, wo, &idx, &val), -EPERM);
    sys_close((int)wo);

    // A per-CPU lookup returns one value per possible CPU, each rounded up to 8 bytes: 5 becomes
    // 8. buf has room for one CPU and 4 spare bytes, and the 0xee fill shows where the copy
    // stopped.
    const long pc = create(6, 4, 5, 2).run(0);
    unsigned char buf[12];
    memset(buf, 0xee, sizeof(buf));
    CHECK_EQ("per-CPU lookup", elem(1, pc, &idx, buf), 0);
    CHECK("per-CPU value 5 gives 8 bytes", buf[7] == 0 && buf[8] == 0xee);
    sys_close((int)pc);
}

// The prefix is 18 characters, so the digits start at index 18. Division yields them lowest first
// and they are copied in reverse: 27 gives 7, 2 in num. Testing k == 0 lets descriptor 0 yield a
// digit; fd must not be negative.
long read_fdinfo(long fd, char *text, unsigned long n)
{
    char path[40] = "/proc/self/fdinfo/";
    int p = 18;
    char num[12];
    int k = 0;
    for (long v = fd; k == 0 || v; v /= 10)
        num[k++] = (char)('0' + v % 10);
    while (k)
        path[p++] = num[--k];
    path[p] = 0;
    return user_read_file(path, text, n);
}

// The steps depend on each other: a writable mapping blocks the freeze, unmapping it lets the
// freeze through, and the frozen map then refuses updates and new writable mappings. Checks that
// need to write therefore come first.
void freeze_and_fdinfo_cases()
{
    const long fd = create(2, 4, 8, 3, 0x400).run(0);
    CHECK("mmapable array", fd >= 0);
    long addr = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("a writable mapping", !sys_failed(addr));
    CHECK_EQ("freeze with a writable mapping", rec().u32at(0, (unsigned)fd).run(22), -EBUSY);
    // Three 8-byte values take 24 bytes, rounded up to one page, so a second page has nothing
    // behind it.
    CHECK_EQ("two pages of a 24-byte array", sys(__NR_mmap, 0, 8192, PROT_READ, MAP_SHARED, fd, 0), -EINVAL);
    if (!sys_failed(addr)) {
        unsigned idx = 1;
        unsigned long long v = 77, out = 0;
        elem(2, fd, &idx, &v);
        // Element 1 lies at byte 8 of the mapping; volatile forces a real load from the shared
        // page.
        out = reinterpret_cast<volatile unsigned long long *>(addr)[1];
        CHECK_EQ("the mapping shows the element", (long)out, 77);
        sys(__NR_munmap, addr, 4096);
    }
    CHECK_EQ("freeze", rec().u32at(0, (unsigned)fd).run(22), 0);
    CHECK_EQ("second freeze", rec().u32at(0, (unsigned)fd).run(22), -EBUSY);
    unsigned idx = 0;
    unsigned long long v = 1;
    CHECK_EQ("update of a frozen map", elem(2, fd, &idx, &v), -EPERM);
    CHECK_EQ("a writable mapping of a frozen map", sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
             -EPERM);
    char text[512] = {};
    CHECK("fdinfo readable", read_fdinfo(fd, text, sizeof(text)) > 0);
    // The match stops after the map_id tab because the id is not known beforehand. The frozen line
    // comes after the id, so it needs a search of its own.
    CHECK("fdinfo fields", strstr(text, "map_type:\t2\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t3\n"
                                        "map_flags:\t0x400\nmemlock:\t8192\nmap_id:\t") != nullptr);
    CHECK("fdinfo frozen", strstr(text, "frozen:\t1\n") != nullptr);
    sys_close((int)fd);
}

// Request for the bulk commands 24 lookup, 26 update and 27 delete. The count at 32 goes in as the
// number of elements wanted and comes back as the number handled, so count() tells the outcome
// once run has returned.
struct batch {
    rec r;
    batch(long fd, const void *in, void *out, void *keys, void *values, unsigned count)
    {
        r.u64at(0, in).u64at(8, out).u64at(16, keys).u64at(24, values).u32at(32, count).u32at(36, (unsigned)fd);
    }
    long run(long cmd) { return r.run(cmd); }
    unsigned count() const { return r.get32(32); }
};

void batch_cases()
{
    const long fd = create(2, 4, 4, 4).run(0);
    unsigned keys[4] = {0, 1, 2, 3}, values[4] = {10, 11, 12, 13};
    batch up(fd, nullptr, nullptr, keys, values, 4);
    CHECK_EQ("batch update", up.run(26), 0);
    CHECK_EQ("all four done", up.count(), 4);
    unsigned ok[8], ov[8], resume = 0;
    batch zero(fd, nullptr, &resume, ok, ov, 0);
    CHECK_EQ("batch lookup of 0", zero.run(24), 0);
    CHECK_EQ("leaves the count", zero.count(), 0);
    // Copies indexes 0, 1 and 2 and leaves the last of them as the resume key. The next call
    // starts after 2, puts the value 13 of index 3 in ov[0] and ends with ENOENT although it
    // copied an element.
    batch first(fd, nullptr, &resume, ok, ov, 3);
    CHECK_EQ("batch lookup of 3", first.run(24), 0);
    CHECK_EQ("resume key", resume, 2);
    batch rest(fd, &resume, &resume, ok, ov, 8);
    CHECK_EQ("the rest ends the map", rest.run(24), -ENOENT);
    CHECK_EQ("one more copied", rest.count(), 1);
    CHECK_EQ("its value", ov[0], 13);
    sys_close((int)fd);

    const long h = create(1, 4, 4, 8).run(0);
    unsigned hk[3] = {5, 6, 7}, hv[3] = {50, 60, 70};
    batch hup(h, nullptr, nullptr, hk, hv, 3);
    CHECK_EQ("hash batch update", hup.run(26), 0);
    // For a hash the resume position is a bucket number and not a key. Eight entries give eight
    // buckets, so a finished walk leaves 8.
    unsigned cursor = 0;
    batch hall(h, nullptr, &cursor, ok, ov, 8);
    CHECK_EQ("hash batch lookup to the end", hall.run(24), -ENOENT);
    CHECK_EQ("three elements", hall.count(), 3);
    CHECK_EQ("cursor at the bucket count", cursor, 8);
    batch hdel(h, nullptr, nullptr, hk, nullptr, 3);
    CHECK_EQ("hash batch delete", hdel.run(27), 0);
    unsigned n;
    CHECK_EQ("empty afterwards", elem(4, h, nullptr, &n), -ENOENT);
    sys_close((int)h);
}

// The map given at offset 20 is an example whose type, key size and value size later inner maps
// must match. The entry count of a hash may differ, so inner2 with 16 entries fits an example with
// 4.
void map_of_maps_cases()
{
    const long inner = create(1, 4, 4, 4).run(0);
    rec outer_rec = create(13, 4, 4, 4);
    outer_rec.u32at(20, (unsigned)inner);
    const long outer = outer_rec.run(0);
    CHECK("hash of maps", outer >= 0);
    const long inner8 = create(1, 4, 8, 4).run(0);
    unsigned key = 1, v = (unsigned)inner8;
    CHECK_EQ("an inner map of value size 8 against 4", elem(2, outer, &key, &v), -EINVAL);
    const long inner2 = create(1, 4, 4, 16).run(0);
    // A map is stored by descriptor, which has meaning in this process, but a lookup gives back
    // its system-wide id.
    v = (unsigned)inner2;
    CHECK_EQ("a matching inner map", elem(2, outer, &key, &v), 0);
    unsigned id = 0;
    CHECK_EQ("lookup", elem(1, outer, &key, &id), 0);
    CHECK("the value is an id, not a descriptor", id != 0 && id != (unsigned)inner2);
    rec nested = create(13, 4, 4, 4);
    nested.u32at(20, (unsigned)outer);
    CHECK_EQ("a map of maps as template", nested.run(0), -EINVAL);
    sys_close((int)outer);
    sys_close((int)inner);
    sys_close((int)inner8);
    sys_close((int)inner2);
}

// With room for two, 1 and 2 fill the queue and a plain push of 3 fails. Flag 2 drops the oldest
// to make room, leaving 2 and 3. Peek does not remove, so the first pop gives 2 again. Queues have
// no keys, hence the null pointers.
void queue_cases()
{
    const long fd = create(22, 0, 4, 2).run(0);
    CHECK("queue", fd >= 0);
    unsigned a = 1, b = 2, c = 3, out = 9;
    CHECK_EQ("push A", elem(2, fd, nullptr, &a), 0);
    CHECK_EQ("push B", elem(2, fd, nullptr, &b), 0);
    CHECK_EQ("push C to a full queue", elem(2, fd, nullptr, &c), -E2BIG);
    CHECK_EQ("push C with flags 2", elem(2, fd, nullptr, &c, 2), 0);
    CHECK_EQ("peek", elem(1, fd, nullptr, &out), 0);
    CHECK_EQ("peek sees B", out, 2);
    CHECK_EQ("pop", elem(21, fd, nullptr, &out), 0);
    CHECK_EQ("pops B", out, 2);
    CHECK_EQ("pop again", elem(21, fd, nullptr, &out), 0);
    CHECK_EQ("pops C", out, 3);
    CHECK_EQ("empty", elem(21, fd, nullptr, &out), -ENOENT);
    sys_close((int)fd);
}

// A key is a 4-byte prefix length followed by four address bytes. Lookups ask with length 32 and
// get the longest stored prefix that matches.
void trie_cases()
{
    const long fd = create(11, 8, 4, 4, 1).run(0);
    CHECK("prefix trie", fd >= 0);
    const unsigned char k16[8] = {0, 0, 0, 16, 192, 168, 0, 0}, k24[8] = {0, 0, 0, 24, 192, 168, 0, 0};
    unsigned v16 = 16, v24 = 24, out = 0;
    CHECK_EQ("store /16", elem(2, fd, k16, &v16), 0);
    CHECK_EQ("store /24", elem(2, fd, k24, &v24), 0);
    const unsigned char q1[8] = {0, 0, 0, 32, 192, 168, 0, 1}, q2[8] = {0, 0, 0, 32, 192, 168, 1, 1},
                        q3[8] = {0, 0, 0, 32, 10, 0, 0, 1};
    CHECK_EQ("192.168.0.1 finds", elem(1, fd, q1, &out), 0);
    CHECK_EQ("the /24", out, 24);
    CHECK_EQ("192.168.1.1 finds", elem(1, fd, q2, &out), 0);
    CHECK_EQ("the /16", out, 16);
    CHECK_EQ("10.0.0.1 finds nothing", elem(1, fd, q3, &out), -ENOENT);
    unsigned char next[8] = {};
    CHECK_EQ("first key", elem(4, fd, nullptr, next), 0);
    CHECK("is the more specific /24", next[3] == 24);
    sys_close((int)fd);
}

void descriptor_array_cases()
{
    const long pe = create(4, 4, 4, 4).run(0);
    CHECK("perf-event array created", pe >= 0);
    unsigned idx = 0, v = (unsigned)pe;
    CHECK_EQ("a perf-event array stores nothing", elem(2, pe, &idx, &v), -EINVAL);
    CHECK_EQ("deleting an empty slot", elem(3, pe, &idx, nullptr), -ENOENT);
    idx = 4;
    CHECK_EQ("deleting index max_entries", elem(3, pe, &idx, nullptr), -E2BIG);
    sys_close((int)pe);

    // Flag 0x1000 frees inner arrays from matching the example's entry count. outer has the plain
    // 10-entry array as its example and refuses 20 entries; outer2 has the flagged one and accepts
    // them.
    const long ex10 = create(2, 4, 8, 10).run(0);
    const long ex10i = create(2, 4, 8, 10, 0x1000).run(0);
    const long a20 = create(2, 4, 8, 20).run(0);
    const long a20i = create(2, 4, 8, 20, 0x1000).run(0);
    rec strict = create(12, 4, 4, 2);
    strict.u32at(20, (unsigned)ex10);
    const long outer = strict.run(0);
    CHECK("array of maps", outer >= 0);
    idx = 0;
    v = (unsigned)a20;
    CHECK_EQ("an inner array of 20 against an example of 10", elem(2, outer, &idx, &v), -EINVAL);
    // ex10 fits the example, so flag 1 alone causes the refusal; the same store without flags
    // succeeds next.
    v = (unsigned)ex10;
    CHECK_EQ("flags 1 on a descriptor array", elem(2, outer, &idx, &v, 1), -EINVAL);
    CHECK_EQ("an inner array of 10", elem(2, outer, &idx, &v), 0);
    unsigned id = 0;
    CHECK_EQ("lookup gives an id", elem(1, outer, &idx, &id), 0);
    CHECK("a non-zero id", id != 0);
    CHECK_EQ("delete", elem(3, outer, &idx, nullptr), 0);
    CHECK_EQ("now empty", elem(1, outer, &idx, &id), -ENOENT);
    rec loose = create(12, 4, 4, 2);
    loose.u32at(20, (unsigned)ex10i);
    const long outer2 = loose.run(0);
    v = (unsigned)a20i;
    CHECK_EQ("the inner-map flag lets sizes differ", elem(2, outer2, &idx, &v), 0);
    const long fds[] = {ex10, ex10i, a20, a20i, outer, outer2};
    for (long fd : fds)
        sys_close((int)fd);
}

// port and addr are filled in without byte swapping, which matches network order on a big-endian
// machine: 0x7f000001 is stored as 127, 0, 0, 1.
struct sockaddr_in {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// A UDP socket on 127.0.0.1:port, in a port-sharing group when asked.
long udp_socket(unsigned short port, bool reuseport)
{
    const long fd = sys(__NR_socket, 2, 2, 17);
    int one = 1;
    // Set before bind, because the port-sharing group is formed when the socket is bound.
    if (reuseport)
        sys(__NR_setsockopt, (int)fd, 1, 15, &one, (int)sizeof one);
    if (port) {
        sockaddr_in a = {2, port, 0x7f000001, {}};
        if (sys(__NR_bind, (int)fd, &a, (int)sizeof a))
            return -1;
    }
    return fd;
}

// Reads the kernel's 64-bit identifier of a socket. c stays 0 if the call fails, so the caller
// also checks that the value it compares is not zero.
unsigned long long cookie_of(long fd)
{
    unsigned long long c = 0;
    int len = 8;
    sys(__NR_getsockopt, (int)fd, 1, 57, &c, &len);
    return c;
}

// A socket may sit in one slot of one array at a time, so it has to be replaced or deleted there
// before it can be stored again. Values go in as descriptors and come out as cookies.
void reuseport_array_cases()
{
    const long ra = create(20, 4, 8, 4).run(0), ra2 = create(20, 4, 8, 4).run(0), ra4 = create(20, 4, 4, 4).run(0);
    CHECK("reuse-port arrays", ra >= 0 && ra2 >= 0 && ra4 >= 0);
    CHECK_EQ("value size 12", create(20, 4, 12, 4).run(0), -EINVAL);
    const long a = udp_socket(6001, true), b = udp_socket(6001, true);
    CHECK("two bound sockets in one group", a >= 0 && b >= 0);
    unsigned idx = 0, idx1 = 1;
    unsigned long long va = (unsigned long long)a, vb = (unsigned long long)b, out = 0;
    CHECK_EQ("store a bound socket of a group", elem(2, ra, &idx, &va), 0);
    CHECK_EQ("the same socket in a second slot", elem(2, ra, &idx1, &va), -EBUSY);
    CHECK_EQ("or in another array", elem(2, ra2, &idx, &va), -EBUSY);
    CHECK_EQ("no-exist on a full slot", elem(2, ra, &idx, &vb, 1), -EEXIST);
    CHECK_EQ("exist on an empty slot", elem(2, ra, &idx1, &vb, 2), -ENOENT);
    CHECK_EQ("lookup", elem(1, ra, &idx, &out), 0);
    CHECK("gives the socket's cookie", out && out == cookie_of(a));
    unsigned v4 = 0;
    CHECK_EQ("lookup with 4-byte values", elem(1, ra4, &idx, &v4), -ENOSPC);
    // Replacing a frees the old socket for another store.
    CHECK_EQ("replace with b", elem(2, ra, &idx, &vb), 0);
    CHECK_EQ("a stored elsewhere", elem(2, ra2, &idx, &va), 0);
    const long unbound = udp_socket(0, true);
    const long unix_fd = sys(__NR_socket, 1, 2, 0);
    const long lone = udp_socket(6002, false);
    unsigned long long vu = (unsigned long long)unbound, vx = (unsigned long long)unix_fd,
                       vl = (unsigned long long)lone, big = 0x80000000ull;
    CHECK_EQ("an unbound UDP socket", elem(2, ra, &idx1, &vu), -EINVAL);
    CHECK_EQ("a bound socket outside any group", elem(2, ra, &idx1, &vl), -EINVAL);
    CHECK_EQ("a local socket", elem(2, ra, &idx1, &vx), -ENOTSUPP);
    CHECK_EQ("a descriptor above 0x7fffffff", elem(2, ra, &idx1, &big), -EINVAL);
    // b is already stored at this point, yet the answer is E2BIG and not EBUSY, so the index is
    // judged first.
    unsigned idx4 = 4;
    CHECK_EQ("index max_entries", elem(2, ra, &idx4, &vb), -E2BIG);
    // Closing a stored socket empties its slot.
    sys_close((int)b);
    CHECK_EQ("the closed socket's slot", elem(1, ra, &idx, &out), -ENOENT);
    CHECK_EQ("delete of an empty slot", elem(3, ra2, &idx1, nullptr), -ENOENT);
    CHECK_EQ("delete", elem(3, ra2, &idx, nullptr), 0);
    // Slot 0 of ra has been empty since b was closed, and the delete from ra2 released a.
    CHECK_EQ("a deleted socket can be stored again", elem(2, ra, &idx, &va), 0);
    const long fds[] = {ra, ra2, ra4, a, unbound, unix_fd, lone};
    for (long fd : fds)
        sys_close((int)fd);
}

struct pollfd {
    int fd;
    short events, revents;
};

// The consumer page is at offset 0, the producer page at 4096 and the data after it. User space
// may write the consumer page and just read the rest. The data is mapped twice in a row so that a
// record crossing the end reads as one piece.
void ringbuf_cases()
{
    const long fd = create(27, 0, 0, 8192).run(0);
    CHECK("ring buffer", fd >= 0);
    CHECK_EQ("lookup", elem(1, fd, nullptr, nullptr), -ENOTSUPP);
    CHECK_EQ("two writable pages at offset 0", sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
             -EPERM);
    CHECK_EQ("a writable producer page", sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096),
             -EPERM);
    const long cons = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("the consumer page writable", !sys_failed(cons));
    // Producer page, then the data area twice: 1 + 2 + 2 pages.
    const long ro = sys(__NR_mmap, 0, 5 * 4096, PROT_READ, MAP_SHARED, fd, 4096);
    CHECK("producer page and both data mappings read-only", !sys_failed(ro));
    CHECK_EQ("past the area", sys(__NR_mmap, 0, 6 * 4096, PROT_READ, MAP_SHARED, fd, 4096), -EINVAL);
    if (!sys_failed(ro)) {
        CHECK_EQ("producer position", (long)*reinterpret_cast<volatile unsigned *>(ro), 0);
        CHECK_EQ("a read-only mapping stays read-only", sys(__NR_mprotect, ro, 4096, PROT_READ | PROT_WRITE),
                 -EACCES);
        sys(__NR_munmap, ro, 5 * 4096);
    }
    // 0x41 is POLLIN 0x01 with POLLRDNORM 0x40. The timeout of 0 makes poll answer at once.
    pollfd p = {(int)fd, 0x41, 0};
    CHECK_EQ("an empty ring polls quiet", sys(__NR_poll, &p, 1, 0), 0);
    if (!sys_failed(cons)) {
        // Only the consumer moves: the kernel counts the gap as data.
        *reinterpret_cast<volatile unsigned *>(cons) = 8;
        p.revents = 0;
        CHECK_EQ("positions apart poll readable", sys(__NR_poll, &p, 1, 0), 1);
        CHECK_EQ("with normal data", p.revents, 0x41);
        sys(__NR_munmap, cons, 4096);
    }
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    create_cases();
    element_cases();
    freeze_and_fdinfo_cases();
    batch_cases();
    map_of_maps_cases();
    descriptor_array_cases();
    trie_cases();
    queue_cases();
    ringbuf_cases();
    reuseport_array_cases();
    return 0;
}
