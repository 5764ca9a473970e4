// The only layer of UBI that touches the MTD device: PEB reads with retries
// and bit-flip reporting, writes, erasures with the torture test, bad-block
// marking, and the reading, checking and writing of the two headers.
#include "ubi.h"
#include <morvu/bug.h>
#include <morvu/hex.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Flash access funnels into a read, a write and an erase primitive that take a PEB number and
// offset; the header routines add magic, CRC and field checks on top. Zero means success, negative
// values are errors, and positive UBI_RD_* codes tell a reader that the data is usable but was
// corrected, or in what way a header is bad. A PEB goes through a fixed order: erase, EC header,
// VID header, then data, and the self-checks enforce that order when enabled. They read flash back
// around each write and after each erase, so they cost extra I/O and run in the caller's context.
// Torture testing shares one PEB-sized buffer in the device, guarded by buf_mutex.
static int self_check_not_bad(const ubi_device *ubi, int pnum);
static int self_check_peb_ec_hdr(ubi_device *ubi, int pnum);
static int self_check_peb_vid_hdr(ubi_device *ubi, int pnum);
static int self_check_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len);

static inline loff_t peb_addr(const ubi_device *ubi, int pnum, int offset)
{
    // The cast comes before the multiplication so that it is done in 64 bits: PEB 20000 with
    // 131072-byte blocks starts at 2621440000, which no longer fits a signed 32-bit int.
    return (loff_t)pnum * ubi->peb_bytes + offset;
}

// Makes two allocations: the small descriptor and a zeroed buffer of one whole VID header I/O
// unit. If the second fails the first is released, so the caller gets either a complete pair or
// null.
static ubi_vid_io_buf *vid_buffer_alloc(const ubi_device *ubi, gfp_t gfp)
{
    auto *vidb = static_cast<ubi_vid_io_buf *>(kzalloc(sizeof(ubi_vid_io_buf), gfp));
    if (!vidb)
        return nullptr;
    vidb->buffer = kzalloc((size_t)ubi->vid_hdr_unit, gfp);
    if (!vidb->buffer) {
        kfree(vidb);
        return nullptr;
    }
    // hdr points into buffer and is not a separate allocation. With a shift of 64 the header
    // begins 64 bytes into the buffer, so I/O uses buffer while field access uses hdr, and only
    // buffer may be freed.
    vidb->hdr = reinterpret_cast<ubi_vid_header *>(static_cast<u8 *>(vidb->buffer) + ubi->vid_hdr_shift);
    return vidb;
}

ubi_vid_io_buf *ubi_vid_buffer_alloc(const ubi_device *ubi) { return vid_buffer_alloc(ubi, GFP_KERNEL); }
// GFP_NOFS keeps the allocator from calling back into a filesystem, which matters when the caller
// is already on a filesystem's write path.
ubi_vid_io_buf *ubi_vid_buffer_alloc_nofs(const ubi_device *ubi) { return vid_buffer_alloc(ubi, GFP_NOFS); }

// Null is accepted, so error paths may call it without a check. The buffer goes first because its
// pointer lives in the descriptor.
void ubi_vid_buffer_free(ubi_vid_io_buf *vidb)
{
    if (!vidb)
        return;
    kfree(vidb->buffer);
    kfree(vidb);
}

static bool emulate_bitflip(const ubi_device *ubi)
{
    // With the knob on, about one read in 200 is reported as having flips; the random number is
    // not drawn at all when the knob is off.
    return ubi->debug_knobs.emulate_bitflips && !(prandom_u32() % 200);
}
static bool emulate_io_failure_write(const ubi_device *ubi)
{
    return ubi->debug_knobs.emulate_io_failures && !(prandom_u32() % 500);
}
static bool emulate_io_failure_erase(const ubi_device *ubi)
{
    return ubi->debug_knobs.emulate_io_failures && !(prandom_u32() % 400);
}

// Returns 0 for a clean read, UBI_RD_FLIPS when the device corrected the data, or a negative
// error. Callers must not treat every non-zero result as failure, since with UBI_RD_FLIPS the
// buffer holds good data and the PEB merely deserves scrubbing.
int ubi_io_read(const ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_bytes);
    ubi_assert(len > 0);

    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;

    // A driver that reports success without storing anything must not
    // pass the old contents of the buffer off as read data.
    u8 *p = static_cast<u8 *>(buf);
    *p ^= 0xff;

    const loff_t addr = peb_addr(ubi, pnum, offset);
    size_t read = 0;
    // The counter starts at 0 and gives up once it equals UBI_IO_RETRIES, so the device is tried
    // UBI_IO_RETRIES + 1 times before an error is returned.
    for (int retries = 0;; retries++) {
        read = 0;
        err = mtd_read(ubi->mtd, addr, (size_t)len, &read, p);
        if (!err)
            break;
        // Corrected flips leave complete, valid data in the buffer, so there is nothing to gain
        // from a retry.
        if (mtd_is_bitflip(err)) {
            ubi_log_info(ubi, "fixable bit-flip detected at PEB %d", pnum);
            return UBI_RD_FLIPS;
        }
        const char *ecc = mtd_is_eccerr(err) ? " (ECC error)" : "";
        if (retries < UBI_IO_RETRIES) {
            ubi_log_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry", err,
                         ecc, len, pnum, offset, read);
            // Gives other tasks a chance to run between attempts, as a failing device can keep
            // this loop busy for long.
            cond_resched();
            continue;
        }
        ubi_log_error(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err, ecc, len, pnum,
                      offset, read);
        dump_stack();
        // An ECC error with a short count means the driver lost data.
        if (mtd_is_eccerr(err) && read != (size_t)len) {
            ubi_assert(0);
            return -EIO;
        }
        // An ECC error with a full byte count goes back unchanged: the header readers still look
        // at the buffer and let the CRC decide whether the contents survived.
        return err;
    }
    ubi_assert(read == (size_t)len);
    // The emulated flip changes only the return code, never the data, so it exercises the callers'
    // scrubbing paths without corrupting anything.
    if (emulate_bitflip(ubi))
        return UBI_RD_FLIPS;
    return 0;
}

// Both offset and length must be multiples of the sub-page size, and the target range must still
// be erased. Returns 0 or a negative error; there is no retry, because a failed program may have
// left the range partly written.
int ubi_io_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_bytes);
    ubi_assert(offset % ubi->subpage_size == 0);
    ubi_assert(len > 0 && len % ubi->subpage_size == 0);

    if (ubi->ro_mode) {
        ubi_log_error(ubi, "read-only mode");
        return -EROFS;
    }
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    // Programming without an erase in between would mix old and new bits, so the target range is
    // first checked to be all 0xFF.
    err = ubi_selfcheck_all_ff(ubi, pnum, offset, len);
    if (err)
        return err;
    // Header writes and the torture test start below leb_data_offset and skip this block. They
    // have to: the EC header cannot be required before it has been written.
    if (offset >= ubi->leb_data_offset) {
        // Data goes only into PEBs whose headers are in place.
        err = self_check_peb_ec_hdr(ubi, pnum);
        if (err)
            return err;
        err = self_check_peb_vid_hdr(ubi, pnum);
        if (err)
            return err;
    }
    // Fails before the device is touched, so after an emulated error the range is still erased.
    if (emulate_io_failure_write(ubi)) {
        ubi_log_error(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
        dump_stack();
        return -EIO;
    }

    size_t written = 0;
    err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, &written, static_cast<const u8 *>(buf));
    if (err) {
        ubi_log_error(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
                      written);
        dump_stack();
        ubi_dump_flash(ubi, pnum, offset, len);
        return err;
    }
    ubi_assert(written == (size_t)len);

    err = self_check_write(ubi, buf, pnum, offset, len);
    if (err)
        return err;
    // Nothing past the written range may have changed.
    offset += len;
    len = ubi->peb_bytes - offset;
    // A write that reaches the end of the PEB leaves nothing to check. With 131072-byte blocks,
    // writing 2048 bytes at 129024 gives offset 131072 and len 0, and err keeps the 0 from the
    // previous check.
    if (len)
        err = ubi_selfcheck_all_ff(ubi, pnum, offset, len);
    return err;
}

// Erases one PEB with the same retry scheme as ubi_io_read. It neither invalidates headers nor
// counts erasures; ubi_io_sync_erase adds both, so outside callers go through that.
static int do_sync_erase(ubi_device *ubi, int pnum)
{
    if (ubi->ro_mode) {
        ubi_log_error(ubi, "read-only mode");
        return -EROFS;
    }
    int err;
    for (int retries = 0;; retries++) {
        // Built anew for each attempt, so a failure address left by one try cannot leak into the
        // next.
        mtd_erase_request req{};
        req.start = (u64)peb_addr(ubi, pnum, 0);
        req.length = (u64)ubi->peb_bytes;
        req.failed_at = mtd_fail_addr_unknown;
        err = mtd_erase(ubi->mtd, &req);
        if (!err)
            break;
        if (retries < UBI_IO_RETRIES) {
            ubi_log_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
            cond_resched();
            continue;
        }
        ubi_log_error(ubi, "cannot erase PEB %d, error %d", pnum, err);
        dump_stack();
        return err;
    }
    err = ubi_selfcheck_all_ff(ubi, pnum, 0, ubi->peb_bytes);
    if (err)
        return err;
    // Placed after the real erase: the PEB is in fact blank when this emulated failure is
    // reported.
    if (emulate_io_failure_erase(ubi)) {
        ubi_log_error(ubi, "cannot erase PEB %d (emulated)", pnum);
        return -EIO;
    }
    return 0;
}

// 0xa5 and 0x5a are bitwise complements, so between them each bit is programmed both ways; 0x00
// then clears all bits at once. The element count is also the erase count that torture_peb
// returns.
static const u8 torture_patterns[] = {0xa5, 0x5a, 0x00};

// Erases and writes the PEB with three patterns; 3 (erasures done) when it
// held up, -EIO when it must be marked bad.
static int torture_peb(ubi_device *ubi, int pnum)
{
    int err = 0;
    ubi_log_info(ubi, "run torture test for PEB %d", pnum);
    // The whole test runs with the mutex held because peb_buffer is shared and is both the source
    // of the writes and the target of the reads.
    mutex_lock(&ubi->buf_mutex);
    u8 *buf = static_cast<u8 *>(ubi->peb_buffer);
    for (u8 patt : torture_patterns) {
        err = do_sync_erase(ubi, pnum);
        if (err)
            goto out;
        // A positive UBI_RD_FLIPS also leaves the loop here, and is turned into -EIO after the
        // unlock.
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_bytes);
        if (err)
            goto out;
        if (!ubi_pattern_check(buf, 0xff, ubi->peb_bytes)) {
            ubi_log_error(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
            err = -EIO;
            goto out;
        }
        memset(buf, patt, (size_t)ubi->peb_bytes);
        err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_bytes);
        if (err)
            goto out;
        // Fills the buffer with the complement before reading back, for example 0x5a after writing
        // 0xa5, so the comparison can only pass on bytes that really came from flash. memset uses
        // just the low byte of ~patt.
        memset(buf, ~patt, (size_t)ubi->peb_bytes);
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_bytes);
        if (err)
            goto out;
        if (!ubi_pattern_check(buf, patt, ubi->peb_bytes)) {
            ubi_log_error(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
            err = -EIO;
            goto out;
        }
    }
    // sizeof equals the number of patterns only while the elements are single bytes. The result
    // must also stay different from UBI_RD_FLIPS, or a pass would be taken for a failure by the
    // check below.
    err = (int)sizeof(torture_patterns);
    ubi_log_info(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
out:
    mutex_unlock(&ubi->buf_mutex);
    if (err == UBI_RD_FLIPS || mtd_is_eccerr(err)) {
        // Fresh data that needs correcting: the PEB is failing.
        ubi_log_error(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
        err = -EIO;
    }
    return err;
}

// A power cut in the middle of a slow NOR erase can leave headers that
// still look valid; invalidate both, the EC header first.
static int nor_erase_prepare(ubi_device *ubi, int pnum)
{
    const u32 zero = 0;
    size_t written;
    ubi_ec_header ec_hdr;
    int err;
    // The result is only used to skip headers that are already unreadable or blank. Anything else,
    // including a read error or UBI_RD_FLIPS, leads to the write, since such a header might still
    // be accepted later.
    int hdr = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
    if (hdr != UBI_RD_BAD_HDR_ECC && hdr != UBI_RD_BAD_HDR && hdr != UBI_RD_EMPTY) {
        // Calls mtd_write directly because ubi_io_write insists on sub-page alignment and, with
        // self-checks on, on an erased target. NOR can clear bits without an erase, so four zero
        // bytes over the start of the header destroy its magic.
        err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, 0), 4, &written, reinterpret_cast<const u8 *>(&zero));
        if (err)
            goto error;
    }
    {
        // The inner block keeps these locals out of the way of the earlier goto, which C++ does
        // not allow to jump past an initialised variable into its scope.
        ubi_vid_header vid_hdr;
        ubi_vid_io_buf vidb = {&vid_hdr, &vid_hdr};
        int hdr = ubi_io_read_vid_hdr(ubi, pnum, &vidb, 0);
        if (hdr != UBI_RD_BAD_HDR_ECC && hdr != UBI_RD_BAD_HDR && hdr != UBI_RD_EMPTY) {
            err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, ubi->vid_hdr_unit_offset), 4, &written,
                            reinterpret_cast<const u8 *>(&zero));
            if (err)
                goto error;
        }
    }
    return 0;
error:
    ubi_log_error(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
    ubi_dump_flash(ubi, pnum, 0, ubi->peb_bytes);
    return -EIO;
}

// Returns how many times the PEB was erased, so that the caller can advance its erase counter: 1
// for a plain erase, 4 with torture (three pattern rounds plus the last erase). Negative values
// are errors.
int ubi_io_sync_erase(ubi_device *ubi, int pnum, int torture)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    if (ubi->ro_mode) {
        ubi_log_error(ubi, "read-only mode");
        return -EROFS;
    }
    if (ubi->is_nor) {
        // Must come before any erase, torture included, because its purpose is to cover a power
        // cut during the erase itself.
        err = nor_erase_prepare(ubi, pnum);
        if (err)
            return err;
    }
    int ret = 0;
    if (torture) {
        ret = torture_peb(ubi, pnum);
        if (ret < 0)
            return ret;
    }
    // Needed after torture as well: the last round leaves the PEB filled with 0x00, not blank.
    err = do_sync_erase(ubi, pnum);
    if (err)
        return err;
    return ret + 1;
}

// Returns 0 for a good PEB, a positive value for a bad one and a negative error if the query
// failed. Devices that cannot have bad blocks answer 0 without asking the driver.
int ubi_io_is_bad(const ubi_device *ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    if (!ubi->may_have_bad)
        return 0;
    int ret = mtd_block_isbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (ret < 0)
        ubi_log_error(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

int ubi_io_mark_bad(ubi_device *ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    if (ubi->ro_mode) {
        ubi_log_error(ubi, "read-only mode");
        return -EROFS;
    }
    // On devices without bad blocks this reports success although nothing is recorded.
    if (!ubi->may_have_bad)
        return 0;
    int err = mtd_block_markbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (err)
        ubi_log_error(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

// Checks the fields against this device's layout and returns 0 or 1, not an error code. Magic and
// CRC are not looked at, so callers that read from flash must test those first.
int ubi_ec_header_validate(const ubi_device *ubi, const ubi_ec_header *ec_hdr)
{
    const u64 ec = ec_hdr->ec.value();
    const int vid_hdr_offset = (int)ec_hdr->vid_hdr_offset.value();
    const int leb_start = (int)ec_hdr->data_offset.value();
    if (ec_hdr->version != UBI_VERSION) {
        ubi_log_error(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
                      UBI_VERSION, (int)ec_hdr->version);
        goto bad;
    }
    // Both offsets must match exactly, as the positions of the VID header and the data are taken
    // from the device and not from each PEB.
    if (vid_hdr_offset != ubi->vid_hdr_offset) {
        ubi_log_error(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
        goto bad;
    }
    if (leb_start != ubi->leb_data_offset) {
        ubi_log_error(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_data_offset);
        goto bad;
    }
    if (ec > UBI_EC_MAX) {
        ubi_log_error(ubi, "bad erase counter %lld", (long long)ec);
        goto bad;
    }
    return 0;
bad:
    ubi_log_error(ubi, "bad EC header");
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return 1;
}

// Sorts the PEB into outcomes: 0 or UBI_RD_FLIPS for a valid header, UBI_RD_EMPTY or
// UBI_RD_EMPTY_FLIPS for a blank one, UBI_RD_BAD_HDR or UBI_RD_BAD_HDR_ECC for a damaged one, and
// negative for I/O or validation errors. verbose controls the warnings about blank and damaged
// headers only; validation failures are always logged.
int ubi_io_read_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_header *ec_hdr, int verbose)
{
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    if (read_err) {
        if (read_err != UBI_RD_FLIPS && !mtd_is_eccerr(read_err))
            return read_err;
    }
    const u32 magic = ec_hdr->magic.value();
    if (magic != UBI_EC_HDR_MAGIC) {
        // Tested before the 0xFF pattern, so an uncorrectable area is never reported as empty.
        if (mtd_is_eccerr(read_err))
            return UBI_RD_BAD_HDR_ECC;
        if (ubi_pattern_check(ec_hdr, 0xff, UBI_EC_HDR_SIZE)) {
            if (verbose)
                ubi_log_warn(ubi, "no EC header found at PEB %d, only 0xFF bytes", pnum);
            // The ECC case has already returned, so a non-zero read_err can only be UBI_RD_FLIPS
            // here.
            return read_err ? UBI_RD_EMPTY_FLIPS : UBI_RD_EMPTY;
        }
        if (verbose) {
            ubi_log_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_EC_HDR_MAGIC);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return UBI_RD_BAD_HDR;
    }
    const u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
    const u32 hdr_crc = ec_hdr->hdr_crc.value();
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_log_warn(ubi, "bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_ec_hdr(ec_hdr);
        }
        // Any read trouble, even a corrected flip, selects the ECC variant, which lets callers
        // tell damage by the medium from a header that was read without trouble yet is wrong.
        return read_err ? UBI_RD_BAD_HDR_ECC : UBI_RD_BAD_HDR;
    }
    // The CRC matched, so the header is as it was written; a failure here means that its contents
    // do not fit this device, hence a hard error and not a bad-header code.
    if (ubi_ec_header_validate(ubi, ec_hdr)) {
        ubi_log_error(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    // An ECC error whose header still checks out: scrub the PEB.
    return read_err ? UBI_RD_FLIPS : 0;
}

// Fills in the fixed fields; the erase counter must already be set by the caller. The buffer has
// to be ec_hdr_unit bytes long, as the whole unit is written and not just the header.
int ubi_io_write_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_header *ec_hdr)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    ec_hdr->magic.set(UBI_EC_HDR_MAGIC);
    ec_hdr->version = UBI_VERSION;
    ec_hdr->vid_hdr_offset.set((u32)ubi->vid_hdr_offset);
    ec_hdr->data_offset.set((u32)ubi->leb_data_offset);
    ec_hdr->image_seq.set((u32)ubi->image_seq);
    // Has to follow all field changes, since the CRC covers them.
    ec_hdr->hdr_crc.set(ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC));
    if (ubi_dbg_chk_io(ubi) && ubi_ec_header_validate(ubi, ec_hdr)) {
        ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
        ubi_dump_ec_hdr(ec_hdr);
        dump_stack();
        return -EINVAL;
    }
    if (ubi_dbg_power_cut(ubi, UBI_PC_EC_HDR))
        return -EROFS;
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_unit);
}

// Checks that the fields agree with each other and with the LEB size, and returns 0 or 1. The
// chain stops at the first mismatch, and later tests rely on earlier ones, such as data_pad being
// non-negative. Magic and CRC are left to the callers.
int ubi_vid_header_validate(const ubi_device *ubi, const ubi_vid_header *vid_hdr)
{
    const int vol_type = vid_hdr->vol_type;
    const int copy_flag = vid_hdr->copy_flag;
    const int vol_id = (int)vid_hdr->vol_id.value();
    const int lnum = (int)vid_hdr->lnum.value();
    const int compat = vid_hdr->compat;
    // Unsigned on flash but signed here, so a value such as 0x80000000 turns negative and is
    // caught by the negative-values test.
    const int data_size = (int)vid_hdr->data_size.value();
    const int used_ebs = (int)vid_hdr->used_ebs.value();
    const int data_pad = (int)vid_hdr->data_pad.value();
    const int data_crc = (int)vid_hdr->data_crc.value();
    // With 126976-byte LEBs and a data_pad of 2048, 124928 bytes are usable.
    const int usable_leb_size = ubi->leb_bytes - data_pad;
    const char *why = nullptr;

    if (copy_flag != 0 && copy_flag != 1)
        why = "bad copy_flag";
    else if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0)
        why = "negative values";
    else if (vol_id >= UBI_MAX_USER_VOLUMES && vol_id < UBI_INT_VOL_BASE)
        why = "bad vol_id";
    else if (vol_id < UBI_INT_VOL_BASE ? compat != 0
                                       : compat != UBI_HDR_COMPAT_DELETE && compat != UBI_HDR_COMPAT_RO &&
                                             compat != UBI_HDR_COMPAT_PRESERVE && compat != UBI_HDR_COMPAT_REJECT)
        why = "bad compat";
    else if (vol_type != UBI_HDR_VOL_DYNAMIC && vol_type != UBI_HDR_VOL_STATIC)
        why = "bad vol_type";
    else if (data_pad >= ubi->leb_bytes / 2)
        why = "bad data_pad";
    else if (data_size > ubi->leb_bytes)
        why = "bad data_size";
    else if (vol_type == UBI_HDR_VOL_STATIC) {
        // In a static volume every LEB but the last must be full. With used_ebs 3, LEBs 0 and 1
        // need data_size equal to usable_leb_size, LEB 2 may hold any non-zero amount up to the
        // LEB size, and LEB 3 is too high.
        if (used_ebs == 0)
            why = "zero used_ebs";
        else if (data_size == 0)
            why = "zero data_size";
        else if (lnum < used_ebs - 1 && data_size != usable_leb_size)
            why = "bad data_size";
        else if (lnum > used_ebs - 1)
            why = "too high lnum";
    } else {
        // For dynamic volumes the data size and CRC are meaningful only on a copied LEB, so they
        // must be zero when copy_flag is 0, and a copy must have a non-zero size.
        if (copy_flag == 0 && data_crc != 0)
            why = "non-zero data CRC";
        else if (copy_flag == 0 && data_size != 0)
            why = "non-zero data_size";
        else if (copy_flag == 1 && data_size == 0)
            why = "zero data_size of copy";
        else if (used_ebs != 0)
            why = "bad used_ebs";
    }
    if (!why)
        return 0;
    ubi_log_error(ubi, "%s", why);
    ubi_log_error(ubi, "bad VID header");
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return 1;
}

// Gives the same results as ubi_io_read_ec_hdr. The header ends up in vidb->hdr.
int ubi_io_read_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb, int verbose)
{
    ubi_vid_header *vid_hdr = vidb->hdr;
    // Starts at the aligned unit offset and reads just far enough to include the header, hence the
    // shift added to its size.
    int read_err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_unit_offset, ubi->vid_hdr_shift + UBI_VID_HDR_SIZE);
    if (read_err && read_err != UBI_RD_FLIPS && !mtd_is_eccerr(read_err))
        return read_err;
    const u32 magic = vid_hdr->magic.value();
    if (magic != UBI_VID_HDR_MAGIC) {
        if (mtd_is_eccerr(read_err))
            return UBI_RD_BAD_HDR_ECC;
        if (ubi_pattern_check(vid_hdr, 0xff, UBI_VID_HDR_SIZE)) {
            if (verbose)
                ubi_log_warn(ubi, "no VID header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_RD_EMPTY_FLIPS : UBI_RD_EMPTY;
        }
        if (verbose) {
            ubi_log_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_VID_HDR_MAGIC);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return UBI_RD_BAD_HDR;
    }
    const u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
    const u32 hdr_crc = vid_hdr->hdr_crc.value();
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_log_warn(ubi, "bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return read_err ? UBI_RD_BAD_HDR_ECC : UBI_RD_BAD_HDR;
    }
    if (ubi_vid_header_validate(ubi, vid_hdr)) {
        ubi_log_error(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    return read_err ? UBI_RD_FLIPS : 0;
}

// Sets magic, version and CRC; the caller supplies the other fields. The EC header must already be
// on flash, which the self-check verifies before anything is changed in the buffer.
int ubi_io_write_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    ubi_vid_header *vid_hdr = vidb->hdr;
    int err = self_check_peb_ec_hdr(ubi, pnum);
    if (err)
        return err;
    vid_hdr->magic.set(UBI_VID_HDR_MAGIC);
    vid_hdr->version = UBI_VERSION;
    vid_hdr->hdr_crc.set(ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC));
    if (ubi_dbg_chk_io(ubi) && ubi_vid_header_validate(ubi, vid_hdr)) {
        ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
        ubi_dump_vid_hdr(vid_hdr);
        dump_stack();
        return -EINVAL;
    }
    if (ubi_dbg_power_cut(ubi, UBI_PC_VID_HDR))
        return -EROFS;
    // Writes the whole unit from buffer, not from hdr, so that offset and length stay aligned when
    // the header sits at a shift.
    return ubi_io_write(ubi, vidb->buffer, pnum, ubi->vid_hdr_unit_offset, ubi->vid_hdr_unit);
}

// The self-checks below run only with the I/O self-check knob.

static int self_check_not_bad(const ubi_device *ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (!err)
        return 0;
    ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    // A positive "is bad" answer would look like a read status to the callers, so it becomes
    // -EINVAL.
    return err > 0 ? -EINVAL : err;
}

static int self_check_peb_ec_hdr(ubi_device *ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    auto *ec_hdr = static_cast<ubi_ec_header *>(kzalloc((size_t)ubi->ec_hdr_unit, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    if (err && err != UBI_RD_FLIPS && !mtd_is_eccerr(err))
        goto out;
    {
        const u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
        const u32 hdr_crc = ec_hdr->hdr_crc.value();
        const u32 magic = ec_hdr->magic.value();
        // Drops UBI_RD_FLIPS or an ECC error: from here on the header is judged by its contents
        // alone.
        err = 0;
        if (magic != UBI_EC_HDR_MAGIC) {
            ubi_log_error(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_HDR_MAGIC);
            err = -EINVAL;
        } else if (hdr_crc != crc) {
            ubi_log_error(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
            err = -EINVAL;
        } else if (ubi_ec_header_validate(ubi, ec_hdr)) {
            err = -EINVAL;
        }
        if (err) {
            ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_ec_hdr(ec_hdr);
            dump_stack();
        }
    }
out:
    kfree(ec_hdr);
    return err;
}

static int self_check_peb_vid_hdr(ubi_device *ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc_nofs(ubi);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_header *vid_hdr = vidb->hdr;
    // Reads through ubi_io_read, which itself only queries the bad-block state, so this check
    // cannot recurse into the write path that called it.
    int err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_unit_offset, ubi->vid_hdr_unit);
    if (err && err != UBI_RD_FLIPS && !mtd_is_eccerr(err))
        goto out;
    err = 0;
    if (vid_hdr->magic.value() != UBI_VID_HDR_MAGIC) {
        ubi_log_error(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", vid_hdr->magic.value(), pnum,
                      UBI_VID_HDR_MAGIC);
        err = -EINVAL;
    } else if (vid_hdr->hdr_crc.value() != ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC)) {
        ubi_log_error(ubi, "bad CRC, calculated %#08x, read %#08x", ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC),
                      vid_hdr->hdr_crc.value());
        err = -EINVAL;
    } else if (ubi_vid_header_validate(ubi, vid_hdr)) {
        err = -EINVAL;
    }
    if (err) {
        ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
        ubi_dump_vid_hdr(vid_hdr);
        dump_stack();
    }
out:
    ubi_vid_buffer_free(vidb);
    return err;
}

// Reads the range back and compares it byte by byte with what was meant to be written, stopping at
// the first difference. Returns -EINVAL on a mismatch, or the read error.
static int self_check_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8 *buf1 = static_cast<u8 *>(kvzalloc((size_t)len, GFP_KERNEL));
    if (!buf1) {
        ubi_log_error(ubi, "cannot allocate memory to check writes");
        // Running out of memory skips the check and does not fail a write that has already
        // succeeded.
        return 0;
    }
    size_t read;
    int err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, &read, buf1);
    if (err && !mtd_is_bitflip(err))
        goto out;
    // A corrected flip is acceptable, as the bytes are still compared below.
    err = 0;
    {
        const u8 *want = static_cast<const u8 *>(buf);
        for (int i = 0; i < len; i++) {
            if (want[i] == buf1[i])
                continue;
            ubi_log_error(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
            ubi_log_error(ubi, "data differ at position %d", i);
            // The dumps run from the first differing byte to the end: for len 2048 and a mismatch
            // at 2000, 48 bytes of each buffer.
            const int dump_len = len - i;
            ubi_log_error(ubi, "hex dump of the original buffer from %d to %d", i, i + dump_len);
            print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, want + i, (size_t)dump_len, true);
            ubi_log_error(ubi, "hex dump of the read buffer from %d to %d", i, i + dump_len);
            print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, buf1 + i, (size_t)dump_len, true);
            dump_stack();
            err = -EINVAL;
            break;
        }
    }
out:
    kvfree(buf1);
    return err;
}

// Returns 0 if the range reads as erased, -EINVAL if any byte differs from 0xFF, or the read
// error. It also returns 0 when the knob is off or the buffer cannot be allocated, so 0 alone does
// not prove that the range is blank.
int ubi_selfcheck_all_ff(ubi_device *ubi, int pnum, int offset, int len)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8 *buf = static_cast<u8 *>(kvzalloc((size_t)len, GFP_KERNEL));
    if (!buf) {
        ubi_log_error(ubi, "cannot allocate memory to check for 0xFFs");
        return 0;
    }
    size_t read = 0;
    // Goes straight to mtd_read, so emulated bit-flips and the read retries do not affect this
    // check.
    int err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, &read, buf);
    if (err && !mtd_is_bitflip(err)) {
        ubi_log_error(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                      read);
        dump_stack();
        kvfree(buf);
        return err;
    }
    err = 0;
    if (!ubi_pattern_check(buf, 0xff, len)) {
        ubi_log_error(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset, len);
        ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
        ubi_log_error(ubi, "hex dump of the %d-%d region", offset, offset + len);
        print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, buf, (size_t)len, true);
        dump_stack();
        err = -EINVAL;
    }
    kvfree(buf);
    return err;
}
