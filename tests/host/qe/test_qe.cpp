// The engine core over the register model: commands and their timeout,
// the firmware checks and upload, clock names, generator programming,
// thread numbers and start-up.
#include "qe/qe_fixture.h"
#include <morvu/errno.h>

using namespace qetest;
using qemodel::firmware;
using qemodel::microcode;

namespace {

// Calls the engine's entry points and checks their return codes, the log and the registers and
// writes recorded by the model. Start-up issues a command and writes registers itself, so tests
// clear the records they are about to compare. The firmware tests share one two-descriptor image
// and alter or cut it for each case. State persists within a test, so a test that starts over with
// another tree calls reset_qe_state() before load().
struct Qe : qe_fixture {};

TEST_F(Qe, command_words_follow_the_opcode_kind)
{
    start();
    m.commands.clear();
    m.command_data.clear();
    // The flag clears on the third read after each command, so a result of 1 needs real polling.
    m.busy_polls = 3;
    EXPECT_EQ(qe_issue_cmd(QE_ASSIGN_PAGE, 0x88, 0, 0x1234), 1);
    EXPECT_EQ(qe_issue_cmd(QE_ASSIGN_RISC, 0x89, 0x3, 0), 1);
    // Adding 4 << 21 (0x00800000) moves the subblock code from 0x02000000 to 0x02800000, the value
    // expected below.
    EXPECT_EQ(qe_issue_cmd(QE_INIT_TX_RX, QE_CR_SUBBLOCK_UCCFAST1 + (4u << 21), QE_CR_PROTOCOL_ETHERNET, 7), 1);
    EXPECT_EQ(qe_issue_cmd(QE_RESTART_TX, QE_CR_SUBBLOCK_USB, 0x2, 0), 1);
    ASSERT_EQ(m.commands.size(), 4u);
    // The place of each argument depends on the command. Both assign opcodes put the second
    // argument at bit 17, and the RISC one puts the third at bit 8. Otherwise the protocol goes to
    // bit 6, or to bit 4 for the USB subblock. The first word is thus 0x01110012. The model
    // records a word before it clears the busy flag, so 0x00010000 shows in all four.
    EXPECT_EQ(m.commands[0], 0x12u | 0x88u << 17 | 0x00010000u);
    EXPECT_EQ(m.command_data[0], 0x1234u) << "the data register is written first";
    EXPECT_EQ(m.commands[1], 0x10u | 0x89u << 17 | 0x3u << 8 | 0x00010000u);
    EXPECT_EQ(m.commands[2], 0x02800000u | 0x0cu << 6 | 0x00010000u);
    EXPECT_EQ(m.command_data[2], 7u);
    EXPECT_EQ(m.commands[3], 0x06u | 0x03200000u | 0x2u << 4 | 0x00010000u);
}

TEST_F(Qe, command_that_never_completes_returns_0_after_the_deadline)
{
    start();
    // With -1 the model never clears the flag, so only the deadline can end the polling. Each read
    // costs 1000 ns, which makes 100 microseconds about 100 reads and leaves a margin of ten.
    m.busy_polls = -1;
    long long before = m.now_ns;
    // The result is 1 for success and 0 for failure, unlike the calls here that return 0 or a
    // negative errno.
    EXPECT_EQ(qe_issue_cmd(QE_GRACEFUL_STOP_TX, QE_CR_SUBBLOCK_UCCFAST1, QE_CR_PROTOCOL_ETHERNET, 0), 0);
    EXPECT_GE(m.now_ns - before, 100000) << "polled for the whole 100 microseconds";
    EXPECT_LE(m.now_ns - before, 110000) << "and not much longer";
    EXPECT_TRUE(m.get32(0x100) & 0x00010000u) << "the busy flag is left as it is";
}

TEST_F(Qe, startup_resets_the_engine_and_points_the_sdma_at_its_buffer)
{
    start();
    ASSERT_FALSE(m.commands.empty());
    EXPECT_EQ(m.commands[0], 0x80010000u);
    EXPECT_EQ(qe_sdma_buf_offset, 0) << "the first 4096-aligned kilobyte of a fresh pool";
    EXPECT_EQ(m.get32(0x4044), 0u);
    EXPECT_EQ(m.get32(0x4004), 0x80002000u);
    // The SDMA buffer holds offsets 0 to 1023, and 1024 already meets the alignment of 8.
    EXPECT_EQ(cpm_muram_alloc(16, 8), 1024) << "the SDMA kilobyte stays taken";
    EXPECT_EQ(qe_get_num_of_risc(), 2u);
}

TEST_F(Qe, startup_without_an_engine_node_is_enodev)
{
    tree_opts o;
    o.with_qe = false;
    load(o);
    EXPECT_EQ(qe_startup(), -ENODEV);
    EXPECT_EQ(qe_immr, nullptr);
    EXPECT_EQ(qe_get_num_of_risc(), 0u);
    // With no mapping the command reports the same 0 as a timeout.
    EXPECT_EQ(qe_issue_cmd(QE_RESET, 0, 0, 0), 0);
}

TEST_F(Qe, sdma_buffer_that_does_not_fit_leaves_the_engine_unavailable)
{
    tree_opts o;
    // 0x200 is 512 bytes, less than the kilobyte the SDMA buffer takes, so the pool exists but the
    // allocation fails.
    o.muram_size = "0x200";
    load(o);
    EXPECT_EQ(qe_startup(), -ENOMEM);
    EXPECT_TRUE(logged("sdma init failed!"));
    EXPECT_EQ(qe_immr, nullptr);
    EXPECT_EQ(m.get32(0x4004), 0u) << "SDMA never enabled";
}

// --- Firmware --------------------------------------------------------------

firmware two_risc_image()
{
    // The image takes 0x7c bytes of header, 2 * 120 of descriptors and 5 * 4 of code, 384 in all,
    // and the CRC brings it to 388. The cases that damage offsets depend on these sizes.
    firmware f;
    f.model = 0x8323;
    f.major = 1;
    f.minor = 2;
    // The two halves differ, so swapped words would show.
    f.extended_modes = 0x0000000100000002ull;
    for (int i = 0; i < 8; i++)
        f.vtraps[i] = 0x100 + i;
    microcode a;
    a.id = "ucode-a";
    a.iram_offset = 0x40;
    a.code = {0xdeadbeef, 0x01020304, 0xcafef00d};
    a.traps[0] = 0x1000;
    a.traps[5] = 0x2000;
    a.eccr = 0x77;
    a.major = 3;
    a.minor = 1;
    microcode b;
    b.id = "traps-only";
    b.code = {0x11111111, 0x22222222};
    // The two words still count towards the image length, but the offset field is zero. Nothing is
    // uploaded for this descriptor, yet its traps and eccr are still programmed.
    b.code_offset_zero = true;
    b.traps[15] = 0x3000;
    b.eccr = 0x88;
    f.ucode = {a, b};
    return f;
}

TEST_F(Qe, valid_image_uploads_code_then_programs_traps_of_every_risc)
{
    start();
    std::vector<u8> img = two_risc_image().build();
    m.writes.clear();
    ASSERT_EQ(qe_upload_firmware(img.data()), 0);
    // 33571 is the model 0x8323 in decimal.
    EXPECT_TRUE(logged("qe-firmware: firmware 'test-fw' for 33571 V1.2\n"));
    EXPECT_TRUE(logged("qe-firmware: uploading microcode 'ucode-a' version 3.1.0\n"));
    EXPECT_FALSE(logged("traps-only")) << "a descriptor without code is not uploaded";
    // One address write, three data words and the ready write. The list is not cleared after
    // start(), so this also shows that start-up wrote none of these registers.
    ASSERT_EQ(m.iram.size(), 5u);
    EXPECT_EQ(m.iram[0].reg, 0x000u);
    EXPECT_EQ(m.iram[0].value, 0x40u | 0x80080000u);
    EXPECT_EQ(m.iram[1].value, 0xdeadbeefu);
    EXPECT_EQ(m.iram[2].value, 0x01020304u);
    EXPECT_EQ(m.iram[3].value, 0xcafef00du);
    EXPECT_EQ(m.iram[4].reg, 0x00cu);
    EXPECT_EQ(m.iram[4].value, 0x80000000u);
    // Trap j of RISC i is at 0x4100 + 0x100 * i + 4 * j, so trap 15 of RISC 1 is at 0x423c. The
    // eccr word is at 0xf0 in the same block.
    EXPECT_EQ(m.get32(0x4100), 0x1000u);
    EXPECT_EQ(m.get32(0x4100 + 4 * 5), 0x2000u);
    EXPECT_EQ(m.get32(0x41f0), 0x77u);
    EXPECT_EQ(m.get32(0x4200 + 4 * 15), 0x3000u) << "RISC 1's trap from the code-less descriptor";
    EXPECT_EQ(m.get32(0x42f0), 0x88u);
    int trap_writes = 0;
    // A low byte under 0x40 picks the sixteen trap words of either block and leaves out eccr at
    // 0xf0. Traps 0 and 5 of the first descriptor and 15 of the second make three.
    for (auto &w : m.writes)
        if (w.first >= 0x4100 && w.first < 0x4300 && (w.first & 0xff) < 0x40)
            trap_writes++;
    EXPECT_EQ(trap_writes, 3) << "zero traps are not written";
    EXPECT_EQ(m.get16(0x138) & 0x0800, 0x0800) << "shared microcode RAM";

    // After an upload the information comes from the image, not from the tree's firmware node,
    // whose id is "boot-loaded-ucode".
    qe_fw_info *info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "test-fw");
    EXPECT_EQ(info->vtraps[7], 0x107u);
    EXPECT_EQ(info->extended_modes, 0x0000000100000002ull);
}

TEST_F(Qe, split_image_without_model_logs_the_short_line)
{
    start();
    firmware f = two_risc_image();
    // A zero model drops the model and version from the firmware line, and a zero major and minor
    // drop the version from the microcode line.
    f.model = 0;
    f.split = 1;
    f.ucode[0].major = f.ucode[0].minor = 0;
    std::vector<u8> img = f.build();
    ASSERT_EQ(qe_upload_firmware(img.data()), 0);
    EXPECT_TRUE(logged("qe-firmware: firmware 'test-fw'\n"));
    EXPECT_TRUE(logged("qe-firmware: uploading microcode 'ucode-a'\n"));
    EXPECT_EQ(m.get16(0x138) & 0x0800, 0);
}

// damage is a plain function pointer, so the lambdas in the table cannot capture anything.
struct bad_image {
    const char *name;
    void (*damage)(std::vector<u8> &);
    int err;
    const char *text;
};

void put32(std::vector<u8> &b, size_t off, u32 v) { oftest::put_be32(b, off, v); }

// Cases that leave the CRC stale but expect another error show that their check comes before the
// CRC. The "crc" case flips a bit at byte 80 of descriptor 1, inside trap 12, where no structural
// check would notice it.
const bad_image bad_images[] = {
    {"magic", [](std::vector<u8> &b) { b[5] = 'X'; }, -EPERM, "qe-firmware: not a microcode\n"},
    {"version", [](std::vector<u8> &b) { b[7] = 2; }, -EPERM, "qe-firmware: unsupported version\n"},
    {"count0", [](std::vector<u8> &b) { b[0x47] = 0; }, -EINVAL, "qe-firmware: invalid data\n"},
    {"count5", [](std::vector<u8> &b) { b[0x47] = 5; }, -EINVAL, "qe-firmware: invalid data\n"},
    // One word short, with a CRC that is wrong too: the length is checked first.
    {"short", [](std::vector<u8> &b) { put32(b, 0, (u32)b.size() - 4); b[b.size() - 1] ^= 1; }, -EPERM,
     "qe-firmware: invalid length\n"},
    {"long", [](std::vector<u8> &b) { b.resize(b.size() + 4); put32(b, 0, (u32)b.size()); }, -EPERM,
     "qe-firmware: invalid length\n"},
    {"crc", [](std::vector<u8> &b) { b[0x7c + 200] ^= 0x40; }, -EIO, "qe-firmware: firmware CRC is invalid\n"},
    // Code that starts inside the descriptor table, with a valid CRC.
    {"code_in_table",
     [](std::vector<u8> &b) {
         // 0x6c is the code offset field of descriptor 0. The value 0x7c is nonzero, aligned and
         // inside the image, so only a lower bound at the end of the table, 364, refuses it.
         put32(b, 0x7c + 0x6c, 0x7c);
         // Without a new CRC the image would stop at -EIO and never reach the bounds check.
         firmware::seal(b);
     },
     -EINVAL, "qe-firmware: invalid data\n"},
    // Code that runs into the CRC: descriptor 0 takes descriptor 1's offset
    // plus its own three words.
    {"code_past_end",
     [](std::vector<u8> &b) {
         // The code would start at 376 and end at 388. That is exactly the image length, so the
         // limit has to be 384, where the CRC begins.
         put32(b, 0x7c + 0x6c, 0x7c + 240 + 12);
         firmware::seal(b);
     },
     -EINVAL, "qe-firmware: invalid data\n"},
    // Word counts whose byte total wraps 32 bits back onto the real length.
    {"count_wraps",
     [](std::vector<u8> &b) {
         // 0x40000003 words are 0x10000000c bytes, which 32 bits cut to 12, the true size. A
         // 32-bit sum would still match the length field.
         put32(b, 0x7c + 0x68, 0x40000003);
         firmware::seal(b);
     },
     -EINVAL, "qe-firmware: invalid data\n"},
};

TEST_F(Qe, damaged_images_are_refused_before_any_write)
{
    start();
    for (const bad_image &c : bad_images) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh image, so no damage carries over.
        std::vector<u8> img = two_risc_image().build();
        c.damage(img);
        seam_log_clear();
        m.writes.clear();
        m.iram.clear();
        EXPECT_EQ(qe_upload_firmware(img.data()), c.err);
        EXPECT_TRUE(logged(c.text)) << seam_log();
        EXPECT_EQ(strstr(seam_log(), "qe-firmware:"), strstr(seam_log(), c.text)) << "one message only";
        EXPECT_TRUE(m.writes.empty());
        EXPECT_TRUE(m.iram.empty());
    }
    EXPECT_EQ(qe_upload_firmware(nullptr), -EINVAL);
    EXPECT_TRUE(logged("qe-firmware: invalid pointer\n"));
}

TEST_F(Qe, checker_reads_nothing_past_the_bytes_it_is_given)
{
    std::vector<u8> img = two_risc_image().build();
    // The cuts fall before the first byte, before the version byte, before the count byte, inside
    // the descriptor table (256 of 364) and one byte short of the full CRC.
    for (size_t n : {size_t(0), size_t(7), size_t(0x47), size_t(0x100), img.size() - 1}) {
        SCOPED_TRACE(n);
        std::vector<u8> part(img.begin(), img.begin() + (long)n);
        // An exact-size heap copy: the sanitizer catches any read beyond.
        std::unique_ptr<u8[]> heap(new u8[n ? n : 1]);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n)
            memcpy(heap.get(), part.data(), n);
        EXPECT_EQ(qe_firmware_check(heap.get(), n), -EPERM);
    }
    EXPECT_EQ(qe_firmware_check(img.data(), img.size()), 0);
}

TEST_F(Qe, firmware_info_comes_from_the_tree_once)
{
    // No start() is needed, because this information is read from the tree alone.
    qe_fw_info *info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "boot-loaded-ucode");
    EXPECT_EQ(info->extended_modes, 0x0000000100000002ull);
    EXPECT_EQ(info->vtraps[0], 1u);
    EXPECT_EQ(info->vtraps[7], 8u);
    EXPECT_EQ(qe_get_firmware_info(), info);

    // The first answer is cached, so without this reset the call below would still return it.
    reset_qe_state();
    tree_opts o;
    o.with_qe = false;
    load(o);
    EXPECT_EQ(qe_get_firmware_info(), nullptr);
}

// --- Clocks ----------------------------------------------------------------

TEST_F(Qe, clock_names)
{
    // Numbers 1 to 16 are the generators and 17 to 40 the external clocks, so CLK24 is 16 + 24 =
    // 40. 43 is the answer for an unknown name. Case is ignored for "none", "brg" and "clk" but
    // not for the pin names, and trailing text as in "brg3x" is refused.
    struct {
        const char *name;
        int id;
    } cases[] = {
        {"none", 0}, {"NONE", 0}, {"BRG16", 16}, {"brg16", 16}, {"brg1", 1}, {"brg17", 43}, {"brg0", 43},
        {"brg", 43}, {"brg3x", 43}, {"CLK24", 40}, {"clk1", 17}, {"clk0", 43}, {"clk25", 43},
        {"tsync_pin", 42}, {"rsync_pin", 41}, {"TSYNC_PIN", 43}, {"", 43}, {"bogus", 43},
    };
    for (auto &c : cases)
        EXPECT_EQ((int)qe_clock_source(c.name), c.id) << c.name;
}

TEST_F(Qe, brg_frequency_is_rounded_to_whole_kilohertz)
{
    // A remainder modulo 1000 below 5 rounds down and one above 995 rounds up. Anything from 5 to
    // 995 keeps the exact value.
    struct {
        u32 tree, clk;
    } cases[] = {
        {133333667, 133333667}, {99999998, 100000000}, {100000003, 100000000}, {100000004, 100000000},
        {100000005, 100000005}, {100000995, 100000995}, {100000996, 100001000},
    };
    for (auto &c : cases) {
        // Zero means not yet read, so each case goes back to the tree.
        qe_brg_clk = 0;
        set_u32("/qe@e0100000", "brg-frequency", c.tree);
        EXPECT_EQ(qe_get_brg_clk(), c.clk) << c.tree;
    }
    set_u32("/qe@e0100000", "brg-frequency", 5000);
    EXPECT_EQ(qe_get_brg_clk(), 100001000u) << "cached after the first read";
}

TEST_F(Qe, generator_divisors_and_divide_by_16)
{
    start();
    // Filling the cache by hand sets the input clock without touching the tree.
    qe_brg_clk = 4096000;
    ASSERT_EQ(qe_setbrg(QE_BRG1, 1000, 1), 0);
    // The register holds the divisor less one, shifted left by one: 4096000 / 1000 is 4096, stored
    // as 4095.
    EXPECT_EQ(m.get32(0x640), (4095u << 1) | 0x10000u) << "4096 is not divided";
    qe_brg_clk = 4097000;
    ASSERT_EQ(qe_setbrg(QE_BRG16, 1000, 1), 0);
    EXPECT_EQ(m.get32(0x640 + 4 * 15), (255u << 1) | 1u | 0x10000u) << "4097 becomes 256 with divide-by-16";
    qe_brg_clk = 16000000;
    ASSERT_EQ(qe_setbrg(QE_BRG3, 9600, 16), 0);
    // The multiplier scales the rate: 16000000 / 153600 is 104 in whole numbers, stored as 103.
    EXPECT_EQ(m.get32(0x640 + 8), ((16000000u / (9600 * 16) - 1) << 1) | 0x10000u);

    u32 before = m.get32(0x640);
    EXPECT_EQ(qe_setbrg(QE_CLK_NONE, 1000, 1), -EINVAL);
    EXPECT_EQ(qe_setbrg(QE_CLK1, 1000, 1), -EINVAL);
    EXPECT_EQ(qe_setbrg(QE_BRG1, 0, 1), -EINVAL);
    EXPECT_EQ(qe_setbrg(QE_BRG1, 1000, 0), -EINVAL);
    // The clock is still 16 MHz here, so the quotient is 0, and taking one off would wrap.
    EXPECT_EQ(qe_setbrg(QE_BRG1, 20000000, 1), -EINVAL) << "a clock below the rate has no divisor";
    EXPECT_EQ(m.get32(0x640), before);
}

// --- Thread numbers --------------------------------------------------------

TEST_F(Qe, default_pool_runs_out_after_28)
{
    start();
    ASSERT_EQ(qe_get_num_of_snums(), 28u);
    static const u8 first[] = {0x04, 0x05, 0x0c, 0x0d};
    std::vector<int> got;
    for (int i = 0; i < 28; i++)
        got.push_back(qe_get_snum());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(got[i], first[i]);
    EXPECT_EQ(got[27], 0xe9);
    EXPECT_EQ(qe_get_snum(), -EBUSY);
    // Two numbers are returned but only one can be had again, which shows that 0x42 was ignored
    // and not added to the pool.
    qe_put_snum(0x99);
    qe_put_snum(0x42); // not in the table
    EXPECT_EQ(qe_get_snum(), 0x99);
    EXPECT_EQ(qe_get_snum(), -EBUSY);
}

TEST_F(Qe, pool_size_from_the_tree)
{
    // Numbers in square brackets are hex bytes, so 10 is 0x10. An explicit list overrides the
    // count, no property at all means 28, and an unsupported count leaves the pool empty while
    // start-up still succeeds.
    struct {
        const char *prop;
        unsigned int count;
        int first, last;
    } cases[] = {
        {"fsl,qe-num-snums = <46>;", 46, 0x04, 0x81},
        {"fsl,qe-num-snums = <76>;", 76, 0x04, 0xfd},
        {"", 28, 0x04, 0xe9},
        {"fsl,qe-snums = [10 20 30];", 3, 0x10, 0x30},
        {"fsl,qe-snums = [10 20 30]; fsl,qe-num-snums = <76>;", 3, 0x10, 0x30},
        {"fsl,qe-num-snums = <30>;", 0, -EBUSY, -EBUSY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.prop);
        // Drops the previous round's pool and thread numbers before the engine is started again.
        reset_qe_state();
        seam_log_clear();
        tree_opts o;
        o.qe_extra = c.prop;
        load(o);
        ASSERT_EQ(qe_startup(), 0);
        EXPECT_EQ(qe_get_num_of_snums(), c.count);
        // With a count of 0 the loop does not run, so first and last both stay -EBUSY.
        int first = qe_get_snum(), last = first;
        for (unsigned int i = 1; i < c.count; i++)
            last = qe_get_snum();
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(qe_get_snum(), -EBUSY);
        EXPECT_EQ(logged("QE: unsupported value of fsl,qe-num-snums: 30\n"), c.count == 0);
    }
}

} // namespace
