// The "reboot=" option: modes, the panic_ prefix and the CPU selection.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/reboot.h>

namespace {
// Feeds option strings to reboot_option_setup and checks the globals it writes. Those globals
// outlive a test, so TearDown puts them back to their defaults; parse() hands over a writable copy
// of the string, because the setup call takes a non-const pointer.
class reboot_option : public ::testing::Test {
protected:
    void TearDown() override
    {
        reboot_mode = REBOOT_COLD;
        panic_reboot_mode = REBOOT_UNDEFINED;
        reboot_cpu = 0;
    }
};

int parse(const char *s)
{
    std::string copy(s);
    return reboot_option_setup(copy.data());
}
} // namespace

TEST_F(reboot_option, words_select_modes_and_panic_prefix_selects_panic_mode)
{
    struct {
        const char *opt;
        int mode;
        int panic_mode;
    } cases[] = {
        {"warm", REBOOT_WARM, REBOOT_UNDEFINED},
        {"h", REBOOT_HARD, REBOOT_UNDEFINED},
        {"gpio", REBOOT_GPIO, REBOOT_UNDEFINED},
        {"soft", REBOOT_SOFT, REBOOT_UNDEFINED},
        {"panic_warm", REBOOT_COLD, REBOOT_WARM},
        {"w,panic_h", REBOOT_WARM, REBOOT_HARD},
        {"warm,cold", REBOOT_COLD, REBOOT_UNDEFINED},
        {"acpi,bios,efi,kbd,pci,triple,force,zzz", REBOOT_COLD, REBOOT_UNDEFINED},
    };
    for (auto &c : cases) {
        // The fixture resets only between tests, so each row starts from the defaults itself;
        // otherwise "h" would leak REBOOT_HARD into later rows.
        reboot_mode = REBOOT_COLD;
        panic_reboot_mode = REBOOT_UNDEFINED;
        // The result is 1 even for the unknown word zzz.
        EXPECT_EQ(parse(c.opt), 1) << c.opt;
        EXPECT_EQ(reboot_mode, c.mode) << c.opt;
        EXPECT_EQ(panic_reboot_mode, c.panic_mode) << c.opt;
    }
}

TEST_F(reboot_option, other_cpus_are_refused_with_a_message)
{
    seam_log_clear();
    EXPECT_EQ(parse("s1"), 1);
    EXPECT_EQ(reboot_cpu, 0);
    // Here s is followed by a digit and picks a CPU, so the mode is not changed to soft.
    EXPECT_EQ(reboot_mode, REBOOT_COLD);
    EXPECT_NE(std::string(seam_log()).find("reboot: Ignoring the CPU number in reboot= option. "
                                           "CPU 1 exceeds possible cpu number 1\n"),
              std::string::npos);
    seam_log_clear();
    EXPECT_EQ(parse("smp0"), 1);
    EXPECT_EQ(std::string(seam_log()), "");
    EXPECT_EQ(reboot_mode, REBOOT_COLD);
}
