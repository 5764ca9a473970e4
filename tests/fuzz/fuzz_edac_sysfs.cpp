// Fuzzed text written to every writable EDAC file (a memory controller of
// four rows by two channels with scrub callbacks, an EDAC device with two
// instances reporting by interrupt, the SoC's L2 driver over the register
// model with its injection files, and the "pci" controls) and to the
// poll-period parameter: a
// write takes its whole count or is refused with -EINVAL, a refusal
// changes nothing any EDAC file shows, and a stored label reads back as
// written less one line end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include "fdt_writer.h"
#include "fuzz_neigh_seeds.h"
#include "../kernel/ktest_sysfs.h"
#include "../models/mpc85xx_edac_model.h"
#include <morvu/device.h>
#include <morvu/edac.h>
#include <morvu/errno.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/platform_device.h>
#include <morvu/mpc85xx_edac.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

// The trap is what libFuzzer reports as a crash, and callers rely on this never returning. The
// number printed is an errno value or a byte count, depending on the caller.
[[noreturn]] void fail(const char *what, const char *path, long v)
{
    fprintf(stderr, "%s: %s %ld\n", what, path, v);
    __builtin_trap();
}

#define EDAC "devices/system/edac/"
// The first input byte indexes this table, so the order is part of the input format: inserting or
// removing a row changes which file each seed and each saved input writes.
const char *const writable[] = {
    EDAC "mc/mc0/reset_counters",        EDAC "mc/mc0/sdram_scrub_rate",
    EDAC "mc/mc0/rank0/dimm_label",      EDAC "mc/mc0/rank7/dimm_label",
    EDAC "mc/mc0/csrow0/ch0_dimm_label", EDAC "mc/mc0/csrow3/ch1_dimm_label",
    EDAC "fz/panic_on_ue",               EDAC "fz/log_ue",
    EDAC "fz/log_ce",                    EDAC "fz/poll_msec",
    EDAC "pci/check_pci_errors",         EDAC "pci/edac_pci_log_pe",
    EDAC "pci/edac_pci_log_npe",         EDAC "pci/edac_pci_panic_on_pe",
    EDAC "cpu/inject_data_hi",           EDAC "cpu/inject_data_lo",
    EDAC "cpu/inject_ctrl",              EDAC "cpu/log_ce",
    EDAC "cpu/poll_msec",
};
constexpr size_t NWRITABLE = sizeof(writable) / sizeof(writable[0]);
// What a refusal must leave as it was (the clock-driven reset age aside).
const char *const shown[] = {
    EDAC "mc/mc0/sdram_scrub_rate",      EDAC "mc/mc0/ce_count",
    EDAC "mc/mc0/ue_count",              EDAC "mc/mc0/rank0/dimm_label",
    EDAC "mc/mc0/rank7/dimm_label",      EDAC "mc/mc0/csrow0/ch0_dimm_label",
    EDAC "mc/mc0/csrow3/ch1_dimm_label", EDAC "mc/mc0/rank0/dimm_ce_count",
    EDAC "fz/panic_on_ue",               EDAC "fz/log_ue",
    EDAC "fz/log_ce",                    EDAC "fz/poll_msec",
    EDAC "pci/check_pci_errors",         EDAC "pci/edac_pci_log_pe",
    EDAC "pci/edac_pci_log_npe",         EDAC "pci/edac_pci_panic_on_pe",
    EDAC "cpu/inject_data_hi",           EDAC "cpu/inject_data_lo",
    EDAC "cpu/inject_ctrl",              EDAC "cpu/log_ce",
    EDAC "cpu/poll_msec",
};
constexpr size_t NSHOWN = sizeof(shown) / sizeof(shown[0]);

u32 scrub_bw;
// The range check comes before the store, so a refused rate leaves scrub_bw and the
// sdram_scrub_rate file as they were. Writing 2000 stores and returns 2000; 1000001 gives -EINVAL
// and the old rate still reads back.
int set_scrub(edac_memctl *, u32 bw)
{
    if (bw > 1000000)
        return -EINVAL;
    scrub_bw = bw;
    return (int)bw;
}
int get_scrub(edac_memctl *) { return (int)scrub_bw; }

// The tree is built once and kept until the process exits, so nothing frees this memory. The
// alignment argument is ignored.
void *tree_alloc(u64 size, u64) { return std::calloc(1, size); }

device *new_parent(const char *name)
{
    auto *d = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(d);
    if (dev_set_name(d, "%s", name) || device_add(d))
        __builtin_trap();
    return d;
}

void start()
{
    // The devices are registered once per process and their state carries over from one input to
    // the next. A failed step traps, so no later input runs on a half-built setup.
    static bool started;
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    files_caches_init();
    seq_file_start();
    device_model_start();
    // The EDAC directories sit under devices/system, so sysfs and the device model have to be up
    // first.
    if (edac_init())
        __builtin_trap();

    // Four rows by two channels make eight ranks, so rank7, csrow3 and ch1 in the path tables are
    // the last ones that exist. With fewer, snapshot() would stop at an unreadable file.
    static const edac_layer_desc layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true},
                                              {EDAC_MC_LAYER_CHANNEL, 2, false}};
    edac_memctl *mci = edac_mc_alloc(0, 2, layers, 0);
    if (!mci)
        __builtin_trap();
    mci->mod_name = "fuzz_edac";
    mci->ctl_name = "fuzz_mc";
    mci->dev_name = "fuzz-mc";
    mci->set_sdram_scrub_rate = set_scrub;
    mci->get_sdram_scrub_rate = get_scrub;
    // Every slot gets pages so that all eight count as populated, including those behind the rank7
    // and csrow3 paths.
    for (u32 i = 0; i < mci->tot_dimms; i++) {
        mci->dimms[i]->nr_pages = 0x1000;
        mci->dimms[i]->grain = 8;
    }
    mci->pdev = new_parent("fuzz-mc-parent");
    if (edac_mc_add_mc(mci))
        __builtin_trap();

    edac_dev_ctl *ctl = edac_device_alloc_ctl_info(0, "fz", 2, "L", 1, 2, nullptr, 0, 7);
    if (!ctl)
        __builtin_trap();
    ctl->mod_name = "fuzz_edac";
    ctl->ctl_name = "fuzz_l2";
    ctl->dev_name = "fuzz-l2";
    ctl->dev = new_parent("fuzz-l2-parent");
    if (edac_device_add_device(ctl))
        __builtin_trap();

    edac_pci_ctl *pci = edac_pci_alloc_ctl_info(0, "fuzz_pci");
    if (!pci)
        __builtin_trap();
    pci->mod_name = "fuzz_edac";
    pci->ctl_name = "fuzz_pci";
    pci->dev_name = "fuzz-pci";
    pci->dev = new_parent("fuzz-pci-parent");
    if (edac_pci_add_device(pci, 0))
        __builtin_trap();

    // The SoC's L2 driver on a tree of one node, polled, over the model.
    fdt_writer w;
    w.begin("");
    w.prop_u32("#address-cells", 1);
    w.prop_u32("#size-cells", 1);
    w.begin("l2-cache-controller@e0020000");
    w.prop_str("compatible", "fsl,p1020-l2-cache-controller");
    // One address cell and one size cell, big-endian: base 0xe0020000, length 0x1000. The base
    // agrees with the unit address in the node name.
    const uint8_t reg[8] = {0xe0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
    w.prop("reg", reg, sizeof(reg));
    w.end();
    w.end();
    // Static so that the blob outlives this call, as the unflattened tree may keep pointing into
    // it.
    static std::vector<uint8_t> blob = w.blob();
    of_node *first = nullptr;
    if (!of_unflatten_blob(blob.data(), nullptr, &first, tree_alloc, false) || !first)
        __builtin_trap();
    of_root = first;
    static edac_model model;
    // The model is attached before the driver is registered and the device added, so the probe
    // already finds registers to work on.
    edac_model_reset(&model);
    edac_model_add(&model, edac_model_kind::l2);
    edac_model_attach(&model);
    edac_op_state = EDAC_OPSTATE_POLL;
    if (mpc85xx_mc_init())
        __builtin_trap();
    platform_device *l2 = platform_device_alloc("e0020000.l2-cache-controller", -1);
    if (!l2)
        __builtin_trap();
    // The node is set before platform_device_add(), because matching and probing happen inside
    // that call. Non-null driver data afterwards shows that the probe really bound the device.
    l2->dev.of_node = of_find_node_by_path("/l2-cache-controller@e0020000");
    if (platform_device_add(l2) || !platform_get_drvdata(l2))
        __builtin_trap();
}

alignas(4096) char pagebuf[4096];
char before[NSHOWN][4096];
ssize_t before_len[NSHOWN];

// Taken afresh before each write, since earlier accepted writes have changed the values.
void snapshot()
{
    for (size_t i = 0; i < NSHOWN; i++) {
        before_len[i] = sysfs_test_read(shown[i], pagebuf);
        if (before_len[i] < 0)
            fail("unreadable", shown[i], before_len[i]);
        memcpy(before[i], pagebuf, (size_t)before_len[i]);
    }
}

// what: the file written.
void unchanged(const char *what)
{
    for (size_t i = 0; i < NSHOWN; i++) {
        const ssize_t n = sysfs_test_read(shown[i], pagebuf);
        // The lengths are compared first. Saved lengths are never negative, so a failed read ends
        // here and its negative n never reaches memcmp as a huge size.
        if (n != before_len[i] || memcmp(before[i], pagebuf, (size_t)n))
            fail(what, shown[i], n);
    }
}

using namespace std::string_view_literals;

// The first byte picks the file (the last pick is the poll parameter).
const std::string_view seeds[] = {
    "\x02" "ABCD\n"sv, "\x04" "0123456789abcdef0123456789abcdefX"sv, "\x05" "\n"sv,
    "\x01" "2000"sv,   "\x09" "0x7d0"sv, "\x0a" "1x"sv, "\x0e" "zz"sv, "\x10" "0x1f"sv,
    "\x12" "0"sv,      "\x13" "999"sv,   "\x13" "2000"sv,
};

int one_input(const uint8_t *data, size_t size);

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The seeds go straight to one_input(), so replaying them does not re-enter this function.
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}

namespace {

int one_input(const uint8_t *data, size_t size)
{
    // An empty input has no byte to pick a file with. At 80 bytes the text is 79 long, which with
    // its terminator fits the 96-byte buffer.
    if (size < 1 || size > 80)
        return 0;
    start();
    static char text[96];
    const size_t len = size - 1;
    memcpy(text, data + 1, len);
    text[len] = '\0';
    // With 19 files the divisor is 20: byte 0x13 picks the poll parameter, and 0x14 wraps round to
    // reset_counters.
    const size_t pick = data[0] % (NWRITABLE + 1);
    snapshot();
    if (pick == NWRITABLE) {
        // The parameter takes a C string and no length, so a NUL inside the input cuts the number
        // short. Unlike the files, it may also answer -ERANGE.
        const int err = edac_set_poll_msec(text, nullptr);
        if (err && err != -EINVAL && err != -ERANGE)
            fail("poll period", "edac_mc_poll_msec", err);
        if (err)
            unchanged("edac_mc_poll_msec");
        return 0;
    }
    const char *path = writable[pick];
    const ssize_t ret = sysfs_test_write(path, text, len);
    if (ret < 0) {
        if (ret != -EINVAL)
            fail("refused with", path, ret);
        unchanged(path);
        return 0;
    }
    // An empty text must return 0 here.
    if ((size_t)ret != len)
        fail("took part of the text", path, ret);
    // A zero length is skipped because the code below looks at the last byte of the text.
    if (len && strstr(path, "label")) {
        // The label is the text less one line end or terminator, shown up
        // to its first terminator.
        size_t stored = len;
        if (text[stored - 1] == '\n' || text[stored - 1] == '\0')
            stored--;
        // "ABCD\n" has length 5, stored 4 and want 4, and must read back as the 5 bytes "ABCD\n".
        // "AB\0CD" keeps stored at 5 but want is 2, so "AB\n" is expected. A lone "\n" gives want
        // 0, and the file must then read as empty, without even a newline.
        const size_t want = strnlen(text, stored);
        const ssize_t n = sysfs_test_read(path, pagebuf);
        if (want ? n != (ssize_t)(want + 1) || memcmp(pagebuf, text, want) || pagebuf[want] != '\n' : n != 0)
            fail("label read back", path, ret);
    }
    return 0;
}

} // namespace
