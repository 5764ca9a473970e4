// The QUICC Engine on the machine: the emulator has none, so a tree
// fragment of this suite's own describes one (engine, MURAM, interrupt
// controller, pin ports, GPIO bank) over the ivshmem device's memory, a
// PCI window the kernel maps like any register block. The engine is then
// brought up by its start-up calls and driven through its interfaces; the
// memory never clears a busy flag, so every command times out.
// Manual: the emulator test adds the device and asks for "ktest_manual=qe".
#include <morvu/ktest.h>
#include <asm/io.h>
#include <morvu/byteorder.h>
#include <morvu/crc32.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gpio_consumer.h>
#include <morvu/gpio_driver.h>
#include <morvu/gpio_legacy.h>
#include <morvu/interrupt.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/irqflags.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/pci.h>
#include <morvu/printk.h>
#include <morvu/qe.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_threads.h"
#include <morvu/timekeeping.h>
#include <morvu/ucc_fast.h>
#include "../../drivers/soc/fsl/qe/qe_internal.h"

namespace {

// Builds a device tree for an engine that is only memory, runs the real driver start-up on it and
// checks the register values left behind. kt_qe_fragment writes the tree with kt_fdt, hangs it
// under the root and keeps the nodes in kq; kt_qe_up then makes the start-up calls and copies a
// few registers. Each case calls kt_qe_up first, so the cases do not depend on their order. As the
// registers are plain memory, rd returns the last value stored, and wr can plant a value for the
// driver to find.
constexpr u32 KT_QE_SIZE = 0x100000;
constexpr u32 KT_MPIC_SRC = 50;
constexpr u32 KT_PH_BANK = 0xfe0001, KT_PH_PIO = 0xfe0002;

// The ivshmem device's memory window: decoding on, its bus address.
phys_addr_t kt_shared_window(u64 *size)
{
    pci_bus *bus = pci_find_bus(0, 0);
    if (!bus)
        return 0;
    pci_dev *pdev;
    list_for_each_entry(pdev, &bus->devices, bus_list) {
        if (pdev->vendor != 0x1af4 || pdev->device != 0x1110)
            continue;
        // The end is inclusive: 0xfe000000 to 0xfe3fffff is 0x400000 bytes. The size is written
        // only once decoding is on, so a return of 0 leaves the caller's value alone.
        const resource_node &r = pdev->resource[2];
        if (!r.start || r.end <= r.start)
            return 0;
        u16 cmd = 0;
        if (pci_read_config_word(pdev, PCI_COMMAND, &cmd) ||
            pci_write_config_word(pdev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_MEMORY)))
            return 0;
        *size = (u64)(r.end - r.start + 1);
        return r.start;
    }
    return 0;
}

// A flattened tree written token by token into a buffer that outlives the
// unflattened nodes (their properties point into it).
struct kt_fdt {
    u8 dt[3072];
    u32 dtlen = 0;
    char strs[1024];
    u32 slen = 0;
    // Stays set: a write that does not fit is dropped, later ones carry on, and finish then
    // returns 0 for the whole tree.
    bool overflow = false;

    void be32(u32 v)
    {
        if (dtlen + 4 > sizeof(dt)) {
            overflow = true;
            return;
        }
        put_unaligned_be32(v, dt + dtlen);
        dtlen += 4;
    }
    void bytes(const void *p, u32 n)
    {
        // The 3 extra bytes leave room for the zero padding, which keeps tokens on 4-byte
        // boundaries: "fsl,qe" with its terminator is 7 bytes and takes 8.
        if (dtlen + n + 3 > sizeof(dt)) {
            overflow = true;
            return;
        }
        memcpy(dt + dtlen, p, n);
        dtlen += n;
        while (dtlen & 3)
            dt[dtlen++] = 0;
    }
    void begin(const char *name)
    {
        be32(1);
        bytes(name, (u32)strlen(name) + 1);
    }
    void end() { be32(2); }
    void prop(const char *name, const void *val, u32 len)
    {
        // Names are appended without looking for an earlier copy, so the five "reg" properties
        // take 20 bytes of strs. In dt a property with 8 value bytes also costs 20: token, length,
        // name offset, value.
        u32 n = (u32)strlen(name) + 1;
        if (slen + n > sizeof(strs)) {
            overflow = true;
            return;
        }
        be32(3);
        be32(len);
        be32(slen);
        memcpy(strs + slen, name, n);
        slen += n;
        if (len)
            bytes(val, len);
    }
    void str(const char *name, const char *s) { prop(name, s, (u32)strlen(s) + 1); }
    void cells(const char *name, const u32 *v, u32 n)
    {
        u32 be[16];
        // Cells past the sixteenth are left out; the longest list here, pio-map, has 12.
        for (u32 i = 0; i < n && i < 16; i++)
            be[i] = cpu_to_be32(v[i]);
        prop(name, be, 4 * (n < 16 ? n : 16));
    }
    void u32p(const char *name, u32 v) { cells(name, &v, 1); }
    // Header, empty reservation map, structure block, strings.
    u32 finish(u8 *out, u32 cap)
    {
        // The end token must go in before the offsets are worked out, because dtlen decides where
        // the strings start: with 1000 bytes of structure, at 40 + 16 + 1000 = 1056.
        be32(9);
        u32 off_rsv = 40, off_dt = off_rsv + 16, off_str = off_dt + dtlen, total = off_str + slen;
        if (overflow || total > cap)
            return 0;
        // Also clears the 16 bytes ahead of the structure block; that pair of zero address and
        // size is the empty reservation map.
        memset(out, 0, off_dt);
        u32 hdr[10] = {0xd00dfeed, total, off_dt, off_str, off_rsv, 17, 16, 0, slen, dtlen};
        for (int i = 0; i < 10; i++)
            put_unaligned_be32(hdr[i], out + 4 * i);
        memcpy(out + off_dt, dt, dtlen);
        memcpy(out + off_str, strs, slen);
        return total;
    }
};

// tried is set before anything can fail, so a fragment that could not be built is not attempted
// again; ready means that all six nodes were found.
struct kt_qe_state {
    bool tried, ready, started;
    int gpio_ret, qe_ret, qeic_ret;
    u32 cecr, sdmr, sdebcr; // right after start-up
    phys_addr_t base;
    of_node *qe, *qeic, *par_io, *enet, *pin_user, *bank;
};
constinit kt_qe_state kq = {};
constinit kt_fdt kt_tree = {};
alignas(8) u8 kt_blob[4096];

// The alignment argument is not used, and nothing here frees the nodes, which stay in the live
// tree.
void *kt_tree_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

of_node *kt_child(of_node *parent, const char *name)
{
    // Only direct children are compared, so "qeic" has to be looked up under "qe" and not under
    // the bus.
    for (of_node *c = parent->child; c; c = c->sibling)
        if (!strcmp(c->full_name, name))
            return c;
    return nullptr;
}

// Builds the fragment once and hangs it under the root, so that the
// engine's own node searches find it.
bool kt_qe_fragment()
{
    if (kq.tried)
        return kq.ready;
    kq.tried = true;
    u64 size = 0;
    phys_addr_t p = kt_shared_window(&size);
    // Twice the block, because rounding up can use nearly a megabyte: a window at 0x80010000 puts
    // the block at 0x80100000, 0xf0000 bytes in, and a full block must still follow.
    if (!p || size < 2 * KT_QE_SIZE) {
        printk("ktest: qe: no shared memory window\n");
        return false;
    }
    // The block starts on a megabyte, as the engine's does.
    p = (p + KT_QE_SIZE - 1) & ~(KT_QE_SIZE - 1);
    kq.base = p;
    of_node *mpic = of_find_compatible_node(nullptr, nullptr, "fsl,mpic");
    // The interrupt controller node below names its parent by this phandle.
    if (!mpic || !mpic->phandle)
        return false;

    kt_fdt &t = kt_tree;
    t.begin("kt-qe-bus");
    t.u32p("#address-cells", 1);
    t.u32p("#size-cells", 1);
    // An empty ranges maps addresses one to one, so nodes directly under the bus use full
    // addresses such as p + 0x1400, while those inside "qe" count from p.
    t.prop("ranges", nullptr, 0);
    {
        t.begin("qe");
        t.u32p("#address-cells", 1);
        t.u32p("#size-cells", 1);
        t.str("compatible", "fsl,qe");
        t.str("device_type", "qe");
        u32 ranges[] = {0, p, KT_QE_SIZE};
        t.cells("ranges", ranges, 3);
        u32 reg[] = {p, 0x480};
        t.cells("reg", reg, 2);
        // 2 Hz short of a round thousand: qe_get_brg_clk is expected to give 333334000, which
        // covers its rounding too.
        t.u32p("brg-frequency", 333333998);
        t.u32p("fsl,qe-num-snums", 46);
        t.u32p("fsl,qe-num-riscs", 1);
        t.begin("muram");
        t.u32p("#address-cells", 1);
        t.u32p("#size-cells", 1);
        // Child address 0 is offset 0x10000 of the engine, which is why the start-up case expects
        // cpm_muram_addr(0) at the base plus 0x10000.
        u32 mr[] = {0, 0x10000, 0xc000};
        t.cells("ranges", mr, 3);
        t.begin("data-only");
        t.str("compatible", "fsl,cpm-muram-data");
        u32 dr[] = {0, 0xc000};
        t.cells("reg", dr, 2);
        t.end();
        t.end();
        t.begin("qeic");
        t.prop("interrupt-controller", nullptr, 0);
        t.str("compatible", "fsl,qe-ic");
        t.u32p("#address-cells", 0);
        t.u32p("#interrupt-cells", 1);
        // Relative to the engine, so these registers lie at qe_immr + 0x80, the base the cascade
        // case adds its offsets to.
        u32 ir[] = {0x80, 0x80};
        t.cells("reg", ir, 2);
        // Both outputs on one MPIC source: the combined cascade.
        u32 ints[] = {KT_MPIC_SRC, 2, 0, 0, KT_MPIC_SRC, 2, 0, 0};
        t.cells("interrupts", ints, 8);
        t.u32p("interrupt-parent", mpic->phandle);
        t.end();
        t.end();
    }
    {
        t.begin("par_io");
        u32 reg[] = {p + 0x1400, 0x40};
        t.cells("reg", reg, 2);
        t.u32p("num-ports", 2);
        t.begin("pio");
        t.u32p("phandle", KT_PH_PIO);
        // Six cells a pin: port, pin, direction, open drain, assignment, interrupt flag. The
        // second group is port 1 pin 20 with direction 2, open drain on and assignment 3.
        u32 map[] = {0, 1, 1, 0, 1, 0, 1, 20, 2, 1, 3, 0};
        t.cells("pio-map", map, 12);
        t.end();
        t.end();
    }
    {
        t.begin("bank");
        t.str("compatible", "fsl,mpc8323-qe-pario-bank");
        // The same registers as port 0 of par_io, so the pin map and the GPIO bank change the same
        // words.
        u32 reg[] = {p + 0x1400, 0x18};
        t.cells("reg", reg, 2);
        t.prop("gpio-controller", nullptr, 0);
        t.u32p("#gpio-cells", 2);
        t.u32p("phandle", KT_PH_BANK);
        t.end();
    }
    {
        t.begin("enet");
        t.u32p("pio-handle", KT_PH_PIO);
        t.end();
        t.begin("pin-user");
        u32 g[] = {KT_PH_BANK, 5, 0};
        t.cells("gpios", g, 3);
        t.end();
    }
    t.end();
    if (!t.finish(kt_blob, sizeof(kt_blob)))
        return false;
    of_node *first = nullptr;
    if (!of_unflatten_blob(kt_blob, of_root, &first, kt_tree_alloc, false) || !first)
        return false;
    kq.qe = kt_child(first, "qe");
    kq.qeic = kq.qe ? kt_child(kq.qe, "qeic") : nullptr;
    kq.par_io = kt_child(first, "par_io");
    kq.bank = kt_child(first, "bank");
    kq.enet = kt_child(first, "enet");
    kq.pin_user = kt_child(first, "pin-user");
    kq.ready = kq.qe && kq.qeic && kq.par_io && kq.bank && kq.enet && kq.pin_user;
    return kq.ready;
}

// Offsets count from the current qe_immr, so the engine must be mapped and the pointer must not be
// moved elsewhere at the time.
u32 rd(unsigned int off) { return ioread32be(qe_immr + off); }
void wr(unsigned int off, u32 v) { iowrite32be(v, qe_immr + off); }

// Its address is also the cookie that request_irq and free_irq have to agree on.
constinit int kt_hits = 0;
irqreturn_t kt_count(int, void *)
{
    kt_hits++;
    return IRQ_RET_HANDLED;
}

} // namespace

// Brings the engine up once, in start-up order, whichever case runs first.
bool kt_qe_up()
{
    if (!kq.started && kt_qe_fragment()) {
        // Set before the calls, so they run once whatever they return. The results wait in kq for
        // the start-up case, which need not be the first to run.
        kq.started = true;
        kq.gpio_ret = qe_gpiochips_startup();
        kq.qe_ret = qe_startup();
        kq.qeic_ret = qe_ic_startup();
        if (qe_immr) {
            // Copied at once, since a command issued by a later case overwrites CECR.
            kq.cecr = rd(QE_CP_CECR);
            kq.sdmr = rd(QE_SDMA_SDMR);
            kq.sdebcr = rd(QE_SDMA_SDEBCR);
        }
    }
    return qe_immr != nullptr;
}

KTEST_MANUAL(qe, start_up_over_the_fragment)
{
    KT_EXPECT(kt_qe_up());
    if (!qe_immr)
        return;
    KT_EXPECT_EQ(kq.gpio_ret, 0);
    KT_EXPECT_EQ(kq.qe_ret, 0);
    KT_EXPECT_EQ(kq.qeic_ret, 0);
    KT_EXPECT_EQ(kq.cecr, 0x80010000u);
    KT_EXPECT_EQ(kq.sdmr, 0x80002000u);
    KT_EXPECT_EQ(kq.sdebcr, 0u);
    KT_EXPECT_EQ(qe_get_num_of_snums(), 46u);
    KT_EXPECT_EQ(qe_get_num_of_risc(), 1u);
    KT_EXPECT_EQ(qe_get_brg_clk(), 333334000u);
    int s = qe_get_snum();
    KT_EXPECT_EQ(s, 0x04);
    // Handed back, so the pool of 46 is complete for the next user.
    qe_put_snum((u8)s);
    KT_EXPECT_EQ(cpm_muram_dma(cpm_muram_addr(0)), kq.base + 0x10000);
}

KTEST_MANUAL(qe, command_times_out_on_a_flag_that_never_clears)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    u32 sub = ucc_fast_get_qe_cr_subblock(4);
    ktime_t t0 = ktime_get();
    // 0 is the answer when the engine does not take the command in time; the first-poll case below
    // gets 1.
    KT_EXPECT_EQ(qe_issue_cmd(QE_INIT_TX_RX, sub, QE_CR_PROTOCOL_ETHERNET, 0x55), 0);
    s64 took = ktime_get() - t0;
    // Times are in nanoseconds: the wait must last at least 100 microseconds and end within 20
    // milliseconds.
    KT_EXPECT(took >= 100000);
    KT_EXPECT(took < 20000000);
    KT_EXPECT_EQ(rd(QE_CP_CECDR), 0x55u);
    // The command word is still in place: the subblock for UCC number 4, the protocol 0x0c moved
    // up by 6 bits, and the flag that nothing has cleared.
    KT_EXPECT_EQ(rd(QE_CP_CECR), 0x02800000u | 0x0cu << 6 | QE_CR_FLG);
}

KTEST_MANUAL(qe, firmware_upload_and_refusal)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    // One descriptor with three code words.
    constexpr u32 len = 0x7c + 120 + 12 + 4;
    // 124 bytes of header, a 120-byte descriptor, 12 bytes of code and 4 of CRC make 260. A static
    // image would keep the flipped bit of an earlier run, hence the memset.
    static u8 img[len];
    memset(img, 0, sizeof(img));
    put_unaligned_be32(len, img);
    memcpy(img + 4, "QEF\x01", 4);
    memcpy(img + 8, "kt-fw", 5);
    img[0x47] = 1;
    u8 *uc = img + 0x7c;
    memcpy(uc, "kt-ucode", 8);
    put_unaligned_be32(0xabc0, uc + 0x20);
    put_unaligned_be32(0x5a, uc + 0x60);
    put_unaligned_be32(0x100, uc + 0x64);
    put_unaligned_be32(3, uc + 0x68);
    // Code is located from the start of the image, not of the descriptor: 124 + 120 = 244.
    put_unaligned_be32(0x7c + 120, uc + 0x6c);
    put_unaligned_be32(0x11111111, img + 0x7c + 120);
    put_unaligned_be32(0x22222222, img + 0x7c + 124);
    put_unaligned_be32(0x33333333, img + 0x7c + 128);
    // Has to come last, as the CRC covers all the bytes before it, the length field included.
    put_unaligned_be32(crc32_le(0, img, len - 4), img + len - 4);
    KT_EXPECT_EQ(qe_upload_firmware(img), 0);
    // In memory the address does not advance and the data port keeps just the last store: IADD
    // still shows the start 0x100, and the third word in IDATA proves that the copy ran to its
    // end.
    KT_EXPECT_EQ(rd(QE_IRAM_IADD), 0x100u | 0x80080000u);
    KT_EXPECT_EQ(rd(QE_IRAM_IDATA), 0x33333333u);
    KT_EXPECT_EQ(rd(QE_IRAM_IREADY), 0x80000000u);
    KT_EXPECT_EQ(rd(0x4100), 0xabc0u);
    KT_EXPECT_EQ(rd(0x41f0), 0x5au);
    qe_fw_info *info = qe_get_firmware_info();
    KT_EXPECT(info && !strcmp(info->id, "kt-fw"));

    // Wiped first, so that a 0 afterwards shows the refused image got no code word in.
    wr(QE_IRAM_IDATA, 0);
    img[0x7c + 124] ^= 1;
    u64 seq = 0;
    KT_EXPECT_EQ(qe_upload_firmware(img), -EIO);
    KT_EXPECT_EQ(ktest_log_count(seq, "qe-firmware: firmware CRC is invalid"), 1);
    KT_EXPECT_EQ(rd(QE_IRAM_IDATA), 0u);
}

KTEST_MANUAL(qe, fast_channel_over_muram)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    ucc_fast_params p = {};
    p.ucc_num = 4;
    p.rx_clock = QE_BRG6;
    p.tx_clock = QE_CLK14;
    p.regs = kq.base + 0x2400;
    p.uccm_mask = 0x0000ffff;
    p.max_rx_buf_length = 1536;
    p.urfs = 136;
    p.urfet = 64;
    p.urfset = 96;
    p.utfs = 256;
    p.utfet = 128;
    p.utftt = 64;
    p.mode = 0xc;
    ucc_fast_channel *ch = nullptr;
    KT_EXPECT_EQ(ucc_fast_init(&p, &ch), 0);
    if (!ch)
        return;
    // One word holds both clock choices of this UCC: receive in bits 23 to 20, where BRG6 reads as
    // 2, and transmit in bits 19 to 16, where CLK14 reads as 6.
    KT_EXPECT_EQ((rd(QE_CMXUCR1 + 4) >> 20) & 0xf, 2u);
    KT_EXPECT_EQ((rd(QE_CMXUCR1 + 4) >> 16) & 0xf, 6u);
    KT_EXPECT_EQ(ioread8(qe_immr + 0x2400 + 0x90), 0x13);
    KT_EXPECT_EQ(rd(0x2400 + 0x2c), (u32)ch->ucc_fast_tx_virtual_fifo_base_offset);
    KT_EXPECT_EQ(rd(0x2400 + 0x20), (u32)ch->ucc_fast_rx_virtual_fifo_base_offset);
    KT_EXPECT_EQ(rd(0x2400 + 0x14), 0x0000ffffu);
    ucc_fast_enable(ch, COMM_DIR_RX | COMM_DIR_TX);
    KT_EXPECT_EQ(rd(0x2400) & 0x30, 0x30u);
    // Read before ucc_fast_free, after which ch must not be used. A new block of 256 bytes, the
    // size utfs asked for, should get the same offset, which shows that the FIFO went back to the
    // pool.
    s32 tx = ch->ucc_fast_tx_virtual_fifo_base_offset;
    ucc_fast_free(ch);
    s32 again = cpm_muram_alloc(256, 8);
    KT_EXPECT_EQ(again, tx);
    cpm_muram_free(again);
    KT_EXPECT_EQ(ucc_set_qe_mux_mii_mng(3), 0);
    KT_EXPECT_EQ((rd(QE_CMXGCR) >> 12) & 7, 3u);
}

// 64 bytes of MURAM taken and given back while 20 other blocks live.
KTEST_MANUAL(qe, muram_allocation_among_twenty_live_blocks)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    s32 live[20];
    for (s32 &b : live) {
        b = cpm_muram_alloc(64, 8);
        KT_EXPECT(b >= 0);
    }
    const s32 one = cpm_muram_alloc(64, 8);
    KT_EXPECT(one >= 0);
    cpm_muram_free(one);
    KT_EXPECT_EQ(cpm_muram_alloc(64, 8), one);
    cpm_muram_free(one);
    // Each round frees what it took, so all rounds start from the same pool.
    const unsigned long pair = ktest::smallest_per_op(5, 32, [] { cpm_muram_free(cpm_muram_alloc(64, 8)); });
    printk("bench: qe cpm_muram_alloc plus cpm_muram_free of 64 bytes with 20 live blocks %lu instructions\n", pair);
    for (s32 b : live)
        if (b >= 0)
            cpm_muram_free(b);
}

// qe_issue_cmd when the engine has already taken the command at the first
// poll. The shared memory never clears the flag, so the command register
// pair is moved onto the ivshmem register window past its four registers,
// where reads give 0 and writes are dropped; the engine's other registers
// are not touched meanwhile.
KTEST_MANUAL(qe, command_taken_at_the_first_poll)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    pci_bus *bus = pci_find_bus(0, 0);
    pci_dev *pdev, *shm = nullptr;
    if (bus) {
        list_for_each_entry(pdev, &bus->devices, bus_list) {
            if (pdev->vendor == 0x1af4 && pdev->device == 0x1110)
                shm = pdev;
        }
    }
    KT_EXPECT(shm != nullptr);
    if (!shm)
        return;
    const resource_node &r = shm->resource[0];
    // The moved pair needs no more: CECR lands at 0x10 and CECDR, 8 bytes on, at 0x18, ending at
    // 0x1c.
    KT_EXPECT(r.start && r.end - r.start + 1 >= 0x20);
    u8 *regs = static_cast<u8 *>(ioremap(r.start, 0x100));
    KT_EXPECT(regs != nullptr);
    if (!regs)
        return;
    u8 *const engine = qe_immr;
    // Taking off the register's own offset makes qe_immr + QE_CP_CECR equal regs + 0x10. Until the
    // pointer is restored nothing may return early or call rd or wr.
    qe_immr = regs + 0x10 - QE_CP_CECR;
    static_assert(QE_CP_CECDR - QE_CP_CECR == 8);
    const u32 sub = ucc_fast_get_qe_cr_subblock(4);
    const int taken = qe_issue_cmd(QE_INIT_TX_RX, sub, QE_CR_PROTOCOL_ETHERNET, 0x55);
    const unsigned long call = ktest::smallest_per_op(
        5, 32, [sub] { (void)qe_issue_cmd(QE_INIT_TX_RX, sub, QE_CR_PROTOCOL_ETHERNET, 0x55); });
    // Restored ahead of the unmap, so qe_immr never refers to a mapping that is gone.
    qe_immr = engine;
    iounmap(regs);
    KT_EXPECT_EQ(taken, 1);
    printk("bench: qe qe_issue_cmd with the flag clear at the first poll %lu instructions\n", call);
}

KTEST_MANUAL(qe, combined_cascade_dispatches_the_low_vector)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    irq_map_domain *d = irq_find_matching_fwnode(of_fwnode_handle(kq.qeic), DOMAIN_BUS_ANY);
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    u64 seq = 0;
    // The controller refuses source 4, so the mapping gives 0, which means no interrupt, and a
    // line in the log.
    KT_EXPECT_EQ(irq_create_mapping(d, 4), 0u);
    KT_EXPECT_EQ(ktest_log_count(seq, "Can't map reserved IRQ"), 1);
    unsigned int v = irq_create_mapping(d, 12);
    KT_EXPECT(v != 0);
    if (!v)
        return;
    KT_EXPECT_EQ(request_irq(v, kt_count, 0, "kt-qe", &kt_hits), 0);
    // Requesting source 12 sets its bit 0x10 in the mask register; free_irq has to clear it again.
    KT_EXPECT_EQ(rd(0x80 + 0x20) & 0x10, 0x10u);
    // The cascade's own interrupt, which is raised by hand below because memory cannot signal one.
    unsigned int parent = irq_of_parse_and_map(kq.qeic, 0);
    KT_EXPECT(parent != 0);
    // A vector sits in the top six bits: 12 << 26 is 0x30000000. With the high vector at 0, only
    // the low one is left to dispatch.
    wr(0x80 + 0x60, 0);
    wr(0x80 + 0x04, 12u << 26);
    {
        irq_save_guard irqs;
        (void)generic_handle_irq(parent);
    }
    KT_EXPECT_EQ(kt_hits, 1);
    // Memory does not drop a vector once it is served, so it is cleared before the handler goes
    // away.
    wr(0x80 + 0x04, 0);
    (void)free_irq(v, &kt_hits);
    KT_EXPECT_EQ(rd(0x80 + 0x20) & 0x10, 0u);
    irq_dispose_mapping(v);
}

KTEST_MANUAL(qe, pin_map_and_gpio_bank)
{
    if (!kt_qe_up()) {
        KT_EXPECT(qe_immr != nullptr);
        return;
    }
    // Ports come first: par_io_of_config follows pio-handle from "enet" to the map and writes to
    // the ports mapped here.
    KT_EXPECT_EQ(par_io_map_ports(kq.par_io), 0);
    KT_EXPECT_EQ(par_io_of_config(kq.enet), 0);
    // Direction takes two bits a pin from the top, sixteen pins a word: pin 1 is at shift 30 - 2 =
    // 28, and pin 20, fifth in the second word, at 30 - 8 = 22. One-bit registers also count from
    // the top, hence 0x80000000 >> 20.
    KT_EXPECT_EQ(rd(0x1400 + 0x08), 1u << 28);
    KT_EXPECT_EQ(rd(0x1400 + 0x10), 1u << 28);
    KT_EXPECT_EQ(rd(0x1420 + 0x0c), 2u << 22);
    KT_EXPECT_EQ(rd(0x1420 + 0x00), 0x80000000u >> 20);

    gpio_chip *gc = gpiochip_find(kq.bank, [](gpio_chip *c, void *np) { return c->of_node == np; });
    KT_EXPECT(gc != nullptr);
    if (!gc)
        return;
    KT_EXPECT_EQ(gc->ngpio, 32);
    qe_pin_handle *pin = qe_pin_request(kq.pin_user, 0);
    KT_EXPECT(!IS_ERR_OR_NULL(pin));
    // A pin has one holder at a time, so the second request must fail while the first handle
    // lives.
    qe_pin_handle *twice = qe_pin_request(kq.pin_user, 0);
    KT_EXPECT(IS_ERR(twice) && PTR_ERR(twice) == -EBUSY);
    if (IS_ERR_OR_NULL(pin))
        return;
    // Pin 5 has its direction bits at shift 30 - 10 = 20. They go to 2 as GPIO, to 1 once the line
    // is driven, and back to 0 in dedicated use, when the data bit must be gone too.
    qe_pin_set_gpio(pin);
    KT_EXPECT_EQ((rd(0x1400 + 0x08) >> 20) & 3, 2u);
    unsigned int line = (unsigned int)gc->base + 5;
    KT_EXPECT_EQ(gpio_request(line, "kt-qe"), 0);
    KT_EXPECT_EQ(gpiod_direction_output_raw(gpio_to_desc(line), 1), 0);
    KT_EXPECT_EQ(rd(0x1400 + 0x04), 0x80000000u >> 5);
    KT_EXPECT_EQ((rd(0x1400 + 0x08) >> 20) & 3, 1u);
    qe_pin_set_dedicated(pin);
    KT_EXPECT_EQ((rd(0x1400 + 0x08) >> 20) & 3, 0u);
    KT_EXPECT_EQ(rd(0x1400 + 0x04), 0u);
    gpio_free(line);
    qe_pin_free(pin);
}
