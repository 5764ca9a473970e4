// Macronix NAND: read retry and the OTP-kept data randomizer of ONFI chips,
// whole-chip block protection through a feature, deep power-down, and the
// parts that answer the timing-mode feature wrongly.
#include "nand_maker.h"
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/timer.h>

namespace {

// Sets up one maker's chips: macronix_nand_init tests what the chip offers and installs hooks for
// read retry, locking and suspend. The feature maps in the chip are the shared state. A feature is
// marked there before it is tried, and the mark is taken back if the trial fails. Retry and the
// randomizer depend on ONFI vendor data, block protection on what the chip answers, and power-down
// on a list of model names.
constexpr int feature_randomizer = 0xB0;
constexpr int feature_read_retry = 0x89;
constexpr int feature_block_protect = 0xA0;
constexpr u8 protect_all = 0x38;
constexpr u8 cmd_deep_power_down = 0xB9;

constexpr const char *broken_timing_models[] = {
    "MX30LF1G18AC", "MX30LF1G28AC", "MX30LF2G18AC", "MX30LF2G28AC", "MX30LF4G18AC",
    "MX30LF4G28AC", "MX60LF8G18AC", "MX30UF1G18AC", "MX30UF1G16AC", "MX30UF2G18AC",
    "MX30UF2G16AC", "MX30UF4G18AC", "MX30UF4G16AC", "MX30UF4G28AC",
};
static_assert(sizeof(broken_timing_models) / sizeof(broken_timing_models[0]) == 14);

constexpr const char *deep_power_down_models[] = {"MX30UF1G28AD", "MX30UF2G28AD", "MX30UF4G28AD"};
static_assert(sizeof(deep_power_down_models) / sizeof(deep_power_down_models[0]) == 3);

template <size_t N> bool model_in(const raw_nand_chip *chip, const char *const (&list)[N])
{
    // A chip without a model name belongs to no list, and strcmp must not be given null. Names
    // have to match in full, so a longer name with a suffix does not count.
    if (!chip->model_name)
        return false;
    for (const char *m : list)
        if (!strcmp(chip->model_name, m))
            return true;
    return false;
}

void mark_both(raw_nand_chip *chip, int addr)
{
    nand_set_feature_bit(chip->set_feature_map, addr);
    nand_set_feature_bit(chip->get_feature_map, addr);
}

void clear_both(raw_nand_chip *chip, int addr)
{
    nand_maker_clear_feature(chip->set_feature_map, addr);
    nand_maker_clear_feature(chip->get_feature_map, addr);
}

int macronix_set_read_retry(raw_nand_chip *chip, int mode)
{
    if (!chip->supports_features || !nand_feature_bit(chip->set_feature_map, feature_read_retry))
        return -EOPNOTSUPP;
    // The mode goes in the first byte, and the other parameter bytes are zero.
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {(u8)mode};
    return nand_chip_set_feature(chip, feature_read_retry, params);
}

// The randomizer is enabled by writing its OTP bits once: set the feature
// with program enable, program one byte, then keep only the enable bits.
int enable_randomizer(raw_nand_chip *chip)
{
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {};
    int ret = nand_chip_get_feature(chip, feature_randomizer, params);
    // A first byte that is not zero means the randomizer was set up earlier. Returning 0 here
    // avoids programming the OTP bits again on each start.
    if (ret || params[0])
        return ret;
    memset(params, 0, sizeof(params));
    params[0] = 0x07;
    ret = nand_chip_set_feature(chip, feature_randomizer, params);
    if (ret)
        return ret;
    static constexpr u8 zero = 0;
    // This one-byte program at page 0 is what carries out the OTP write, so it has to stand
    // between the two feature writes.
    ret = nand_prog_page_op(chip, 0, 0, &zero, 1);
    if (ret)
        return ret;
    ret = nand_chip_get_feature(chip, feature_randomizer, params);
    if (ret)
        return ret;
    // A value of 0x07 read back becomes 0x06, which clears the program-enable bit so that later
    // page programs are ordinary ones.
    params[0] &= 0x06;
    return nand_chip_set_feature(chip, feature_randomizer, params);
}

void init_reliability(raw_nand_chip *chip)
{
    // Needs onfi_params, which macronix_nand_init tests before calling.
    const u8 rel = chip->onfi_params->vendor[1];
    const of_node *np = nand_to_mtd(chip)->dev.of_node;
    // OTP bits cannot be undone, so the device tree must ask for this explicitly and the chip must
    // report support in bit 1 of the vendor byte.
    if (np && of_property_present(np, "mxic,enable-randomizer-otp") &&
        (chip->chip_options & NAND_OPT_NO_SUBPAGE_WRITE) && (rel & 2) && chip->supports_features) {
        mark_both(chip, feature_randomizer);
        // Failure is not fatal: the marks are removed and setup goes on without the randomizer.
        if (enable_randomizer(chip)) {
            clear_both(chip, feature_randomizer);
            pr_info("nand: Macronix NAND randomizer failed\n");
        } else {
            pr_info("nand: Macronix NAND randomizer enabled\n");
        }
    }
    if (rel & 1) {
        chip->retry_mode_count = 6;
        chip->hooks.select_retry_mode = macronix_set_read_retry;
        if (chip->supports_features)
            mark_both(chip, feature_read_retry);
    }
}

int set_protection(raw_nand_chip *chip, u8 value, const char *what)
{
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {value};
    nand_select_target(chip, 0);
    const int ret = nand_chip_set_feature(chip, feature_block_protect, params);
    // The target is released before the result is looked at, so a failed write does not leave it
    // selected.
    nand_deselect_target(chip);
    if (ret)
        pr_err("nand: %s all blocks failed\n", what);
    return ret;
}

// The chip protects all blocks or none, whatever range is asked for.
int mxic_nand_lock(raw_nand_chip *chip, loff_t, u64) { return set_protection(chip, protect_all, "mxic_nand_lock"); }
int mxic_nand_unlock(raw_nand_chip *chip, loff_t, u64) { return set_protection(chip, 0, "mxic_nand_unlock"); }

void init_block_protection(raw_nand_chip *chip)
{
    // Only reading is marked at first, as this is just a test. Writing is allowed below once the
    // chip has answered.
    nand_set_feature_bit(chip->get_feature_map, feature_block_protect);
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {};
    nand_select_target(chip, 0);
    const int ret = nand_chip_get_feature(chip, feature_block_protect, params);
    nand_deselect_target(chip);
    if (ret)
        pr_err("nand: Block protection check failed\n");
    // Support is recognized by the chip reporting all blocks protected, 0x38. Another answer or an
    // error removes the mark and installs no hooks.
    if (ret || params[0] != protect_all) {
        nand_maker_clear_feature(chip->get_feature_map, feature_block_protect);
        return;
    }
    nand_set_feature_bit(chip->set_feature_map, feature_block_protect);
    chip->hooks.lock_range = mxic_nand_lock;
    chip->hooks.unlock_range = mxic_nand_unlock;
}

int power_down_command(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip)) {
        // The caller must have selected a target; an index outside the chip's targets is refused.
        if (nand_maker_target(chip) >= chip->gen.memorg.target_count)
            return -EINVAL;
        return nand_maker_command(chip, cmd_deep_power_down);
    }
    if (!chip->legacy.command_fn)
        return -EOPNOTSUPP;
    // The two -1 values mean that no column or row cycles are sent.
    chip->legacy.command_fn(chip, cmd_deep_power_down, -1, -1);
    return 0;
}

int mxic_nand_suspend(raw_nand_chip *chip)
{
    nand_select_target(chip, 0);
    const int ret = power_down_command(chip);
    if (ret < 0)
        pr_err("nand: Suspending MXIC NAND chip failed (%d)\n", ret);
    nand_deselect_target(chip);
    return ret;
}

// Toggling chip select wakes the chip; the command itself does not matter.
void mxic_nand_resume(raw_nand_chip *chip)
{
    nand_select_target(chip, 0);
    (void)power_down_command(chip);
    // The chip needs this time to wake up, so it stays selected until the pause is over.
    usleep_range(35, 100);
    nand_deselect_target(chip);
}

int macronix_nand_init(raw_nand_chip *chip)
{
    if (nand_maker_is_slc(chip))
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND;
    if (chip->onfi_params) {
        // With both marks cleared, the timing-mode feature counts as absent for these models and
        // is neither read nor set.
        if (model_in(chip, broken_timing_models))
            clear_both(chip, ONFI_FEATURE_ADDR_TIMING_MODE);
        init_reliability(chip);
    }
    init_block_protection(chip);
    if (model_in(chip, deep_power_down_models)) {
        chip->hooks.suspend_hook = mxic_nand_suspend;
        chip->hooks.resume_hook = mxic_nand_resume;
    }
    // Init succeeds even when an optional feature could not be set up, so the chip remains usable
    // without it.
    return 0;
}

} // namespace

// The 0xc2 row of nand_maker_table points to this table.
constinit const nand_maker_ops macronix_nand_maker_ops = {
    .detect = nullptr,
    .init = macronix_nand_init,
    .cleanup = nullptr,
    .fixup_onfi_param_page = nullptr,
};
