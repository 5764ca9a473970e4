// Clock and sync routing of the UCCs and time-division multiplexers
// through the engine's clock-routing registers, and each UCC's type.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/errno.h>
#include <morvu/ucc_fast.h>

// Turns a clock or sync choice into a small code and writes it into the field that belongs to one
// UCC or TDM. Each routing call checks its numbers and qe_immr, looks the code up in a table,
// works out register and shift, and replaces just that field by read-modify-write. A source that
// the hardware field cannot select is refused before any register is touched. ucc_set_speed_type
// and ucc_set_qe_mux_mii_mng follow the same pattern with fixed fields.
static constexpr unsigned int ucc_base[UCC_MAX_NUM] = {0x2000, 0x3000, 0x2200, 0x3200,
                                                        0x2400, 0x3400, 0x2600, 0x3600};
constexpr unsigned int UCC_GUEMR = 0x90;
constexpr u32 QE_CMXGCR_MII_ENET_MNG = 0x00007000;
constexpr unsigned int QE_CMXGCR_MII_ENET_MNG_SHIFT = 12;

// Callers test qe_immr for null first; this only adds the offset.
static void *cmx_reg(unsigned int off) { return qe_immr + off; }

int ucc_set_qe_mux_mii_mng(unsigned int ucc_num)
{
    if (ucc_num > UCC_MAX_NUM - 1)
        return -EINVAL;
    if (!qe_immr)
        return -ENODEV; // no engine on this board
    // The register holds other fields too, so the whole read-modify-write stays under the lock.
    spin_lock_irqsave_guard guard(&cmxgcr_lock);
    u32 v = ioread32be(cmx_reg(QE_CMXGCR));
    // The field is three bits wide: UCC number 5 is stored as 0x5000.
    v = (v & ~QE_CMXGCR_MII_ENET_MNG) | (ucc_num << QE_CMXGCR_MII_ENET_MNG_SHIFT);
    iowrite32be(v, cmx_reg(QE_CMXGCR));
    return 0;
}


int ucc_set_speed_type(unsigned int ucc_num, int type)
{
    if (ucc_num > UCC_MAX_NUM - 1 || !qe_immr)
        return -EINVAL;
    u8 *guemr = qe_immr + ucc_base[ucc_num] + UCC_GUEMR;
    // Keeps the upper six bits, replaces the low two with type and sets 0x10. The type is not
    // masked, so it must fit in two bits.
    iowrite8((u8)((ioread8(guemr) & 0xfc) | (u8)type | 0x10), guemr);
    return 0;
}

// Route register 1..4 of a UCC, and the shift of its half.
static void get_cmxucr_reg(unsigned int ucc_num, unsigned int *reg, unsigned int *reg_num, unsigned int *shift)
{
    // Numbers 0 and 2 share register 1, 4 and 6 register 2, 1 and 3 register 3, 5 and 7 register
    // 4. The lower number of each pair takes the upper half: number 5 gives c = 3, so register 4
    // with shift 16.
    unsigned int c = ((ucc_num & 1) << 1) + (ucc_num > 3 ? 1 : 0);
    *reg = QE_CMXUCR1 + 4 * c;
    *reg_num = c + 1;
    *shift = (ucc_num & 2) ? 0 : 16;
}

int ucc_route_flag_set(unsigned int ucc_num, bool set, u32 mask)
{
    if (ucc_num > UCC_MAX_NUM - 1 || !qe_immr)
        return -EINVAL;
    unsigned int reg, reg_num, shift;
    get_cmxucr_reg(ucc_num, &reg, &reg_num, &shift);
    u32 v = ioread32be(cmx_reg(reg));
    // The mask is given as it would stand in the lower half; the shift moves it to this UCC's
    // half.
    v = set ? v | (mask << shift) : v & ~(mask << shift);
    iowrite32be(v, cmx_reg(reg));
    return 0;
}

// Source codes of each route register, indexed by clock.
struct route_code {
    qe_clock clock;
    int code;
};
// Each table lists what one register can select, so the same clock may have different codes:
// QE_CLK16 is 10 in registers 1 and 2 but 11 in 3 and 4.
static constexpr route_code route1[] = {
    {QE_BRG1, 1}, {QE_BRG2, 2}, {QE_BRG7, 3}, {QE_BRG8, 4}, {QE_CLK9, 5},
    {QE_CLK10, 6}, {QE_CLK11, 7}, {QE_CLK12, 8}, {QE_CLK15, 9}, {QE_CLK16, 10},
};
static constexpr route_code route2[] = {
    {QE_BRG5, 1}, {QE_BRG6, 2}, {QE_BRG7, 3}, {QE_BRG8, 4}, {QE_CLK13, 5},
    {QE_CLK14, 6}, {QE_CLK19, 7}, {QE_CLK20, 8}, {QE_CLK15, 9}, {QE_CLK16, 10},
};
static constexpr route_code route3[] = {
    {QE_BRG9, 1}, {QE_BRG10, 2}, {QE_BRG15, 3}, {QE_BRG16, 4}, {QE_CLK3, 5}, {QE_CLK4, 6},
    {QE_CLK17, 7}, {QE_CLK18, 8}, {QE_CLK7, 9}, {QE_CLK8, 10}, {QE_CLK16, 11},
};
static constexpr route_code route4[] = {
    {QE_BRG13, 1}, {QE_BRG14, 2}, {QE_BRG15, 3}, {QE_BRG16, 4}, {QE_CLK5, 5}, {QE_CLK6, 6},
    {QE_CLK21, 7}, {QE_CLK22, 8}, {QE_CLK7, 9}, {QE_CLK8, 10}, {QE_CLK16, 11},
};

template <size_t N>
static int find_code(const route_code (&table)[N], qe_clock clock)
{
    for (const route_code &r : table)
        if (r.clock == clock)
            return r.code;
    // Table codes start at 1, so -1 cannot be mistaken for one.
    return -1;
}

static int ucc_get_clk_source(unsigned int reg_num, qe_clock clock)
{
    switch (reg_num) {
    case 1: return find_code(route1, clock);
    case 2: return find_code(route2, clock);
    case 3: return find_code(route3, clock);
    case 4: return find_code(route4, clock);
    }
    return -1;
}

int ucc_route_clock(unsigned int ucc_num, qe_clock clock, int mode)
{
    if (ucc_num > UCC_MAX_NUM - 1 || (mode != COMM_DIR_RX && mode != COMM_DIR_TX) || !qe_immr)
        return -EINVAL;
    unsigned int reg, reg_num, shift;
    get_cmxucr_reg(ucc_num, &reg, &reg_num, &shift);
    int source = ucc_get_clk_source(reg_num, clock);
    if (source < 0)
        return -ENOENT;
    // The receive field lies four bits above the transmit field. For UCC number 0 receiving from
    // QE_CLK11, the shift is 16 + 4 and the code 7, which stores 0x700000.
    if (mode == COMM_DIR_RX)
        shift += 4;
    u32 v = ioread32be(cmx_reg(reg));
    v = (v & ~(QE_CMXUCR_TX_CLK_SRC_MASK << shift)) | ((u32)source << shift);
    iowrite32be(v, cmx_reg(reg));
    return 0;
}

// The two clocks of its own pins a TDM may take (codes 6 and 7).
static constexpr qe_clock tdm_rx_own[8][2] = {
    {QE_CLK3, QE_CLK8}, {QE_CLK5, QE_CLK10}, {QE_CLK7, QE_CLK12}, {QE_CLK9, QE_CLK14},
    {QE_CLK11, QE_CLK16}, {QE_CLK13, QE_CLK18}, {QE_CLK15, QE_CLK20}, {QE_CLK17, QE_CLK22},
};
static constexpr qe_clock tdm_tx_own[8][2] = {
    {QE_CLK4, QE_CLK9}, {QE_CLK6, QE_CLK11}, {QE_CLK8, QE_CLK13}, {QE_CLK10, QE_CLK15},
    {QE_CLK12, QE_CLK17}, {QE_CLK14, QE_CLK19}, {QE_CLK16, QE_CLK21}, {QE_CLK18, QE_CLK3},
};

static int ucc_get_tdm_clk_source(unsigned int tdm, qe_clock clock, int mode)
{
    static constexpr route_code low[] = {{QE_BRG3, 1}, {QE_BRG4, 2}, {QE_CLK1, 4}, {QE_CLK2, 5}};
    static constexpr route_code high[] = {{QE_BRG12, 1}, {QE_BRG13, 2}, {QE_CLK23, 4}, {QE_CLK24, 5}};
    // The sources common to four TDMs are tried first, then the two specific to this TDM and
    // direction.
    int code = tdm < 4 ? find_code(low, clock) : find_code(high, clock);
    if (code >= 0)
        return code;
    const qe_clock *own = mode == COMM_DIR_RX ? tdm_rx_own[tdm] : tdm_tx_own[tdm];
    if (clock == own[0])
        return 6;
    if (clock == own[1])
        return 7;
    return -1;
}

int ucc_route_tdm_clock(unsigned int tdm_num, qe_clock clock, int mode)
{
    if (tdm_num > 7 || (mode != COMM_DIR_RX && mode != COMM_DIR_TX) || !qe_immr)
        return -EINVAL;
    int source = ucc_get_tdm_clk_source(tdm_num, clock, mode);
    if (source < 0)
        return -EINVAL;
    unsigned int reg = tdm_num < 4 ? QE_CMXSI1CR_L : QE_CMXSI1CR_H;
    // Receive fields fill the upper half and transmit fields the lower, the first TDM of each four
    // on top. TDM 5 uses shift 24 for receive and 8 for transmit.
    unsigned int shift = mode == COMM_DIR_RX ? 28 - 4 * (tdm_num % 4) : 12 - 4 * (tdm_num % 4);
    u32 v = ioread32be(cmx_reg(reg));
    v = (v & ~(0xfu << shift)) | ((u32)source << shift);
    iowrite32be(v, cmx_reg(reg));
    return 0;
}

static int ucc_get_tdm_sync_source(unsigned int tdm, qe_clock clock, int mode)
{
    static constexpr qe_clock pairs[4][2] = {
        {QE_BRG9, QE_BRG10}, {QE_BRG9, QE_BRG11}, {QE_BRG13, QE_BRG14}, {QE_BRG13, QE_BRG15}};
    // The sync pin has code 0, a valid choice, so callers must test for a negative result. The pin
    // of the other direction is not accepted.
    if (clock == (mode == COMM_DIR_RX ? QE_RSYNC_PIN : QE_TSYNC_PIN))
        return 0;
    // Two neighbouring TDMs share a pair: 4 and 5 both choose between QE_BRG13 and QE_BRG14.
    const qe_clock *pair = pairs[tdm / 2];
    if (clock == pair[0])
        return 1;
    if (clock == pair[1])
        return 2;
    return -1;
}

int ucc_route_tdm_sync(unsigned int tdm_num, qe_clock clock, int mode)
{
    if (tdm_num > 7 || (mode != COMM_DIR_RX && mode != COMM_DIR_TX) || !qe_immr)
        return -EINVAL;
    int source = ucc_get_tdm_sync_source(tdm_num, clock, mode);
    if (source < 0)
        return -EINVAL;
    // Two bits per TDM: TDM 5 receiving from QE_BRG14 writes code 2 at shift 20, that is 0x200000.
    unsigned int shift = mode == COMM_DIR_RX ? 30 - 2 * tdm_num : 14 - 2 * tdm_num;
    u32 v = ioread32be(cmx_reg(QE_CMXSI1SYR));
    v = (v & ~(3u << shift)) | ((u32)source << shift);
    iowrite32be(v, cmx_reg(QE_CMXSI1SYR));
    return 0;
}
