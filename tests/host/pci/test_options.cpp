// The PCI boot options: the words of "pci=", the port and ASPM options and
// the copy of the string values off the command line.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/pci.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>

namespace {

// The option settings are globals that outlive a test, so the fixture puts them back to the values
// the tests start from. An option global that a new test changes needs a line in TearDown, or its
// value leaks into tests that run later in the same process.
class PciOptions : public ::testing::Test {
protected:
    void SetUp() override { seam_log_clear(); }
    // Plain assignments and no freeing, so a test may also call it halfway through, as
    // port_and_aspm_options does between its cases. Strings that a test had copied must be freed
    // before this drops the pointers.
    void TearDown() override
    {
        pci_opt_noats = pci_opt_earlydump = pci_opt_noari = false;
        pci_resource_alignment_param = pci_acs_redir_off_param = nullptr;
        pcie_port_pm_off = pcie_port_pm_force = false;
        pcie_ports_opt_compat = pcie_ports_opt_native = pcie_ports_opt_dpc_native = false;
        pci_cardbus_io_size = 256;
        pci_cardbus_mem_size = 64 << 20;
        pci_hotplug_io_size = 256;
        pci_hotplug_mmio_size = pci_hotplug_mmio_pref_size = 2 << 20;
        pci_hotplug_bus_size = 1;
        pci_realloc_setting = -1;
        pcie_bus_config = PCIE_BUS_DEFAULT;
        pci_flags = 0;
        aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
        aspm_no_os_control = aspm_forced = false;
        aspm_links_enabled = true;
    }
    // Hands the parser writable text, as it ends words in place. The buffer is static because a
    // string option may keep a pointer into it after the call. strncpy fills the rest with zeros,
    // so nothing of a longer earlier text remains, and the last byte is never written, so the text
    // stays terminated.
    static int pci(const char *text)
    {
        static char buf[512];
        strncpy(buf, text, sizeof(buf) - 1);
        return pci_option_setup(buf);
    }
};

TEST_F(PciOptions, words_reach_their_settings)
{
    // 0x100 is 256, one more than a bus number byte can hold: the value is dropped and the setting
    // stays 1, while the words before it still take effect. The 0x10 further down is accepted as
    // 16.
    EXPECT_EQ(pci("noats,pcie_bus_perf,hpbussize=0x100"), 0);
    EXPECT_TRUE(pci_opt_noats);
    EXPECT_EQ(pcie_bus_config, PCIE_BUS_PERFORMANCE);
    EXPECT_EQ(pci_hotplug_bus_size, 1);
    EXPECT_TRUE(std::string(seam_log()).find("PCIe: ATS is disabled") != std::string::npos);
    EXPECT_TRUE(pci_ats_disabled());

    pci("hpbussize=0x10,pcie_bus_safe,noari,earlydump,pcie_scan_all,cbiosize=1K,cbmemsize=1M,hpiosize=4K");
    EXPECT_EQ(pci_hotplug_bus_size, 16);
    EXPECT_EQ(pcie_bus_config, PCIE_BUS_SAFE);
    EXPECT_TRUE(pci_opt_noari);
    EXPECT_TRUE(pci_opt_earlydump);
    EXPECT_EQ(pci_flags, (unsigned)PCI_SCAN_ALL_PCIE_DEVS);
    EXPECT_EQ(pci_cardbus_io_size, 1024u);
    EXPECT_EQ(pci_cardbus_mem_size, 1u << 20);
    EXPECT_EQ(pci_hotplug_io_size, 4096u);

    // hpmemsize sets both memory windows. Words apply from left to right, so a later
    // hpmmioprefsize replaces the prefetchable half alone: 8M and 4M in the next call.
    pci("hpmemsize=8M");
    EXPECT_EQ(pci_hotplug_mmio_size, 8u << 20);
    EXPECT_EQ(pci_hotplug_mmio_pref_size, 8u << 20);
    pci("hpmemsize=8M,hpmmioprefsize=4M");
    EXPECT_EQ(pci_hotplug_mmio_size, 8u << 20);
    EXPECT_EQ(pci_hotplug_mmio_pref_size, 4u << 20);
    pci("hpmmiosize=1M,pcie_bus_tune_off");
    EXPECT_EQ(pci_hotplug_mmio_size, 1u << 20);
    EXPECT_EQ(pcie_bus_config, PCIE_BUS_TUNE_OFF);
    pci("pcie_bus_peer2peer");
    EXPECT_EQ(pcie_bus_config, PCIE_BUS_PEER2PEER);
}

TEST_F(PciOptions, realloc_forms)
{
    struct {
        const char *text;
        int want;
    } cases[] = {{"realloc", 2}, {"realloc=on", 2}, {"realloc=off", 0}, {"realloc=maybe", -1}, {"realloc=", -1}};
    for (auto &c : cases) {
        // Without this reset a refused value would show the result of the case before it:
        // "realloc=maybe" would read the 0 left by "realloc=off" and not the -1 that means no
        // choice was made.
        pci_realloc_setting = -1;
        pci(c.text);
        EXPECT_EQ(pci_realloc_setting, c.want) << c.text;
    }
}

TEST_F(PciOptions, the_command_line_word_reaches_the_parser_once)
{
    // The early parse runs "pci="; the normal parse takes it as handled
    // (not a word for process 1) and runs the options that are not early.
    boot_options_reset();
    static const char line[] = "pci=realloc,noats pcie_ports=compat";
    strcpy(boot_cmdline, line);
    boot_parse_early_param();
    EXPECT_EQ(pci_realloc_setting, 2);
    EXPECT_TRUE(pci_opt_noats);
    // Still false at this point, which proves that the early pass skipped the word; the normal
    // pass below has to pick it up.
    EXPECT_FALSE(pcie_ports_opt_compat);
    // The normal parse gets its own writable copy. sizeof(line) counts the terminating NUL, so the
    // strcpy fits exactly.
    static char buf[sizeof(line)];
    strcpy(buf, line);
    (void)param_args_parse("Booting kernel", buf, nullptr, 0, -1, -1, nullptr, boot_unknown_option);
    EXPECT_TRUE(pcie_ports_opt_compat);
    // A word taken as unknown could end up in the environment of process 1, so a "pci" entry here
    // would mean that the normal pass did not see it as handled.
    for (int i = 0; init_envp[i]; i++)
        EXPECT_NE(strncmp(init_envp[i], "pci", 3), 0) << init_envp[i];
    boot_options_reset();
    boot_cmdline[0] = 0;
}

TEST_F(PciOptions, silent_words_and_unknown_ones)
{
    // These words are accepted without a message, and the two commas at the end give empty words
    // that must not be reported as unknown.
    pci("nomsi,noaer,nodomains,ecrc=whatever,,");
    EXPECT_STREQ(seam_log(), "");
    EXPECT_FALSE(pci_opt_noats);
    EXPECT_EQ(pcie_bus_config, PCIE_BUS_DEFAULT);
    // An exact word with a tail is unknown; the words after it still count.
    pci("noaerx,bogus,noats");
    std::string log = seam_log();
    EXPECT_NE(log.find("PCI: Unknown option `noaerx'"), std::string::npos) << log;
    EXPECT_NE(log.find("PCI: Unknown option `bogus'"), std::string::npos) << log;
    EXPECT_TRUE(pci_opt_noats);
}

TEST_F(PciOptions, string_values_are_copied_off_the_command_line)
{
    // A local array, not a literal: the parser cuts the value at the comma in place and keeps a
    // pointer to it. Semicolons do not end a value, they separate entries inside it.
    char line[] = "resource_alignment=12@pci:8086:0;4@0:1.0,disable_acs_redir=pci:1b36:0";
    pci_option_setup(line);
    // The comma ends the first value: the rest is the next word.
    ASSERT_STREQ(pci_resource_alignment_param, "12@pci:8086:0;4@0:1.0");
    ASSERT_STREQ(pci_acs_redir_off_param, "pci:1b36:0");
    // Before the copy the setting still points into the line, so it lives no longer than the line
    // does.
    EXPECT_GE(pci_resource_alignment_param, line);
    EXPECT_EQ(pci_options_realloc_strings(), 0);
    EXPECT_TRUE(pci_resource_alignment_param < line || pci_resource_alignment_param >= line + sizeof(line));
    // Overwrites the old text but keeps its NUL. A setting that still pointed into the line would
    // now read as x characters.
    memset(line, 'x', sizeof(line) - 1);
    EXPECT_STREQ(pci_resource_alignment_param, "12@pci:8086:0;4@0:1.0");
    EXPECT_STREQ(pci_acs_redir_off_param, "pci:1b36:0");
    // The copies belong to the settings and come from the slab allocator, so the test frees them.
    // The pointers must then be cleared, or the second copy call would read freed memory.
    kfree(pci_resource_alignment_param);
    kfree(pci_acs_redir_off_param);
    // Unset values stay unset.
    pci_resource_alignment_param = pci_acs_redir_off_param = nullptr;
    EXPECT_EQ(pci_options_realloc_strings(), 0);
    EXPECT_EQ(pci_resource_alignment_param, nullptr);
    EXPECT_EQ(pci_acs_redir_off_param, nullptr);
}

TEST_F(PciOptions, port_and_aspm_options)
{
    char buf[32];
    struct {
        int (*fn)(char *);
        const char *value;
        bool *flag; // the one setting that changes, or null for none
    } cases[] = {
        {pcie_port_pm_setup, "off", &pcie_port_pm_off},
        {pcie_port_pm_setup, "force", &pcie_port_pm_force},
        {pcie_port_pm_setup, "offx", nullptr},
        {pcie_ports_setup, "compat", &pcie_ports_opt_compat},
        {pcie_ports_setup, "compatible", &pcie_ports_opt_compat},
        {pcie_ports_setup, "native", &pcie_ports_opt_native},
        {pcie_ports_setup, "dpc-native", &pcie_ports_opt_dpc_native},
        {pcie_ports_setup, "auto", nullptr},
        {pcie_aspm_setup, "force", &aspm_forced},
        {pcie_aspm_setup, "forced", nullptr},
    };
    // Each flag is compared with "is it the one this case names", so a null flag expects every one
    // of them to be false. The table also shows the matching rules: "compatible" counts as
    // "compat" by its prefix, while "offx" and "forced" set nothing.
    bool *all[] = {&pcie_port_pm_off, &pcie_port_pm_force, &pcie_ports_opt_compat, &pcie_ports_opt_native,
                   &pcie_ports_opt_dpc_native, &aspm_forced, &aspm_no_os_control};
    for (auto &c : cases) {
        TearDown();
        strcpy(buf, c.value);
        // The handlers return 1 for refused values too, so the result does not tell whether a
        // value took effect; the flags do.
        EXPECT_EQ(c.fn(buf), 1) << c.value;
        for (bool *f : all)
            EXPECT_EQ(*f, f == c.flag) << c.value;
    }
    TearDown();
    // Starts from a policy other than the default, so that the reset done by "off" can be seen.
    aspm_policy_current = PCIE_ASPM_POLICY_POWERSAVE;
    strcpy(buf, "off");
    EXPECT_EQ(pcie_aspm_setup(buf), 1);
    EXPECT_TRUE(aspm_no_os_control);
    EXPECT_FALSE(aspm_links_enabled);
    EXPECT_EQ(aspm_policy_current, PCIE_ASPM_POLICY_DEFAULT);
    EXPECT_NE(std::string(seam_log()).find("PCIe ASPM is disabled"), std::string::npos);
}

} // namespace
