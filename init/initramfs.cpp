// The initial RAM file system unpacker: "newc" cpio archives (and runs of
// them separated by zero bytes) are read by a byte-driven state machine and
// written through the start-up file routines. Compressed archives are
// recognised by their magic and refused: there is no decompressor.
#include <morvu/initramfs.h>
#include <morvu/boot_calls.h>
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/stat.h>
#include <morvu/utime.h>
#include <morvu/decompress.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/kdev_t.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>

namespace {

// Unpacks cpio entries with a table of actions indexed by state, which write_buffer calls until
// one returns 1. A header fills the hdr_ fields and next_header and sets a default path of skip,
// then reset; later actions leave that path for names, bodies and symlinks. do_reset ends the
// write_buffer call, and initramfs_unpack starts the next entry. The first error is kept in
// message, which ends the outer loop and is returned. initramfs_populate runs this for the
// built-in archive, then for a RAM disk.
constexpr u32 type_mask = 0170000, type_dir = 0040000, type_reg = 0100000, type_lnk = 0120000;
constexpr u32 type_chr = 0020000, type_blk = 0060000, type_fifo = 0010000, type_sock = 0140000;
constexpr int open_write_create = 0x41, open_truncate = 0x200;
constexpr int stat_no_follow = 0x100;
constexpr unsigned long name_max = 4096;
// 6 bytes of magic and 13 fields of 8 digits: 6 + 104 = 110. parse_header reads the first 12
// fields.
constexpr unsigned header_size = 110;
// name_padded(4096) is (4097 & ~3) + 2 = 4098.
constexpr unsigned name_buf_size = 4098;   // padded longest name
// 4098 for the name, 4096 for the target and 1 for the terminator.
constexpr unsigned symlink_buf_size = 8195; // padded name, target, terminator
constexpr unsigned link_buckets = 32;

// The values index actions[], so both must keep the same order.
enum class unpack_state : u8 { start, collect, got_header, skip, got_name, copy_file, got_symlink, reset };

// One block holds the entry and its name, so a single kfree releases both.
struct link_entry {
    link_entry *next;
    u32 major, minor, ino;
    u16 mode;
    char name[];
};

struct dir_entry {
    dir_entry *next;
    char *name;
    s64 mtime;
};

// Unpacker state: start-up data, reset at the start of each unpack.
constinit const char *message __initdata;
constinit char msg_buf[64] __initdata;
// The next unread input byte; byte_count tells how many are left.
constinit const char *victim __initdata;
constinit unsigned long byte_count __initdata;
// this_header is the archive offset of the next unread byte, not just of a header, since eat moves
// it along with victim. next_header is where the current entry ends, padding included.
constinit u64 this_header __initdata, next_header __initdata;
constinit char *collect_dst __initdata;
// Start of the piece just read: in the input itself or in one of the buffers.
constinit char *collected __initdata;
constinit long remains __initdata;
constinit unpack_state state __initdata, next_state __initdata;

constinit u32 hdr_ino __initdata, hdr_major __initdata, hdr_minor __initdata, hdr_nlink __initdata;
constinit u16 hdr_mode __initdata;
constinit unsigned long body_len __initdata, name_len __initdata;
constinit u32 hdr_uid __initdata, hdr_gid __initdata, hdr_rdev __initdata;
constinit s64 hdr_mtime __initdata;

constinit char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;
constinit file *wfile __initdata;
constinit loff_t wfile_pos __initdata;
constinit link_entry *link_hash[link_buckets] __initdata;
// dir_tail points at the last next field, so entries are appended in archive order.
constinit dir_entry *dir_list __initdata, **dir_tail __initdata;

// The first message wins, so later errors that follow from it do not hide the cause.
void __init error(const char *x)
{
    if (!message)
        message = x;
}

// Header plus name end on a 4-byte boundary.
constexpr unsigned long name_padded(unsigned long len) { return ((len + 1) & ~3ul) + 2; }

void __init eat(unsigned long n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

// When the input holds the whole piece, collected points straight into it and nothing is copied,
// so that data must not be written to. Otherwise do_collect gathers it in buf, which must hold
// size bytes.
void __init read_into(char *buf, unsigned long size, unpack_state next)
{
    if (byte_count >= size) {
        collected = const_cast<char *>(victim);
        eat(size);
        state = next;
    } else {
        collect_dst = collected = buf;
        remains = (long)size;
        next_state = next;
        state = unpack_state::collect;
    }
}

// One 8-digit field: hexadecimal digits up to the first other character.
u32 __init header_field(const char *s)
{
    u32 v = 0;
    for (int i = 0; i < 8; i++) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = (unsigned)(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (unsigned)((c | 0x20) - 'a' + 10);
        else
            break;
        v = v << 4 | d;
    }
    return v;
}

// The device number in the 32-bit user form that node creation decodes.
constexpr u32 dev_encode(u32 major, u32 minor) { return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12); }

void __init parse_header(const char *s)
{
    u32 f[12];
    // Field i starts at 6 + 8 * i, so the name length, field 11, is at offset 94.
    for (int i = 0; i < 12; i++)
        f[i] = header_field(s + 6 + 8 * i);
    hdr_ino = f[0];
    hdr_mode = (u16)f[1];
    hdr_uid = f[2];
    hdr_gid = f[3];
    hdr_nlink = f[4];
    hdr_mtime = f[5];
    body_len = f[6];
    hdr_major = f[7];
    hdr_minor = f[8];
    hdr_rdev = dev_encode(f[9], f[10]);
    name_len = f[11];
}

void __init set_times(const char *name, s64 mtime)
{
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    (void)boot_utimes(name, t);
}

void __init dir_add(const char *name, s64 mtime)
{
    auto *d = static_cast<dir_entry *>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
    if (!d)
        panic("can't allocate dir_entry buffer");
    d->name = kstrdup(name, GFP_KERNEL);
    if (!d->name)
        panic("can't allocate dir_entry buffer");
    d->mtime = mtime;
    d->next = nullptr;
    *dir_tail = d;
    dir_tail = &d->next;
}

// Directories get their times last, so creating their children does not
// move them.
void __init dir_times_apply()
{
    // The entry is unlinked before it is freed, and dir_tail is set back for an empty list.
    while (dir_list) {
        dir_entry *d = dir_list;
        dir_list = d->next;
        set_times(d->name, d->mtime);
        kfree(d->name);
        kfree(d);
    }
    dir_tail = &dir_list;
}

void __init link_hash_free()
{
    for (link_entry *&head : link_hash)
        while (head) {
            link_entry *q = head;
            head = q->next;
            kfree(q);
        }
}

// The earlier name of this inode, or null after remembering this one.
const char *__init link_find(const char *name)
{
    // Folds higher bits into the bucket number: inode 40 on device 0:0 gives 40 + 1 = 41, and 41 &
    // 31 is bucket 9.
    u32 h = hdr_ino + hdr_minor + (hdr_major << 3);
    h += h >> 5;
    link_entry **p = &link_hash[h & (link_buckets - 1)];
    // If nothing matches, p ends at the chain's last null pointer, which is where the new entry is
    // hung.
    for (; *p; p = &(*p)->next) {
        link_entry *q = *p;
        // The file type must agree as well, but differing permissions do not matter.
        if (q->ino == hdr_ino && q->minor == hdr_minor && q->major == hdr_major &&
            !((q->mode ^ hdr_mode) & type_mask))
            return q->name;
    }
    size_t len = strlen(name);
    auto *q = static_cast<link_entry *>(kmalloc(sizeof(link_entry) + len + 1, GFP_KERNEL));
    if (!q)
        panic("can't allocate link hash entry");
    q->next = nullptr;
    q->major = hdr_major;
    q->minor = hdr_minor;
    q->ino = hdr_ino;
    q->mode = hdr_mode;
    memcpy(q->name, name, len + 1);
    *p = q;
    return nullptr;
}

// A path of another file type is removed first; links are not followed.
void __init path_clear(const char *path, u32 mode)
{
    stat_record st;
    // A failed stat is taken to mean that there is nothing to remove.
    if (boot_stat(path, &st, stat_no_follow))
        return;
    if (!((st.mode ^ mode) & type_mask))
        return;
    if ((st.mode & type_mask) == type_dir)
        (void)boot_rmdir(path);
    else
        (void)boot_unlink(path);
}

// 1 when the entry became a link of an earlier name, -1 when that failed,
// 0 otherwise.
int __init link_maybe()
{
    if (hdr_nlink >= 2) {
        const char *old = link_find(collected);
        if (old) {
            // Mode 0 matches no real file type, so whatever stands at the path is removed, since a
            // link cannot be made over it.
            path_clear(collected, 0);
            return boot_link(old, collected) < 0 ? -1 : 1;
        }
    }
    return 0;
}

// Goes on after short writes and repeats interrupted ones. An error after some progress gives the
// count so far, so callers compare the result with the full length.
ssize_t __init write_retry(file *f, const char *p, size_t count, loff_t *pos)
{
    ssize_t out = 0;
    while (count) {
        ssize_t rv = kernel_write(f, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        }
        if (rv == 0)
            break;
        p += rv;
        out += rv;
        count -= (size_t)rv;
    }
    return out;
}

// An entry skipped as a whole goes on with the reset after its bytes.
int __init entry_skip()
{
    state = unpack_state::skip;
    next_state = unpack_state::reset;
    return 0;
}

int __init do_start()
{
    read_into(header_buf, header_size, unpack_state::got_header);
    return 0;
}

int __init do_collect()
{
    unsigned long n = min((unsigned long)remains, byte_count);
    memcpy(collect_dst, victim, n);
    eat(n);
    collect_dst += n;
    remains -= (long)n;
    // The input ran out. state stays at collect, by which initramfs_unpack knows a cut archive.
    if (remains)
        return 1;
    state = next_state;
    return 0;
}

int __init do_header()
{
    if (!memcmp(collected, "070707", 6)) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(collected, "070701", 6)) {
        error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    // The header is already eaten here. At the archive's start, a name length of 5 and a body of
    // 10 give 110 + 6 + 10 = 126, rounded up to 128.
    next_header = this_header + name_padded(name_len) + body_len;
    next_header = (next_header + 3) & ~3ull;
    // The default for this entry: a return below without another state drops it whole.
    entry_skip();
    if (name_len == 0 || name_len > name_max)
        return 0;
    if ((hdr_mode & type_mask) == type_lnk) {
        if (body_len > name_max)
            return 0;
        // Always copied: the target is terminated in place.
        collect_dst = collected = symlink_buf;
        remains = (long)(name_padded(name_len) + body_len);
        next_state = unpack_state::got_symlink;
        state = unpack_state::collect;
        return 0;
    }
    // An entry that is neither a regular file nor a symlink but has a body is skipped without
    // reading its name.
    if ((hdr_mode & type_mask) == type_reg || !body_len)
        read_into(name_buf, name_padded(name_len), unpack_state::got_name);
    return 0;
}

int __init do_skip()
{
    // Running out here leaves state at skip, which is not reported as a cut, so a last entry
    // without its padding passes.
    if (this_header + byte_count < next_header) {
        eat(byte_count);
        return 1;
    }
    eat((unsigned long)(next_header - this_header));
    state = next_state;
    return 0;
}

int __init do_name()
{
    // Set first, so that the returns below drop the rest of the entry. Only an opened regular file
    // changes this, to copy_file.
    entry_skip();
    // A name that does not end within its size is skipped like an empty one.
    if (collected[name_len - 1])
        return 0;
    if (!strcmp(collected, "TRAILER!!!")) {
        // Inode numbers count within one archive, so the next one must not link to names of this
        // one.
        link_hash_free();
        return 0;
    }
    path_clear(collected, hdr_mode);
    u32 type = hdr_mode & type_mask;
    if (type == type_reg) {
        int ml = link_maybe();
        if (ml < 0)
            return 0;
        // A new link shares its data with the earlier name. The body may have come with that name,
        // so truncating here would lose it.
        int flags = open_write_create | (ml != 1 ? open_truncate : 0);
        file *f = filp_open(collected, flags, hdr_mode);
        if (IS_ERR(f))
            return 0;
        wfile = f;
        wfile_pos = 0;
        (void)file_chown(wfile, hdr_uid, hdr_gid);
        (void)file_chmod(wfile, hdr_mode);
        // A body length of zero leaves the data of a linked file alone.
        if (body_len)
            (void)vfs_truncate(&wfile->f_location, (loff_t)body_len);
        // Taken for an empty file too, because do_copy is what closes it and sets its times.
        state = unpack_state::copy_file;
    } else if (type == type_dir) {
        (void)boot_mkdir(collected, hdr_mode);
        (void)boot_chown(collected, hdr_uid, hdr_gid, 0);
        (void)boot_chmod(collected, hdr_mode);
        // The time is only noted here and set by dir_times_apply.
        dir_add(collected, hdr_mtime);
    } else if (type == type_blk || type == type_chr || type == type_fifo || type == type_sock) {
        // A link made, or one that failed, needs no node of its own.
        if (link_maybe() == 0) {
            (void)boot_mknod(collected, hdr_mode, hdr_rdev);
            (void)boot_chown(collected, hdr_uid, hdr_gid, 0);
            (void)boot_chmod(collected, hdr_mode);
            set_times(collected, hdr_mtime);
        }
    }
    return 0;
}

// Runs after the last write, which would move the times again, and before the next header replaces
// hdr_mtime.
void __init wfile_close()
{
    timespec64 t[2] = {{hdr_mtime, 0}, {hdr_mtime, 0}};
    (void)utimes_apply(&wfile->f_location, t);
    fput(wfile);
    wfile = nullptr;
}

int __init do_copy()
{
    // The whole body is at hand. The file is closed and the body eaten even after a failed write,
    // so the entry still ends in order.
    if (byte_count >= body_len) {
        if (write_retry(wfile, victim, body_len, &wfile_pos) != (ssize_t)body_len)
            error("write error");
        wfile_close();
        eat(body_len);
        state = unpack_state::skip;
        return 0;
    }
    if (write_retry(wfile, victim, byte_count, &wfile_pos) != (ssize_t)byte_count)
        error("write error");
    // Part of the body is written and the rest is missing. Returning 1 with state at copy_file
    // marks the archive as cut, and the open file is left to initramfs_unpack.
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

int __init do_symlink()
{
    entry_skip();
    if (collected[name_len - 1])
        return 0;
    // Ends the target within symlink_buf, at index 4098 + 4096 = 8194 at most, its last byte.
    collected[name_padded(name_len) + body_len] = 0;
    path_clear(collected, 0);
    (void)boot_symlink(collected + name_padded(name_len), collected);
    (void)boot_chown(collected, hdr_uid, hdr_gid, stat_no_follow);
    set_times(collected, hdr_mtime);
    return 0;
}

int __init do_reset()
{
    while (byte_count && *victim == '\0')
        eat(1);
    // Zero bytes are eaten first, so what follows must be a new header on a 4-byte boundary.
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

using state_action = int (*)();
constexpr state_action actions[] = {do_start, do_collect, do_header, do_skip,
                                    do_name,  do_copy,    do_symlink, do_reset};
static_assert(sizeof(actions) / sizeof(actions[0]) == 8);

// Returns the number of bytes used, by which the caller moves on.
unsigned long __init write_buffer(const char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[(unsigned)state]())
        ;
    return len - byte_count;
}

int __init retain_initrd_option(char *str)
{
    if (*str)
        return 0;
    retain_initrd = true;
    return 1;
}

} // namespace

constinit bool retain_initrd __initdata;

// Returns null on success or the first error text, which may lie in msg_buf and is then
// overwritten by a later unpack.
const char *__init initramfs_unpack(const char *buf, unsigned long len)
{
    header_buf = static_cast<char *>(kmalloc(header_size, GFP_KERNEL));
    symlink_buf = static_cast<char *>(kmalloc(symlink_buf_size, GFP_KERNEL));
    name_buf = static_cast<char *>(kmalloc(name_buf_size, GFP_KERNEL));
    if (!header_buf || !symlink_buf || !name_buf)
        panic("can't allocate buffers");

    state = unpack_state::start;
    next_state = unpack_state::reset;
    message = nullptr;
    this_header = 0;
    dir_tail = &dir_list;
    while (!message && len) {
        u64 saved_offset = this_header;
        // A '0' starts the magic of an entry, but only on a 4-byte boundary; elsewhere it falls
        // through to the format lookup.
        if (*buf == '0' && !(this_header & 3)) {
            state = unpack_state::start;
            unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            // Zero bytes between archives are counted too, to keep the boundary test right.
            this_header++;
            continue;
        }
        this_header = 0;
        const char *method = nullptr;
        (void)decompress_format_lookup(reinterpret_cast<const unsigned char *>(buf), (long)len, &method);
        // Both branches leave a message. This is what ends the loop, since buf does not move here.
        if (method) {
            if (!message) {
                snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", method);
                error(msg_buf);
            }
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (state != unpack_state::reset)
            error("junk at the end of compressed archive");
        this_header = saved_offset; // the absent decompressor consumed nothing
    }
    // An archive cut inside a header, a name or a body: what was written
    // stays, and the cut is reported.
    if (wfile)
        fput(wfile);
    wfile = nullptr;
    if (state == unpack_state::collect || state == unpack_state::copy_file)
        error("truncated archive");
    // Done after an error as well, so the directories already made get their times.
    dir_times_apply();
    // Needed for an archive that ended without a trailer.
    link_hash_free();
    kfree(header_buf);
    kfree(symlink_buf);
    kfree(name_buf);
    header_buf = symlink_buf = name_buf = nullptr;
    return message;
}

void __init initrd_free(unsigned long start, unsigned long end)
{
    // Whole pages: the archive's last page holds nothing else.
    const unsigned long first = ALIGN_DOWN(start, PAGE_SIZE), last = ALIGN(end, PAGE_SIZE);
    memblock_free(__pa(reinterpret_cast<void *>(first)), last - first);
    reserved_area_free(reinterpret_cast<void *>(first), reinterpret_cast<void *>(last), 0xcc, "initrd");
}

int __init initramfs_populate()
{
    const char *err = initramfs_unpack(initramfs_builtin, initramfs_builtin_size);
    // A bad built-in archive stops the start-up, while a bad RAM disk is only reported and what it
    // unpacked stays.
    if (err)
        panic("%s", err);
    if (initrd_start) {
        printk(KERN_INFO "Unpacking initramfs...\n");
        err = initramfs_unpack(reinterpret_cast<const char *>(initrd_start), initrd_end - initrd_start);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        if (!retain_initrd)
            initrd_free(initrd_start, initrd_end);
    }
    // Cleared even when the RAM disk is retained, so later code finds no range here.
    initrd_start = initrd_end = 0;
    // fput may put off the final close. Finishing it here means that unpacked programs are no
    // longer open for writing when they are run.
    flush_delayed_fput();
    return 0;
}

// The last call of the "fs" level: it frees the RAM disk once unpacked.
rootfs_startup_call(initramfs_populate);
boot_option("retain_initrd", retain_initrd_option);
