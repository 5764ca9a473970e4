// The generic memory-mapped layer over a register model that logs every
// write: bit and byte orders, widths, the order of value and direction,
// set/clear registers and the two direction registers kept in agreement.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <asm/io.h>
#include <morvu/gpio_driver.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>

namespace {

// A register that was never written reads as 0, because the map creates it on first access. Tests
// that preset regs directly leave nothing in writes, so the log holds just what the driver wrote.
struct reg_model {
    std::map<phys_addr_t, u32> regs;
    std::vector<std::pair<phys_addr_t, u32>> writes;
};
reg_model model;

u32 rd32(phys_addr_t a) { return model.regs[a]; }
void wr32(phys_addr_t a, u32 v)
{
    model.regs[a] = v;
    model.writes.push_back({a, v});
}
// The width only narrows the value. Registers are not split into bytes, so a byte read at 0x101
// does not see part of the word at 0x100.
u8 rd8(phys_addr_t a) { return (u8)model.regs[a]; }
// Narrow writes go through wr32 to land in the same log, in order with the others.
void wr8(phys_addr_t a, u8 v) { wr32(a, v); }
u16 rd16(phys_addr_t a) { return (u16)model.regs[a]; }
void wr16(phys_addr_t a, u16 v) { wr32(a, v); }

seam_mmio_model mmio = {rd32, wr32, rd8, wr8, rd16, wr16};

constexpr phys_addr_t DAT = 0x100, SET = 0x104, CLR = 0x108, DIRO = 0x10c, DIRI = 0x110;
// Adds the seam's offset to form the pointer the driver uses; the model and the log then see the
// plain address, such as 100 for DAT.
void *at(phys_addr_t p) { return reinterpret_cast<void *>(SEAM_MMIO_OFFSET + p); }

struct GpioMmio : ::testing::Test {
    seam_mmio_model *saved = nullptr;
    gpio_chip gc{};
    void SetUp() override
    {
        saved = seam_mmio;
        seam_mmio = &mmio;
        // Emptied before each test calls bgpio_init, which itself reads registers and may write
        // them.
        model = {};
        seam_log_clear();
    }
    void TearDown() override { seam_mmio = saved; }
    // Renders the log in write order as hexadecimal address=value pairs, so one string comparison
    // checks addresses, values and sequence together.
    std::string writes()
    {
        std::string s;
        char buf[40];
        for (auto &w : model.writes) {
            snprintf(buf, sizeof(buf), "%s%x=%x", s.empty() ? "" : " ", (unsigned)w.first, w.second);
            s += buf;
        }
        return s;
    }
};

TEST_F(GpioMmio, big_endian_bit_order_puts_line_0_at_the_top)
{
    ASSERT_EQ(bgpio_init(&gc, nullptr, 4, at(DAT), nullptr, nullptr, at(DIRO), nullptr,
                         BGPIO_BE_BIT_ORDER | BGPIO_BE_BYTE_ORDER),
              0);
    EXPECT_EQ(gc.ngpio, 32);
    EXPECT_EQ(gc.base, -1);
    EXPECT_EQ(gc.direction_output(&gc, 0, 1), 0);
    EXPECT_EQ(gc.direction_output(&gc, 31, 1), 0);
    // The value goes out before the direction.
    EXPECT_EQ(writes(), "100=80000000 10c=80000000 100=80000001 10c=80000001");
    model.regs[DAT] = 0x00000001;
    EXPECT_EQ(gc.get(&gc, 31), 1);
    EXPECT_EQ(gc.get(&gc, 0), 0);
    model.regs[DAT] = 0x84000000;
    EXPECT_EQ(gc.get(&gc, 0), 1);
    EXPECT_EQ(gc.get(&gc, 5), 1);
    EXPECT_EQ(gc.get(&gc, 4), 0);
    // A reader put in after set-up is the one a get goes through.
    gc.read_reg = [](void *) -> unsigned long { return 0x08000000; };
    EXPECT_EQ(gc.get(&gc, 4), 1);
    EXPECT_EQ(gc.get(&gc, 0), 0);
    // Goes back to a reader that matches the big-endian byte order given at set-up, before the
    // register model is used again.
    gc.read_reg = [](void *reg) -> unsigned long { return ioread32be(reg); };
    model.regs[DAT] = 0x00000001;
    EXPECT_EQ(gc.get_direction(&gc, 0), 0);
    EXPECT_EQ(gc.get_direction(&gc, 5), 1);
    unsigned long mask = 1ul << 0 | 1ul << 31, bits = 0;
    EXPECT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
    EXPECT_EQ(bits, 1ul << 31);
    EXPECT_EQ(gc.request(&gc, 31), 0);
    EXPECT_EQ(gc.request(&gc, 32), -EINVAL);
}

TEST_F(GpioMmio, widths_other_than_powers_of_two_up_to_four_are_refused_quietly)
{
    // 0 and 3 are not powers of two; 8 is one but is wider than the four bytes allowed.
    for (unsigned long sz : {0ul, 3ul, 8ul}) {
        gpio_chip c{};
        EXPECT_EQ(bgpio_init(&c, nullptr, sz, at(DAT), nullptr, nullptr, nullptr, nullptr, 0), -EINVAL) << sz;
    }
    gpio_chip c{};
    // The width is fine here, so the refusal comes from the missing data register.
    EXPECT_EQ(bgpio_init(&c, nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL);
    EXPECT_STREQ(seam_log(), "");
}

TEST_F(GpioMmio, direction_before_value_when_asked)
{
    ASSERT_EQ(bgpio_init(&gc, nullptr, 4, at(DAT), nullptr, nullptr, at(DIRO), nullptr,
                         BGPIO_BE_BYTE_ORDER | BGPIO_DIR_BEFORE_VALUE),
              0);
    EXPECT_EQ(gc.direction_output(&gc, 2, 1), 0);
    EXPECT_EQ(writes(), "10c=4 100=4");
    model.writes.clear();
    EXPECT_EQ(gc.direction_input(&gc, 2), 0);
    EXPECT_EQ(writes(), "10c=0");
}

TEST_F(GpioMmio, both_direction_registers_are_made_to_agree)
{
    model.regs[DIRO] = 0x0000000f;
    ASSERT_EQ(bgpio_init(&gc, nullptr, 4, at(DAT), nullptr, nullptr, at(DIRO), at(DIRI), BGPIO_BE_BYTE_ORDER), 0);
    EXPECT_EQ(writes(), "110=fffffff0");
    model.writes.clear();
    EXPECT_EQ(gc.direction_input(&gc, 0), 0);
    EXPECT_EQ(writes(), "110=fffffff1 10c=e");
}

TEST_F(GpioMmio, set_and_clear_registers_take_no_shadow)
{
    ASSERT_EQ(bgpio_init(&gc, nullptr, 4, at(DAT), at(SET), at(CLR), nullptr, nullptr, BGPIO_BE_BYTE_ORDER), 0);
    gc.set(&gc, 3, 1);
    gc.set(&gc, 3, 0);
    unsigned long mask = 0x11, bits = 0x01;
    gc.set_multiple(&gc, &mask, &bits);
    EXPECT_EQ(writes(), "104=8 108=8 104=1 108=10");
    EXPECT_EQ(mask, 0x11ul) << "the caller's mask stays";
    // No direction register: output is just a set.
    model.writes.clear();
    EXPECT_EQ(gc.direction_output(&gc, 1, 1), 0);
    EXPECT_EQ(writes(), "104=2");
    EXPECT_EQ(gc.get_direction, nullptr);
}

TEST_F(GpioMmio, set_register_alone_keeps_and_reads_the_shadow)
{
    // The two registers start with different contents so that the shadow's source can be told
    // apart: 0x80 can only come from SET.
    model.regs[SET] = 0x80;
    model.regs[DAT] = 0x01;
    ASSERT_EQ(bgpio_init(&gc, nullptr, 4, at(DAT), at(SET), nullptr, at(DIRO), nullptr,
                         BGPIO_BE_BYTE_ORDER | BGPIO_READ_OUTPUT_FROM_SET),
              0);
    EXPECT_EQ(gc.bgpio_data, 0x80ul) << "the shadow starts from the set register";
    EXPECT_EQ(gc.direction_output(&gc, 1, 1), 0);
    EXPECT_EQ(writes(), "104=82 10c=2");
    // Outputs are read from the set register, inputs from the data register.
    model.regs[SET] = 0x0;
    // The register was changed behind the driver while the shadow still has bit 1 set, so a 0
    // proves that the get reads the register.
    EXPECT_EQ(gc.get(&gc, 1), 0);
    EXPECT_EQ(gc.get(&gc, 0), 1);
    unsigned long mask = 0x3, bits = 0;
    EXPECT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
    EXPECT_EQ(bits, 0x1ul);
}

TEST_F(GpioMmio, byte_order_and_narrow_widths)
{
    ASSERT_EQ(bgpio_init(&gc, nullptr, 2, at(DAT), nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(gc.ngpio, 16);
    gc.set(&gc, 0, 1);
    EXPECT_EQ(writes(), "100=100") << "little-endian halfword: bit 0 in the second byte";
    gpio_chip c8{};
    model.writes.clear();
    ASSERT_EQ(bgpio_init(&c8, nullptr, 1, at(DAT), nullptr, nullptr, nullptr, nullptr, BGPIO_NO_OUTPUT), 0);
    EXPECT_EQ(c8.ngpio, 8);
    // The set operation can be called on an input-only block but must have no effect; asking for
    // output reports the refusal.
    c8.set(&c8, 0, 1);
    EXPECT_EQ(c8.direction_output(&c8, 0, 1), -EINVAL);
    EXPECT_EQ(c8.direction_input(&c8, 0), 0);
    EXPECT_EQ(writes(), "") << "an input-only block writes nothing";
}

} // namespace
