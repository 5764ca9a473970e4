// The ONFI asynchronous SDR timing modes and the helpers that choose and
// fill a chip's timing setting from them.
#include <morvu/mtd/rawnand.h>
#include <morvu/bug.h>

namespace {

constexpr u64 common_tBERS = 65535000000ull, common_tPROG = 65535000000ull, common_tR = 200000000ull;

// Per-mode values; the common ones are filled by mode().
struct mode_values {
    u32 tALH, tALS, tAR, tCEA, tCEH, tCH, tCHZ, tCLH, tCLR, tCLS, tCOH, tCS, tDH, tDS, tIR, tRC, tREA, tREH, tRHOH,
        tRHW, tRHZ, tRLOH, tRP, tRR, tWB, tWC, tWH, tWHR, tWP;
    u64 tRST;
};

constexpr nand_interface_setting mode(u32 n, const mode_values &v)
{
    nand_interface_setting s{};
    s.type = NAND_SDR_IFACE;
    s.timing_mode = n;
    nand_sdr_timings &t = s.sdr;
    t.tBERS_max = common_tBERS;
    t.tCCS_min = 500000;
    t.tPROG_max = common_tPROG;
    t.tR_max = common_tR;
    t.tADL_min = 400000;
    t.tFEAT_max = 1000000;
    t.tITC_max = 1000000;
    t.tWW_min = 100000;
    t.tALH_min = v.tALH;
    t.tALS_min = v.tALS;
    t.tAR_min = v.tAR;
    t.tCEA_max = v.tCEA;
    t.tCEH_min = v.tCEH;
    t.tCH_min = v.tCH;
    t.tCHZ_max = v.tCHZ;
    t.tCLH_min = v.tCLH;
    t.tCLR_min = v.tCLR;
    t.tCLS_min = v.tCLS;
    t.tCOH_min = v.tCOH;
    t.tCS_min = v.tCS;
    t.tDH_min = v.tDH;
    t.tDS_min = v.tDS;
    t.tIR_min = v.tIR;
    t.tRC_min = v.tRC;
    t.tREA_max = v.tREA;
    t.tREH_min = v.tREH;
    t.tRHOH_min = v.tRHOH;
    t.tRHW_min = v.tRHW;
    t.tRHZ_max = v.tRHZ;
    t.tRLOH_min = v.tRLOH;
    t.tRP_min = v.tRP;
    t.tRR_min = v.tRR;
    t.tRST_max = v.tRST;
    t.tWB_max = v.tWB;
    t.tWC_min = v.tWC;
    t.tWH_min = v.tWH;
    t.tWHR_min = v.tWHR;
    t.tWP_min = v.tWP;
    return s;
}

constexpr nand_interface_setting onfi_sdr_modes[6] = {
    mode(0, {20000, 50000, 25000, 100000, 20000, 20000, 100000, 20000, 20000, 50000, 0, 70000, 20000, 40000, 10000,
             100000, 40000, 30000, 0, 200000, 200000, 0, 50000, 40000, 200000, 100000, 30000, 120000, 50000,
             250000000000ull}),
    mode(1, {10000, 25000, 10000, 45000, 20000, 10000, 50000, 10000, 10000, 25000, 15000, 35000, 10000, 20000, 0,
             50000, 30000, 15000, 15000, 100000, 100000, 0, 25000, 20000, 100000, 45000, 15000, 80000, 25000,
             500000000ull}),
    mode(2, {10000, 15000, 10000, 30000, 20000, 10000, 50000, 10000, 10000, 15000, 15000, 25000, 5000, 15000, 0,
             35000, 25000, 15000, 15000, 100000, 100000, 0, 17000, 20000, 100000, 35000, 15000, 80000, 17000,
             500000000ull}),
    mode(3, {5000, 10000, 10000, 25000, 20000, 5000, 50000, 5000, 10000, 10000, 15000, 25000, 5000, 10000, 0, 30000,
             20000, 10000, 15000, 100000, 100000, 0, 15000, 20000, 100000, 30000, 10000, 80000, 15000, 500000000ull}),
    mode(4, {5000, 10000, 10000, 25000, 20000, 5000, 30000, 5000, 10000, 10000, 15000, 20000, 5000, 10000, 0, 25000,
             20000, 10000, 15000, 100000, 100000, 5000, 12000, 20000, 100000, 25000, 10000, 80000, 12000,
             500000000ull}),
    mode(5, {5000, 10000, 10000, 25000, 20000, 5000, 30000, 5000, 10000, 10000, 15000, 15000, 5000, 7000, 0, 20000,
             16000, 7000, 15000, 100000, 100000, 5000, 10000, 20000, 100000, 20000, 7000, 80000, 10000,
             500000000ull}),
};
static_assert(onfi_sdr_modes[0].sdr.tRC_min == 100000 && onfi_sdr_modes[5].sdr.tDS_min == 7000);

// The minimum timings a mode must not undercut.
bool mode_fits(const nand_sdr_timings &m, const nand_sdr_timings &s)
{
    const u32 mode_min[] = {m.tCCS_min, m.tADL_min, m.tALH_min, m.tALS_min, m.tAR_min, m.tCEH_min, m.tCH_min,
                            m.tCLH_min, m.tCLR_min, m.tCLS_min, m.tCOH_min, m.tCS_min, m.tDH_min, m.tDS_min,
                            m.tIR_min, m.tRC_min, m.tREH_min, m.tRHOH_min, m.tRHW_min, m.tRLOH_min, m.tRP_min,
                            m.tRR_min, m.tWC_min, m.tWH_min, m.tWHR_min, m.tWP_min, m.tWW_min};
    const u32 spec_min[] = {s.tCCS_min, s.tADL_min, s.tALH_min, s.tALS_min, s.tAR_min, s.tCEH_min, s.tCH_min,
                            s.tCLH_min, s.tCLR_min, s.tCLS_min, s.tCOH_min, s.tCS_min, s.tDH_min, s.tDS_min,
                            s.tIR_min, s.tRC_min, s.tREH_min, s.tRHOH_min, s.tRHW_min, s.tRLOH_min, s.tRP_min,
                            s.tRR_min, s.tWC_min, s.tWH_min, s.tWHR_min, s.tWP_min, s.tWW_min};
    static_assert(sizeof(mode_min) / sizeof(mode_min[0]) == 27);
    for (unsigned i = 0; i < 27; i++)
        if (mode_min[i] < spec_min[i])
            return false;
    return true;
}

} // namespace

const nand_interface_setting *nand_sdr_mode0_setting() { return &onfi_sdr_modes[0]; }

void nand_fill_sdr_setting(raw_nand_chip *chip, nand_interface_setting *conf, u32 type, u32 mode)
{
    if (WARN_ON(type != NAND_SDR_IFACE || mode > 5))
        return;
    *conf = onfi_sdr_modes[mode];
    if (chip && chip->onfi_params) {
        const onfi_summary *p = chip->onfi_params;
        conf->sdr.tPROG_max = (u64)p->tPROG * 1000000;
        conf->sdr.tBERS_max = (u64)p->tBERS * 1000000;
        conf->sdr.tR_max = (u64)p->tR * 1000000;
        conf->sdr.tCCS_min = (u32)p->tCCS * 1000;
    }
}

int nand_closest_sdr_mode(const nand_sdr_timings *spec)
{
    for (int m = 5; m > 0; m--)
        if (mode_fits(onfi_sdr_modes[m].sdr, *spec))
            return m;
    return 0;
}
