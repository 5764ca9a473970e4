// The EDAC core on the board: a fake polled memory controller of four
// rows × one channel (its poll, the poll period's file, error counting and
// the counter files), and the costs of a corrected-error report and of a
// PCI parity scan over the emulated functions.
#include <morvu/ktest.h>
#include <morvu/edac.h>
#include <morvu/pci.h>
#include <morvu/platform_device.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "ktest_sysfs.h"

namespace {

const char kt_edac_mod[] = "ktest_edac";
const edac_layer_desc kt_rows4[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
constexpr char kt_poll_file[] = "module/edac_core/parameters/edac_mc_poll_msec";

int kt_polls;
void kt_check(edac_memctl *) { kt_polls++; }

struct kt_mc {
    platform_device *pd;
    edac_memctl *mci;
};

// A controller of four populated rows on its own platform device, polled
// when check is given.
kt_mc kt_mc_add(void (*check)(edac_memctl *))
{
    kt_mc m = {platform_device_alloc("kt-edac-mc", PLATFORM_DEVID_NONE), nullptr};
    if (!m.pd)
        return m;
    if (platform_device_add(m.pd)) {
        platform_device_put(m.pd);
        m.pd = nullptr;
        return m;
    }
    edac_memctl *mci = edac_mc_alloc(0, 2, kt_rows4, 0);
    if (!mci)
        return m;
    mci->mod_name = kt_edac_mod;
    mci->ctl_name = "kt_mc";
    mci->dev_name = "kt-edac-mc";
    mci->pdev = &m.pd->dev;
    mci->edac_check = check;
    for (u32 i = 0; i < mci->tot_dimms; i++) {
        mci->dimms[i]->nr_pages = 0x4000;
        mci->dimms[i]->grain = 8;
        mci->dimms[i]->mtype = MEM_DDR3;
        mci->dimms[i]->edac_mode = EDAC_SECDED;
    }
    if (edac_mc_add_mc(mci)) {
        edac_mc_free(mci);
        return m;
    }
    m.mci = mci;
    return m;
}

void kt_mc_del(kt_mc &m)
{
    if (m.mci) {
        edac_mc_del_mc(&m.pd->dev);
        edac_mc_free(m.mci);
    }
    if (m.pd)
        platform_device_unregister(m.pd);
}

// A counter file as a number; -1 when it cannot be read.
long kt_count(const char *file)
{
    static char page[PAGE_SIZE];
    char path[96];
    snprintf(path, sizeof(path), "devices/system/edac/mc/mc0/%s", file);
    if (sysfs_test_read(path, page) <= 0)
        return -1;
    unsigned long v;
    char *nl = strchr(page, '\n');
    if (nl)
        *nl = '\0';
    return kstrtoul(page, 10, &v) ? -1 : (long)v;
}

long kt_delay_left(const delayed_work_item *w) { return (long)(s32)(w->timer.expires - (u32)jiffies); }

inline unsigned long kt_tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Instructions from time-base ticks: 400 MHz base, 1 ns per instruction.
inline unsigned long kt_insns(unsigned long ticks, unsigned n) { return ticks * 5 / 2 / n; }

} // namespace

KTEST(edac, a_fake_controller_is_polled_at_the_period_of_the_file)
{
    const int saved_state = edac_op_state;
    edac_op_state = EDAC_OPSTATE_POLL;
    kt_polls = 0;
    kt_mc m = kt_mc_add(kt_check);
    KT_EXPECT(m.mci != nullptr);
    if (!m.mci) {
        kt_mc_del(m);
        edac_op_state = saved_state;
        return;
    }
    KT_EXPECT_EQ(m.mci->op_state, OP_RUNNING_POLL);
    KT_EXPECT_STREQ(edac_get_owner(), kt_edac_mod);
    KT_EXPECT(kt_delay_left(&m.mci->work) <= (long)msecs_to_jiffies(1000));
    msleep(1300);
    KT_EXPECT(kt_polls >= 1);

    // Below one second is refused and changes nothing; 2000 re-arms the
    // waiting poll with the new period.
    KT_EXPECT_EQ(sysfs_test_write(kt_poll_file, "999", 3), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(edac_mc_poll_msec, 1000u);
    KT_EXPECT(kt_delay_left(&m.mci->work) <= (long)msecs_to_jiffies(1000));
    KT_EXPECT_EQ(sysfs_test_write(kt_poll_file, "2000", 4), (ssize_t)4);
    KT_EXPECT_EQ(edac_mc_poll_msec, 2000u);
    const long left = kt_delay_left(&m.mci->work);
    KT_EXPECT(left > (long)msecs_to_jiffies(1500) && left <= (long)msecs_to_jiffies(2000));
    const int polls = kt_polls;
    msleep(1200);
    KT_EXPECT_EQ(kt_polls, polls);
    KT_EXPECT_EQ(sysfs_test_write(kt_poll_file, "1000", 4), (ssize_t)4);

    // A second module's controller is refused while this one is there.
    edac_memctl *other = edac_mc_alloc(1, 2, kt_rows4, 0);
    KT_EXPECT(other != nullptr);
    if (other) {
        other->mod_name = "ktest_other";
        other->pdev = &m.pd->dev;
        KT_EXPECT_EQ(edac_mc_add_mc(other), -EPERM);
        edac_mc_free(other);
    }
    kt_mc_del(m);
    KT_EXPECT(edac_get_owner() == nullptr);
    edac_op_state = saved_state;
}

KTEST(edac, reports_count_in_the_controller_row_and_dimm_files)
{
    kt_mc m = kt_mc_add(nullptr);
    KT_EXPECT(m.mci != nullptr);
    if (!m.mci) {
        kt_mc_del(m);
        return;
    }
    KT_EXPECT_EQ(m.mci->op_state, OP_RUNNING_INTERRUPT);
    const u64 seq = log_ring_next_seq(log_ring_current);
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m.mci, 3, 0x10, 0x20, 0x5, 1, 0, -1, "ktest", "");
    KT_EXPECT_EQ(ktest_log_count(seq, "EDAC MC0: 3 CE ktest on mc#0csrow#1channel#0 (csrow:1 channel:0 "
                                      "page:0x10 offset:0x20 grain:8 syndrome:0x5)"),
                 1);
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m.mci, 1, 0, 0, 0, -1, -1, -1, "", "");
    KT_EXPECT_EQ(ktest_log_count(seq, "EDAC MC0: 1 CE on any memory"), 1);
    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m.mci, 2, 0x11, 0, 0, 3, 0, -1, "ktest", "");

    static const struct {
        const char *file;
        long value;
    } counts[] = {
        {"ce_count", 4},          {"ce_noinfo_count", 1},       {"ue_count", 2},
        {"ue_noinfo_count", 0},   {"csrow1/ce_count", 3},       {"csrow1/ch0_ce_count", 3},
        {"csrow0/ce_count", 0},   {"csrow3/ue_count", 2},       {"rank1/dimm_ce_count", 3},
        {"rank3/dimm_ue_count", 2}, {"rank0/dimm_ce_count", 0},
    };
    for (const auto &c : counts) {
        const long got = kt_count(c.file);
        if (got != c.value)
            printk("ktest: edac %s reads %ld, not %ld\n", c.file, got, c.value);
        KT_EXPECT_EQ(got, c.value);
    }
    KT_EXPECT(sysfs_test_lookup("devices/system/edac/mc/mc0/csrow1/ch1_ce_count") == nullptr);
    KT_EXPECT(sysfs_test_lookup("devices/system/edac/mc/mc0/sdram_scrub_rate") == nullptr);

    KT_EXPECT_EQ(sysfs_test_write("devices/system/edac/mc/mc0/reset_counters", "1", 1), (ssize_t)1);
    for (const auto &c : counts)
        KT_EXPECT_EQ(kt_count(c.file), 0l);
    KT_EXPECT_EQ(kt_count("seconds_since_reset"), 0l);
    kt_mc_del(m);
}

// Guest instructions of a corrected-error report through the core (text,
// counters, no scrub) with its stages: the log line into the log ring (the
// report less the same report with logging off; the console is quieted,
// its output has a figure of its own), the counters (the raw report of a decoded
// error with logging off), and the decoding with the DIMM lookup and the
// label and location texts (the rest).
KTEST(edac, bench_corrected_error_report)
{
    kt_mc m = kt_mc_add(nullptr);
    KT_EXPECT(m.mci != nullptr);
    if (!m.mci) {
        kt_mc_del(m);
        return;
    }
    const unsigned N = 20, Q = 200;
    const int saved_console = console_loglevel;
    console_loglevel = 1;
    unsigned long t0 = kt_tb();
    for (unsigned i = 0; i < N; i++)
        edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m.mci, 1, 0x10, 0x20, 0x5, 2, 0, -1, "bench", "");
    const unsigned long whole = kt_insns(kt_tb() - t0, N);
    console_loglevel = saved_console;

    const int saved_log = edac_mc_log_ce;
    edac_mc_log_ce = 0;
    t0 = kt_tb();
    for (unsigned i = 0; i < Q; i++)
        edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m.mci, 1, 0x10, 0x20, 0x5, 2, 0, -1, "bench", "");
    const unsigned long quiet = kt_insns(kt_tb() - t0, Q);
    t0 = kt_tb();
    for (unsigned i = 0; i < Q; i++)
        edac_raw_mc_handle_error(&m.mci->error_desc);
    const unsigned long counters = kt_insns(kt_tb() - t0, Q);
    edac_mc_log_ce = saved_log;

    KT_EXPECT_EQ(m.mci->csrows[2]->ce_count, N + Q);
    KT_EXPECT_EQ(m.mci->dimms[2]->ce_count, N + 2 * Q);
    printk("bench: edac corrected-error report %lu instructions (decoding and DIMM lookup %lu, counters %lu, "
           "text and log %lu)\n",
           whole, quiet > counters ? quiet - counters : 0ul, counters, whole > quiet ? whole - quiet : 0ul);
    kt_mc_del(m);
}

// Guest instructions of one parity scan over the emulated PCI functions,
// per function.
KTEST(edac, bench_pci_parity_scan)
{
    unsigned functions = 0;
    for (pci_dev *d = pci_get_device(PCI_ANY_ID32, PCI_ANY_ID32, nullptr); d;
         d = pci_get_device(PCI_ANY_ID32, PCI_ANY_ID32, d))
        functions++;
    KT_EXPECT(functions > 0);
    if (!functions)
        return;
    const int saved = check_pci_errors;
    check_pci_errors = 1;
    const unsigned N = 20;
    const u64 seq = log_ring_next_seq(log_ring_current);
    unsigned long t0 = kt_tb();
    for (unsigned i = 0; i < N; i++)
        edac_pci_do_parity_check();
    const unsigned long per = kt_insns(kt_tb() - t0, N * functions);
    check_pci_errors = saved;
    // The emulated functions report no error.
    KT_EXPECT_EQ(ktest_log_count(seq, "EDAC PCI"), 0);
    KT_EXPECT(per > 0);
    printk("bench: edac PCI parity scan %lu instructions per function (%u functions)\n", per, functions);
}
