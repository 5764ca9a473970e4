// Process 1 of the UBI boot (not run by the test init): ubi0 is attached
// from the NAND-like test flash with a static "rootfs" (5000 bytes) and a
// dynamic "data" of 5 LEBs. Makes the nodes of ubi_ctrl, ubi0 and its
// volumes from their /sys "dev" files and sends the records the mtd-utils
// programs send, byte for byte: attach and detach, volume creation,
// removal, resizing and renaming, updates, LEB changes, the LEB ioctls, and
// what each of them refuses, with and without the capability.
#include "lib/user.h"

namespace {

constexpr int EPERM_ = 1, EBADF_ = 9, EBUSY_ = 16, EEXIST_ = 17, EINVAL_ = 22, ENOTTY_ = 25, EFAULT_ = 14,
              ENAMETOOLONG_ = 36, ENOSPC_ = 28;
// Each code carries the size of its record: 0x98 in mkvol is 152, 0x18 in attach is 24 and 0x1110
// in rnvol is 4368, as the assertions below confirm. vol_change is the exception, with 4 in the
// code for a record of 16 bytes.
constexpr u32 mkvol = 0x80986f00, rmvol = 0x80046f01, rsvol = 0x800c6f02, rnvol = 0x91106f03,
              attach = 0x80186f40, detach = 0x80046f41, vol_update = 0x80084f00, vol_erase = 0x80044f01,
              vol_change = 0x80044f02, vol_map = 0x80084f03, vol_unmap = 0x80044f04, vol_is_mapped = 0x40044f05,
              vol_prop = 0x80104f06, make_block = 0x80804f07, remove_block = 0x20004f08;
// The usable bytes of one LEB on this test flash: 63 times 2048, or 252 sectors of 512. The volume
// sizes, file positions and disk sizes below are all worked out from it.
constexpr int leb = 129024;

struct [[gnu::packed]] mkvol_rec {
    s32 vol_id, alignment;
    s64 bytes;
    s8 vol_type;
    u8 flags;
    s16 name_len;
    s8 pad[4];
    char name[128];
};
struct [[gnu::packed]] attach_rec {
    s32 ubi_num, mtd_num, vid_hdr_offset;
    s16 max_beb_per1024;
    s8 pad[10];
};
// Packing matters here: 8 + 4 is 12 bytes, and an s64 aligned to 8 would otherwise round the
// record up to 16.
struct [[gnu::packed]] rsvol_rec {
    s64 bytes;
    s32 vol_id;
};
struct [[gnu::packed]] rnvol_ent {
    s32 vol_id;
    s16 name_len;
    s8 pad[2];
    char name[128];
};
// The record has a fixed size, a 16-byte head and 32 entries of 136 bytes, whatever count says.
// Entries past count are not used.
struct [[gnu::packed]] rnvol_rec {
    s32 count;
    s8 pad[12];
    rnvol_ent ents[32];
};
struct [[gnu::packed]] change_rec {
    s32 lnum, bytes;
    s8 dtype, pad[7];
};
struct [[gnu::packed]] map_rec {
    s32 lnum;
    s8 dtype, pad[3];
};
struct [[gnu::packed]] prop_rec {
    u8 property, pad[7];
    u64 value;
};
static_assert(sizeof(mkvol_rec) == 152 && sizeof(attach_rec) == 24 && sizeof(rsvol_rec) == 12);
static_assert(sizeof(rnvol_ent) == 136 && sizeof(rnvol_rec) == 4368 && sizeof(change_rec) == 16);
static_assert(sizeof(map_rec) == 8 && sizeof(prop_rec) == 16);

long ioctl(long fd, u32 cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
// The 64-bit position travels as two 32-bit halves. The first 0 fills a register so that the pair
// starts on an aligned one, and the second is the high half. The pwrite64 calls below use the same
// arrangement.
long pread(long fd, void *buf, unsigned long n, long pos) { return sys(__NR_pread64, fd, buf, n, 0, 0, pos); }

// Compares the whole text, so want must include the newline that ends the attribute. A file that
// cannot be read counts as a mismatch.
bool attr_is(const char *path, const char *want)
{
    char buf[64];
    return user_read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Moves the caller's pointer past the digits, so it ends on the separator. Without any digits it
// returns 0 and the pointer stays put.
long parse(const char *&p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// The node /dev/NAME made from /sys/class/CLASS/NAME/dev.
bool make_node(const char *cls, const char *name, unsigned type = 0020000)
{
    char path[96], text[32];
    snprintf(path, sizeof(path), "/sys/class/%s/%s/dev", cls, name);
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return false;
    const char *p = text;
    const long major = parse(p);
    // Checks for the colon and steps over it in one go, leaving p at the minor number.
    if (*p++ != ':')
        return false;
    const long minor = parse(p);
    snprintf(path, sizeof(path), "/dev/%s", name);
    // A node left from an earlier call would make mknod fail, and its numbers may belong to a
    // volume that has since gone.
    sys(__NR_unlink, path);
    // The low eight bits of the minor stay at the bottom, the major starts at bit 8 and the rest
    // of the minor at bit 20. Major 250 with minor 0x105 gives 0x10fa05.
    const unsigned long dev = (unsigned long)(minor & 0xff) | (unsigned long)major << 8 | (unsigned long)(minor & ~0xff) << 12;
    return sys(__NR_mknod, path, type | 0666, dev) == 0;
}

// Makes the node afresh on each call, since volumes come and go during the run. -1000 lies outside
// the errno range, so a node that could not be made is not mistaken for a refused open.
long open_vol(int id, int flags)
{
    char name[16], path[24];
    snprintf(name, sizeof(name), "ubi0_%d", id);
    if (!make_node("ubi", name))
        return -1000;
    snprintf(path, sizeof(path), "/dev/%s", name);
    return sys_open(path, flags);
}

// Builds a request that is valid as it stands, so a test can spoil one field and know what was
// refused. Type 3 is dynamic and 4 static. The name must be shorter than 128 bytes, as strcpy does
// not check.
mkvol_rec mkreq(s32 id, s64 bytes, const char *name, s8 type = 3)
{
    mkvol_rec r{};
    r.vol_id = id;
    r.alignment = 1;
    r.bytes = bytes;
    r.vol_type = type;
    r.name_len = (s16)strlen(name);
    strcpy(r.name, name);
    return r;
}

// Opened once in main() and shared by all the groups: ctrl for attach and detach, dev for the
// commands that act on ubi0's volumes.
long ctrl = -1, dev = -1;

void control()
{
    attach_rec a{};
    // -1 asks for any free number, as the successful attach in main() shows. -2 is no such request
    // and no valid number either.
    a.ubi_num = -2;
    a.mtd_num = 0;
    CHECK_EQ("attach with ubi_num -2", ioctl(ctrl, attach, &a), -EINVAL_);
    a.ubi_num = -1;
    a.mtd_num = -1;
    CHECK_EQ("attach of mtd -1", ioctl(ctrl, attach, &a), -EINVAL_);
    a.mtd_num = 0;
    a.ubi_num = -1;
    CHECK_EQ("attaching the attached device", ioctl(ctrl, attach, &a), -EEXIST_);
    // The attach at the end of main() is the counterpart: there success replaces the -1 with 0.
    CHECK_EQ("and the number is not written back", a.ubi_num, -1);
    CHECK_EQ("attach from a faulting address", ioctl(ctrl, attach, (void *)16), -EFAULT_);
    s32 n = 7;
    CHECK_EQ("detach of a missing device", ioctl(ctrl, detach, &n), -EINVAL_);
    long v = open_vol(1, O_RDONLY);
    CHECK("ubi0_1 opens", v >= 0);
    n = 0;
    // An open volume pins the whole device. The descriptor is closed right after, since the detach
    // in main() must succeed.
    CHECK_EQ("detach with an open volume", ioctl(ctrl, detach, &n), -EBUSY_);
    sys_close((int)v);
    CHECK_EQ("a device command on ubi_ctrl", ioctl(ctrl, mkvol, &n), -ENOTTY_);
    CHECK_EQ("a volume command on ubi_ctrl", ioctl(ctrl, vol_update, &n), -ENOTTY_);
}

void volumes()
{
    // With id -1 the driver picks the number. 0 and 1 are taken by the two volumes of the image,
    // so it writes 2 into the record.
    mkvol_rec r = mkreq(-1, 1, "one");
    CHECK_EQ("mkvol with id -1", ioctl(dev, mkvol, &r), 0);
    CHECK_EQ("writes back id 2", r.vol_id, 2);
    CHECK("a 1-byte volume reserves 1 LEB", attr_is("/sys/class/ubi/ubi0_2/reserved_ebs", "1\n"));
    CHECK("ubi0 counts 3 volumes", attr_is("/sys/class/ubi/ubi0/volumes_count", "3\n"));
    // Id 5 is free throughout these refused requests, so the id is never the reason for a refusal.
    r = mkreq(5, 10, "one");
    CHECK_EQ("a duplicate name", ioctl(dev, mkvol, &r), -EEXIST_);
    r = mkreq(5, 10, "x");
    // The text is still "x". The length field alone is judged, and 128 would leave no room for a
    // terminator in the 128-byte name.
    r.name_len = 128;
    CHECK_EQ("a 128-byte name", ioctl(dev, mkvol, &r), -ENAMETOOLONG_);
    r = mkreq(5, 10, "x");
    r.vol_type = 7;
    CHECK_EQ("type 7", ioctl(dev, mkvol, &r), -EINVAL_);
    r = mkreq(5, 10, "x");
    r.alignment = 1000;
    CHECK_EQ("an alignment off the page", ioctl(dev, mkvol, &r), -EINVAL_);
    r = mkreq(5, 1000L * leb, "huge");
    CHECK_EQ("more than is available", ioctl(dev, mkvol, &r), -ENOSPC_);
    CHECK_EQ("mkvol from a faulting address", ioctl(dev, mkvol, (void *)16), -EFAULT_);
    CHECK_EQ("an attach command on ubi0", ioctl(dev, attach, &r), -ENOTTY_);

    rsvol_rec rs{0, 2};
    CHECK_EQ("resize to 0 bytes", ioctl(dev, rsvol, &rs), -EINVAL_);
    rs = {3L * leb, 2};
    CHECK_EQ("resize to 3 LEBs", ioctl(dev, rsvol, &rs), 0);
    CHECK("reads 3", attr_is("/sys/class/ubi/ubi0_2/reserved_ebs", "3\n"));
    // Ids run from 0 to 127, so 128 is the first one outside the range. The size is valid, which
    // leaves the id as the cause.
    rs = {3L * leb, 128};
    CHECK_EQ("resize of id 128", ioctl(dev, rsvol, &rs), -EINVAL_);

    // "two" takes the name "one": volume 2 goes.
    r = mkreq(4, 1, "two");
    CHECK_EQ("mkvol 4", ioctl(dev, mkvol, &r), 0);
    static rnvol_rec rn;
    memset(&rn, 0, sizeof(rn));
    rn.count = 2;
    rn.ents[0] = {4, 3, {}, "one"};
    rn.ents[1] = {4, 3, {}, "uno"};
    CHECK_EQ("two entries for one id", ioctl(dev, rnvol, &rn), -EINVAL_);
    // Lowering the count is enough to drop the conflicting second entry, which stays in the array
    // unread.
    rn.count = 1;
    // Volume 2 owns the name "one" and would be removed by the rename, so holding it open blocks
    // the request. Closing it lets the same record through below.
    long holder = open_vol(2, O_RDONLY);
    CHECK_EQ("renaming onto an open volume's name", ioctl(dev, rnvol, &rn), -EBUSY_);
    sys_close((int)holder);
    CHECK_EQ("rename 4 to one", ioctl(dev, rnvol, &rn), 0);
    CHECK("volume 4 is one", attr_is("/sys/class/ubi/ubi0_4/name", "one\n"));
    CHECK("volume 2 went", sys_open("/sys/class/ubi/ubi0_2/name", O_RDONLY) < 0);
    rn.count = 2;
    // Both names are in use, but each owner is itself renamed in the same request. That makes it a
    // swap and no volume is removed.
    rn.ents[0] = {0, 4, {}, "data"};
    rn.ents[1] = {1, 6, {}, "rootfs"};
    CHECK_EQ("a swap", ioctl(dev, rnvol, &rn), 0);
    CHECK("swapped", attr_is("/sys/class/ubi/ubi0_0/name", "data\n") && attr_is("/sys/class/ubi/ubi0_1/name", "rootfs\n"));
    CHECK("nothing removed", attr_is("/sys/class/ubi/ubi0/volumes_count", "3\n"));
    // Puts the names back, so volume 1 is "data" again for leb_calls().
    rn.ents[0] = {0, 6, {}, "rootfs"};
    rn.ents[1] = {1, 4, {}, "data"};
    CHECK_EQ("and back", ioctl(dev, rnvol, &rn), 0);

    long v = open_vol(4, O_RDONLY);
    s32 id = 4;
    CHECK_EQ("rmvol of an open volume", ioctl(dev, rmvol, &id), -EBUSY_);
    sys_close((int)v);
    CHECK_EQ("rmvol", ioctl(dev, rmvol, &id), 0);
    CHECK("ubi0 counts 2 volumes", attr_is("/sys/class/ubi/ubi0/volumes_count", "2\n"));
    // The -19 expected here is ENODEV: the id is in range, but no volume has it.
    id = 9;
    CHECK_EQ("rmvol of a missing volume", ioctl(dev, rmvol, &id), -19);
}

void updates()
{
    mkvol_rec r = mkreq(3, 4L * leb, "st", 4);
    CHECK_EQ("a static volume", ioctl(dev, mkvol, &r), 0);
    long v = open_vol(3, O_RDWR);
    CHECK("opens for writing", v >= 0);
    static u8 data[1000], back[1200];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 29 + 3);
    s64 size = sizeof(data);
    // An update needs the volume to itself. This second descriptor is closed before the next
    // attempts, so that they are judged on their size.
    long other = open_vol(3, O_RDONLY);
    CHECK_EQ("an update beside another opener", ioctl(v, vol_update, &size), -EBUSY_);
    sys_close((int)other);
    size = 5L * leb;
    CHECK_EQ("an update larger than the volume", ioctl(v, vol_update, &size), -EINVAL_);
    size = sizeof(data);
    // From here on, writes to v feed the update in order, whatever the file position, until 1000
    // bytes have arrived.
    CHECK_EQ("an update of 1000 bytes", ioctl(v, vol_update, &size), 0);
    CHECK_EQ("600 bytes", sys_write((int)v, data, 600), 600);
    CHECK_EQ("a read while updating", sys_read((int)v, back, 10), -EBUSY_);
    // 400 of the 1000 bytes are still missing, so 400 is the answer to a write of 700. The update
    // is then complete and v can be read again.
    CHECK_EQ("the rest and more: only the rest is taken", sys_write((int)v, data + 600, 700), 400);
    CHECK("data_bytes 1000", attr_is("/sys/class/ubi/ubi0_3/data_bytes", "1000\n"));
    // 1200 bytes are asked for and 1000 come back: a static volume ends at its data, not at its
    // reserved space.
    CHECK_EQ("reads back", pread(v, back, sizeof(back), 0), 1000);
    CHECK("byte for byte", !memcmp(back, data, sizeof(data)));
    CHECK_EQ("a read at used_bytes", pread(v, back, 10, 1000), 0);
    CHECK_EQ("direct writes on a static volume need the property", sys_write((int)v, data, 10), -EPERM_);
    // A static volume is refused before the contents of the record matter, so any readable bytes
    // will do.
    CHECK_EQ("a LEB change on a static volume", ioctl(v, vol_change, data), -30);

    // An update left unfinished damages the volume until a full one.
    size = sizeof(data);
    CHECK_EQ("a second update", ioctl(v, vol_update, &size), 0);
    // Closing after 500 of 1000 bytes leaves the update marker set, which the checks below see as
    // a damaged volume.
    CHECK_EQ("half of it", sys_write((int)v, data, 500), 500);
    sys_close((int)v);
    v = open_vol(3, O_RDONLY);
    CHECK("a damaged volume opens", v >= 0);
    CHECK_EQ("but does not read", sys_read((int)v, back, 10), -EBADF_);
    CHECK("upd_marker 1", attr_is("/sys/class/ubi/ubi0_3/upd_marker", "1\n"));
    CHECK_EQ("a read-only file cannot update", ioctl(v, vol_update, &size), -30);
    sys_close((int)v);
    v = open_vol(3, O_RDWR);
    // A size of 0 finishes within the ioctl, with no write to follow. It counts as a full update
    // and so clears the marker.
    size = 0;
    CHECK_EQ("an update of 0 bytes", ioctl(v, vol_update, &size), 0);
    CHECK("empties the volume", attr_is("/sys/class/ubi/ubi0_3/data_bytes", "0\n"));
    CHECK("and clears the marker", attr_is("/sys/class/ubi/ubi0_3/upd_marker", "0\n"));
    // The volume is not removed. It is the third one that main() counts after attaching again.
    sys_close((int)v);
}

void leb_calls()
{
    long v = open_vol(1, O_RDWR);
    CHECK("data opens for writing", v >= 0);
    s32 lnum = 2;
    CHECK_EQ("LEB 2 is unmapped", ioctl(v, vol_is_mapped, &lnum), 0);
    // The ioctl only announces the change. The LEB is replaced once exactly the 3000 bytes
    // promised here have been written.
    change_rec c{2, 3000, 0, {}};
    CHECK_EQ("a LEB change of 3000 bytes", ioctl(v, vol_change, &c), 0);
    static u8 data[3000], back[3000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 5 + 7);
    CHECK_EQ("its data", sys_write((int)v, data, sizeof(data)), (long)sizeof(data));
    CHECK_EQ("LEB 2 is mapped", ioctl(v, vol_is_mapped, &lnum), 1);
    // LEB n starts at n * leb in the volume's file, so LEB 2 is at 258048.
    CHECK_EQ("reads back", pread(v, back, sizeof(back), 2L * leb), (long)sizeof(back));
    CHECK("byte for byte", !memcmp(back, data, sizeof(data)));
    // The volume has 5 LEBs, numbered 0 to 4, so 5 is the first one past its end.
    c = {5, 10, 0, {}};
    CHECK_EQ("a LEB change past the volume", ioctl(v, vol_change, &c), -EINVAL_);
    c = {0, leb + 1, 0, {}};
    CHECK_EQ("a LEB change longer than a LEB", ioctl(v, vol_change, &c), -EINVAL_);
    // The change above left LEB 2 mapped, and it must be unmapped before it can be mapped again.
    // The -74 is EBADMSG.
    map_rec m{2, 0, {}};
    CHECK_EQ("mapping a mapped LEB", ioctl(v, vol_map, &m), -74);
    CHECK_EQ("unmap LEB 2", ioctl(v, vol_unmap, &lnum), 0);
    CHECK_EQ("LEB 2 is unmapped again", ioctl(v, vol_is_mapped, &lnum), 0);
    m.lnum = 3;
    CHECK_EQ("map LEB 3", ioctl(v, vol_map, &m), 0);
    lnum = 3;
    CHECK_EQ("erase LEB 3", ioctl(v, vol_erase, &lnum), 0);
    CHECK_EQ("LEB 3 is unmapped", ioctl(v, vol_is_mapped, &lnum), 0);
    CHECK_EQ("is-mapped from a faulting address", ioctl(v, vol_is_mapped, (void *)16), -EFAULT_);
    CHECK_EQ("an unknown volume command", ioctl(v, 0x40044f7f, &lnum), -ENOTTY_);

    CHECK_EQ("a direct write without the property", sys_write((int)v, data, 2048), -EPERM_);
    // Property 1 allows direct writes and a value of 1 turns it on. Number 2 is refused, and the
    // record is then reused with the number put right.
    prop_rec p{2, {}, 1};
    CHECK_EQ("an unknown property", ioctl(v, vol_prop, &p), -EINVAL_);
    p.property = 1;
    long ro = open_vol(1, O_RDONLY);
    CHECK_EQ("the property from a read-only file", ioctl(ro, vol_prop, &p), -EPERM_);
    sys_close((int)ro);
    CHECK_EQ("the property from the writer", ioctl(v, vol_prop, &p), 0);
    // Offset 100 within LEB 4 is not on a write boundary. The next call writes the same bytes at
    // the start of that LEB, 516096, and succeeds.
    CHECK_EQ("an unaligned direct write position", sys(__NR_pwrite64, v, data, 2048, 0, 0, 4L * leb + 100), -EINVAL_);
    CHECK_EQ("a direct write of 2048 bytes into LEB 4", sys(__NR_pwrite64, v, data, 2048, 0, 0, 4L * leb), 2048);
    CHECK_EQ("reads back", pread(v, back, 2048, 4L * leb), 2048);
    CHECK("byte for byte", !memcmp(back, data, 2048));
    sys_close((int)v);
}

// Disks over volumes: a static volume of two LEBs and a bit, then one of
// 1000 bytes.
void block_devices()
{
    // 258148 bytes: two full LEBs and 100 more. i * 31 alone repeats every 256 bytes, so i / 4096
    // is added to make swapped 4096-byte blocks show up.
    static u8 data[2 * leb + 100], back[4096];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 31 + i / 4096);
    mkvol_rec r = mkreq(5, 3L * leb, "blk", 4);
    CHECK_EQ("a static volume for a disk", ioctl(dev, mkvol, &r), 0);
    long v = open_vol(5, O_RDWR);
    s64 size = sizeof(data);
    CHECK_EQ("its update", ioctl(v, vol_update, &size), 0);
    CHECK_EQ("its data", sys_write((int)v, data, sizeof(data)), (long)sizeof(data));
    static u8 unread[128];
    CHECK_EQ("make-block from the writer", ioctl(v, make_block, unread), 0);
    CHECK_EQ("a second make-block", ioctl(v, make_block, unread), -EEXIST_);
    sys_close((int)v);
    CHECK("the disk's node", make_node("block", "ubiblock0_5", 0060000));
    // 258148 / 512 is 504 and a remainder of 100. The disk leaves out those last 100 bytes.
    CHECK("holds whole sectors", attr_is("/sys/class/block/ubiblock0_5/size", "504\n"));
    // The order of these opens matters. With no opener yet, a write open is refused with EROFS,
    // but once b holds the disk, the same open goes through.
    CHECK_EQ("the disk opens for writing first", sys_open("/dev/ubiblock0_5", O_RDWR), -30);
    long b = sys_open("/dev/ubiblock0_5", O_RDONLY);
    CHECK("the disk opens for reading", b >= 0);
    long w = sys_open("/dev/ubiblock0_5", O_RDWR);
    CHECK("and then for writing too", w >= 0);
    // Starts 2048 bytes before the end of LEB 0, so half of the data comes from LEB 0 and half
    // from LEB 1.
    CHECK_EQ("a read across the LEB end", pread(b, back, 4096, leb - 2048), 4096);
    CHECK("has both LEBs' bytes in order", !memcmp(back, data + leb - 2048, 4096));
    static const u8 sector[512] = {1};
    // The write may only fill the cache and report success, in which case the error surfaces at
    // fsync. A failure in either place is accepted.
    CHECK("a write does not reach the volume",
          sys(__NR_pwrite64, w, sector, 512, 0, 0, 0) < 0 || sys(__NR_fsync, w) < 0);
    s32 id = 5;
    // An open disk counts as a user of the volume, so w and b must both be closed before the
    // removal can succeed.
    CHECK_EQ("rmvol while the disk is open", ioctl(dev, rmvol, &id), -EBUSY_);
    sys_close((int)w);
    sys_close((int)b);
    CHECK_EQ("rmvol once it is closed", ioctl(dev, rmvol, &id), 0);
    CHECK("takes the disk along", sys_open("/sys/class/block/ubiblock0_5/size", O_RDONLY) < 0);

    // 1000 bytes hold one whole sector of 512, and the other 488 are left off the disk.
    r = mkreq(6, 1000, "small", 4);
    CHECK_EQ("a static volume of 1000 bytes", ioctl(dev, mkvol, &r), 0);
    v = open_vol(6, O_RDWR);
    size = 1000;
    CHECK_EQ("its update", ioctl(v, vol_update, &size), 0);
    CHECK_EQ("its data", sys_write((int)v, data, 1000), 1000);
    CHECK_EQ("make-block", ioctl(v, make_block, unread), 0);
    CHECK("is one sector", attr_is("/sys/class/block/ubiblock0_6/size", "1\n"));
    // Works through the volume's own descriptor while that is still open. The second call finds no
    // disk left and answers ENODEV.
    CHECK_EQ("remove-block", ioctl(v, remove_block, nullptr), 0);
    CHECK_EQ("a second remove-block", ioctl(v, remove_block, nullptr), -19);
    sys_close((int)v);
    id = 6;
    CHECK_EQ("rmvol", ioctl(dev, rmvol, &id), 0);
}

// Runs in a child, as the user id cannot be taken back. The opens must succeed for an ordinary
// user, so that the refusals come from the commands, and each exit code names the step that
// failed.
int unprivileged()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    long c = sys_open("/dev/ubi_ctrl", O_RDONLY);
    long d = sys_open("/dev/ubi0", O_RDONLY);
    if (c < 0 || d < 0)
        return 2;
    s32 n = 0;
    if (ioctl(c, detach, &n) != -EPERM_)
        return 3;
    mkvol_rec r = mkreq(-1, 1, "nope");
    if (ioctl(d, mkvol, &r) != -EPERM_)
        return 4;
    s32 id = 0;
    if (ioctl(d, rmvol, &id) != -EPERM_)
        return 5;
    // Uses the node that leb_calls() left behind, because an unprivileged process cannot make one
    // with mknod.
    long v = sys_open("/dev/ubi0_1", O_RDONLY);
    if (v < 0)
        return 6;
    static u8 unread[128];
    if (ioctl(v, make_block, unread) != -EPERM_)
        return 7;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("proc mounts", sys(__NR_mount, "proc", "/proc", "proc", 0, 0), 0);
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK("the class version", attr_is("/sys/class/ubi/version", "1\n"));
    CHECK("ubi_ctrl's node", make_node("misc", "ubi_ctrl"));
    CHECK("ubi0's node", make_node("ubi", "ubi0"));
    ctrl = sys_open("/dev/ubi_ctrl", O_RDONLY);
    dev = sys_open("/dev/ubi0", O_RDONLY);
    CHECK("both open", ctrl >= 0 && dev >= 0);
    // The groups share one device, so their order counts. volumes() expects just the two volumes
    // of the image, and updates() leaves a third behind.
    control();
    volumes();
    updates();
    leb_calls();
    block_devices();
    CHECK_EQ("the commands without the capability", run_in_child(unprivileged), 0);
    s32 n = 0;
    // Succeeds only because each group closed its volumes. The descriptor dev is still open on
    // ubi0 itself, and that does not block the detach.
    CHECK_EQ("detach", ioctl(ctrl, detach, &n), 0);
    CHECK("ubi0 is gone", sys_open("/sys/class/ubi/ubi0/dev", O_RDONLY) < 0);
    attach_rec a{};
    a.ubi_num = -1;
    a.mtd_num = 0;
    CHECK_EQ("attach again", ioctl(ctrl, attach, &a), 0);
    CHECK_EQ("as ubi0", a.ubi_num, 0);
    // The three are rootfs, data and the "st" volume from updates(), which shows that a volume
    // made at run time survives a detach.
    CHECK("with its volumes", attr_is("/sys/class/ubi/ubi0/volumes_count", "3\n"));
    printf("ubi_calls: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    // Process 1 must not return, since the kernel panics when it exits. The loop covers the time
    // until the restart takes hold.
    for (;;)
        sys(__NR_sched_yield);
}
