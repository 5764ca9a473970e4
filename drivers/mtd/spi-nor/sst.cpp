// SST (now Microchip) serial flash, with the byte and auto-address-
// increment word programming of the parts that have no page program.
#include "parts.h"
#include <morvu/bug.h>
#include <morvu/printk.h>

namespace {

using namespace spi_nor_rows;

// Programs flash one byte or one two-byte word at a time, and lists the parts of this vendor. For
// rows with the spi_nor_part_sst_write flag, sst_post_sfdp makes spi_nor_sst_write the MTD write
// function. That function holds the device lock around sst_write_locked, which splits a request
// into an optional leading byte, a run of words and an optional trailing byte. Each piece stores
// its opcode in nor->program_opcode and then goes through sst_program.
constexpr u8 op_bp = 0x02;     // one byte
constexpr u8 op_aai_wp = 0xAD; // a word; the address only with the first

// One program chunk of n bytes; a short one is warned about, not failed.
int sst_program(spi_nor_device *nor, loff_t to, size_t n, const u8 *buf)
{
    const ssize_t written = spi_nor_write_chunk(nor, to, n, buf);
    if (written < 0)
        return int(written);
    if (size_t(written) != n) {
        if (n == 1)
            WARN(true, "While writing 1 byte written %i bytes\n", int(written));
        else
            WARN(true, "While writing 2 bytes written %i bytes\n", int(written));
    }
    // The chip must be ready before the next command. A short count has only been reported by now,
    // so the caller sees just the result of this wait.
    return spi_nor_wait_ready(nor);
}

int sst_write_locked(spi_nor_device *nor, loff_t to, size_t len, size_t *done, const u8 *buf)
{
    int err = spi_nor_write_enable(nor);
    if (err)
        return err;
    // A write that fails inside the word loop returns with this still true. Clearing it here keeps
    // the next write from treating its first word as a continuation.
    nor->sst_write_second = false;
    // Words start at an even address. With to = 5 and len = 4, byte 5 goes alone, bytes 6 and 7 go
    // as a word, and byte 8 is left for the tail.
    if (to % 2 && len) {
        nor->program_opcode = op_bp;
        err = sst_program(nor, to, 1, buf);
        if (err)
            return err;
        to++;
        *done += 1;
        // The byte program cleared the write-enable latch, and the
        // auto-increment sequence needs it set.
        if (*done + 1 < len) {
            err = spi_nor_write_enable(nor);
            if (err)
                return err;
        }
    }
    // A pair is taken only while two bytes remain, so at most one byte is left over. to and *done
    // advance together.
    for (; *done + 1 < len; to += 2, *done += 2) {
        nor->program_opcode = op_aai_wp;
        err = sst_program(nor, to, 2, buf + *done);
        if (err)
            return err;
        nor->sst_write_second = true;
    }
    nor->sst_write_second = false;
    // Write disable ends the auto-increment sequence, which has to be over before the chip takes
    // the byte program below.
    err = spi_nor_write_disable(nor);
    if (!err)
        err = spi_nor_wait_ready(nor);
    if (err)
        return err;
    if (*done < len) {
        // The disable above cleared the write-enable latch, so the last byte needs its own enable.
        err = spi_nor_write_enable(nor);
        if (err)
            return err;
        nor->program_opcode = op_bp;
        err = sst_program(nor, to, 1, buf + *done);
        if (err)
            return err;
        err = spi_nor_write_disable(nor);
        if (err)
            return err;
        *done += 1;
    }
    return 0;
}

void sst_default_params(spi_nor_device *nor) { nor->flags |= spi_nor_opt_has_lock; }

void sst_post_sfdp(spi_nor_device *nor)
{
    if (nor->part->flags & spi_nor_part_sst_write)
        nor->mtd.write_fn = spi_nor_sst_write;
}

constexpr spi_nor_part_hooks sst_hooks = {.default_params = sst_default_params, .post_sfdp = sst_post_sfdp};

constexpr spi_nor_part_info sst_parts[] = {
    jedec("sst25vf040b", 0xBF258D, 64 * K, 8, S4K | SST),
    jedec("sst25vf080b", 0xBF258E, 64 * K, 16, S4K | SST),
    jedec("sst25vf016b", 0xBF2541, 64 * K, 32, S4K | SST),
    jedec("sst25vf032b", 0xBF254A, 64 * K, 64, S4K | SST),
    jedec("sst25vf064c", 0xBF254B, 64 * K, 128, S4K),
    jedec("sst25wf512", 0xBF2501, 64 * K, 1, S4K | SST),
    jedec("sst25wf010", 0xBF2502, 64 * K, 2, S4K | SST),
    jedec("sst25wf020", 0xBF2503, 64 * K, 4, S4K | SST),
    jedec("sst25wf020a", 0x621612, 64 * K, 4, S4K),
    jedec("sst25wf040b", 0x621613, 64 * K, 8, S4K),
    jedec("sst25wf040", 0xBF2504, 64 * K, 8, S4K | SST),
    jedec("sst25wf080", 0xBF2505, 64 * K, 16, S4K | SST),
    jedec("sst26wf016b", 0xBF2651, 64 * K, 32, S4K | DUAL | QUAD),
    jedec("sst26vf016b", 0xBF2641, 64 * K, 32, S4K | DUAL),
    jedec("sst26vf064b", 0xBF2643, 64 * K, 128, S4K | DUAL | QUAD),
};
static_assert(count_of(sst_parts) == 15);

} // namespace

int spi_nor_sst_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    auto *nor = static_cast<spi_nor_device *>(mtd->driver_data);
    int err = spi_nor_lock_prep(nor);
    if (err)
        return err;
    // Kept apart from err so that a write failing midway still reports the bytes programmed before
    // it.
    size_t done = 0;
    err = sst_write_locked(nor, to, len, &done, buf);
    *retlen += done;
    spi_nor_unlock_unprep(nor);
    return err;
}

constinit const spi_nor_vendor spi_nor_sst = {"sst", sst_parts, count_of(sst_parts), &sst_hooks};
