// 16-PEB images of 4 KiB PEBs from the input (the first byte picks bad
// blocks and bit-flip answers) through the whole attach with the general
// self-check on: the attach fails with an error, or succeeds without a
// self-check complaint, with every PEB in one place, and its queued work
// runs.
#include "ubi_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ubifuzz;
    if (size < 2)
        return 0;
    ram_mtd flash(geometry(data[0] & 1));
    if (data[0] & 1)
        flash.bad.insert(data[1] % PEBS);
    if (data[0] & 2) {
        flash.mtd.ecc_strength = 4;
        flash.mtd.bitflip_threshold = 1;
        flash.block_answer[(u64)(data[1] >> 4)] = (data[0] & 4) ? -EBADMSG : 1;
    }
    memcpy(flash.data.data(), data + 2, std::min<size_t>(size - 2, flash.data.size()));
    seam_log_clear();
    int err;
    ubi_device *ubi = ubitest::attach(flash, &err, true);
    if (!ubi) {
        check(err < 0);
        return 0;
    }
    check(!ubitest::log_has("self-check failed") && !ubitest::log_has("bad attaching information") &&
          !ubitest::log_has("is not referred"));
    check_unique(ubi);
    check(ubi->available_pebs >= 0 && ubi->reserved_peb_total + ubi->available_pebs <= ubi->good_peb_count);
    (void)ubi_wl_flush(ubi, -1, -1);
    check_unique(ubi);
    ubitest::free_device(ubi);
    return 0;
}
