// SPE embedded floating point: completion of the instructions the core
// hands to software, and the IEEE-754 arithmetic it uses. The arithmetic is
// integer-only: the kernel links no floating-point library.
#pragma once
#include <morvu/types.h>

struct pt_regs;

// Rounding modes as SPEFSCR bits 0-1 hold them.
enum : unsigned { FP_ROUND_NEAREST = 0, FP_ROUND_ZERO = 1, FP_ROUND_UP = 2, FP_ROUND_DOWN = 3 };

// Exceptions an operation records, as the SPEFSCR sticky bits.
constexpr u32 SPEFSCR_FINXS = 0x00200000;
constexpr u32 SPEFSCR_FINVS = 0x00100000;
constexpr u32 SPEFSCR_FDBZS = 0x00080000;
constexpr u32 SPEFSCR_FUNFS = 0x00040000;
constexpr u32 SPEFSCR_FOVFS = 0x00020000;
constexpr u32 SPEFSCR_STICKY = 0x003e0000;
// Guard and sticky bits of the low and high elements.
constexpr u32 SPEFSCR_FG_FX = 0x00003000;
constexpr u32 SPEFSCR_FGH_FXH = 0x30000000;
constexpr u32 SPEFSCR_FRMC = 0x3;

struct fp_env {
    unsigned rmode;
    u32 flags;
};

u32 fp32_add(u32 a, u32 b, fp_env *env);
u32 fp32_sub(u32 a, u32 b, fp_env *env);
u32 fp32_mul(u32 a, u32 b, fp_env *env);
u32 fp32_div(u32 a, u32 b, fp_env *env);
u64 fp64_add(u64 a, u64 b, fp_env *env);
u64 fp64_sub(u64 a, u64 b, fp_env *env);
u64 fp64_mul(u64 a, u64 b, fp_env *env);
u64 fp64_div(u64 a, u64 b, fp_env *env);

// Relation of a to b; a signalling NaN operand records invalid.
enum class fp_relation { less, equal, greater, unordered };
fp_relation fp32_compare(u32 a, u32 b, fp_env *env);
fp_relation fp64_compare(u64 a, u64 b, fp_env *env);

// To a 32-bit integer in the given rounding mode, or to a fraction scaled
// by 2^31 (signed) or 2^32 (unsigned). NaN gives 0 and records invalid;
// out-of-range values saturate and record invalid.
u32 fp32_to_int(u32 a, bool is_signed, unsigned rmode, fp_env *env);
u32 fp64_to_int(u64 a, bool is_signed, unsigned rmode, fp_env *env);
u64 fp64_to_int64(u64 a, bool is_signed, unsigned rmode, fp_env *env);
u32 fp32_to_frac(u32 a, bool is_signed, fp_env *env);
u32 fp64_to_frac(u64 a, bool is_signed, fp_env *env);
u32 fp64_to_fp32(u64 a, fp_env *env);
u64 fp32_to_fp64(u32 a, fp_env *env);

// Completion of a trapped instruction: 0 done, 1 done and a floating-point
// signal is due, -EFAULT, -EINVAL (not SPE) or -ENOSYS (unsupported).
int spe_fp_complete(pt_regs *regs);
int spe_round_complete(pt_regs *regs);
int spe_fp_erratum_detect();
// Set on cores whose erratum traps instructions the hardware should have
// completed: those are run again instead.
extern bool spe_fp_reissue_erratum;

// The live SPEFSCR and the processor version, through the seam on hosts.
u32 spe_fp_read_spefscr();
void spe_fp_write_spefscr(u32 v);
u32 spe_fp_read_pvr();
