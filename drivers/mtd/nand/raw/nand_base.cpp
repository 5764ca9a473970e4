// The raw NAND core: target selection and the device locks, the data
// interface, detection and identification, ECC set-up and the MTD
// methods (page reads with read retry, page writes, erase and bad-block
// markers).
#include <morvu/mtd/rawnand.h>
#include <morvu/mtd/nand-ecc-sw-hamming.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>
#include <morvu/delay.h>
#include <morvu/mm_util.h>
#include <morvu/of.h>
#include <morvu/sched.h>
#include <morvu/vmalloc.h>

namespace {

// Every timing step in this code depends on this check. Without a setup_interface hook, or with
// NAND_OPT_KEEP_TIMINGS set, nand_interface_reset_to_mode0 and nand_setup_interface return 0
// without doing anything, so callers need no special case for fixed timings.
bool can_setup_interface(raw_nand_chip *chip)
{
    return chip->controller && chip->controller->ops && chip->controller->ops->setup_interface &&
           !(chip->chip_options & NAND_OPT_KEEP_TIMINGS);
}

u32 nand_targets(const raw_nand_chip *chip) { return chip->gen.memorg.target_count; }

} // namespace

// Makes one target current for the operations that follow. The bound is target_count, which
// nand_detect sets to max_targets while probing and later lowers to the number found. A target out
// of range raises a warning and leaves the earlier selection in place; the caller gets no error
// back.
void nand_select_target(raw_nand_chip *chip, unsigned target)
{
    if (WARN_ON(target >= nand_targets(chip)))
        return;
    chip->selected_target = (int)target;
    if (chip->legacy.chip_select)
        chip->legacy.chip_select(chip, (int)target);
}

// The legacy hook is told -1 for "no target", the same value that selected_target then holds. The
// hook runs first, so it can still read from selected_target which target is being left.
void nand_deselect_target(raw_nand_chip *chip)
{
    if (chip->legacy.chip_select)
        chip->legacy.chip_select(chip, -1);
    chip->selected_target = -1;
}

// Takes the chip lock and then the controller lock, and sleeps for as long as the chip is
// suspended. Neither lock may already be held by the caller, which is why methods such as
// nand_mtd_block_markbad release them before calling another method that locks.
void nand_chip_acquire(raw_nand_chip *chip)
{
    mutex_lock(&chip->lock);
    // This has to be a loop: between the wake-up and taking the mutex again, another suspend may
    // have set the flag.
    while (chip->is_suspended) {
        // The lock must be dropped before sleeping, because nand_resume needs it to clear
        // is_suspended.
        mutex_unlock(&chip->lock);
        wait_entry entry;
        init_wait_entry(&entry, 0);
        // The task queues itself before it tests the flag. A wake-up that arrives between the test
        // and schedule() then makes the task runnable again instead of being lost.
        for (;;) {
            (void)prepare_to_wait_event(&chip->resume_wq, &entry, TASK_UNINTERRUPTIBLE);
            if (!chip->is_suspended)
                break;
            schedule();
        }
        finish_wait(&chip->resume_wq, &entry);
        mutex_lock(&chip->lock);
    }
    // Chips may share a controller, so this lock keeps their bus traffic apart. It comes second so
    // that a task waiting for a suspended chip does not block the other chips on the controller.
    mutex_lock(&chip->controller->lock);
}

void nand_chip_release(raw_nand_chip *chip)
{
    mutex_unlock(&chip->controller->lock);
    mutex_unlock(&chip->lock);
}

namespace {

// Taking and dropping both locks is the whole job: once nand_chip_acquire returns, any operation
// that held them has finished. On a suspended chip this sleeps until the resume.
void nand_mtd_sync(mtd_device *mtd)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    nand_chip_acquire(chip);
    nand_chip_release(chip);
}

// Range locking depends on the chip, so it is left to an optional hook; without one the caller
// gets -ENOTSUPP. nand_mtd_unlock works the same way, and neither takes the device locks itself.
int nand_mtd_lock(mtd_device *mtd, loff_t ofs, u64 len)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    return chip->hooks.lock_range ? chip->hooks.lock_range(chip, ofs, len) : -ENOTSUPP;
}

int nand_mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    return chip->hooks.unlock_range ? chip->hooks.unlock_range(chip, ofs, len) : -ENOTSUPP;
}

// Shutting down is treated as a suspend. If that succeeds, the chip stays marked suspended, and
// later users sleep in nand_chip_acquire rather than start new work during the reboot.
void nand_mtd_reboot(mtd_device *mtd) { (void)nand_mtd_suspend(mtd); }

} // namespace

// Takes chip->lock directly, since nand_chip_acquire would sleep on a chip that is already
// suspended. Holding the lock also means that no operation is halfway through. If the hook fails,
// the flag stays clear, the chip remains usable and the error goes back to the caller.
int nand_mtd_suspend(mtd_device *mtd)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    int ret = 0;
    mutex_lock(&chip->lock);
    if (chip->hooks.suspend_hook)
        ret = chip->hooks.suspend_hook(chip);
    if (!ret)
        chip->is_suspended = 1;
    mutex_unlock(&chip->lock);
    return ret;
}

// Counterpart of nand_mtd_suspend. Calling it on a chip that is not suspended only logs an error.
void nand_resume(mtd_device *mtd)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    mutex_lock(&chip->lock);
    if (chip->is_suspended) {
        if (chip->hooks.resume_hook)
            chip->hooks.resume_hook(chip);
        // Cleared after the hook and still under the lock, so a waiter that sees the flag at 0
        // finds a chip whose resume hook has already run.
        chip->is_suspended = 0;
    } else {
        pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
    }
    mutex_unlock(&chip->lock);
    // Woken after the unlock, because the first thing the waiters in nand_chip_acquire do is take
    // this mutex. A needless wake-up does no harm, as each waiter tests the flag again.
    wake_up_all(&chip->resume_wq);
}

// Turns a fixed-width text field into a terminated, printable string in place. The last byte is
// given up for the terminator: a five-byte field holding "AB  X" becomes "AB  " and, after
// trimming, "AB". Bytes below 0x20 or above 0x7f become '?', while a zero inside the field stays
// and ends the string early.
void nand_sanitize_string(u8 *s, size_t len)
{
    if (!len)
        return;
    s[len - 1] = 0;
    for (size_t i = 0; i + 1 < len; i++)
        if (s[i] && (s[i] < 0x20 || s[i] > 0x7f))
            s[i] = '?';
    size_t n = strlen(reinterpret_cast<char *>(s));
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
}

// Data interface.

namespace {

// Puts the controller side on the slowest SDR timings; no command goes to the chip here.
// active_interface is changed before the hook is called, so it names mode 0 even when the hook
// fails.
int nand_interface_reset_to_mode0(raw_nand_chip *chip, int target)
{
    if (!can_setup_interface(chip))
        return 0;
    chip->active_interface = nand_sdr_mode0_setting();
    const int ret = chip->controller->ops->setup_interface(chip, target, chip->active_interface);
    if (ret)
        pr_err("nand: Failed to configure data interface to SDR timing mode 0\n");
    return ret;
}

// Brings both ends back to a common speed after a failed mode change: first the controller goes to
// mode 0, then a RESET returns the chip to it. Results are dropped because the caller is already
// handling a failure and has nothing better to try.
void interface_fall_back(raw_nand_chip *chip, int target)
{
    (void)nand_interface_reset_to_mode0(chip, target);
    nand_select_target(chip, (unsigned)target);
    (void)nand_reset_op(chip);
    nand_deselect_target(chip);
}

} // namespace

// Resets one target and brings it back to its best timings. The controller must be in mode 0
// before the RESET, because the chip itself falls back to that mode. During detection
// best_interface is still null, so the last step changes nothing. The target ends up deselected,
// so callers have to select it again.
int nand_reset(raw_nand_chip *chip, int target)
{
    int ret = nand_interface_reset_to_mode0(chip, target);
    if (ret)
        return ret;
    nand_select_target(chip, (unsigned)target);
    ret = nand_reset_op(chip);
    nand_deselect_target(chip);
    if (ret)
        return ret;
    return nand_setup_interface(chip, target);
}

// Moves one target to best_interface in a fixed order: tell the chip, switch the controller, then
// read the mode back from the chip at the new speed. Where no best interface has been chosen, it
// succeeds without touching anything.
int nand_setup_interface(raw_nand_chip *chip, int target)
{
    if (!can_setup_interface(chip) || !chip->best_interface)
        return 0;
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {(u8)chip->best_interface->timing_mode};
    // A chip that does not list the timing mode as a settable feature is sent no command; only the
    // controller timings change.
    if (chip->supports_features && nand_feature_bit(chip->set_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE)) {
        nand_select_target(chip, (unsigned)target);
        const int ret = nand_chip_set_feature(chip, ONFI_FEATURE_ADDR_TIMING_MODE, params);
        nand_deselect_target(chip);
        if (ret)
            return ret;
    }
    int ret = chip->controller->ops->setup_interface(chip, target, chip->best_interface);
    if (ret)
        return ret;
    // The mode cannot be read back on such a chip, so it is taken as set once the controller has
    // accepted the timings.
    if (!chip->supports_features || !nand_feature_bit(chip->get_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE)) {
        chip->active_interface = chip->best_interface;
        return 0;
    }
    // The buffer still holds the requested mode. Clearing it keeps that value from passing as the
    // chip's answer in the comparison below.
    memset(params, 0, sizeof(params));
    nand_select_target(chip, (unsigned)target);
    ret = nand_chip_get_feature(chip, ONFI_FEATURE_ADDR_TIMING_MODE, params);
    nand_deselect_target(chip);
    if (ret) {
        interface_fall_back(chip, target);
        return ret;
    }
    // The chip kept another mode. That is not treated as an error: both sides go back to mode 0
    // and the method returns 0, so the scan carries on with a slower chip.
    if (params[0] != chip->best_interface->timing_mode) {
        pr_warn("nand: timing mode %d not acknowledged by the NAND chip\n", chip->best_interface->timing_mode);
        interface_fall_back(chip, target);
        return 0;
    }
    chip->active_interface = chip->best_interface;
    return 0;
}

// Finds the fastest SDR setting the controller accepts and stores it as best_interface. Trials
// pass -1 as the target, so no real target is named; nand_setup_interface applies the result
// later. The chip keeps the conf pointer and nand_cleanup frees it with kfree, so it must come
// from the heap. The setup_interface hook must exist, which nand_scan_tail checks beforehand.
int nand_choose_sdr_timing_mode(raw_nand_chip *chip, nand_interface_setting *conf, const nand_sdr_timings *spec)
{
    conf->type = NAND_SDR_IFACE;
    int mode = 0;
    if (spec) {
        conf->sdr = *spec;
        // Exact timings are tried first. If the controller refuses them, the nearest standard mode
        // becomes the starting point for the search below.
        mode = nand_closest_sdr_mode(spec);
        conf->timing_mode = (u32)mode;
        if (!chip->controller->ops->setup_interface(chip, -1, conf)) {
            chip->best_interface = conf;
            return 0;
        }
    } else if (chip->onfi_params && chip->onfi_params->async_timing_mode) {
        // The highest set bit is the fastest mode the chip offers: 0x1f gives fls 5 and so mode 4.
        // Higher bits are capped at mode 5. With no ONFI data the search starts, and ends, at mode
        // 0.
        mode = fls(chip->onfi_params->async_timing_mode) - 1;
        if (mode > 5)
            mode = 5;
    }
    // Walks down to slower modes until the controller accepts one.
    for (; mode >= 0; mode--) {
        nand_fill_sdr_setting(chip, conf, NAND_SDR_IFACE, (u32)mode);
        if (!chip->controller->ops->setup_interface(chip, -1, conf))
            break;
    }
    // Even mode 0 was refused. It is used all the same, so best_interface is never left pointing
    // at a half-chosen setting.
    if (mode < 0)
        nand_fill_sdr_setting(chip, conf, NAND_SDR_IFACE, 0);
    chip->best_interface = conf;
    return 0;
}

// Detection.

void nand_decode_ext_id(raw_nand_chip *chip)
{
    nand_mem_layout &m = chip->gen.memorg;
    mtd_device *mtd = nand_to_mtd(chip);
    // Bits 2 and 3 of the third ID byte hold the cell levels less one: 0 gives one bit per cell, 1
    // gives two.
    m.bits_per_cell = ((chip->chip_id[2] >> 2) & 3) + 1;
    // The fourth ID byte packs the geometry. For 0x15: bits 0-1 are 1, so pages are 2048 bytes;
    // bit 2 is set, giving 16 OOB bytes per 512, or 64 in all; bits 4-5 are 1, so a block is 128
    // KiB, or 64 pages; bit 6 is clear, meaning an 8-bit bus.
    const u8 b = chip->chip_id[3];
    m.page_size = 1024u << (b & 3);
    m.oob_size = (8u << ((b >> 2) & 1)) * (m.page_size / 512);
    const u32 erase = 65536u << ((b >> 4) & 3);
    m.pages_per_block = erase / m.page_size;
    // The flag is only ever added here, never removed. detect_target0 clears it first and can
    // therefore compare the detected width with the one the driver asked for.
    if (b & 0x40)
        chip->chip_options |= NAND_OPT_BUS16;
    mtd->writesize = m.page_size;
    mtd->oobsize = m.oob_size;
    mtd->erasesize = erase;
}

namespace {

// Finds how many ID bytes are real, since chips may repeat their ID or pad it with zeros. The
// bytes ec f1 00 95 40 ec f1 00 repeat with period 5, so the length is 5. The bytes 01 02 03 04 00
// 00 00 00 have no period, so the length runs to the last non-zero byte, which gives 4.
int id_length(const u8 *id)
{
    int last = -1;
    for (int i = 0; i < 8; i++)
        if (id[i])
            last = i;
    // Has to come before the period search, where eight zeros would count as an ID of length 1.
    if (last < 0)
        return 0;
    for (int p = 1; p < 8; p++) {
        bool periodic = true;
        for (int i = 0; i + p < 8; i++)
            if (id[i] != id[i + p]) {
                periodic = false;
                break;
            }
        if (periodic)
            return p;
    }
    return last < 7 ? last + 1 : 8;
}

// Copies firmware settings into the chip before detection. Without a device tree node it returns
// at once, and whatever the driver stored in chip->ecc stays as it was.
void read_dt_settings(raw_nand_chip *chip)
{
    nand_generic_device *gen = &chip->gen;
    const of_node *np = gen->mtd.dev.of_node;
    if (!np)
        return;
    u32 width;
    if (!of_property_read_u32(np, "nand-bus-width", &width) && width == 16)
        chip->chip_options |= NAND_OPT_BUS16;
    if (of_property_present(np, "nand-is-boot-medium"))
        chip->chip_options |= NAND_OPT_BOOT_MEDIUM;
    if (of_property_present(np, "nand-on-flash-bbt"))
        chip->table_options |= NAND_BBT_USE_FLASH;
    of_get_nand_ecc_user_config(gen);
    nand_ecc_props_rec &u = gen->ecc.user_settings;
    // The older single-string property only fills in what the separate ECC properties left unset.
    // One string can set several fields: "soft_bch" gives the software engine and BCH,
    // "hw_syndrome" gives the host engine and interleaved placement. An unknown string changes
    // nothing.
    const char *mode;
    if (!of_property_read_string(np, "nand-ecc-mode", &mode)) {
        if (u.engine_kind == NAND_ECC_ENGINE_TYPE_UNSET) {
            if (!strcasecmp(mode, "none"))
                u.engine_kind = NAND_ECC_ENGINE_TYPE_NONE;
            else if (!strcasecmp(mode, "soft") || !strcasecmp(mode, "soft_bch"))
                u.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
            else if (!strcasecmp(mode, "hw") || !strcasecmp(mode, "hw_syndrome"))
                u.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
            else if (!strcasecmp(mode, "on-die"))
                u.engine_kind = NAND_ECC_ENGINE_TYPE_CHIP;
        }
        if (u.algorithm == NAND_ECC_ALGO_UNSET) {
            if (!strcasecmp(mode, "soft"))
                u.algorithm = NAND_ECC_ALGO_HAMMING;
            else if (!strcasecmp(mode, "soft_bch"))
                u.algorithm = NAND_ECC_ALGO_BCH;
        }
        if (u.placement == NAND_ECC_PLACEMENT_UNSET && !strcasecmp(mode, "hw_syndrome"))
            u.placement = NAND_ECC_PLACEMENT_INTERLEAVE;
    }
    gen->ecc.defaults.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
    // Order of preference for the engine: the device tree, then what the driver set beforehand,
    // then the host engine.
    if (u.engine_kind != NAND_ECC_ENGINE_TYPE_UNSET)
        chip->ecc.engine_kind = u.engine_kind;
    if (chip->ecc.engine_kind == NAND_ECC_ENGINE_TYPE_UNSET)
        chip->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
    // Unlike the engine kind, these four are copied even when unset, so with a device tree node
    // present they replace any values the driver stored earlier. Drivers can still change them in
    // attach_chip, which runs after detection.
    chip->ecc.placement = u.placement;
    chip->ecc.algorithm = u.algorithm;
    chip->ecc.strength = (int)u.strength;
    chip->ecc.step_size = (int)u.step_size;
}

const char *maker_name(raw_nand_chip *chip) { return chip->maker ? chip->maker->name : "Unknown"; }

// Identifies the chip on target 0 and fills in the geometry and the shifts derived from it. The
// sources are tried in turn: a table row matching the full ID, then ONFI, then JEDEC, then a row
// matching only the device byte. It may return with target 0 still selected; nand_detect deselects
// it on both paths.
int detect_target0(raw_nand_chip *chip, const nand_id_row *table)
{
    nand_mem_layout &m = chip->gen.memorg;
    mtd_device *mtd = nand_to_mtd(chip);
    int ret = nand_reset(chip, 0);
    if (ret)
        return ret;
    nand_select_target(chip, 0);
    // The ID is read twice. An empty or floating bus may answer with noise, and two reads that
    // differ in the first two bytes are taken as no device.
    u8 first[2];
    ret = nand_readid_op(chip, 0, first, 2);
    if (ret)
        return ret;
    ret = nand_readid_op(chip, 0, chip->chip_id, 8);
    if (ret)
        return ret;
    if (chip->chip_id[0] != first[0] || chip->chip_id[1] != first[1]) {
        pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", first[0], first[1],
                chip->chip_id[0], chip->chip_id[1]);
        return -ENODEV;
    }
    chip->id_length = id_length(chip->chip_id);
    chip->maker = nand_maker_lookup(first[0]);
    if (!table)
        table = nand_flash_ids;
    // The width asked for by the driver or device tree is put aside and the flag cleared, so that
    // after identification the flag shows only what the chip reported.
    const u32 expected_bus16 = chip->chip_options & NAND_OPT_BUS16;
    chip->chip_options &= ~NAND_OPT_BUS16;

    const nand_id_row *row = table;
    bool identified = false;
    // Two kinds of rows share the table. A row with id_len compares that many ID bytes and
    // supplies the full geometry; a row without it matches on the device byte alone and ends the
    // search. A full-ID row must therefore stand before a short row with the same device byte, or
    // it is never reached.
    for (; row->name; row++) {
        if (row->id_len) {
            if (row->id_len > 8 || memcmp(row->id, chip->chip_id, row->id_len))
                continue;
            // The chip owns its model name and frees it with kfree, so it needs a copy rather than
            // a pointer into the table.
            char *name = kstrdup(row->name, GFP_KERNEL);
            if (!name)
                continue;
            kfree(chip->model_name);
            chip->model_name = name;
            m.page_size = mtd->writesize = row->pagesize;
            mtd->erasesize = row->erasesize;
            m.oob_size = mtd->oobsize = row->oobsize;
            m.bits_per_cell = ((chip->chip_id[2] >> 2) & 3) + 1;
            m.pages_per_block = row->erasesize / row->pagesize;
            // chipsize is in MiB: 128 MiB with 2048-byte pages and 64 pages per block gives 1024
            // blocks. The shift is done in 64 bits, as 4096 MiB would already overflow 32.
            m.blocks_per_lun = (u32)(((u64)row->chipsize << 20) / ((u64)m.page_size * m.pages_per_block));
            chip->chip_options |= row->options;
            chip->gen.ecc.requirements.strength = row->ecc_strength;
            chip->gen.ecc.requirements.step_size = row->ecc_step;
            identified = true;
            break;
        }
        if (row->id[1] == chip->chip_id[1])
            break;
    }
    // The parameter page is worth asking for only if no row matched or the matching row leaves its
    // page size open. A probe returns a negative error, 0 for "not this standard" or a positive
    // value when it has filled in the geometry; JEDEC is asked only after ONFI returned 0.
    if (!identified && (!row->name || !row->pagesize)) {
        ret = nand_onfi_probe(chip);
        if (ret < 0)
            return ret;
        if (!ret) {
            ret = nand_jedec_probe(chip);
            if (ret < 0)
                return ret;
        }
        if (ret > 0)
            identified = true;
    }
    if (!identified) {
        if (!row->name)
            return -ENODEV;
        char *name = kstrdup(row->name, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        kfree(chip->model_name);
        chip->model_name = name;
        // A zero page size means that the ID bytes describe the geometry. The maker's own decoder
        // goes first, since makers differ in these bytes; amd_nand_detect, for one, runs the
        // generic decoding and then corrects the block size.
        if (!row->pagesize) {
            if (chip->maker && chip->maker->ops && chip->maker->ops->detect) {
                m.bits_per_cell = ((chip->chip_id[2] >> 2) & 3) + 1;
                chip->maker->ops->detect(chip);
            } else {
                nand_decode_ext_id(chip);
            }
        } else {
            m.page_size = mtd->writesize = row->pagesize;
            mtd->erasesize = row->erasesize;
            m.pages_per_block = row->erasesize / row->pagesize;
            // Rows with a fixed page size follow the small-page rule of one OOB byte per 32 data
            // bytes, so 512 gives 16.
            m.oob_size = mtd->oobsize = row->pagesize / 32;
            m.bits_per_cell = 1;
        }
        chip->chip_options |= row->options;
        // Decoding may have left the geometry empty, and the next line divides by it.
        if (!m.page_size || !m.pages_per_block)
            return -ENODEV;
        m.blocks_per_lun = (u32)(((u64)row->chipsize << 20) / ((u64)m.page_size * m.pages_per_block));
    }
    if (!mtd->name)
        mtd->name = chip->model_name;

    const u32 detected_bus16 = chip->chip_options & NAND_OPT_BUS16;
    // With automatic width the detected flag stands, and the legacy defaults are chosen again now
    // that chip_options holds the real width.
    if (chip->chip_options & NAND_OPT_BUS_AUTO) {
        if (expected_bus16)
            pr_warn("nand: bus width auto-detected, driver asked for 16 bits\n");
        nand_legacy_set_defaults(chip);
    } else if (expected_bus16 != detected_bus16) {
        pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", first[0], first[1]);
        pr_info("nand: %s %s\n", maker_name(chip), mtd->name);
        pr_warn("nand: bus width %d instead of %d bits\n", expected_bus16 ? 16 : 8, detected_bus16 ? 16 : 8);
        // mtd->name may merely borrow model_name, so it has to be dropped before the string is
        // freed. A name supplied by the driver is left alone.
        if (mtd->name == chip->model_name)
            mtd->name = nullptr;
        kfree(chip->model_name);
        chip->model_name = nullptr;
        return -EINVAL;
    }

    // Pages of a target are numbered in an int and a 32-bit mask.
    if (!m.page_size || (m.page_size & (m.page_size - 1)) || !m.pages_per_block ||
        (m.pages_per_block & (m.pages_per_block - 1)) || !m.blocks_per_lun || !m.luns_per_target ||
        (u64)m.pages_per_block * m.blocks_per_lun * m.luns_per_target > (1ull << 31) ||
        (u64)m.page_size * m.pages_per_block > (1ull << 31)) {
        pr_warn("nand: unusable geometry\n");
        return -EINVAL;
    }
    // Small-page chips on an 8-bit bus keep the factory bad-block marker in OOB byte 5; large
    // pages and 16-bit chips keep it at the start of the OOB.
    chip->marker_offset = (m.page_size > 512 || (chip->chip_options & NAND_OPT_BUS16)) ? 0 : 5;
    chip->page_bits = (u32)ilog2_u32(m.page_size);
    // For 128 MiB per target with 2048-byte pages and 128 KiB blocks: page_bits is 11, block_bits
    // 17, target_bits 27, and page_index_mask is 65535. Later code uses these to split a device
    // offset into target, page and column.
    const u64 target_size = (u64)m.page_size * m.pages_per_block * m.blocks_per_lun * m.luns_per_target;
    chip->page_index_mask = (u32)(target_size >> chip->page_bits) - 1;
    chip->block_bits = chip->table_block_shift = (u32)ilog2_u32(mtd->erasesize);
    chip->target_bits = 63 - (u32)__builtin_clzll(target_size);
    // Two row address bytes reach 65536 pages. A 128 MiB target with 2048-byte pages gives 27 - 11
    // = 16 and still fits; 256 MiB gives 17 and needs the third byte.
    if (chip->target_bits - chip->page_bits > 16)
        chip->chip_options |= NAND_OPT_ROW3;
    // By default all eight marker bits must be 1 for a block to count as good;
    // nand_default_block_bad applies this.
    chip->marker_good_bits = 8;
    nand_legacy_adjust_command(chip);
    pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", first[0], first[1]);
    pr_info("nand: %s %s\n", maker_name(chip), chip->model_name);
    pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n", (int)(target_size >> 20),
            m.bits_per_cell == 1 ? "SLC" : "MLC", (int)(mtd->erasesize / 1024), (int)m.page_size,
            (int)m.oob_size);
    if (!m.bits_per_cell)
        pr_warn("nand: chip->bits_per_cell is used uninitialized\n");
    return 0;
}

// Releases what identification allocated. The pointers are set to null, so a second call does
// nothing, and mtd->name is cleared only when it borrows model_name.
void free_identity(raw_nand_chip *chip)
{
    mtd_device *mtd = nand_to_mtd(chip);
    if (mtd->name == chip->model_name)
        mtd->name = nullptr;
    kfree(chip->model_name);
    chip->model_name = nullptr;
    kfree(chip->onfi_params);
    chip->onfi_params = nullptr;
}

// First half of the scan: prepares the locks and defaults, identifies target 0, then counts how
// many further targets carry the same chip. No operation that calls nand_chip_acquire may run
// before the lock and wait queue are set up here.
int nand_detect(raw_nand_chip *chip, unsigned max_targets, const nand_id_row *table)
{
    mtd_device *mtd = nand_to_mtd(chip);
    chip->selected_target = -1;
    mutex_init(&chip->lock);
    init_waitqueue_head(&chip->resume_wq);
    chip->active_interface = nand_sdr_mode0_setting();
    read_dt_settings(chip);
    if (!mtd->name && mtd->dev.parent)
        mtd->name = dev_name(mtd->dev.parent);
    // nand_chip_acquire uses chip->controller without testing it, so a driver with no controller
    // of its own gets the private one inside the chip, used by this chip alone.
    if (!chip->controller) {
        chip->controller = &chip->legacy.fallback_controller;
        mutex_init(&chip->controller->lock);
    }
    nand_legacy_set_defaults(chip);
    // needs_bounce masks addresses with dma_alignment - 1. A value of 1 makes that mask 0, so any
    // address passes.
    if (!chip->dma_alignment)
        chip->dma_alignment = 1;
    int ret = nand_legacy_check_hooks(chip);
    if (ret)
        return ret;
    nand_mem_layout &m = chip->gen.memorg;
    // Provisional: nand_select_target rejects targets at or above this count, so it has to cover
    // all that are about to be probed.
    m.target_count = max_targets;
    m.planes_per_lun = 1;
    m.luns_per_target = 1;
    ret = detect_target0(chip, table);
    if (ret) {
        if (!(chip->chip_options & NAND_OPT_SILENT_NODEV))
            pr_warn("nand: No NAND device found\n");
        nand_deselect_target(chip);
        free_identity(chip);
        return ret;
    }
    nand_deselect_target(chip);
    unsigned found = 1;
    // Stops at the first target that fails to reset, fails to answer or shows another ID. Targets
    // therefore have to be populated without gaps: with chips on 0 and 2 only, just target 0 is
    // counted.
    for (unsigned i = 1; i < max_targets; i++) {
        if (nand_reset(chip, (int)i))
            break;
        nand_select_target(chip, i);
        u8 id[2];
        if (nand_readid_op(chip, 0, id, 2)) {
            nand_deselect_target(chip);
            break;
        }
        if (id[0] != chip->chip_id[0] || id[1] != chip->chip_id[1]) {
            nand_deselect_target(chip);
            break;
        }
        nand_deselect_target(chip);
        found++;
    }
    if (found > 1)
        pr_info("nand: %d chips detected\n", found);
    m.target_count = found;
    mtd->size = (u64)found * nanddev_target_size(&chip->gen);
    return 0;
}

} // namespace

// ECC choice and set-up.

namespace {

// Asks the driver for the ECC bytes of one step. A failure returns a negative value, which makes
// the search skip that pair; the shared flag keeps one search from logging the same complaint for
// many pairs.
int ecc_bytes_of(const nand_ecc_caps_rec *caps, int step, int strength, bool *warned)
{
    const int n = caps->calc_ecc_bytes(step, strength);
    if (n < 0 && !*warned) {
        pr_warn("nand: driver ECC bytes function failed for (%d, %d)\n", step, strength);
        *warned = true;
    }
    return n;
}

// Picks the setting that corrects the most bits per page and still fits the OOB. On a 2048-byte
// page, 4 bits per 512 and 8 bits per 1024 both make 16; the larger step wins the tie, because its
// 8 bits may fall anywhere in 1024 bytes. chip->ecc changes only when a setting was found.
int ecc_maximize(raw_nand_chip *chip, const nand_ecc_caps_rec *caps, int oobavail)
{
    const int ps = (int)nand_page_size(chip);
    int best_step = 0, best_strength = 0, best_bytes = 0, best_corr = -1;
    bool warned = false;
    for (int i = 0; i < caps->nstepinfos; i++) {
        const nand_ecc_step_info &si = caps->stepinfos[i];
        // A step size fixed by the user or driver limits the search; a strength given without a
        // step size does not.
        if (chip->ecc.step_size && si.step_size != chip->ecc.step_size)
            continue;
        if (si.step_size <= 0 || ps % si.step_size)
            continue;
        const int steps = ps / si.step_size;
        for (int j = 0; j < si.nstrengths; j++) {
            const int bytes = ecc_bytes_of(caps, si.step_size, si.strengths[j], &warned);
            if (bytes < 0 || bytes * steps > oobavail)
                continue;
            const int corr = si.strengths[j] * steps;
            if (corr > best_corr || (corr == best_corr && si.step_size > best_step)) {
                best_corr = corr;
                best_step = si.step_size;
                best_strength = si.strengths[j];
                best_bytes = bytes;
            }
        }
    }
    if (best_corr < 0)
        return -ENOTSUPP;
    chip->ecc.step_size = best_step;
    chip->ecc.strength = best_strength;
    chip->ecc.step_ecc_bytes = best_bytes;
    return 0;
}

} // namespace

// Chooses step size, strength and ECC bytes from what the controller can do, meant to run once the
// geometry is known. A fully given setting is taken exactly or refused; next comes a request for
// maximum strength, then the cheapest setting that meets the chip's requirement, and last the
// strongest that fits.
int nand_ecc_choose_conf(raw_nand_chip *chip, const nand_ecc_caps_rec *caps, int oobavail)
{
    const int ps = (int)nand_page_size(chip);
    if (oobavail < 0 || oobavail > (int)nand_oob_size(chip)) {
        pr_warn("nand: invalid number of available OOB bytes %d\n", oobavail);
        return -EINVAL;
    }
    if (chip->ecc.step_size && chip->ecc.strength) {
        for (int i = 0; i < caps->nstepinfos; i++) {
            const nand_ecc_step_info &si = caps->stepinfos[i];
            if (si.step_size != chip->ecc.step_size)
                continue;
            for (int j = 0; j < si.nstrengths; j++) {
                if (si.strengths[j] != chip->ecc.strength)
                    continue;
                const int bytes = caps->calc_ecc_bytes(si.step_size, si.strengths[j]);
                if (bytes < 0) {
                    pr_warn("nand: ECC bytes function failed for (%d, %d)\n", si.step_size, si.strengths[j]);
                    return bytes;
                }
                // The ECC bytes of the whole page have to fit: four 512-byte steps of 7 bytes need
                // 28. A setting asked for by name is refused with -ENOSPC rather than swapped for
                // another.
                if (ps / si.step_size * bytes > oobavail) {
                    pr_err("nand: ECC (step, strength) = (%d, %d) does not fit in OOB\n", si.step_size,
                           si.strengths[j]);
                    return -ENOSPC;
                }
                chip->ecc.step_ecc_bytes = bytes;
                return 0;
            }
        }
        pr_err("nand: ECC (step, strength) = (%d, %d) not supported on this controller\n", chip->ecc.step_size,
               chip->ecc.strength);
        return -ENOTSUPP;
    }
    if (chip->gen.ecc.user_settings.flags & NAND_ECC_MAXIMIZE_STRENGTH)
        return ecc_maximize(chip, caps, oobavail);
    const int req_strength = (int)chip->gen.ecc.requirements.strength;
    const int req_step = (int)chip->gen.ecc.requirements.step_size;
    if (req_strength && req_step) {
        // The chip's requirement scaled to a whole page: 4 bits per 512 bytes on a 2048-byte page
        // makes 16.
        const int req_corr = req_strength * ps / req_step;
        int best_step = 0, best_strength = 0, best_bytes = 0, best_total = 0x7fffffff;
        bool warned = false;
        for (int i = 0; i < caps->nstepinfos; i++) {
            const nand_ecc_step_info &si = caps->stepinfos[i];
            if (si.step_size <= 0 || ps % si.step_size)
                continue;
            const int steps = ps / si.step_size;
            for (int j = 0; j < si.nstrengths; j++) {
                const int st = si.strengths[j];
                // The page total alone would mislead for small steps. If the chip asks for 8 bits
                // per 1024, then 4 bits per 512 gives the same total, yet five flips within one
                // 512-byte half could not be corrected. A smaller step must therefore have the
                // full required strength.
                if (si.step_size < req_step && st < req_strength)
                    continue;
                const int bytes = ecc_bytes_of(caps, si.step_size, st, &warned);
                if (bytes < 0)
                    continue;
                const int total = bytes * steps;
                if (total > oobavail || st * steps < req_corr)
                    continue;
                // The setting with the fewest ECC bytes wins, which leaves the most OOB free;
                // among equals the first one found stays.
                if (total < best_total) {
                    best_total = total;
                    best_step = si.step_size;
                    best_strength = st;
                    best_bytes = bytes;
                }
            }
        }
        if (best_step) {
            chip->ecc.step_size = best_step;
            chip->ecc.strength = best_strength;
            chip->ecc.step_ecc_bytes = best_bytes;
            return 0;
        }
    }
    // Reached when the chip states no requirement or when nothing meets it. The result may then be
    // weaker than required, in which case nand_scan_tail logs a warning but goes on.
    return ecc_maximize(chip, caps, oobavail);
}

namespace {

int nand_chip_erase_block(nand_generic_device *dev, const nand_position *pos);
int nand_chip_markbad(nand_generic_device *dev, const nand_position *pos);
bool nand_chip_isbad(nand_generic_device *dev, const nand_position *pos);

// Entry points for the generic NAND layer. None of the three takes the chip or controller lock, so
// whoever calls them has to provide that protection.
constexpr nand_generic_ops raw_nand_ops = {
    .erase = nand_chip_erase_block,
    .markbad = nand_chip_markbad,
    .isbad = nand_chip_isbad,
};

// Installs software Hamming ECC: 3 code bytes per step, correcting one bit. It replaces the
// driver's page hooks but keeps raw ones already set, since the software paths reach the chip
// through those. With the default step of 256, a 2048-byte page has 8 steps and 24 code bytes.
int setup_ecc_software(raw_nand_chip *chip)
{
    nand_ecc_control &e = chip->ecc;
    if (e.algorithm == NAND_ECC_ALGO_BCH) {
        pr_warn("nand: CONFIG_MTD_NAND_ECC_SW_BCH not enabled\n");
        return -EINVAL;
    }
    if (e.algorithm != NAND_ECC_ALGO_HAMMING) {
        pr_warn("nand: Unsupported ECC algorithm!\n");
        return -EINVAL;
    }
    e.compute_ecc = nand_calculate_ecc;
    e.fix_data = nand_correct_data;
    e.page_read = nand_read_page_soft_ecc;
    e.subpage_read = nand_read_subpage_host_ecc;
    e.page_write = nand_write_page_soft_ecc;
    if (!e.page_read_raw)
        e.page_read_raw = nand_read_page_raw;
    if (!e.page_write_raw)
        e.page_write_raw = nand_write_page_raw;
    e.oob_read = nand_read_oob_std;
    e.oob_write = nand_write_oob_std;
    if (!e.step_size)
        e.step_size = 256;
    e.step_ecc_bytes = 3;
    e.strength = 1;
    return 0;
}

// Fills in the page and OOB hooks for the chosen engine. Drivers set their own hooks first; for
// the host engine only empty ones get defaults. nand_scan_tail then derives the step count and
// totals from what is left here.
int setup_ecc(raw_nand_chip *chip)
{
    nand_ecc_control &e = chip->ecc;
    const int ps = (int)nand_page_size(chip);
    switch (e.engine_kind) {
    case NAND_ECC_ENGINE_TYPE_HOST:
        if (e.placement == NAND_ECC_PLACEMENT_UNSET || e.placement == NAND_ECC_PLACEMENT_OOB_AREA) {
            if (!e.page_read)
                e.page_read = nand_read_page_host_ecc;
            if (!e.page_write)
                e.page_write = nand_write_page_host_ecc;
            if (!e.page_read_raw)
                e.page_read_raw = nand_read_page_raw;
            if (!e.page_write_raw)
                e.page_write_raw = nand_write_page_raw;
            if (!e.oob_read)
                e.oob_read = nand_read_oob_std;
            if (!e.oob_write)
                e.oob_write = nand_write_oob_std;
            if (!e.subpage_read)
                e.subpage_read = nand_read_subpage_host_ecc;
            // The default subpage writer calls both hooks for each step, so it is offered only
            // when both exist.
            if (!e.subpage_write && e.hw_mode_set && e.compute_ecc)
                e.subpage_write = nand_write_subpage_host_ecc;
        } else if (e.placement != NAND_ECC_PLACEMENT_INTERLEAVE) {
            pr_warn("nand: Invalid NAND_ECC_PLACEMENT %d\n", e.placement);
            return -EINVAL;
        }
        // The default page methods call these three hooks without testing them. A driver may leave
        // one out only if it brings its own page_read and page_write; a null page method counts as
        // a default here, because it would get one just below.
        if ((!e.compute_ecc || !e.fix_data || !e.hw_mode_set) &&
            (!e.page_read || e.page_read == nand_read_page_host_ecc || !e.page_write ||
             e.page_write == nand_write_page_host_ecc)) {
            pr_warn("nand: No ECC functions supplied; hardware ECC not possible\n");
            return -EINVAL;
        }
        // With placement in the OOB area these hooks were all filled above, so the defaults from
        // here on take effect only for interleaved placement.
        if (!e.page_read)
            e.page_read = nand_read_page_interleaved;
        if (!e.page_write)
            e.page_write = nand_write_page_interleaved;
        if (!e.page_read_raw)
            e.page_read_raw = nand_read_page_raw_interleaved;
        if (!e.page_write_raw)
            e.page_write_raw = nand_write_page_raw_interleaved;
        if (!e.oob_read)
            e.oob_read = nand_read_oob_interleaved;
        if (!e.oob_write)
            e.oob_write = nand_write_oob_interleaved;
        // A controller step larger than the page, such as 1024 on a 512-byte page, cannot work and
        // leads to the software fallback below.
        if (ps >= e.step_size) {
            if (!e.strength) {
                pr_warn("nand: Driver must set ecc.strength when using hardware ECC\n");
                return -EINVAL;
            }
            return 0;
        }
        pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", e.step_size, ps);
        e.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
        e.algorithm = NAND_ECC_ALGO_HAMMING;
        // Zero lets setup_ecc_software choose its own step. The raw hooks are replaced as well,
        // because the software code expects data and OOB in their plain order, not as the hardware
        // interleaves them.
        e.step_size = 0;
        e.page_read = nullptr;
        e.page_write = nullptr;
        e.page_read_raw = nand_read_page_raw;
        e.page_write_raw = nand_write_page_raw;
        return setup_ecc_software(chip);
    case NAND_ECC_ENGINE_TYPE_SOFTWARE:
        return setup_ecc_software(chip);
    case NAND_ECC_ENGINE_TYPE_NONE:
        pr_warn("nand: NAND_ECC_ENGINE_TYPE_NONE selected by board driver. This is not recommended!\n");
        // The whole page counts as one step with no code bytes. That keeps the arithmetic in
        // nand_scan_tail valid: one step and an ECC total of 0.
        e.step_size = ps;
        e.step_ecc_bytes = 0;
        e.strength = 0;
        e.page_read = e.page_read_raw = nand_read_page_raw;
        e.page_write = e.page_write_raw = nand_write_page_raw;
        e.oob_read = nand_read_oob_std;
        e.oob_write = nand_write_oob_std;
        return 0;
    case NAND_ECC_ENGINE_TYPE_CHIP:
        // On-die ECC depends on chip-specific commands, so there is no default page method to fall
        // back on.
        if (!e.page_read || !e.page_write) {
            pr_warn("nand: No ECC functions supplied; on-die ECC not possible\n");
            return -EINVAL;
        }
        if (!e.oob_read)
            e.oob_read = nand_read_oob_std;
        if (!e.oob_write)
            e.oob_write = nand_write_oob_std;
        return 0;
    default:
        pr_warn("nand: Invalid NAND_ECC_MODE %d\n", e.engine_kind);
        return -EINVAL;
    }
}

// Only page_buffer is freed, because oob_buffer points into the same allocation. Null pointers are
// accepted, so a scan that stopped partway can call this too.
void free_buffers(raw_nand_chip *chip)
{
    kfree(chip->page_buffer);
    chip->page_buffer = chip->oob_buffer = nullptr;
    kfree(chip->ecc.code_buffer);
    kfree(chip->ecc.calc_buffer);
    chip->ecc.code_buffer = chip->ecc.calc_buffer = nullptr;
}

void maker_cleanup(raw_nand_chip *chip)
{
    if (chip->maker && chip->maker->ops && chip->maker->ops->cleanup)
        chip->maker->ops->cleanup(chip);
}

// Second half of the scan: allocates buffers, settles ECC, fills in the MTD methods, chooses
// timings and builds the bad-block table. The order matters, since each stage uses what the
// earlier ones set, and the two labels at the end undo only what had been done by the time of the
// failure.
int nand_scan_tail(raw_nand_chip *chip)
{
    mtd_device *mtd = nand_to_mtd(chip);
    nand_ecc_control &e = chip->ecc;
    const u32 ps = nand_page_size(chip), oobsize = nand_oob_size(chip);
    int ret;
    // With neither OOB markers nor a table on flash, a block found bad would be forgotten at the
    // next start.
    if ((chip->table_options & NAND_BBT_NO_OOB_BBM) && !(chip->table_options & NAND_BBT_USE_FLASH)) {
        pr_warn("nand: a table without OOB markers needs the table on flash\n");
        return -EINVAL;
    }
    // Page and OOB share one block, with the OOB directly behind the page. The monolithic methods
    // depend on this, as they move both in a single transfer through page_buffer.
    chip->page_buffer = static_cast<u8 *>(kmalloc(ps + oobsize, GFP_KERNEL));
    if (!chip->page_buffer)
        return -ENOMEM;
    // The maker's init may send commands to the chip, so target 0 is selected around it.
    nand_select_target(chip, 0);
    if (chip->maker && chip->maker->ops && chip->maker->ops->init) {
        ret = chip->maker->ops->init(chip);
        if (ret) {
            nand_deselect_target(chip);
            free_buffers(chip);
            return ret;
        }
    }
    nand_deselect_target(chip);
    chip->oob_buffer = chip->page_buffer + ps;

    // Chooses a layout from the OOB size when the driver gave none. Software BCH is left out here
    // because no size-based default is meant for it; setup_ecc_software deals with that choice
    // later.
    if (!mtd->oob_layout && !(e.engine_kind == NAND_ECC_ENGINE_TYPE_SOFTWARE && e.algorithm == NAND_ECC_ALGO_BCH)) {
        if (oobsize == 8 || oobsize == 16)
            mtd->oob_layout = nand_get_small_page_ooblayout();
        else if (oobsize == 64 || oobsize == 128)
            mtd->oob_layout = nand_get_large_page_hamming_ooblayout();
        else if (e.engine_kind == NAND_ECC_ENGINE_TYPE_NONE)
            mtd->oob_layout = nand_get_large_page_ooblayout();
        else {
            pr_warn("nand: No oob scheme defined for oobsize %d\n", oobsize);
            ret = -EINVAL;
            goto err_maker;
        }
    }
    ret = setup_ecc(chip);
    if (ret)
        goto err_maker;
    // These hold the codes computed from the data and those read from the chip. Sized by the OOB,
    // they are large enough, since an ECC total above oobsize is refused further down. A chip
    // without OOB still gets one byte, which avoids a zero-sized allocation.
    if (e.fix_data || e.compute_ecc) {
        e.calc_buffer = static_cast<u8 *>(kmalloc(oobsize ? oobsize : 1, GFP_KERNEL));
        e.code_buffer = static_cast<u8 *>(kmalloc(oobsize ? oobsize : 1, GFP_KERNEL));
        if (!e.calc_buffer || !e.code_buffer) {
            ret = -ENOMEM;
            goto err_maker;
        }
    }
    if (!e.oob_read_raw)
        e.oob_read_raw = e.oob_read;
    if (!e.oob_write_raw)
        e.oob_write_raw = e.oob_write;
    mtd->ecc_strength = (u32)e.strength;
    mtd->ecc_step_size = (u32)e.step_size;
    // Has to precede the division below, and also ensures that the steps cover the page exactly.
    if (e.step_size <= 0 || ps % (u32)e.step_size) {
        pr_warn("nand: Invalid ECC parameters\n");
        ret = -EINVAL;
        goto err_maker;
    }
    // For example, 2048 / 256 gives 8 steps, and 8 * 3 gives 24 code bytes, which fits a 64-byte
    // OOB.
    e.step_count = (int)ps / e.step_size;
    e.ecc_total = e.step_count * e.step_ecc_bytes;
    chip->gen.ecc.ctx.total = (u32)e.ecc_total;
    if ((u32)e.ecc_total > oobsize) {
        pr_warn("nand: Total number of ECC bytes exceeded oobsize\n");
        ret = -EINVAL;
        goto err_maker;
    }
    mtd->oobsize = oobsize;
    {
        // The free OOB bytes are what the automatic OOB mode can use. A layout error counts as
        // none.
        const int avail = mtd_ooblayout_count_freebytes(mtd);
        mtd->oobavail = avail < 0 ? 0 : (u32)avail;
    }
    chip->gen.ecc.ctx.conf.strength = (u32)e.strength;
    chip->gen.ecc.ctx.conf.step_size = (u32)e.step_size;
    mtd->writesize = ps;
    if (!nand_ecc_is_strong_enough(&chip->gen))
        pr_warn("WARNING: %s: the ECC used on your system (%db/%dB) is too weak compared to the one required by the NAND chip (%db/%dB)\n",
                mtd->name, e.strength, e.step_size, (int)chip->gen.ecc.requirements.strength,
                (int)chip->gen.ecc.requirements.step_size);
    // Partial page writes are offered only for single-level cells, and each part must consist of
    // whole ECC steps. Two steps allow halves; 4, 8 or 16 steps allow quarters, so a 2048-byte
    // page gets min_write_size 512. Any other step count keeps whole-page writes.
    if (!(chip->chip_options & NAND_OPT_NO_SUBPAGE_WRITE)) {
        if (!chip->gen.memorg.bits_per_cell)
            pr_warn("nand: chip->bits_per_cell is used uninitialized\n");
        if (chip->gen.memorg.bits_per_cell == 1) {
            if (e.step_count == 2)
                mtd->subpage_shift = 1;
            else if (e.step_count == 4 || e.step_count == 8 || e.step_count == 16)
                mtd->subpage_shift = 2;
        }
    }
    chip->min_write_size = ps >> mtd->subpage_shift;
    // -1 marks the page cache as empty; page_buffer holds no page yet.
    chip->cached_page = -1;
    // Software ECC can check single steps, so on pages above 512 bytes a small read need not fetch
    // the whole page.
    if (e.engine_kind == NAND_ECC_ENGINE_TYPE_SOFTWARE && chip->page_bits > 9)
        chip->chip_options |= NAND_OPT_SUBPAGE_READ;
    ret = nanddev_init(&chip->gen, &raw_nand_ops, mtd->owner_module);
    if (ret)
        goto err_maker;
    if (chip->chip_options & NAND_OPT_READ_ONLY)
        mtd->flags = 0;
    mtd->erase_fn = nand_mtd_erase;
    mtd->point_fn = nullptr;
    mtd->unpoint_fn = nullptr;
    mtd->panic_write_fn = nand_mtd_panic_write;
    mtd->read_oob_fn = nand_mtd_read_oob;
    mtd->write_oob_fn = nand_mtd_write_oob;
    mtd->sync_fn = nand_mtd_sync;
    mtd->lock_fn = nand_mtd_lock;
    mtd->unlock_fn = nand_mtd_unlock;
    mtd->suspend_fn = nand_mtd_suspend;
    mtd->resume_fn = nand_resume;
    mtd->reboot_fn = nand_mtd_reboot;
    mtd->block_isreserved_fn = nand_mtd_block_isreserved;
    mtd->block_isbad_fn = nand_mtd_block_isbad;
    mtd->block_markbad_fn = nand_mtd_block_markbad;
    mtd->max_bad_blocks_fn = nanddev_mtd_max_bad_blocks;
    // Three quarters of the strength, rounded up: 8 gives 6, 4 gives 3 and 1 gives 1. A threshold
    // set by the driver is kept.
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = (3 * mtd->ecc_strength + 3) / 4;
    if (can_setup_interface(chip)) {
        // Becomes best_interface, owned by the chip from then on and freed at err_gen or in
        // nand_cleanup.
        nand_interface_setting *best = static_cast<nand_interface_setting *>(kzalloc(sizeof(*best), GFP_KERNEL));
        if (!best) {
            ret = -ENOMEM;
            goto err_gen;
        }
        if (chip->hooks.pick_interface) {
            ret = chip->hooks.pick_interface(chip, best);
            if (ret) {
                kfree(best);
                goto err_gen;
            }
            chip->best_interface = best;
        } else {
            (void)nand_choose_sdr_timing_mode(chip, best, nullptr);
        }
        // The timing mode is a setting inside each chip, so every target has to be switched
        // separately.
        for (u32 t = 0; t < nand_targets(chip); t++) {
            ret = nand_setup_interface(chip, (int)t);
            if (ret)
                goto err_gen;
        }
    }
    // Done last, because building the table reads the chip through the hooks, ECC settings and
    // timings set up above.
    if (!(chip->chip_options & NAND_OPT_SKIP_TABLE_SCAN)) {
        ret = nand_create_bbt(chip);
        if (ret)
            goto err_gen;
    }
    return 0;

err_gen:
    // Undoes the later stages, then falls through to the earlier ones. active_interface goes back
    // to the static mode 0 setting, since it may still point at the memory just freed.
    kfree(chip->best_interface);
    chip->best_interface = nullptr;
    chip->active_interface = nand_sdr_mode0_setting();
    nanddev_cleanup(&chip->gen);
    kfree(chip->block_table);
    chip->block_table = nullptr;
    nand_bbt_release_descs(chip);
err_maker:
    maker_cleanup(chip);
    free_buffers(chip);
    return ret;
}

} // namespace

// Runs the whole scan. The driver's attach_chip comes between the two halves because it needs the
// detected geometry to choose ECC, and the second half uses that choice. If attach_chip fails,
// detach_chip is not called; if a later step fails, it is. Either way the identity strings are
// freed.
int nand_scan_with_ids(raw_nand_chip *chip, unsigned max_targets, const nand_id_row *table)
{
    if (!max_targets)
        return -EINVAL;
    int ret = nand_detect(chip, max_targets, table);
    if (ret)
        return ret;
    if (chip->controller->ops && chip->controller->ops->attach_chip) {
        ret = chip->controller->ops->attach_chip(chip);
        if (ret) {
            free_identity(chip);
            return ret;
        }
    }
    ret = nand_scan_tail(chip);
    if (ret) {
        if (chip->controller->ops && chip->controller->ops->detach_chip)
            chip->controller->ops->detach_chip(chip);
        free_identity(chip);
    }
    return ret;
}

// Releases what a successful scan built. Maker and driver get their calls while the identity is
// still present; free_identity comes last.
void nand_cleanup(raw_nand_chip *chip)
{
    nanddev_cleanup(&chip->gen);
    kfree(chip->block_table);
    chip->block_table = nullptr;
    free_buffers(chip);
    nand_bbt_release_descs(chip);
    kfree(chip->best_interface);
    chip->best_interface = nullptr;
    maker_cleanup(chip);
    if (chip->controller && chip->controller->ops && chip->controller->ops->detach_chip)
        chip->controller->ops->detach_chip(chip);
    free_identity(chip);
}

// Page hooks: reads.

namespace {

// Adds the result of one ECC step to the statistics. A failed step only raises ecc_failures and is
// not returned as an error, so the callers compare that counter before and after a read.
// max_bitflips keeps the worst single step, not the sum.
void count_step(raw_nand_chip *chip, int stat, unsigned *max_bitflips)
{
    mtd_device *mtd = nand_to_mtd(chip);
    if (stat < 0) {
        mtd->ecc_counters.ecc_failures++;
    } else {
        mtd->ecc_counters.corrected_bits += (u32)stat;
        if ((unsigned)stat > *max_bitflips)
            *max_bitflips = (unsigned)stat;
    }
}

// Counts zero bits in a region that should be all ones, and gives up with -EBADMSG once the budget
// is exceeded. For example, 0xfe adds one flip.
int count_erased_bitflips(const u8 *buf, int len, int budget)
{
    int flips = 0;
    // Single bytes are taken up to a four-byte boundary, then whole words, then the remaining
    // tail. Words still equal to 0xffffffff are skipped cheaply, which is the usual case in an
    // erased page.
    for (; len && ((unsigned long)buf & 3); len--, buf++) {
        flips += 8 - (int)hweight32(*buf);
        if (flips > budget)
            return -EBADMSG;
    }
    for (; len >= 4; len -= 4, buf += 4) {
        u32 w;
        memcpy(&w, buf, 4);
        if (w == 0xffffffff)
            continue;
        flips += 32 - (int)hweight32(w);
        if (flips > budget)
            return -EBADMSG;
    }
    for (; len > 0; len--, buf++) {
        flips += 8 - (int)hweight32(*buf);
        if (flips > budget)
            return -EBADMSG;
    }
    return flips;
}

} // namespace

// Decides whether a step that ECC could not correct is really an erased one with a few flipped
// bits. The three regions share one budget: with threshold 4, 2 flips in the data and 1 in the
// code give 3, while 3 and 2 give -EBADMSG. The code and extra OOB pointers may be null.
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
                                int threshold)
{
    const int d = count_erased_bitflips(static_cast<u8 *>(data), datalen, threshold);
    if (d < 0)
        return d;
    threshold -= d;
    const int e = ecc ? count_erased_bitflips(static_cast<u8 *>(ecc), ecclen, threshold) : 0;
    if (e < 0)
        return e;
    threshold -= e;
    const int x = extraoob ? count_erased_bitflips(static_cast<u8 *>(extraoob), extraooblen, threshold) : 0;
    if (x < 0)
        return x;
    // Buffers are rewritten only after all three regions have passed, so a real failure leaves the
    // data as it was read. Regions without flips are already all 0xff.
    if (d)
        memset(data, 0xff, (size_t)datalen);
    if (e)
        memset(ecc, 0xff, (size_t)ecclen);
    if (x)
        memset(extraoob, 0xff, (size_t)extraooblen);
    return d + e + x;
}

// Reads without any checking. The OOB follows the page in the chip's output, so a second data
// transfer picks it up without another command.
int nand_read_page_raw(raw_nand_chip *chip, u8 *buf, int oob_required, int page)
{
    int ret = nand_read_page_op(chip, (u32)page, 0, buf, nand_page_size(chip));
    if (ret)
        return ret;
    if (oob_required)
        ret = nand_read_data_op(chip, chip->oob_buffer, nand_oob_size(chip), false, false);
    return ret;
}

// Variant that moves page and OOB in a single transfer. The OOB then lands in oob_buffer by
// itself, because that lies directly behind page_buffer.
int nand_monolithic_read_page_raw(raw_nand_chip *chip, u8 *buf, int oob_required, int page)
{
    const u32 ps = nand_page_size(chip);
    u32 size = ps;
    u8 *target = buf;
    if (oob_required) {
        size += nand_oob_size(chip);
        if (buf != chip->page_buffer) {
            target = chip->page_buffer;
            // The caller's buffer has no room for the OOB, so the read goes through page_buffer
            // and overwrites whatever page was cached there.
            chip->cached_page = -1;
        }
    }
    const int ret = nand_read_page_op(chip, (u32)page, 0, target, size);
    if (ret)
        return ret;
    if (target != buf)
        memcpy(buf, target, ps);
    return 0;
}

// Reads the page raw, computes the codes from the data, gathers the stored codes from the OOB and
// lets fix_data compare each pair. Returns the highest number of corrected bits in one step;
// failed steps show only in ecc_failures.
int nand_read_page_soft_ecc(raw_nand_chip *chip, u8 *buf, int, int page)
{
    nand_ecc_control &e = chip->ecc;
    mtd_device *mtd = nand_to_mtd(chip);
    // The OOB is always requested, whatever the caller wanted, because the stored codes are in it.
    int ret = e.page_read_raw(chip, buf, 1, page);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++)
        e.compute_ecc(chip, buf + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
    ret = mtd_ooblayout_get_eccbytes(mtd, e.code_buffer, chip->oob_buffer, 0, e.ecc_total);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    for (int i = 0; i < e.step_count; i++)
        count_step(chip,
                   e.fix_data(chip, buf + i * e.step_size, e.code_buffer + i * e.step_ecc_bytes,
                              e.calc_buffer + i * e.step_ecc_bytes),
                   &max_bitflips);
    return (int)max_bitflips;
}

namespace {

// Hardware ECC often fails on an erased page, whose 0xff bytes need not form a valid code. With
// NAND_ECC_CHECK_ERASED the step is looked at again and accepted if no more than strength bits
// have flipped.
int fix_host_step(raw_nand_chip *chip, u8 *data, u8 *code, u8 *calc)
{
    nand_ecc_control &e = chip->ecc;
    int stat = e.fix_data(chip, data, code, calc);
    if (stat == -EBADMSG && (e.ecc_flags & NAND_ECC_CHECK_ERASED))
        stat = nand_check_erased_ecc_chunk(data, e.step_size, code, e.step_ecc_bytes, nullptr, 0, e.strength);
    return stat;
}

} // namespace

// Reads the data step by step while the controller computes the codes, then reads the OOB and
// corrects. Correction has to wait until the end, because the stored codes arrive only after all
// the data.
int nand_read_page_host_ecc(raw_nand_chip *chip, u8 *buf, int, int page)
{
    nand_ecc_control &e = chip->ecc;
    mtd_device *mtd = nand_to_mtd(chip);
    int ret = nand_read_page_op(chip, (u32)page, 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        // The engine is started before the bytes of a step pass through it, and its result is
        // collected right after them, before the next step starts it again.
        e.hw_mode_set(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, buf + i * e.step_size, (u32)e.step_size, false, false);
        if (ret)
            return ret;
        e.compute_ecc(chip, buf + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
    }
    ret = nand_read_data_op(chip, chip->oob_buffer, nand_oob_size(chip), false, false);
    if (ret)
        return ret;
    ret = mtd_ooblayout_get_eccbytes(mtd, e.code_buffer, chip->oob_buffer, 0, e.ecc_total);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    for (int i = 0; i < e.step_count; i++)
        count_step(chip,
                   fix_host_step(chip, buf + i * e.step_size, e.code_buffer + i * e.step_ecc_bytes,
                                 e.calc_buffer + i * e.step_ecc_bytes),
                   &max_bitflips);
    return (int)max_bitflips;
}

// Reads only the steps that cover the requested range. With 512-byte steps, offset 700 and length
// 400 touch steps 1 and 2, so 1024 bytes are read from column 512. buf stands for the start of the
// page, so the data lands at its normal place in it.
int nand_read_subpage_host_ecc(raw_nand_chip *chip, u32 offs, u32 len, u8 *buf, int page)
{
    nand_ecc_control &e = chip->ecc;
    mtd_device *mtd = nand_to_mtd(chip);
    const int first = (int)offs / e.step_size, last = (int)(offs + len - 1) / e.step_size;
    const int n = last - first + 1;
    u8 *p = buf + first * e.step_size;
    int ret = nand_read_page_op(chip, (u32)page, (u32)(first * e.step_size), p, (u32)(n * e.step_size));
    if (ret)
        return ret;
    for (int i = 0; i < n; i++)
        e.compute_ecc(chip, p + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
    int section;
    mtd_oob_region region;
    ret = mtd_ooblayout_find_eccregion(mtd, first * e.step_ecc_bytes, &section, &region);
    if (ret)
        return ret;
    const int need = n * e.step_ecc_bytes;
    // The needed codes do not lie in one run of the OOB, so all of it is read.
    if ((int)region.length < need) {
        ret = nand_change_read_column_op(chip, nand_page_size(chip), chip->oob_buffer, nand_oob_size(chip), false);
    } else {
        // A 16-bit bus transfers byte pairs, so the range is widened to even limits. Offset 41
        // with 12 bytes becomes start 40 and length 14, one extra byte at each end.
        const u32 align = (chip->chip_options & NAND_OPT_BUS16) ? 2 : 1;
        const u32 start = region.offset & ~(align - 1);
        u32 rlen = (u32)need;
        if (region.offset & (align - 1))
            rlen++;
        if ((region.offset + (u32)need) & (align - 1))
            rlen++;
        ret = nand_change_read_column_op(chip, nand_page_size(chip) + start, chip->oob_buffer + start, rlen, false);
    }
    if (ret)
        return ret;
    // Both code buffers are filled from index 0 for the first step touched, not at that step's
    // place in the page, which is why the loop below uses i for both.
    ret = mtd_ooblayout_get_eccbytes(mtd, e.code_buffer, chip->oob_buffer, first * e.step_ecc_bytes, need);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    for (int i = 0; i < n; i++)
        count_step(chip,
                   fix_host_step(chip, p + i * e.step_size, e.code_buffer + i * e.step_ecc_bytes,
                                 e.calc_buffer + i * e.step_ecc_bytes),
                   &max_bitflips);
    return (int)max_bitflips;
}

namespace {

// The interleaved walk: data, pads and ECC of every step, the rest of the
// OOB at the end. With ecc false nothing is checked.
int read_interleaved(raw_nand_chip *chip, u8 *buf, int page, bool ecc)
{
    nand_ecc_control &e = chip->ecc;
    u8 *oob = chip->oob_buffer;
    int ret = nand_read_page_op(chip, (u32)page, 0, nullptr, 0);
    if (ret)
        return ret;
    unsigned max_bitflips = 0;
    for (int i = 0; i < e.step_count; i++) {
        u8 *data = buf + i * e.step_size;
        // Remembers where this step's OOB share begins, so that the erased check can cover the
        // pads as well as the code.
        u8 *chunk = oob;
        if (ecc)
            e.hw_mode_set(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, data, (u32)e.step_size, false, false);
        if (ret)
            return ret;
        if (e.pad_before) {
            ret = nand_read_data_op(chip, oob, (u32)e.pad_before, false, false);
            if (ret)
                return ret;
            oob += e.pad_before;
        }
        // Tells the controller that the code bytes come next, so that it can work out the syndrome
        // from them.
        if (ecc)
            e.hw_mode_set(chip, NAND_ECC_READSYN);
        if (e.step_ecc_bytes) {
            ret = nand_read_data_op(chip, oob, (u32)e.step_ecc_bytes, false, false);
            if (ret)
                return ret;
        }
        u8 *code = oob;
        oob += e.step_ecc_bytes;
        if (e.pad_after) {
            ret = nand_read_data_op(chip, oob, (u32)e.pad_after, false, false);
            if (ret)
                return ret;
            oob += e.pad_after;
        }
        if (!ecc)
            continue;
        // No computed code is passed, since the controller already holds the syndrome. A fix_data
        // hook used with interleaved placement must accept a null pointer there.
        int stat = e.fix_data(chip, data, code, nullptr);
        if (stat == -EBADMSG && (e.ecc_flags & NAND_ECC_CHECK_ERASED))
            stat = nand_check_erased_ecc_chunk(data, e.step_size, chunk, (int)(oob - chunk), nullptr, 0,
                                               e.strength);
        count_step(chip, stat, &max_bitflips);
    }
    // OOB bytes beyond the last step's share are read too, so oob_buffer is complete.
    const int rest = (int)nand_oob_size(chip) - (int)(oob - chip->oob_buffer);
    if (rest > 0) {
        ret = nand_read_data_op(chip, oob, (u32)rest, false, false);
        if (ret)
            return ret;
    }
    return (int)max_bitflips;
}

} // namespace

int nand_read_page_interleaved(raw_nand_chip *chip, u8 *buf, int, int page)
{
    return read_interleaved(chip, buf, page, true);
}

int nand_read_page_raw_interleaved(raw_nand_chip *chip, u8 *buf, int, int page)
{
    const int ret = read_interleaved(chip, buf, page, false);
    return ret < 0 ? ret : 0;
}

int nand_read_page_raw_unsupported(raw_nand_chip *, u8 *, int, int) { return -ENOTSUPP; }

int nand_read_oob_std(raw_nand_chip *chip, int page)
{
    return nand_read_oob_op(chip, (u32)page, 0, chip->oob_buffer, nand_oob_size(chip));
}

// Collects the OOB pieces that lie between the data steps and packs them into oob_buffer. With
// 512-byte steps and 16-byte chunks the pieces begin at columns 512, 1040 and 1568, each 528 bytes
// after the last.
int nand_read_oob_interleaved(raw_nand_chip *chip, int page)
{
    nand_ecc_control &e = chip->ecc;
    const int chunk = e.step_ecc_bytes + e.pad_before + e.pad_after;
    const bool small = nand_page_size(chip) <= 512;
    int left = (int)nand_oob_size(chip);
    u8 *oob = chip->oob_buffer;
    int ret = nand_read_page_op(chip, (u32)page, (u32)e.step_size, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        if (i) {
            const u32 col = (u32)(e.step_size + i * (e.step_size + chunk));
            // Small-page chips have no command to change the column within a page, so the page
            // read is issued again with the new column.
            ret = small ? nand_read_page_op(chip, (u32)page, col, nullptr, 0)
                        : nand_change_read_column_op(chip, col, nullptr, 0, false);
            if (ret)
                return ret;
        }
        // Limits the copy to what is left of oob_buffer if the chunks add up to more than the OOB.
        const int n = min(chunk, left);
        if (n > 0) {
            ret = nand_read_data_op(chip, oob, (u32)n, false, false);
            if (ret)
                return ret;
        }
        oob += n;
        left -= n;
    }
    if (left > 0)
        ret = nand_read_data_op(chip, oob, (u32)left, false, false);
    return ret;
}

// Page hooks: writes.

int nand_write_page_raw(raw_nand_chip *chip, const u8 *buf, int oob_required, int page)
{
    int ret = nand_prog_page_begin_op(chip, (u32)page, 0, buf, nand_page_size(chip));
    if (ret)
        return ret;
    // Without this the OOB is not sent at all, and its cells keep their present contents.
    if (oob_required) {
        ret = nand_write_data_op(chip, chip->oob_buffer, nand_oob_size(chip), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

// Counterpart of the monolithic read: page and OOB go out in one transfer. A caller's buffer is
// first copied into page_buffer, so that oob_buffer follows it in memory; that destroys the cached
// page.
int nand_monolithic_write_page_raw(raw_nand_chip *chip, const u8 *buf, int oob_required, int page)
{
    u32 size = nand_page_size(chip);
    const u8 *src = buf;
    if (oob_required) {
        size += nand_oob_size(chip);
        if (buf != chip->page_buffer) {
            chip->cached_page = -1;
            memcpy(chip->page_buffer, buf, nand_page_size(chip));
            src = chip->page_buffer;
        }
    }
    return nand_prog_page_op(chip, (u32)page, 0, src, size);
}

// Computes all codes, places them in oob_buffer among the bytes the caller put there, and writes
// the page raw. The OOB is always sent, since without it the codes would be lost. oob_buffer must
// have been prepared beforehand, which nand_do_write_ops does.
int nand_write_page_soft_ecc(raw_nand_chip *chip, const u8 *buf, int, int page)
{
    nand_ecc_control &e = chip->ecc;
    for (int i = 0; i < e.step_count; i++)
        e.compute_ecc(chip, buf + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
    const int ret = mtd_ooblayout_set_eccbytes(nand_to_mtd(chip), e.calc_buffer, chip->oob_buffer, 0, e.ecc_total);
    if (ret)
        return ret;
    return e.page_write_raw(chip, buf, 1, page);
}

// The controller produces each code while the data passes, so the codes can be placed in the OOB
// only after the last step. The OOB is then sent before the program command is completed.
int nand_write_page_host_ecc(raw_nand_chip *chip, const u8 *buf, int, int page)
{
    nand_ecc_control &e = chip->ecc;
    int ret = nand_prog_page_begin_op(chip, (u32)page, 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        e.hw_mode_set(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, buf + i * e.step_size, (u32)e.step_size, false);
        if (ret)
            return ret;
        e.compute_ecc(chip, buf + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
    }
    ret = mtd_ooblayout_set_eccbytes(nand_to_mtd(chip), e.calc_buffer, chip->oob_buffer, 0, e.ecc_total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_buffer, nand_oob_size(chip), false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

// Programs part of a page. The full page is still sent, but steps outside the range get 0xff as
// code and OOB. Programming only turns ones into zeros, so those parts stay as they are, given
// that buf holds 0xff there; nand_do_write_ops pads it that way.
int nand_write_subpage_host_ecc(raw_nand_chip *chip, u32 offs, u32 len, const u8 *buf, int oob_required, int page)
{
    nand_ecc_control &e = chip->ecc;
    const int first = (int)offs / e.step_size, last = (int)(offs + len - 1) / e.step_size;
    // Each step is given an equal part of the OOB: 64 bytes over 4 steps make 16 each.
    const int share = (int)nand_oob_size(chip) / e.step_count;
    int ret = nand_prog_page_begin_op(chip, (u32)page, 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        e.hw_mode_set(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, buf + i * e.step_size, (u32)e.step_size, false);
        if (ret)
            return ret;
        const bool inside = i >= first && i <= last;
        if (inside)
            e.compute_ecc(chip, buf + i * e.step_size, e.calc_buffer + i * e.step_ecc_bytes);
        else
            memset(e.calc_buffer + i * e.step_ecc_bytes, 0xff, (size_t)e.step_ecc_bytes);
        // Caller OOB survives only for steps inside the range, and only when it was asked for.
        if (!inside || !oob_required)
            memset(chip->oob_buffer + i * share, 0xff, (size_t)share);
    }
    ret = mtd_ooblayout_set_eccbytes(nand_to_mtd(chip), e.calc_buffer, chip->oob_buffer, 0, e.ecc_total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_buffer, nand_oob_size(chip), false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

namespace {

// Sends data, pads and code for each step, with the leftover OOB at the end, which is the order
// read_interleaved expects. With ecc false the code bytes go out just as the caller left them in
// oob_buffer.
int write_interleaved(raw_nand_chip *chip, const u8 *buf, int page, bool ecc)
{
    nand_ecc_control &e = chip->ecc;
    u8 *oob = chip->oob_buffer;
    int ret = nand_prog_page_begin_op(chip, (u32)page, 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        const u8 *data = buf + i * e.step_size;
        if (ecc)
            e.hw_mode_set(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, data, (u32)e.step_size, false);
        if (ret)
            return ret;
        if (e.pad_before) {
            ret = nand_write_data_op(chip, oob, (u32)e.pad_before, false);
            if (ret)
                return ret;
            oob += e.pad_before;
        }
        // The code goes straight into oob_buffer at the place it is sent from. It has to be
        // collected after the step's data has passed through the engine and before the write
        // below.
        if (ecc)
            e.compute_ecc(chip, data, oob);
        if (e.step_ecc_bytes) {
            ret = nand_write_data_op(chip, oob, (u32)e.step_ecc_bytes, false);
            if (ret)
                return ret;
        }
        oob += e.step_ecc_bytes;
        if (e.pad_after) {
            ret = nand_write_data_op(chip, oob, (u32)e.pad_after, false);
            if (ret)
                return ret;
            oob += e.pad_after;
        }
    }
    const int rest = (int)nand_oob_size(chip) - (int)(oob - chip->oob_buffer);
    if (rest > 0) {
        ret = nand_write_data_op(chip, oob, (u32)rest, false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

} // namespace

int nand_write_page_interleaved(raw_nand_chip *chip, const u8 *buf, int, int page)
{
    return write_interleaved(chip, buf, page, true);
}

int nand_write_page_raw_interleaved(raw_nand_chip *chip, const u8 *buf, int, int page)
{
    return write_interleaved(chip, buf, page, false);
}

int nand_write_page_raw_unsupported(raw_nand_chip *, const u8 *, int, int) { return -ENOTSUPP; }

// Starts at the column just behind the page data, so the data area receives nothing and stays
// unchanged.
int nand_write_oob_std(raw_nand_chip *chip, int page)
{
    return nand_prog_page_op(chip, (u32)page, nand_page_size(chip), chip->oob_buffer, nand_oob_size(chip));
}

int nand_write_oob_interleaved(raw_nand_chip *chip, int page)
{
    nand_ecc_control &e = chip->ecc;
    const int chunk = e.step_ecc_bytes + e.pad_before + e.pad_after;
    const bool small = nand_page_size(chip) <= 512;
    int left = (int)nand_oob_size(chip);
    u8 *oob = chip->oob_buffer;
    int ret;
    if (!e.pad_before && !e.pad_after) {
        const u32 col = (u32)(e.step_count * (e.step_size + chunk));
        ret = nand_prog_page_begin_op(chip, (u32)page, col, oob, (u32)left);
        if (ret)
            return ret;
        return nand_prog_page_end_op(chip);
    }
    ret = nand_prog_page_begin_op(chip, (u32)page, (u32)e.step_size, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < e.step_count; i++) {
        if (i) {
            if (small) {
                static const u8 ff[4] = {0xff, 0xff, 0xff, 0xff};
                // A small-page chip cannot skip over the data area, so it is filled with 0xff,
                // which programs no bits. min covers a step size that is not a multiple of four.
                for (int k = e.step_size; k > 0; k -= 4) {
                    ret = nand_write_data_op(chip, ff, (u32)min(k, 4), false);
                    if (ret)
                        return ret;
                }
            } else {
                ret = nand_change_write_column_op(chip, (u32)(e.step_size + i * (e.step_size + chunk)), nullptr, 0,
                                                  false);
                if (ret)
                    return ret;
            }
        }
        const int n = min(chunk, left);
        if (n > 0) {
            ret = nand_write_data_op(chip, oob, (u32)n, false);
            if (ret)
                return ret;
        }
        oob += n;
        left -= n;
    }
    if (left > 0) {
        ret = nand_write_data_op(chip, oob, (u32)left, false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

// The MTD read road.

namespace {

// How many OOB bytes one page takes from a request: in automatic mode only the free bytes of the
// layout, otherwise the whole OOB.
u32 oob_per_page(raw_nand_chip *chip, const mtd_oob_request *req)
{
    return req->mode == mtd_oob_auto ? nand_to_mtd(chip)->oobavail : nand_oob_size(chip);
}

// Decides whether a caller's buffer must be replaced by page_buffer. It matters only to drivers
// that use DMA: vmalloc memory is not physically contiguous, and the start may miss the required
// alignment. The mask works only if dma_alignment is a power of two.
bool needs_bounce(raw_nand_chip *chip, const u8 *buf)
{
    if (!(chip->chip_options & NAND_OPT_DMA_BUFFERS))
        return false;
    return is_vmalloc_addr(buf) || ((unsigned long)buf & (chip->dma_alignment - 1));
}

int oob_copy_after_read(raw_nand_chip *chip, u8 *dst, const mtd_oob_request *req, u32 n)
{
    if (req->mode == mtd_oob_auto)
        return mtd_ooblayout_get_databytes(nand_to_mtd(chip), dst, chip->oob_buffer, (int)req->oob_offset, (int)n);
    memcpy(dst, chip->oob_buffer + req->oob_offset, n);
    return 0;
}

// Prepares oob_buffer for a write and returns the source pointer moved past the bytes used. Every
// byte not supplied stays 0xff and so programs nothing. Only the automatic mode can report an
// error through err.
u8 *oob_fill_for_write(raw_nand_chip *chip, u8 *src, u32 n, const mtd_oob_request *req, int *err)
{
    memset(chip->oob_buffer, 0xff, nand_oob_size(chip));
    if (req->mode == mtd_oob_auto)
        *err = mtd_ooblayout_set_databytes(nand_to_mtd(chip), src, chip->oob_buffer, (int)req->oob_offset, (int)n);
    else
        memcpy(chip->oob_buffer + req->oob_offset, src, n);
    return src + n;
}

// Modes run from 0, the normal one, to retry_mode_count - 1. do_read_ops steps upwards through
// them and goes back to 0 after a page that needed a retry.
int select_retry_mode(raw_nand_chip *chip, int mode)
{
    if (!chip->hooks.select_retry_mode)
        return -EOPNOTSUPP;
    if (mode >= chip->retry_mode_count)
        return -EINVAL;
    return chip->hooks.select_retry_mode(chip, mode);
}

// Reads page by page, using the page cache, bounce buffer and read retry as needed. Uncorrectable
// pages do not end the loop: their data is still delivered, and -EBADMSG is returned at the end.
// Otherwise the result is the worst bitflip count of any step, which can be compared with
// bitflip_threshold.
int do_read_ops(raw_nand_chip *chip, loff_t from, mtd_oob_request *req)
{
    mtd_device *mtd = nand_to_mtd(chip);
    const u32 ps = nand_page_size(chip);
    int target = (int)((u64)from >> chip->target_bits);
    nand_select_target(chip, (unsigned)target);
    // realpage counts over the whole device, while page counts within the target. With 65536 pages
    // per target, realpage 65537 is page 1 of target 1.
    int realpage = (int)((u64)from >> chip->page_bits);
    int page = realpage & (int)chip->page_index_mask;
    u32 col = (u32)from & (ps - 1);
    size_t left = req->data_len;
    u8 *buf = req->data_buf;
    u8 *oob = req->oob_buf;
    size_t oob_left = oob ? req->oob_len : 0;
    const u32 per_page = oob_per_page(chip, req);
    unsigned max_bitflips = 0;
    bool uncorrectable = false;
    int retry = 0, ret = 0;

    while (true) {
        // The page methods report ECC failures only through these counters. The copy serves both
        // to notice a failure on this page and to undo its counts before a retry.
        const mtd_ecc_counters saved = mtd->ecc_counters;
        const u32 bytes = (u32)min<size_t>(ps - col, left);
        const bool whole = bytes == ps;
        const bool bounce = !whole || needs_bounce(chip, buf);
        // Served from page_buffer without touching the chip. A request for OOB never takes this
        // way, since the cache covers only the data.
        if (realpage == chip->cached_page && !oob) {
            memcpy(buf, chip->page_buffer + col, bytes);
            ret = (int)chip->cached_bitflips;
        } else {
            u8 *into = bounce ? chip->page_buffer : buf;
            // A retry reads the same page again, so the OOB position has to return to where it
            // stood before the first attempt.
            u8 *const oob_at = oob;
            const size_t oob_left_at = oob_left;
        read_again:
            oob = oob_at;
            oob_left = oob_left_at;
            if (req->mode == mtd_oob_raw)
                ret = chip->ecc.page_read_raw(chip, into, oob != nullptr, page);
            else if (!whole && (chip->chip_options & NAND_OPT_SUBPAGE_READ) && chip->ecc.subpage_read && !oob)
                ret = chip->ecc.subpage_read(chip, col, bytes, into, page);
            else
                ret = chip->ecc.page_read(chip, into, oob != nullptr, page);
            if (ret < 0) {
                // The failed transfer may have overwritten part of page_buffer, so the cached page
                // can no longer be used.
                if (bounce)
                    chip->cached_page = -1;
                break;
            }
            if (bounce) {
                // The buffer is remembered only if it holds a full, ECC-checked page. Subpage
                // reads fill just a part of it, raw data is uncorrected, and a page with failed
                // steps must be read again next time.
                if (!(chip->chip_options & NAND_OPT_SUBPAGE_READ) && !oob &&
                    mtd->ecc_counters.ecc_failures == saved.ecc_failures && req->mode != mtd_oob_raw) {
                    chip->cached_page = realpage;
                    chip->cached_bitflips = (u32)ret;
                } else {
                    chip->cached_page = -1;
                }
                memcpy(buf, chip->page_buffer + col, bytes);
            }
            if (oob) {
                const u32 n = (u32)min<size_t>(oob_left, per_page);
                if (n) {
                    const int r = oob_copy_after_read(chip, oob, req, n);
                    if (r) {
                        ret = r;
                        break;
                    }
                    oob += n;
                    oob_left -= n;
                }
            }
            if (chip->chip_options & NAND_OPT_READ_WAIT)
                nand_wait_ready_after_read(chip);
            if (mtd->ecc_counters.ecc_failures != saved.ecc_failures) {
                // Some chips can shift their read thresholds, so each further mode is a new
                // chance. Restoring the counters means that only the last attempt shows in the
                // statistics.
                if (retry + 1 < chip->retry_mode_count) {
                    retry++;
                    ret = select_retry_mode(chip, retry);
                    if (ret < 0)
                        break;
                    mtd->ecc_counters = saved;
                    goto read_again;
                }
                uncorrectable = true;
            }
        }
        buf += bytes;
        if ((unsigned)ret > max_bitflips)
            max_bitflips = (unsigned)ret;
        left -= bytes;
        // The next page should start with the normal thresholds again.
        if (retry) {
            ret = select_retry_mode(chip, 0);
            if (ret < 0)
                break;
            retry = 0;
        }
        ret = 0;
        if (!left)
            break;
        col = 0;
        realpage++;
        page = realpage & (int)chip->page_index_mask;
        // The page number wrapped to 0, so the read has crossed into the next target.
        if (!page) {
            target++;
            nand_deselect_target(chip);
            nand_select_target(chip, (unsigned)target);
        }
    }
    nand_deselect_target(chip);
    // Worked out on the error path too, so the caller learns how much had been read before the
    // failure.
    req->data_done = req->data_len - left;
    if (req->oob_buf)
        req->oob_done = req->oob_len - oob_left;
    if (ret < 0)
        return ret;
    return uncorrectable ? -EBADMSG : (int)max_bitflips;
}

// Reads OOB only, with no page data, crossing targets just as do_read_ops does. There is no retry
// or cache; ECC trouble, where the hook reports it, shows as a change in ecc_failures.
int do_read_oob(raw_nand_chip *chip, loff_t from, mtd_oob_request *req)
{
    mtd_device *mtd = nand_to_mtd(chip);
    const u32 failures = mtd->ecc_counters.ecc_failures;
    int target = (int)((u64)from >> chip->target_bits);
    nand_select_target(chip, (unsigned)target);
    int realpage = (int)((u64)from >> chip->page_bits);
    int page = realpage & (int)chip->page_index_mask;
    const u32 per_page = oob_per_page(chip, req);
    size_t left = req->oob_len;
    u8 *buf = req->oob_buf;
    unsigned max_bitflips = 0;
    int ret = 0;
    while (true) {
        ret = req->mode == mtd_oob_raw ? chip->ecc.oob_read_raw(chip, page) : chip->ecc.oob_read(chip, page);
        if (ret < 0)
            break;
        const u32 n = (u32)min<size_t>(left, per_page);
        const int r = oob_copy_after_read(chip, buf, req, n);
        if (r) {
            ret = r;
            break;
        }
        buf += n;
        if (chip->chip_options & NAND_OPT_READ_WAIT)
            nand_wait_ready_after_read(chip);
        if ((unsigned)ret > max_bitflips)
            max_bitflips = (unsigned)ret;
        ret = 0;
        left -= n;
        if (!left)
            break;
        realpage++;
        page = realpage & (int)chip->page_index_mask;
        if (!page) {
            target++;
            nand_deselect_target(chip);
            nand_select_target(chip, (unsigned)target);
        }
    }
    nand_deselect_target(chip);
    req->oob_done = req->oob_len - left;
    if (ret < 0)
        return ret;
    return mtd->ecc_counters.ecc_failures != failures ? -EBADMSG : (int)max_bitflips;
}

} // namespace

// Entry point for reads, choosing the road by whether a data buffer was given. data_done is
// cleared first, so a refused request does not report old progress.
int nand_mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    req->data_done = 0;
    if (req->mode > mtd_oob_raw)
        return -ENOTSUPP;
    // Mode 1 spreads oob_offset over every page: refuse what the free
    // bytes of one page cannot hold before reading anything.
    if (req->oob_buf && req->mode == mtd_oob_auto && req->oob_offset &&
        req->oob_offset + min<size_t>(req->oob_len, mtd->oobavail) > mtd->oobavail)
        return -EINVAL;
    nand_chip_acquire(chip);
    const int ret = req->data_buf ? do_read_ops(chip, from, req) : do_read_oob(chip, from, req);
    nand_chip_release(chip);
    return ret;
}

// The MTD write road.

namespace {

// The status bit is 1 when writing is allowed. If the status cannot be read, the chip counts as
// protected, so nothing is programmed blindly. The target to be checked must already be selected.
bool write_protected(raw_nand_chip *chip)
{
    if (chip->chip_options & NAND_OPT_IGNORE_WP)
        return false;
    u8 status;
    if (nand_status_op(chip, &status))
        return true;
    return !(status & NAND_STATUS_WP);
}

} // namespace

// Writes page by page. The locks are the caller's business: nand_mtd_write_oob takes them, while
// nand_mtd_panic_write deliberately does not.
int nand_do_write_ops(raw_nand_chip *chip, loff_t to, mtd_oob_request *req)
{
    const u32 ps = nand_page_size(chip);
    req->data_done = 0;
    if (!req->data_len)
        return 0;
    // Both start and length must be multiples of the smallest programmable unit. With
    // min_write_size 512, offset 1024 and length 512 pass, but length 100 is refused.
    if (((u64)to % chip->min_write_size) || (req->data_len % chip->min_write_size)) {
        pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
        return -EINVAL;
    }
    u32 col = (u32)to & (ps - 1);
    int target = (int)((u64)to >> chip->target_bits);
    nand_select_target(chip, (unsigned)target);
    if (write_protected(chip)) {
        nand_deselect_target(chip);
        return -EIO;
    }
    int realpage = (int)((u64)to >> chip->page_bits);
    int page = realpage & (int)chip->page_index_mask;
    // If the cached page is about to be written, the cache would return old data. A write that
    // begins in the middle of that page is not caught here, but it goes through page_buffer below,
    // which drops the cache as well.
    if (chip->cached_page >= 0) {
        const u64 cached = (u64)chip->cached_page * ps;
        if (cached >= (u64)to && cached < (u64)to + req->data_len)
            chip->cached_page = -1;
    }
    u8 *oob = req->oob_buf;
    size_t oob_left = oob ? req->oob_len : 0;
    u32 per_page = oob_per_page(chip, req);
    if (oob && req->oob_offset && req->oob_offset + req->oob_len > per_page) {
        nand_deselect_target(chip);
        return -EINVAL;
    }
    size_t left = req->data_len, oob_written = 0;
    const u8 *buf = req->data_buf;
    int ret = 0;
    while (true) {
        u32 bytes = ps;
        const bool partial = col || left < ps;
        const u8 *wbuf = buf;
        // Partial or unsuitable data goes through page_buffer. The rest of the page is filled with
        // 0xff, so programming leaves those cells alone; this is also what the subpage writer
        // relies on.
        if (partial || needs_bounce(chip, buf)) {
            if (partial)
                bytes = (u32)min<size_t>(ps - col, left);
            chip->cached_page = -1;
            memset(chip->page_buffer, 0xff, ps);
            memcpy(chip->page_buffer + col, buf, bytes);
            wbuf = chip->page_buffer;
        }
        u32 n = 0;
        if (oob) {
            n = (u32)min<size_t>(oob_left, per_page);
            int err = 0;
            oob = oob_fill_for_write(chip, oob, n, req, &err);
            if (err) {
                ret = err;
                break;
            }
            oob_left -= n;
        } else {
            // The ECC writers send the OOB buffer even when the caller gave no OOB, so leftovers
            // from an earlier operation must not remain in it.
            memset(chip->oob_buffer, 0xff, nand_oob_size(chip));
        }
        // Picks the page hook: raw if asked for, the subpage writer for a partial page where one
        // exists and is allowed, and otherwise the full-page writer with its 0xff padding.
        const int oob_required = req->oob_buf != nullptr;
        if (req->mode == mtd_oob_raw)
            ret = chip->ecc.page_write_raw(chip, wbuf, oob_required, page);
        else if (!(chip->chip_options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->ecc.subpage_write &&
                 (col || bytes < ps))
            ret = chip->ecc.subpage_write(chip, col, bytes, wbuf, oob_required, page);
        else
            ret = chip->ecc.page_write(chip, wbuf, oob_required, page);
        if (ret < 0)
            break;
        ret = 0;
        oob_written += n;
        left -= bytes;
        if (!left)
            break;
        col = 0;
        buf += bytes;
        realpage++;
        page = realpage & (int)chip->page_index_mask;
        if (!page) {
            target++;
            nand_deselect_target(chip);
            nand_select_target(chip, (unsigned)target);
        }
    }
    req->data_done = req->data_len - left;
    // Only the OOB bytes of pages actually programmed count as written.
    if (req->oob_buf)
        req->oob_done = oob_written;
    nand_deselect_target(chip);
    return ret;
}

// Programs only the OOB of one page. The request has to fit that page, and the locks must already
// be held. Bytes not supplied are 0xff, so a one-byte bad-block marker leaves its neighbours as
// they are.
int nand_write_oob_only(raw_nand_chip *chip, loff_t to, mtd_oob_request *req)
{
    const u32 per_page = oob_per_page(chip, req);
    if (req->oob_offset + req->oob_len > per_page)
        return -EINVAL;
    const int target = (int)((u64)to >> chip->target_bits);
    // nand_reset ends with the target deselected, so the selection has to come after it.
    int ret = nand_reset(chip, target);
    if (ret)
        return ret;
    nand_select_target(chip, (unsigned)target);
    const int realpage = (int)((u64)to >> chip->page_bits);
    if (write_protected(chip)) {
        nand_deselect_target(chip);
        return -EROFS;
    }
    if (realpage == chip->cached_page)
        chip->cached_page = -1;
    int err = 0;
    (void)oob_fill_for_write(chip, req->oob_buf, (u32)req->oob_len, req, &err);
    // If placing the bytes failed, oob_buffer is not what the caller meant, so nothing is
    // programmed.
    if (!err) {
        const int page = realpage & (int)chip->page_index_mask;
        err = req->mode == mtd_oob_raw ? chip->ecc.oob_write_raw(chip, page) : chip->ecc.oob_write(chip, page);
    }
    nand_deselect_target(chip);
    if (err)
        return err;
    req->oob_done = req->oob_len;
    return 0;
}

int nand_mtd_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    req->data_done = 0;
    // A mode the road does not know writes nothing and says so.
    if (req->mode > mtd_oob_raw)
        return -ENOTSUPP;
    nand_chip_acquire(chip);
    const int ret = req->data_buf ? nand_do_write_ops(chip, to, req) : nand_write_oob_only(chip, to, req);
    nand_chip_release(chip);
    return ret;
}

// Writes while the system is going down. No lock is taken, because its holder may never run again.
int nand_mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    nand_select_target(chip, (unsigned)((u64)to >> chip->target_bits));
    // An interrupted operation may still be running on the chip, so up to 400 polls, 1 ms apart,
    // wait for it to become ready. Without a ready line the status byte is read from the bus; a
    // failed read ends the wait, and the write is tried anyway.
    for (int i = 0; i < 400; i++) {
        if (chip->legacy.ready_line) {
            if (chip->legacy.ready_line(chip))
                break;
        } else {
            u8 status;
            if (nand_read_data_op(chip, &status, 1, true, false))
                break;
            if (status & NAND_STATUS_READY)
                break;
        }
        // A busy delay, since sleeping is not possible in a panic.
        mdelay(1);
    }
    mtd_oob_request req{};
    req.mode = mtd_oob_place;
    req.data_len = len;
    req.data_buf = const_cast<u8 *>(buf);
    const int ret = nand_do_write_ops(chip, to, &req);
    *retlen = req.data_done;
    return ret;
}

// Erase and bad-block markers.

int nand_bbm_next_page(raw_nand_chip *chip, int page)
{
    // Steps through the pages of a block that may carry a marker: callers start with 0, then pass
    // the last result plus one until the value is negative. With first, second and last set, as
    // amd_nand_init does, and 64 pages per block, the results are 0, 1, 63 and then -EINVAL. With
    // no flag set, only page 0 is returned.
    const u32 opts = chip->chip_options;
    const int last = (int)(((nand_to_mtd(chip)->erasesize - nand_page_size(chip)) >> chip->page_bits) &
                           chip->page_index_mask);
    const u32 any = NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND | NAND_OPT_MARK_LAST;
    if (page == 0 && !(opts & any))
        return 0;
    if (page == 0 && (opts & NAND_OPT_MARK_FIRST))
        return 0;
    if (page <= 1 && (opts & NAND_OPT_MARK_SECOND))
        return 1;
    if (page <= last && (opts & NAND_OPT_MARK_LAST))
        return last;
    return -EINVAL;
}

// Reads the marker byte of each marker page and calls the block bad at the first one that says so.
// A read error is returned as a negative value, distinct from 1 for bad and 0 for good.
int nand_default_block_bad(raw_nand_chip *chip, loff_t ofs)
{
    const int first = (int)(((u64)ofs >> chip->page_bits) & chip->page_index_mask);
    for (int p = nand_bbm_next_page(chip, 0); p >= 0; p = nand_bbm_next_page(chip, p + 1)) {
        const int ret = chip->ecc.oob_read(chip, first + p);
        if (ret < 0)
            return ret;
        const u8 byte = chip->oob_buffer[chip->marker_offset];
        // Below 8, marker_good_bits tolerates flipped bits: with 7, 0xfe still counts as good,
        // while 0xfc with six ones is bad.
        const bool bad = chip->marker_good_bits == 8 ? byte != 0xff : hweight32(byte) < chip->marker_good_bits;
        if (bad)
            return 1;
    }
    return 0;
}

namespace {

// Asks the chip itself: a chip flagged as having no markers has no bad blocks by this test, and a
// driver's own check takes precedence over the default. The target must be selected beforehand.
int marker_says_bad(raw_nand_chip *chip, loff_t ofs)
{
    if (chip->chip_options & NAND_OPT_NO_MARKERS)
        return 0;
    if (chip->legacy.marker_check)
        return chip->legacy.marker_check(chip, ofs);
    return nand_default_block_bad(chip, ofs);
}

// Once the table exists it answers in place of the markers, which saves reading the chip. While
// the table is still absent, the markers decide.
int block_checkbad(raw_nand_chip *chip, loff_t ofs, int allow)
{
    if (chip->block_table)
        return bbt_block_is_bad(chip, ofs, allow);
    return marker_says_bad(chip, ofs);
}

} // namespace

// Erases whole blocks, stopping at the first that is bad or fails; blocks before it stay erased.
// It takes the locks itself, so the caller must not hold them. allow_table is passed on to the
// bad-block check.
int nand_erase_nand(raw_nand_chip *chip, mtd_erase_request *req, int allow_table)
{
    const u64 bs = nand_to_mtd(chip)->erasesize;
    if (req->start % bs || req->length % bs)
        return -EINVAL;
    nand_chip_acquire(chip);
    int page = (int)(req->start >> chip->page_bits);
    int target = (int)(req->start >> chip->target_bits);
    nand_select_target(chip, (unsigned)target);
    const int ppb = 1 << (chip->block_bits - chip->page_bits);
    u64 len = req->length;
    int ret = 0;
    if (write_protected(chip)) {
        ret = -EIO;
        goto out;
    }
    while (len) {
        // Any non-zero answer stops the erase, so a block whose state could not be read is left
        // alone as well.
        if (block_checkbad(chip, (loff_t)page << chip->page_bits, allow_table)) {
            pr_warn("nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand", page);
            ret = -EIO;
            goto out;
        }
        // The cached page may lie in this block. It is dropped before the erase, so the cache
        // cannot return data that is gone, even if the erase then fails.
        if (chip->cached_page >= page && chip->cached_page < page + ppb)
            chip->cached_page = -1;
        // The operation wants a block number within the target: page 130 with 64 pages per block
        // is block 2.
        ret = nand_erase_op(chip, (u32)((page & (int)chip->page_index_mask) >> (chip->block_bits - chip->page_bits)));
        if (ret) {
            req->failed_at = (u64)page << chip->page_bits;
            goto out;
        }
        len -= bs;
        page += ppb;
        // len is tested first because an erase that ends exactly at the end of the last target
        // must not select one that does not exist.
        if (len && !(page & (int)chip->page_index_mask)) {
            target++;
            nand_deselect_target(chip);
            nand_select_target(chip, (unsigned)target);
        }
    }
out:
    nand_deselect_target(chip);
    nand_chip_release(chip);
    return ret;
}

int nand_mtd_erase(mtd_device *mtd, mtd_erase_request *req) { return nand_erase_nand(mtd_to_nand(mtd), req, 0); }

int nand_mtd_block_isbad(mtd_device *mtd, loff_t ofs)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    nand_chip_acquire(chip);
    nand_select_target(chip, (unsigned)((u64)ofs >> chip->target_bits));
    const int ret = block_checkbad(chip, ofs, 0);
    nand_deselect_target(chip);
    nand_chip_release(chip);
    return ret;
}

// The table packs four blocks into a byte, two bits each. Block 5 is in byte 1, shifted right by
// 2. The value 2 stands for reserved; without a table no block is reserved.
int nand_mtd_block_isreserved(mtd_device *mtd, loff_t ofs)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    if (!chip->block_table)
        return 0;
    const u32 block = (u32)((u64)ofs >> chip->table_block_shift);
    return ((chip->block_table[block >> 2] >> ((block & 3) << 1)) & 3) == 2;
}

// Writes a zero marker to every marker page of the block. The locks must be held, since
// nand_write_oob_only does not take them.
int nand_markbad_marker(raw_nand_chip *chip, loff_t ofs)
{
    if (chip->legacy.marker_write)
        return chip->legacy.marker_write(chip, ofs);
    u8 buf[2] = {0, 0};
    mtd_oob_request req{};
    req.mode = mtd_oob_place;
    req.oob_buf = buf;
    if (chip->chip_options & NAND_OPT_BUS16) {
        // A 16-bit chip is written in whole words, so the offset is rounded down to even and two
        // bytes are sent.
        req.oob_offset = chip->marker_offset & ~1u;
        req.oob_len = 2;
    } else {
        req.oob_offset = chip->marker_offset;
        req.oob_len = 1;
    }
    const u32 ps = nand_page_size(chip);
    int first_err = 0;
    for (int p = nand_bbm_next_page(chip, 0); p >= 0; p = nand_bbm_next_page(chip, p + 1)) {
        // Goes on after a failure, because a worn block may refuse one page and accept another,
        // and a single marker is enough for nand_default_block_bad. The first error is still
        // reported.
        const int r = nand_write_oob_only(chip, ofs + (loff_t)p * ps, &req);
        if (r && !first_err)
            first_err = r;
    }
    return first_err;
}

// Marks a block bad in its OOB, in the table, or in both. It is called without the locks: the
// check, the erase and the marker step each take and release them in turn. A block already bad
// returns 0 and is not counted again.
int nand_mtd_block_markbad(mtd_device *mtd, loff_t ofs)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    int ret = nand_mtd_block_isbad(mtd, ofs);
    if (ret > 0)
        return 0;
    if (ret < 0)
        return ret;
    if (!(chip->table_options & NAND_BBT_NO_OOB_BBM)) {
        // The erase gives the marker a better chance to be written over old contents. Its result
        // is ignored, because failing is only to be expected from a block being retired.
        mtd_erase_request er{};
        er.start = (u64)ofs;
        er.length = mtd->erasesize;
        er.failed_at = mtd_fail_addr_unknown;
        (void)nand_erase_nand(chip, &er, 0);
        nand_chip_acquire(chip);
        ret = nand_markbad_marker(chip, ofs);
        nand_chip_release(chip);
    }
    if (chip->block_table) {
        // The table is updated even when the OOB marker failed, so the block is avoided either
        // way. The earlier error takes precedence in the result.
        const int r = bbt_block_mark_worn(chip, ofs);
        if (!ret)
            ret = r;
    }
    // Only a fully successful marking is counted.
    if (!ret)
        mtd->ecc_counters.bad_blocks++;
    return ret;
}

namespace {

// Builds the row address from the position's parts and shifts it down to a block number that still
// includes the LUN, which is what nand_erase_op takes. Unlike nand_erase_nand, it checks neither
// for bad blocks nor for write protection and does not drop a cached page.
int nand_chip_erase_block(nand_generic_device *dev, const nand_position *pos)
{
    raw_nand_chip *chip = gen_to_nand(dev);
    const u32 row = (pos->lun << dev->lun_shift) | (pos->block << dev->block_shift) | pos->page;
    nand_select_target(chip, pos->target);
    const int ret = nand_erase_op(chip, row >> dev->block_shift);
    nand_deselect_target(chip);
    return ret;
}

int nand_chip_markbad(nand_generic_device *dev, const nand_position *pos)
{
    return nand_markbad_marker(gen_to_nand(dev), (loff_t)nanddev_position_to_offset(dev, pos));
}

// Looks at the markers on the chip and not at block_table. The select and deselect pair is needed
// because marker_says_bad expects the target to be selected already.
bool nand_chip_isbad(nand_generic_device *dev, const nand_position *pos)
{
    raw_nand_chip *chip = gen_to_nand(dev);
    nand_select_target(chip, pos->target);
    const int ret = marker_says_bad(chip, (loff_t)nanddev_position_to_offset(dev, pos));
    nand_deselect_target(chip);
    return ret > 0;
}

} // namespace
