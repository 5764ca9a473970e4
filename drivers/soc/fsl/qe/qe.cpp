// The QUICC Engine core: the register block, the command register, the
// microcode upload, the baud-rate generators, clock names and the pool of
// thread numbers (SNUMs). The system has one processor: the command, SNUM
// and generator paths mask local interrupts instead of taking a lock.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/bitmap.h>
#include <morvu/bitops.h>
#include <morvu/byteorder.h>
#include <morvu/crc32.h>
#include <morvu/errno.h>
#include <morvu/fsl_soc.h>
#include <morvu/init.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/irqflags.h>
#include <morvu/kstrtox.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>

// Operates the engine through its memory-mapped registers. Start-up runs from qe_startup to
// qe_engine_reset, which maps the block into qe_immr, fills the thread-number table, resets the
// engine and gives it a DMA buffer. The command, baud-rate and upload calls test qe_immr before
// they touch a register. Microcode images pass qe_firmware_check before anything is written, and a
// description of the loaded firmware is kept for qe_get_firmware_info. The names understood by
// qe_clock_source include the generators that qe_setbrg programs.
constinit u8 *qe_immr = nullptr;
constinit DEFINE_SPINLOCK(cmxgcr_lock);

// Just the first qe_snum_count entries are in use. The bits of qe_snum_state follow the index in
// this table, not the SNUM value stored there.
constinit u8 qe_snum_table[256] = {};
constinit unsigned int qe_snum_count = 0;
constinit unsigned long qe_snum_state[256 / (8 * sizeof(unsigned long))] = {};
// Cache for qe_get_brg_clk; zero means that no clock has been found so far.
constinit unsigned int qe_brg_clk = 0;
// Set by an upload, or when the device tree describes loaded firmware; qe_fw_info_data is handed
// out only while this is true.
constinit bool qe_firmware_uploaded = false;
// Remembers that the device tree was searched, so a search that found nothing is not repeated.
constinit bool qe_firmware_info_read = false;
constinit qe_fw_info qe_fw_info_data = {};
// Negative until the buffer is allocated; later resets reuse the same offset.
constinit s32 qe_sdma_buf_offset = -1;

static constexpr u8 snum_init_76[] = {
    0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89,
    0x98, 0x99, 0xA8, 0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x44, 0x45, 0x4C, 0x4D,
    0x54, 0x55, 0x5C, 0x5D, 0x64, 0x65, 0x6C, 0x6D, 0x74, 0x75, 0x7C, 0x7D, 0x84, 0x85, 0x8C, 0x8D,
    0x94, 0x95, 0x9C, 0x9D, 0xA4, 0xA5, 0xAC, 0xAD, 0xB4, 0xB5, 0xBC, 0xBD, 0xC4, 0xC5, 0xCC, 0xCD,
    0xD4, 0xD5, 0xDC, 0xDD, 0xE4, 0xE5, 0xEC, 0xED, 0xF4, 0xF5, 0xFC, 0xFD,
};
static_assert(sizeof(snum_init_76) == 76);

// Also serves the 28-thread case, which copies just the first 28 entries, so their order matters.
static constexpr u8 snum_init_46[] = {
    0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89,
    0x98, 0x99, 0xA8, 0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x08, 0x09, 0x18, 0x19,
    0x28, 0x29, 0x38, 0x39, 0x48, 0x49, 0x58, 0x59, 0x68, 0x69, 0x78, 0x79, 0x80, 0x81,
};
static_assert(sizeof(snum_init_46) == 46);

static void *qe_reg(unsigned int off) { return qe_immr + off; }
static u32 qe_rd32(unsigned int off) { return ioread32be(qe_reg(off)); }
static void qe_wr32(unsigned int off, u32 v) { iowrite32be(v, qe_reg(off)); }

// Prefers a node compatible with "fsl,qe" and falls back to one whose device type is "qe"; null
// when neither exists.
of_node *qe_get_device_node()
{
    of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (np)
        return np;
    return of_find_node_by_type(nullptr, "qe");
}

// Maps the block at the first "reg" entry of the QE node; false when there
// is none to map.
static bool qe_map()
{
    // A repeated reset keeps the existing mapping.
    if (qe_immr)
        return true;
    of_node *np = qe_get_device_node();
    if (!np)
        return false;
    resource_node res = {};
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("QE: no register block in %pOF\n", np);
        return false;
    }
    qe_immr = static_cast<u8 *>(ioremap(res.start, QE_IMMAP_SIZE));
    if (!qe_immr) {
        pr_err("QE: cannot map the register block\n");
        return false;
    }
    return true;
}

// The command register's protocol shifts and SNUM field.
constexpr unsigned int QE_CR_MCN_NORMAL_SHIFT = 6;
constexpr unsigned int QE_CR_MCN_USB_SHIFT = 4;
constexpr unsigned int QE_CR_MCN_RISC_ASSIGN_SHIFT = 8;
constexpr unsigned int QE_CR_SNUM_SHIFT = 17;
constexpr s64 QE_CMD_TIMEOUT_NS = 100 * 1000;

// Returns 1 when the engine has cleared QE_CR_FLG and 0 on a timeout or without a mapping, so the
// result is not an error code. Interrupts stay masked from the first write to the end of the wait,
// which keeps a handler from starting a second command in between.
int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input)
{
    if (!qe_immr)
        return 0; // no engine to complete anything
    irq_save_guard irqs;
    // A reset uses neither the device, the protocol nor the input word.
    if (cmd == QE_RESET) {
        qe_wr32(QE_CP_CECR, cmd | QE_CR_FLG);
    } else {
        // The position of the device and protocol depends on the command. For QE_ASSIGN_RISC,
        // device 4 lands at bit 17 as 0x80000 and protocol 1 at bit 8 as 0x100. Ordinary commands
        // leave the device unshifted and move the protocol by 6 bits, or by 4 for the USB
        // subblock.
        u32 dev_shift, mcn_shift;
        if (cmd == QE_ASSIGN_PAGE) {
            dev_shift = QE_CR_SNUM_SHIFT;
            mcn_shift = 0;
        } else if (cmd == QE_ASSIGN_RISC) {
            dev_shift = QE_CR_SNUM_SHIFT;
            mcn_shift = QE_CR_MCN_RISC_ASSIGN_SHIFT;
        } else {
            dev_shift = 0;
            mcn_shift = device == QE_CR_SUBBLOCK_USB ? QE_CR_MCN_USB_SHIFT : QE_CR_MCN_NORMAL_SHIFT;
        }
        // The input word has to be in place first, because the write with QE_CR_FLG below hands
        // the command to the engine.
        qe_wr32(QE_CP_CECDR, cmd_input);
        qe_wr32(QE_CP_CECR, cmd | (device << dev_shift) | ((u32)mcn_protocol << mcn_shift) | QE_CR_FLG);
    }
    // An engine that took the command at once costs no clock read.
    if (!(qe_rd32(QE_CP_CECR) & QE_CR_FLG))
        return 1;
    // Busy wait: callers may hold spinlocks.
    ktime_t deadline = ktime_get() + QE_CMD_TIMEOUT_NS;
    while ((qe_rd32(QE_CP_CECR) & QE_CR_FLG) && ktime_get() < deadline) {
    }
    // One last read decides the result, so a command that finished right at the deadline still
    // counts as done.
    return (qe_rd32(QE_CP_CECR) & QE_CR_FLG) ? 0 : 1;
}

// Gives the clock in hertz and caches it once found. Without a node or property it returns 0 and
// searches again next time; qe_setbrg turns that 0 into -EINVAL.
unsigned int qe_get_brg_clk()
{
    if (qe_brg_clk)
        return qe_brg_clk;
    of_node *np = qe_get_device_node();
    u32 v;
    if (!np || of_property_read_u32(np, "brg-frequency", &v))
        return qe_brg_clk;
    // The tree often carries the clock a few hertz off a whole kilohertz.
    u32 mod = v % 1000;
    // Snaps values within 4 Hz of a whole kilohertz: 66666003 becomes 66666000 and 99999997
    // becomes 100000000, while 66666500 stays as it is.
    if (mod >= 1 && mod <= 4)
        v -= mod;
    else if (mod >= 996)
        v += 1000 - mod;
    qe_brg_clk = v;
    return qe_brg_clk;
}

// Sets a generator to the clock divided by rate times multiplier. With a 100 MHz clock, a rate of
// 115200 and a multiplier of 16, the product is 1843200, the quotient 54 and the register field
// 53. The remainder is dropped, so the real rate can differ slightly from the one asked for.
int qe_setbrg(qe_clock brg, unsigned int rate, unsigned int multiplier)
{
    if (brg < QE_BRG1 || brg > QE_BRG16)
        return -EINVAL;
    if (!rate || !multiplier || !qe_immr)
        return -EINVAL;
    // The product of two 32-bit values may need 64 bits; a wrapped product would give a wrong
    // divisor.
    u64 div = (u64)rate * multiplier;
    u32 divisor = (u32)(qe_get_brg_clk() / div);
    // A clock below the asked rate gives no divisor the generator can take.
    if (!divisor)
        return -EINVAL;
    u32 div16 = 0;
    // The field stores the divisor minus one, so its largest value stands for QE_BRGC_DIVISOR_MAX
    // + 1. Larger divisors switch on the extra division by 16, and the remainder of that step is
    // lost.
    if (divisor > QE_BRGC_DIVISOR_MAX + 1) {
        div16 = QE_BRGC_DIV16;
        divisor /= 16;
    }
    // These processors' generators need an even divisor.
    u32 pvr_ver = fsl_soc_pvr() >> 16;
    // Odd divisors are rounded up, 55 to 56 for example. The values 1 and 3 are left alone, as are
    // divisors already reduced by 16.
    if ((pvr_ver == 0x8083 || pvr_ver == 0x8084) && !div16 && (divisor & 1) && divisor > 3)
        divisor++;
    u32 tempval = ((divisor - 1) << QE_BRGC_DIVISOR_SHIFT) | QE_BRGC_ENABLE | div16;
    irq_save_guard irqs;
    qe_wr32(QE_BRG_BASE + 4 * (unsigned int)(brg - QE_BRG1), tempval);
    return 0;
}

// A decimal number after a prefix, or -1.
static int clock_number(const char *s)
{
    unsigned int n;
    // The empty string is caught first, so a bare "brg" or "clk" counts as no number.
    if (!*s || kstrtouint(s, 10, &n) || n > 255)
        return -1;
    return (int)n;
}

// Unknown names and numbers out of range give QE_CLK_DUMMY. The name "brg3" becomes QE_BRG1 + 2,
// which relies on consecutive enum values for the 16 generators, and likewise for the 24 clocks.
// Upper case is accepted for "none" and the two prefixes but not for the pin names.
qe_clock qe_clock_source(const char *source)
{
    if (!strcasecmp(source, "none"))
        return QE_CLK_NONE;
    if (!strcmp(source, "tsync_pin"))
        return QE_TSYNC_PIN;
    if (!strcmp(source, "rsync_pin"))
        return QE_RSYNC_PIN;
    if (!strncasecmp(source, "brg", 3)) {
        int i = clock_number(source + 3);
        if (i >= 1 && i <= 16)
            return (qe_clock)(QE_BRG1 - 1 + i);
        return QE_CLK_DUMMY;
    }
    if (!strncasecmp(source, "clk", 3)) {
        int i = clock_number(source + 3);
        if (i >= 1 && i <= 24)
            return (qe_clock)(QE_CLK1 - 1 + i);
        return QE_CLK_DUMMY;
    }
    return QE_CLK_DUMMY;
}

// --- Thread numbers ------------------------------------------------------

static void qe_snums_init()
{
    // Marks all numbers as free, so numbers still held from before a repeated reset can be handed
    // out again.
    bitmap_zero(qe_snum_state, 256);
    qe_snum_count = 28;
    of_node *np = qe_get_device_node();
    if (!np)
        return;
    int len;
    // An explicit list, one byte per number, takes precedence over the bare count read below.
    const void *snums = of_get_property(np, "fsl,qe-snums", &len);
    if (snums && len >= 1) {
        // The table holds 256 numbers at most.
        if (len > 256)
            len = 256;
        memcpy(qe_snum_table, snums, (size_t)len);
        qe_snum_count = (unsigned int)len;
        return;
    }
    // The read leaves n untouched when the property is absent, so 28 is the default.
    u32 n = 28;
    (void)of_property_read_u32(np, "fsl,qe-num-snums", &n);
    if (n == 76) {
        memcpy(qe_snum_table, snum_init_76, sizeof(snum_init_76));
        qe_snum_count = 76;
    } else if (n == 28 || n == 46) {
        memcpy(qe_snum_table, snum_init_46, n);
        qe_snum_count = n;
    } else {
        pr_err("QE: unsupported value of fsl,qe-num-snums: %u\n", n);
        // With an empty table, qe_get_snum answers -EBUSY.
        qe_snum_count = 0;
    }
}

// Hands out the entry at the lowest free index. Interrupts are masked because the test and the
// non-atomic __set_bit are separate steps; a handler between them could take the same number.
int qe_get_snum()
{
    irq_save_guard irqs;
    for (unsigned int i = 0; i < qe_snum_count; i++) {
        if (!test_bit(i, qe_snum_state)) {
            __set_bit(i, qe_snum_state);
            return qe_snum_table[i];
        }
    }
    return -EBUSY;
}

// Callers hold the number and not its index, so the table is searched by value. A number that is
// not in the table changes nothing.
void qe_put_snum(u8 snum)
{
    for (unsigned int i = 0; i < qe_snum_count; i++) {
        if (qe_snum_table[i] == snum) {
            clear_bit(i, qe_snum_state);
            return;
        }
    }
}

unsigned int qe_get_num_of_snums() { return qe_snum_count; }

unsigned int qe_get_num_of_risc()
{
    of_node *np = qe_get_device_node();
    u32 n;
    // Zero stands for an unknown count, when the node or the property is missing.
    if (!np || of_property_read_u32(np, "fsl,qe-num-riscs", &n))
        return 0;
    return n;
}

// --- Microcode -----------------------------------------------------------

static u32 fw_be32(const u8 *p) { return get_unaligned_be32(p); }

// The order matters, since each check makes the next reads possible: the header must fit before
// its fields are used, the descriptor count must be valid before the table is walked, and the
// total size must agree before the CRC is located. Returns 0 for a valid image.
int qe_firmware_check(const u8 *fw, size_t avail)
{
    if (!fw) {
        pr_err("qe-firmware: invalid pointer\n");
        return -EINVAL;
    }
    // No field past the image is read.
    if (avail < sizeof(qe_firmware_header)) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    if (fw[4] != 'Q' || fw[5] != 'E' || fw[6] != 'F') {
        pr_err("qe-firmware: not a microcode\n");
        return -EPERM;
    }
    if (fw[7] != 1) {
        pr_err("qe-firmware: unsupported version\n");
        return -EPERM;
    }
    u32 length = fw_be32(fw);
    if (length > avail || length < QE_FW_MICROCODE_OFF + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    unsigned int count = fw[QE_FW_COUNT_OFF];
    if (count < 1 || count > QE_MAX_RISC) {
        pr_err("qe-firmware: invalid data\n");
        return -EINVAL;
    }
    // End of the descriptor table, which is also the lowest offset at which code may start.
    u64 table_end = QE_FW_MICROCODE_OFF + QE_FW_UCODE_SIZE * count;
    if (length < table_end + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    // Adds four bytes per code word to the table's end. Two descriptors with 100 and 50 words give
    // table_end + 600, and the image must be exactly four bytes longer, for the CRC. The sum is 64
    // bits wide so that large word counts cannot wrap to a plausible length.
    u64 calc = table_end;
    for (unsigned int i = 0; i < count; i++)
        calc += 4ull * fw_be32(fw + QE_FW_MICROCODE_OFF + QE_FW_UCODE_SIZE * i + QE_UC_COUNT_OFF);
    if (calc + 4 > 0xffffffffull) {
        pr_err("qe-firmware: invalid data\n");
        return -EINVAL;
    }
    if (length != calc + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    // The checksum covers everything before the final word, which holds the expected value.
    if (crc32_le(0, fw, (size_t)calc) != fw_be32(fw + calc)) {
        pr_err("qe-firmware: firmware CRC is invalid\n");
        return -EIO;
    }
    // Each descriptor's code lies between the table and the CRC.
    for (unsigned int i = 0; i < count; i++) {
        const u8 *uc = fw + QE_FW_MICROCODE_OFF + QE_FW_UCODE_SIZE * i;
        u64 code = fw_be32(uc + QE_UC_CODE_OFF);
        u64 words = fw_be32(uc + QE_UC_COUNT_OFF);
        // Offset zero marks a descriptor without code; qe_upload_firmware skips its code in the
        // same way.
        if (!code)
            continue;
        if (code < table_end || code + 4 * words > calc) {
            pr_err("qe-firmware: invalid data\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Relies on qe_firmware_check for the code offset and word count, as it checks neither itself.
static void qe_upload_microcode(const u8 *fw, const u8 *uc)
{
    const char *id = reinterpret_cast<const char *>(uc);
    u8 major = uc[QE_UC_MAJOR_OFF], minor = uc[QE_UC_MAJOR_OFF + 1], rev = uc[QE_UC_MAJOR_OFF + 2];
    if (major || minor || rev)
        pr_info("qe-firmware: uploading microcode '%.32s' version %u.%u.%u\n", id, major, minor, rev);
    else
        pr_info("qe-firmware: uploading microcode '%.32s'\n", id);
    // The address is written once. With the auto-increment flag set, the repeated writes to
    // QE_IRAM_IDATA below fill successive words.
    qe_wr32(QE_IRAM_IADD, fw_be32(uc + QE_UC_IRAM_OFF) | QE_IRAM_IADD_AIE | QE_IRAM_IADD_BADDR);
    const u8 *code = fw + fw_be32(uc + QE_UC_CODE_OFF);
    u32 words = fw_be32(uc + QE_UC_COUNT_OFF);
    for (u32 i = 0; i < words; i++)
        qe_wr32(QE_IRAM_IDATA, fw_be32(code + 4 * i));
    // Signalled last, after all the code words are in place.
    qe_wr32(QE_IRAM_IREADY, QE_IRAM_READY);
}

// Checks the image, then records its description, then loads code, traps and the ECCR word for
// each descriptor. The image is checked before the mapping, so a bad one is reported as such even
// without an engine. The buffer must hold as many bytes as its length field states.
int qe_upload_firmware(const void *firmware)
{
    const u8 *fw = static_cast<const u8 *>(firmware);
    if (!fw) {
        pr_err("qe-firmware: invalid pointer\n");
        return -EINVAL;
    }
    // The image's own length bounds every read.
    int ret = qe_firmware_check(fw, fw_be32(fw));
    if (ret)
        return ret;
    if (!qe_immr)
        return -ENODEV;

    // Sets one bit when the image's split byte is zero; reading the register first preserves the
    // other bits.
    if (!fw[QE_FW_SPLIT_OFF])
        iowrite16be(ioread16be(qe_reg(QE_CP_CERCR)) | QE_CP_CERCR_CIR, qe_reg(QE_CP_CERCR));

    const char *id = reinterpret_cast<const char *>(fw + QE_FW_ID_OFF);
    u16 model = (u16)(fw[QE_FW_MODEL_OFF] << 8 | fw[QE_FW_MODEL_OFF + 1]);
    if (model)
        pr_info("qe-firmware: firmware '%.62s' for %u V%u.%u\n", id, model, fw[QE_FW_MAJOR_OFF],
                fw[QE_FW_MINOR_OFF]);
    else
        pr_info("qe-firmware: firmware '%.62s'\n", id);

    // The description is copied out of the image, so qe_get_firmware_info does not depend on the
    // caller keeping it.
    qe_fw_info *info = &qe_fw_info_data;
    memset(info, 0, sizeof(*info));
    // The id may fill its whole field without a terminator, so the length is bounded here and the
    // zero added afterwards.
    size_t idlen = strnlen(id, QE_FW_SPLIT_OFF - QE_FW_ID_OFF);
    memcpy(info->id, id, idlen);
    info->id[idlen] = 0;
    for (unsigned int i = 0; i < 8; i++)
        info->vtraps[i] = fw_be32(fw + QE_FW_VTRAPS_OFF + 4 * i);
    info->extended_modes = (u64)fw_be32(fw + QE_FW_EXTMODES_OFF) << 32 | fw_be32(fw + QE_FW_EXTMODES_OFF + 4);

    unsigned int count = fw[QE_FW_COUNT_OFF];
    for (unsigned int i = 0; i < count; i++) {
        const u8 *uc = fw + QE_FW_MICROCODE_OFF + QE_FW_UCODE_SIZE * i;
        if (fw_be32(uc + QE_UC_CODE_OFF))
            qe_upload_microcode(fw, uc);
        // Descriptor i belongs to the register block at the same index, one stride further on for
        // each step.
        unsigned int rsp = QE_RSP_BASE + QE_RSP_STRIDE * i;
        for (unsigned int j = 0; j < 16; j++) {
            // A zero trap word leaves its register as it was, whereas the ECCR word is written
            // even when it is zero.
            u32 trap = fw_be32(uc + QE_UC_TRAPS_OFF + 4 * j);
            if (trap)
                qe_wr32(rsp + 4 * j, trap);
        }
        qe_wr32(rsp + QE_RSP_ECCR, fw_be32(uc + QE_UC_ECCR_OFF));
    }
    qe_firmware_uploaded = true;
    return 0;
}

// Returns a pointer to static data, which the caller must not free, or null when no firmware is
// known. The device tree is searched on the first call that finds no upload; a later upload still
// makes the description available.
qe_fw_info *qe_get_firmware_info()
{
    if (qe_firmware_uploaded)
        return &qe_fw_info_data;
    if (qe_firmware_info_read)
        return nullptr;
    qe_firmware_info_read = true;
    of_node *qe = qe_get_device_node();
    if (!qe)
        return nullptr;
    of_node *fw = of_get_child_by_name(qe, "firmware");
    if (!fw)
        return nullptr;
    // The boot loader loaded the microcode.
    qe_firmware_uploaded = true;
    qe_fw_info *info = &qe_fw_info_data;
    memset(info, 0, sizeof(*info));
    int len;
    const char *id = static_cast<const char *>(of_get_property(fw, "id", &len));
    if (id && len > 0) {
        // Copies at most 63 bytes, leaving room for the terminator even when the property has
        // none.
        size_t n = (size_t)len < 63 ? (size_t)len : 63;
        memcpy(info->id, id, n);
        info->id[n] = 0;
    }
    u64 modes;
    // A missing property leaves the zero from the memset.
    if (!of_property_read_u64(fw, "extended-modes", &modes))
        info->extended_modes = modes;
    (void)of_property_read_u32_array(fw, "virtual-traps", info->vtraps, 8);
    return info;
}

// --- Start-up --------------------------------------------------------------

int qe_engine_reset()
{
    if (!qe_map())
        return -ENODEV;
    qe_snums_init();
    (void)qe_issue_cmd(QE_RESET, QE_CR_SUBBLOCK_INVALID, QE_CR_PROTOCOL_UNSPECIFIED, 0);
    (void)cpm_muram_setup();
    // Allocated on the first successful pass only: 1024 bytes aligned to 4096, kept across later
    // resets.
    if (qe_sdma_buf_offset < 0) {
        qe_sdma_buf_offset = cpm_muram_alloc(1024, 4096);
        if (qe_sdma_buf_offset < 0) {
            // Without its error buffers the engine must not run.
            pr_err("sdma init failed!\n");
            iounmap(qe_immr);
            // Clearing the pointer makes later commands return 0 and uploads -ENODEV, and lets
            // qe_map map the block afresh on another attempt.
            qe_immr = nullptr;
            return -ENOMEM;
        }
    }
    // The register takes the masked offset that the allocator returned, not a kernel pointer.
    qe_wr32(QE_SDMA_SDEBCR, (u32)qe_sdma_buf_offset & QE_SDEBCR_BA_MASK);
    qe_wr32(QE_SDMA_SDMR, QE_SDMR_GLB_1_MSK | (0x1 << QE_SDMR_CEN_SHIFT));
    return 0;
}

// Of the errors from the reset, just -ENOMEM is passed on; an engine that could not be mapped
// gives -ENODEV there and 0 here.
int qe_startup()
{
    if (!of_find_compatible_node(nullptr, nullptr, "fsl,qe"))
        return -ENODEV;
    int ret = qe_engine_reset();
    return ret == -ENOMEM ? ret : 0;
}
subsys_startup_call(qe_startup);
