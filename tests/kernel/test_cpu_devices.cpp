// The processor in the device model: the cpu subsystem's files, cpu0 with
// its topology and cache directories, and the node lookup by CPU.
#include <morvu/ktest.h>
#include <morvu/cpu_device.h>
#include "ktest_sysfs.h"
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <asm/security_features.h>
#include "ktest_scratch.h"

namespace {
alignas(4096) char page[4096];

const char *text(const char *path)
{
    ssize_t n = sysfs_test_read(path, page);
    if (n < 0)
        return "(error)";
    page[n < 4096 ? n : 4095] = 0;
    return page;
}
} // namespace

KTEST(cpu_devices, subsystem_files_read_the_single_cpu)
{
    const struct {
        const char *file, *want;
    } cases[] = {
        {"online", "0\n"},
        {"possible", "0\n"},
        {"present", "0\n"},
        {"kernel_max", "0\n"},
        {"offline", "\n"},
        {"isolated", "\n"},
        {"modalias", "cpu:type:ppc8548:feature:,000F,0015,0016,0017,001A,001F,003B\n"},
        {"cpu0/physical_id", "0\n"},
        {"cpu0/topology/core_cpus", "1\n"},
        {"cpu0/topology/core_cpus_list", "0\n"},
        {"cpu0/topology/physical_package_id", "-1\n"},
    };
    char path[128];
    for (auto &c : cases) {
        snprintf(path, sizeof(path), "devices/system/cpu/%s", c.file);
        KT_EXPECT_STREQ(text(path), c.want);
    }
    // The two spectre files show the processor's own texts; without the
    // "nospectre" options those are the mitigations.
    KT_SCRATCH(char, own, [4096]);
    KT_EXPECT_EQ(ppc_spectre_v1_text(own), (ssize_t)strlen(own));
    KT_EXPECT_STREQ(text("devices/system/cpu/vulnerabilities/spectre_v1"), own);
    if (!nospec_v1_off)
        KT_EXPECT_STREQ(own, "Mitigation: __user pointer sanitization\n");
    KT_EXPECT_EQ(ppc_spectre_v2_text(own), (ssize_t)strlen(own));
    KT_EXPECT_STREQ(text("devices/system/cpu/vulnerabilities/spectre_v2"), own);
    if (!nospec_v2_off)
        KT_EXPECT_STREQ(own, "Mitigation: Branch predictor state flush\n");
    const char *others[] = {"meltdown", "spec_store_bypass", "l1tf", "mds", "tsx_async_abort",
                            "itlb_multihit", "srbds", "mmio_stale_data", "retbleed",
                            "gather_data_sampling", "spec_rstack_overflow", "reg_file_data_sampling"};
    for (const char *o : others) {
        snprintf(path, sizeof(path), "devices/system/cpu/vulnerabilities/%s", o);
        KT_EXPECT_STREQ(text(path), "Not affected\n");
    }
    KT_EXPECT(sysfs_test_lookup("devices/system/container") != nullptr);
}

KTEST(cpu_devices, cache_directories_follow_the_tree)
{
    const struct {
        const char *file, *want;
    } cases[] = {
        {"index0/type", "Data\n"},
        {"index0/level", "1\n"},
        {"index0/size", "32K\n"},
        {"index0/coherency_line_size", "32\n"},
        {"index0/shared_cpu_list", "0\n"},
        {"index1/type", "Instruction\n"},
        {"index1/level", "1\n"},
    };
    char path[128];
    for (auto &c : cases) {
        snprintf(path, sizeof(path), "devices/system/cpu/cpu0/cache/%s", c.file);
        KT_EXPECT_STREQ(text(path), c.want);
    }
    // The tree gives no set counts: neither sets nor ways files.
    KT_EXPECT(sysfs_test_lookup("devices/system/cpu/cpu0/cache/index0/number_of_sets") == nullptr);
    KT_EXPECT(sysfs_test_lookup("devices/system/cpu/cpu0/cache/index0/ways_of_associativity") == nullptr);
    KT_EXPECT(sysfs_test_lookup("devices/system/cpu/cpu0/cache/index2") == nullptr);
}

KTEST(cpu_devices, node_to_id_answers_from_the_cpu_devices)
{
    of_node *cpu0 = of_find_node_by_path("/cpus/cpu@0");
    KT_EXPECT(cpu0 != nullptr);
    KT_EXPECT(get_cpu_device(0) != nullptr && get_cpu_device(0)->of_node == cpu0);
    KT_EXPECT_EQ(of_cpu_node_to_id(cpu0), 0);
    KT_EXPECT_EQ(of_cpu_node_to_id(of_find_node_by_path("/cpus")), -ENODEV);
    KT_EXPECT(get_cpu_device(1) == nullptr);
}

KTEST(cpu_devices, created_device_takes_its_name_parent_and_data)
{
    static int data = 7;
    device *cpu0 = get_cpu_device(0);
    device *d = cpu_device_create(cpu0, &data, nullptr, "kt_cpudev%d", 3);
    KT_EXPECT(!IS_ERR(d));
    if (IS_ERR(d))
        return;
    KT_EXPECT_STREQ(dev_name(d), "kt_cpudev3");
    KT_EXPECT(d->parent == cpu0);
    KT_EXPECT(dev_get_drvdata(d) == &data);
    device_unregister(d);
    // The name is free again once the device is gone.
    d = cpu_device_create(cpu0, nullptr, nullptr, "kt_cpudev%d", 3);
    KT_EXPECT(!IS_ERR(d));
    if (!IS_ERR(d))
        device_unregister(d);
}
