// Arbitrary classic programs through seccomp's checker: an accepted program
// holds only codes the seccomp runner knows, its absolute loads stay inside
// the 64-byte seccomp_data on word boundaries, length loads became
// immediates of 64, and jump offsets and returns are left as written. A
// program that also passes the classic checks runs over seccomp_data from
// the input's tail and must give what a plain reference interpreter of the
// unrewritten program gives.
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/seccomp.h>
#include <morvu/errno.h>
#include <net/filter_classic.h>
#include <asm/ptrace.h>

namespace {
constexpr u16 kept[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d,
                        0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d, 0x54, 0x5c,
                        0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac};
bool is_kept(u16 c)
{
    for (u16 k : kept)
        if (k == c)
            return true;
    return false;
}

// The unrewritten program, decoded by class and operation; aborts on any
// step outside the program or a load outside the data.
u32 reference_run(const sock_filter *p, unsigned n, const seccomp_data *sd)
{
    u32 a = 0, x = 0, m[16] = {};
    unsigned steps = 0;
    for (unsigned pc = 0;; pc++) {
        if (pc >= n || ++steps > n)
            abort();
        const sock_filter &f = p[pc];
        const u32 v = (f.code & 0x08) ? x : f.k;
        switch (f.code & 0x07) {
        case 0x00: // ld
            if (f.code == 0x20) {
                if (f.k + 4 > sizeof(*sd))
                    abort();
                memcpy(&a, reinterpret_cast<const u8 *>(sd) + f.k, 4);
            } else {
                a = f.code == 0x80 ? 64 : f.code == 0x60 ? m[f.k] : f.k;
            }
            break;
        case 0x01: // ldx
            x = f.code == 0x81 ? 64 : f.code == 0x61 ? m[f.k] : f.k;
            break;
        case 0x02:
            m[f.k] = a;
            break;
        case 0x03:
            m[f.k] = x;
            break;
        case 0x04: { // alu
            const u32 op = f.code & 0xf0;
            if (op == 0x30 && v == 0)
                return 0;
            a = op == 0x00   ? a + v
                : op == 0x10 ? a - v
                : op == 0x20 ? a * v
                : op == 0x30 ? a / v
                : op == 0x40 ? a | v
                : op == 0x50 ? a & v
                : op == 0x60 ? (v >= 32 ? 0 : a << v)
                : op == 0x70 ? (v >= 32 ? 0 : a >> v)
                : op == 0x80 ? 0u - a
                             : a ^ v;
            break;
        }
        case 0x05: { // jmp
            const u32 op = f.code & 0xf0;
            if (op == 0x00) {
                pc += f.k;
                break;
            }
            const bool t = op == 0x10 ? a == v : op == 0x20 ? a > v : op == 0x30 ? a >= v : (a & v) != 0;
            pc += t ? f.jt : f.jf;
            break;
        }
        case 0x06:
            return (f.code & 0x18) == 0x10 ? a : f.k;
        default:
            if (f.code == 0x07)
                x = a;
            else
                a = x;
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte splits the input: that many instructions, the rest is
    // seccomp_data (zero-padded).
    if (size < 1)
        return 0;
    const unsigned n = data[0] ? data[0] : (unsigned)((size - 1) / sizeof(sock_filter));
    if (n == 0 || n > 4096 || (size - 1) / sizeof(sock_filter) < n)
        return 0;
    data++;
    size--;
    auto *prog = static_cast<sock_filter *>(malloc(n * sizeof(sock_filter)));
    auto *orig = static_cast<sock_filter *>(malloc(n * sizeof(sock_filter)));
    memcpy(prog, data, n * sizeof(sock_filter));
    memcpy(orig, prog, n * sizeof(sock_filter));
    const int classic = classic_filter_check(prog, n);
    const int err = seccomp_check_filter(prog, n);
    if (err != 0 && err != -EINVAL)
        abort();
    bool refused_seen = false;
    for (unsigned i = 0; i < n; i++) {
        const sock_filter &o = orig[i], &p = prog[i];
        if (p.jt != o.jt || p.jf != o.jf)
            abort();
        const bool ok = is_kept(o.code) || o.code == 0x80 || o.code == 0x81 ||
                        (o.code == 0x20 && o.k <= 63 && !(o.k & 3));
        if (!ok) {
            refused_seen = true;
            break; // the checker stops at the first refusal
        }
        if (o.code == 0x20 && (p.code != 0x21 || p.k != o.k))
            abort();
        if ((o.code == 0x80 || o.code == 0x81) && (p.code != o.code - 0x80 || p.k != 64))
            abort();
        if (is_kept(o.code) && (p.code != o.code || p.k != o.k))
            abort();
    }
    if (refused_seen != (err != 0))
        abort();
    if (!err && !classic) {
        seccomp_data sd = {};
        const size_t used = n * sizeof(sock_filter), rest = size - used;
        memcpy(&sd, data + used, rest < sizeof(sd) ? rest : sizeof(sd));
        auto *fp = static_cast<classic_filter_program *>(malloc(filter_program_size(n)));
        memset(fp, 0, FILTER_PROGRAM_HEADER);
        fp->len = n;
        memcpy(fp->insns, prog, n * sizeof(sock_filter));
        if (seccomp_run_program(fp, &sd) != reference_run(orig, n, &sd))
            abort();
        // A call's frame holds 32-bit words: its record has zero high halves,
        // and the architecture the kernel fills in, whatever the input said.
        pt_regs regs = {};
        seccomp_data narrow = sd;
        narrow.arch = SECCOMP_ARCH_PPC;
        narrow.instruction_pointer = regs.nip = (u32)sd.instruction_pointer;
        narrow.args[0] = regs.orig_gpr3 = (u32)sd.args[0];
        regs.gpr[3] = ~regs.orig_gpr3;
        for (int i = 1; i < 6; i++)
            narrow.args[i] = regs.gpr[3 + i] = (u32)sd.args[i];
        if (seccomp_run_program_on_frame(fp, &regs, sd.nr) != reference_run(orig, n, &narrow))
            abort();
        free(fp);
    }
    free(prog);
    free(orig);
    return 0;
}
