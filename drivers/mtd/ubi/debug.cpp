// UBI's testing aids: the debugfs switches for self-checks and emulated
// faults, the emulated power cut at header writes, the erase-counter
// listing, and the dumps of headers and records.
#include "ubi.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/debugfs.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/hex.h>
#include <morvu/kstrtox.h>
#include <morvu/random.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Prints UBI structures to the kernel log, offers per-device test settings and an erase-count
// listing through debugfs, and decides when an emulated power cut strikes. The settings live in
// the device's debug_knobs: writes to the knob files change them, and ubi_dbg_power_cut tests them
// and keeps its countdown there. ubi_debugfs_init has to make the root directory before
// ubi_debugfs_init_dev adds a device's directory below it; the two exit functions undo these
// steps. File callbacks turn the number stored in i_private into a counted device reference, which
// a knob file holds for one call and the listing holds until release.
constinit dentry *ubi_debugfs_root = nullptr;

// Reads the range into a temporary buffer and prints it in rows of 32 bytes. It is best effort:
// without memory it returns silently, and a failed read is logged but not passed to the caller.
void ubi_dump_flash(const ubi_device *ubi, int pnum, int offset, int len)
{
    u8 *buf = static_cast<u8 *>(kmalloc((size_t)len, GFP_NOFS));
    if (!buf)
        return;
    size_t read = 0;
    // The cast widens before the multiplication. PEB 20000 with 131072-byte blocks starts at
    // 2621440000, which no longer fits a 32-bit int.
    const loff_t addr = (loff_t)pnum * ubi->peb_bytes + offset;
    int err = mtd_read(ubi->mtd, addr, (size_t)len, &read, buf);
    // -EUCLEAN means that bit-flips were corrected, so the buffer holds good data and is still
    // printed.
    if (err && err != -EUCLEAN) {
        ubi_log_error(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                      read);
        goto out;
    }
    ubi_log_info(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
    print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, buf, (size_t)len, true);
out:
    kfree(buf);
}

void ubi_dump_ec_hdr(const ubi_ec_header *ec_hdr)
{
    printk(KERN_ERR "Erase counter header dump:\n");
    printk(KERN_ERR "\tmagic          %#08x\n", ec_hdr->magic.value());
    printk(KERN_ERR "\tversion        %d\n", (int)ec_hdr->version);
    printk(KERN_ERR "\tec             %llu\n", (unsigned long long)ec_hdr->ec.value());
    printk(KERN_ERR "\tvid_hdr_offset %d\n", (int)ec_hdr->vid_hdr_offset.value());
    printk(KERN_ERR "\tdata_offset    %d\n", (int)ec_hdr->data_offset.value());
    printk(KERN_ERR "\timage_seq      %d\n", (int)ec_hdr->image_seq.value());
    printk(KERN_ERR "\thdr_crc        %#08x\n", ec_hdr->hdr_crc.value());
    printk(KERN_ERR "erase counter header hexdump:\n");
    // The raw bytes go out at KERN_DEBUG while the decoded fields use KERN_ERR, so a console that
    // filters by level may show the fields without the bytes.
    print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, ec_hdr, UBI_EC_HDR_SIZE, true);
}

void ubi_dump_vid_hdr(const ubi_vid_header *vid_hdr)
{
    printk(KERN_ERR "Volume identifier header dump:\n");
    printk(KERN_ERR "\tmagic     %08x\n", vid_hdr->magic.value());
    printk(KERN_ERR "\tversion   %d\n", (int)vid_hdr->version);
    printk(KERN_ERR "\tvol_type  %d\n", (int)vid_hdr->vol_type);
    printk(KERN_ERR "\tcopy_flag %d\n", (int)vid_hdr->copy_flag);
    printk(KERN_ERR "\tcompat    %d\n", (int)vid_hdr->compat);
    printk(KERN_ERR "\tvol_id    %d\n", (int)vid_hdr->vol_id.value());
    printk(KERN_ERR "\tlnum      %d\n", (int)vid_hdr->lnum.value());
    printk(KERN_ERR "\tdata_size %d\n", (int)vid_hdr->data_size.value());
    printk(KERN_ERR "\tused_ebs  %d\n", (int)vid_hdr->used_ebs.value());
    printk(KERN_ERR "\tdata_pad  %d\n", (int)vid_hdr->data_pad.value());
    printk(KERN_ERR "\tsqnum     %llu\n", (unsigned long long)vid_hdr->sqnum.value());
    printk(KERN_ERR "\thdr_crc   %08x\n", vid_hdr->hdr_crc.value());
    printk(KERN_ERR "Volume identifier header hexdump:\n");
    print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, vid_hdr, UBI_VID_HDR_SIZE, true);
}

// Prints the name as a string only when its stored length agrees with its terminator; otherwise it
// prints five single characters, which needs no terminator.
static void dump_name(const char *name, int name_len)
{
    // Looking one byte past name_len finds a missing terminator. With name_len 4, "root" gives 4
    // and is printed whole, whereas "rootfs" gives 5 and takes the other branch. The range test
    // comes first, so an overlong length never reaches strnlen.
    if (name_len <= UBI_VOL_NAME_MAX && (int)strnlen(name, (size_t)name_len + 1) == name_len)
        printk(KERN_ERR "\tname            %s\n", name);
    else
        printk(KERN_ERR "\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
}

void ubi_dump_vol_info(const ubi_volume *vol)
{
    printk(KERN_ERR "Volume information dump:\n");
    printk(KERN_ERR "\tvol_id          %d\n", vol->vol_id);
    printk(KERN_ERR "\treserved_pebs   %d\n", vol->reserved_pebs);
    printk(KERN_ERR "\talignment       %d\n", vol->alignment);
    printk(KERN_ERR "\tdata_pad        %d\n", vol->data_pad);
    printk(KERN_ERR "\tvol_type        %d\n", vol->vol_type);
    printk(KERN_ERR "\tname_len        %d\n", vol->name_len);
    printk(KERN_ERR "\tusable_leb_size %d\n", vol->usable_leb_size);
    printk(KERN_ERR "\tused_ebs        %d\n", vol->used_ebs);
    printk(KERN_ERR "\tused_bytes      %lld\n", (long long)vol->used_bytes);
    printk(KERN_ERR "\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    printk(KERN_ERR "\tcorrupted       %d\n", (int)vol->corrupted);
    printk(KERN_ERR "\tupd_marker      %d\n", (int)vol->upd_marker);
    printk(KERN_ERR "\tskip_check      %d\n", (int)vol->skip_check);
    dump_name(vol->name, vol->name_len);
}

void ubi_dump_mkvol_req(const ubi_mkvol_request *req)
{
    char nm[17];
    printk(KERN_ERR "Volume creation request dump:\n");
    printk(KERN_ERR "\tvol_id    %d\n", req->vol_id);
    printk(KERN_ERR "\talignment %d\n", req->alignment);
    printk(KERN_ERR "\tbytes     %lld\n", (long long)req->bytes);
    printk(KERN_ERR "\tvol_type  %d\n", req->vol_type);
    printk(KERN_ERR "\tname_len  %d\n", req->name_len);
    // The copy is cut at 16 bytes and terminated here, so printing does not depend on the
    // request's name having a terminator.
    memcpy(nm, req->name, 16);
    nm[16] = 0;
    printk(KERN_ERR "\t1st 16 characters of name: %s\n", nm);
}

void ubi_dump_vtbl_record(const ubi_volume_table_record *r, int idx)
{
    const int name_len = r->name_len.value();
    printk(KERN_ERR "Volume table record %d dump:\n", idx);
    printk(KERN_ERR "\treserved_pebs   %d\n", (int)r->reserved_pebs.value());
    printk(KERN_ERR "\talignment       %d\n", (int)r->alignment.value());
    printk(KERN_ERR "\tdata_pad        %d\n", (int)r->data_pad.value());
    printk(KERN_ERR "\tvol_type        %d\n", (int)r->vol_type);
    printk(KERN_ERR "\tupd_marker      %d\n", (int)r->upd_marker);
    printk(KERN_ERR "\tname_len        %d\n", name_len);
    // A record without a name ends its dump here, so the crc line appears only for named records.
    if (r->name[0] == '\0') {
        printk(KERN_ERR "\tname            NULL\n");
        return;
    }
    dump_name(r->name, name_len);
    printk(KERN_ERR "\tcrc             %#08x\n", r->crc.value());
}

void ubi_dump_av(const attach_volume *av)
{
    printk(KERN_ERR "Volume attaching information dump:\n");
    printk(KERN_ERR "\tvol_id         %d\n", av->vol_id);
    printk(KERN_ERR "\thighest_lnum   %d\n", av->highest_lnum);
    printk(KERN_ERR "\tleb_count      %d\n", av->leb_count);
    printk(KERN_ERR "\tcompat         %d\n", av->compat);
    printk(KERN_ERR "\tvol_type       %d\n", av->vol_type);
    printk(KERN_ERR "\tused_ebs       %d\n", av->used_ebs);
    printk(KERN_ERR "\tlast_data_size %d\n", av->last_data_size);
    printk(KERN_ERR "\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const attach_peb *aeb, int type)
{
    printk(KERN_ERR "eraseblock attaching information dump:\n");
    printk(KERN_ERR "\tec       %d\n", aeb->ec);
    printk(KERN_ERR "\tpnum     %d\n", aeb->pnum);
    // Only type 0 entries have their LEB number, scrub flag and sequence number printed; for other
    // types the dump stops at the erase counter and the PEB number.
    if (type == 0) {
        printk(KERN_ERR "\tlnum     %d\n", aeb->lnum);
        printk(KERN_ERR "\tscrub    %d\n", (int)aeb->scrub);
        printk(KERN_ERR "\tsqnum    %llu\n", (unsigned long long)aeb->sqnum);
    }
}

// Counts down over matching calls and returns 1 on the call where the power cut happens, otherwise
// 0. caller is a bit mask tested against emulate_power_cut, so calls whose bit is off neither arm
// nor advance the counter.
int ubi_dbg_power_cut(ubi_device *ubi, unsigned caller)
{
    ubi_debug_knobs &d = ubi->debug_knobs;
    if ((d.emulate_power_cut & caller) == 0)
        return 0;
    // Zero means not armed. This call only sets the countdown: with minimum and maximum both 3 it
    // loads 3, the next two matching calls return 0 and the one after them fires. If both limits
    // are 0 the counter stays 0 and no cut happens.
    if (d.power_cut_counter == 0) {
        d.power_cut_counter = d.power_cut_min;
        // The maximum itself is not reached: limits 10 and 20 give 10 to 19. The test also keeps
        // the modulus from being zero and the unsigned difference from wrapping.
        if (d.power_cut_max > d.power_cut_min)
            d.power_cut_counter += prandom_u32() % (d.power_cut_max - d.power_cut_min);
        return 0;
    }
    d.power_cut_counter--;
    if (d.power_cut_counter)
        return 0;
    ubi_log_info(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
    // Read-only mode makes later writes fail as well, as they would after a real loss of power.
    // The counter is now 0, so another matching call would arm it again.
    ubi_enter_ro_mode(ubi);
    return 1;
}

// The knob files carry the device number, not a pointer to the device,
// so a detached device answers -ENODEV.
enum dfs_knob {
    // These values index dfs_names and are stored in the low byte of the file key, so both lists
    // must keep the same order and the count must stay within 256.
    DFS_CHK_GEN,
    DFS_CHK_IO,
    DFS_CHK_FASTMAP,
    DFS_DISABLE_BGT,
    DFS_EMULATE_BITFLIPS,
    DFS_EMULATE_IO_FAILURES,
    // From here on the knobs take a number; the ones before take '0' or '1'. dfs_file_write relies
    // on this split by comparing with this value.
    DFS_EMULATE_POWER_CUT,
    DFS_POWER_CUT_MIN,
    DFS_POWER_CUT_MAX,
    DFS_KNOB_COUNT,
};

static const char *const dfs_names[DFS_KNOB_COUNT] = {
    "chk_gen",
    "chk_io",
    "chk_fastmap",
    "tst_disable_bgt",
    "tst_emulate_bitflips",
    "tst_emulate_io_failures",
    "tst_emulate_power_cut",
    "tst_emulate_power_cut_min",
    "tst_emulate_power_cut_max",
};

// Private value of a knob file: device number and knob in one word.
static uintptr_t knob_key(int ubi_num, int knob) { return (uintptr_t)(ubi_num << 8 | knob) + 1; }

// Reverses knob_key and rejects keys whose knob is out of range. Device 2 with knob 3 is stored as
// 2 * 256 + 3 + 1 = 516; taking 1 off gives 515, which splits into 2 and 3.
static bool knob_of(const file *f, int *ubi_num, int *knob)
{
    // The offset of one keeps device 0, knob 0 from being stored as null. A null private pointer
    // wraps to all ones here, its low byte reads 255, and the range check refuses it.
    const uintptr_t key = reinterpret_cast<uintptr_t>(file_inode(f)->i_private) - 1;
    *ubi_num = (int)(key >> 8);
    *knob = (int)(key & 0xff);
    return *knob < DFS_KNOB_COUNT;
}

static unsigned knob_get(const ubi_debug_knobs &d, int knob)
{
    switch (knob) {
    case DFS_CHK_GEN: return d.chk_gen;
    case DFS_CHK_IO: return d.chk_io;
    case DFS_CHK_FASTMAP: return d.chk_fastmap;
    case DFS_DISABLE_BGT: return d.disable_bgt;
    case DFS_EMULATE_BITFLIPS: return d.emulate_bitflips;
    case DFS_EMULATE_IO_FAILURES: return d.emulate_io_failures;
    case DFS_EMULATE_POWER_CUT: return d.emulate_power_cut;
    case DFS_POWER_CUT_MIN: return d.power_cut_min;
    // Stands for DFS_POWER_CUT_MAX; knob_of has already kept larger values out.
    default: return d.power_cut_max;
    }
}

static ssize_t dfs_file_read(file *f, char *ubuf, size_t count, loff_t *ppos)
{
    int ubi_num, knob;
    if (!knob_of(f, &ubi_num, &knob))
        return -EINVAL;
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    // Sixteen bytes are enough for the largest 32-bit value: ten digits, a newline and the
    // terminator.
    char buf[16];
    const int len = snprintf(buf, sizeof(buf), "%u\n", knob_get(ubi->debug_knobs, knob));
    // The value is already in the local buffer, so the device can be let go before the copy to
    // user space.
    ubi_device_put(ubi);
    return simple_read_from_buffer(ubuf, count, ppos, buf, (size_t)len);
}

// Parses a short text and stores it in the chosen knob. Once the device is found, every path
// leaves through out so that the reference is dropped.
static ssize_t dfs_file_write(file *f, const char *ubuf, size_t count, loff_t *)
{
    int ubi_num, knob;
    if (!knob_of(f, &ubi_num, &knob))
        return -EINVAL;
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_debug_knobs &d = ubi->debug_knobs;
    // The buffer is zeroed and at most seven bytes are copied, so the text is terminated even when
    // the write is longer.
    char buf[8] = {};
    const size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    // Success reports the full count, even when fewer bytes were looked at, so that the writer
    // does not send the rest as a second value.
    ssize_t ret = (ssize_t)count;
    if (_copy_from_user(buf, ubuf, n)) {
        ret = -EFAULT;
        goto out;
    }
    if (knob >= DFS_EMULATE_POWER_CUT) {
        unsigned v;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, and kstrtouint tolerates
        // the newline that echo adds. Empty text fails with -EINVAL.
        if (kstrtouint(buf, 0, &v)) {
            ret = -EINVAL;
            goto out;
        }
        // Only the two low bits of the power-cut mask are kept, so writing 5 stores 1. The two
        // limits are stored as given, in either order; ubi_dbg_power_cut copes with a maximum
        // below the minimum.
        if (knob == DFS_EMULATE_POWER_CUT)
            d.emulate_power_cut = v & 3;
        else if (knob == DFS_POWER_CUT_MIN)
            d.power_cut_min = v;
        else
            d.power_cut_max = v;
        goto out;
    }
    // Only the first character counts, so "1" with a newline is accepted and an empty write is
    // refused.
    if (buf[0] != '1' && buf[0] != '0') {
        ret = -EINVAL;
        goto out;
    }
    {
        const unsigned v = buf[0] == '1';
        switch (knob) {
        case DFS_CHK_GEN: d.chk_gen = v; break;
        case DFS_CHK_IO: d.chk_io = v; break;
        case DFS_CHK_FASTMAP: d.chk_fastmap = v; break;
        case DFS_DISABLE_BGT: d.disable_bgt = v; break;
        case DFS_EMULATE_BITFLIPS: d.emulate_bitflips = v; break;
        default: d.emulate_io_failures = v; break;
        }
    }
out:
    ubi_device_put(ubi);
    return ret;
}

static constexpr file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
};

// The erase-counter listing: one line per PEB wear levelling tracks.
static void *ec_seq_start(seq_file *s, loff_t *pos)
{
    const ubi_device *ubi = static_cast<const ubi_device *>(s->private_data);
    // The position doubles as the PEB number and as the iterator, so start and next hand back the
    // position pointer itself and nothing has to be allocated.
    if (*pos < ubi->peb_total)
        return pos;
    return nullptr;
}

static void *ec_seq_next(seq_file *s, void *, loff_t *pos)
{
    const ubi_device *ubi = static_cast<const ubi_device *>(s->private_data);
    (*pos)++;
    if (*pos < ubi->peb_total)
        return pos;
    return nullptr;
}

// Start takes no lock and allocates nothing, so there is nothing to undo.
static void ec_seq_stop(seq_file *, void *) {}

static int ec_seq_show(seq_file *s, void *iter)
{
    const ubi_device *ubi = static_cast<const ubi_device *>(s->private_data);
    const int pnum = (int)*static_cast<loff_t *>(iter);
    // The heading belongs to position 0 and is printed before the bad-block test, so it appears
    // even when PEB 0 is bad.
    if (pnum == 0)
        seq_puts(s, "physical_block_number\terase_count\n");
    // A negative result is an error and ends the listing; a positive one marks a bad PEB, which is
    // skipped by returning 0 without output.
    int err = ubi_io_is_bad(ubi, pnum);
    if (err)
        return err < 0 ? err : 0;
    const ubi_wl_entry *wl = ubi->wl_lookup ? ubi->wl_lookup[pnum] : nullptr;
    if (!wl || wl->ec < 0)
        return 0;
    seq_printf(s, "%-22d\t%-11d\n", pnum, wl->ec);
    return 0;
}

static constexpr seq_operations eraseblk_count_seq_ops = {
    .start = ec_seq_start,
    .stop = ec_seq_stop,
    .next = ec_seq_next,
    .show = ec_seq_show,
};

// Takes a device reference that lasts as long as the file is open, so the show callback can use
// the device without looking it up again.
static int eraseblk_count_open(inode *in, file *f)
{
    // This key is just the device number plus one, without a knob byte; ubi0 is stored as 1 and so
    // is not null.
    const int ubi_num = (int)(reinterpret_cast<uintptr_t>(in->i_private) - 1);
    ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = seq_open(f, &eraseblk_count_seq_ops);
    // Release does not run for an open that failed, so the reference has to be dropped here.
    if (err) {
        ubi_device_put(ubi);
        return err;
    }
    // seq_open has put its seq_file into f->private_data; the device goes into that object's own
    // private field, where the callbacks find it.
    static_cast<seq_file *>(f->private_data)->private_data = ubi;
    return 0;
}

static int eraseblk_count_release(inode *in, file *f)
{
    // The device pointer must be fetched before seq_release frees the seq_file that holds it.
    ubi_device *ubi = static_cast<ubi_device *>(static_cast<seq_file *>(f->private_data)->private_data);
    ubi_device_put(ubi);
    return seq_release(in, f);
}

static constexpr file_operations eraseblk_count_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = eraseblk_count_open,
    .release = eraseblk_count_release,
};

int ubi_debugfs_init()
{
    ubi_debugfs_root = debugfs_create_dir("ubi", nullptr);
    if (IS_ERR_OR_NULL(ubi_debugfs_root)) {
        // A null result carries no error code, and PTR_ERR would turn it into 0, which callers
        // read as success; -ENODEV is used instead.
        const int err = ubi_debugfs_root ? (int)PTR_ERR(ubi_debugfs_root) : -ENODEV;
        ubi_debugfs_root = nullptr;
        printk(KERN_ERR "UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
        return err;
    }
    return 0;
}

void ubi_debugfs_exit()
{
    debugfs_remove(ubi_debugfs_root);
    ubi_debugfs_root = nullptr;
}

// Needs ubi_num to be final, since the directory name and the file keys are built from it.
int ubi_debugfs_init_dev(ubi_device *ubi)
{
    ubi_debug_knobs &d = ubi->debug_knobs;
    snprintf(d.dfs_dir_name, sizeof(d.dfs_dir_name), "ubi%d", ubi->ubi_num);
    d.dfs_dir = debugfs_create_dir(d.dfs_dir_name, ubi_debugfs_root);
    // Debugfs is only an aid, so a directory that cannot be made does not fail the device. dfs_dir
    // is cleared so that no error pointer is left for ubi_debugfs_exit_dev.
    if (IS_ERR_OR_NULL(d.dfs_dir)) {
        d.dfs_dir = nullptr;
        return 0;
    }
    for (int k = 0; k < DFS_KNOB_COUNT; k++)
        debugfs_create_file(dfs_names[k], 0200, d.dfs_dir, reinterpret_cast<void *>(knob_key(ubi->ubi_num, k)),
                            &dfs_fops);
    debugfs_create_file("detailed_erase_block_info", 0400, d.dfs_dir,
                        reinterpret_cast<void *>((uintptr_t)ubi->ubi_num + 1), &eraseblk_count_fops);
    return 0;
}

// Also works when the directory was never made, since debugfs_remove ignores null.
void ubi_debugfs_exit_dev(ubi_device *ubi)
{
    debugfs_remove(ubi->debug_knobs.dfs_dir);
    ubi->debug_knobs.dfs_dir = nullptr;
}
