// The pass before the control-flow check: the program tag, the encodings
// of loads, stores and opcodes, and the binding of 64-bit immediate loads
// that name a map to the map's address with one reference per map.
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_map.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>

namespace {

constexpr u32 MAP_HASH = 1, MAP_PERCPU_HASH = 5, MAP_HASH_OF_MAPS = 13, MAP_CGROUP_STORAGE = 19,
              MAP_PERCPU_CGROUP_STORAGE = 21, MAP_STRUCT_OPS = 26;

// Type 28 with a target program is judged as its target, the same rule that
// direct_packet_access_allowed follows; without a target it keeps its own number.
u32 effective_type(const bpf_prog *prog)
{
    if (prog->prog_type == 28 && prog->aux && prog->aux->target_prog)
        return prog->aux->target_prog->prog_type;
    return prog->prog_type;
}

int reserved(bpf_verify_ctx *ctx, const char *text)
{
    bpf_verifier_printf(ctx, "%s uses reserved fields\n", text);
    return -EINVAL;
}

int opcode_check(bpf_verify_ctx *ctx, const bpf_insn *insn)
{
    if (bpf_opcode_known(insn->code))
        return 0;
    bpf_verifier_printf(ctx, "unknown opcode %02x\n", insn->code);
    return -EINVAL;
}

bool map_has_lock(const bpf_map *map) { return map->lock_offset >= 0; }

// One storage map of each kind per program.
int cgroup_storage_assign(bpf_verify_ctx *ctx, const bpf_map *map)
{
    // The map being checked already sits in the last slot, so the loop stops one short; going to
    // the end would match the map with itself. With three maps bound, slots 0 and 1 are compared.
    for (u32 i = 0; i + 1 < ctx->bound_map_cnt; i++) {
        if (ctx->bound_maps[i]->map_type == map->map_type) {
            bpf_verifier_printf(ctx, "only one cgroup storage of each type is allowed\n");
            return -EBUSY;
        }
    }
    return 0;
}

// Swaps the fd in a wide load for an address and records the map in bound_maps. word stands for
// the file behind the fd, and the map pointer carries no reference of its own, so each exit after
// a successful lookup must call fdput, and only after the last use of map.
int bind_one(bpf_verify_ctx *ctx, bpf_insn *insn, bpf_insn_aux *aux)
{
    const u32 src = bpf_src_reg(*insn);
    unsigned long word = 0;
    bpf_map *map = bpf_map_from_fd_noref(insn->imm, &word);
    if (IS_ERR(map)) {
        bpf_verifier_printf(ctx, "fd %d is not pointing to valid bpf_map\n", insn->imm);
        return (int)PTR_ERR(map);
    }
    int err = bpf_map_prog_compat(ctx, map, ctx->prog);
    if (err) {
        fdput(word);
        return err;
    }
    u64 addr;
    if (src == BPF_PSEUDO_MAP_FD) {
        addr = (u64)(uintptr_t)map;
    } else {
        const u32 off = (u32)insn[1].imm;
        if (off >= (1U << 29)) {
            bpf_verifier_printf(ctx, "direct value offset of %u is not allowed\n", off);
            fdput(word);
            return -EINVAL;
        }
        if (!map->ops->map_direct_value_addr) {
            bpf_verifier_printf(ctx, "no direct value access support for this map type\n");
            fdput(word);
            return -EINVAL;
        }
        // The callback judges the offset and yields the start of the value area; the offset itself
        // is added once that has succeeded.
        err = map->ops->map_direct_value_addr(map, &addr, off);
        if (err) {
            bpf_verifier_printf(ctx, "invalid access to map value pointer, value_size=%u off=%u\n", map->value_size,
                                off);
            fdput(word);
            return err;
        }
        aux->map_value_off = off;
        addr += off;
    }
    // The address replaces the fd, low half first: 0x123456789 puts 0x23456789 in the first
    // instruction and 1 in the second. The fd is lost, so a load can be bound only once.
    insn[0].imm = (s32)(u32)addr;
    insn[1].imm = (s32)(u32)(addr >> 32);
    // A program may name one map many times; later loads share the slot and take no further
    // reference.
    for (u32 j = 0; j < ctx->bound_map_cnt; j++) {
        if (ctx->bound_maps[j] == map) {
            aux->map_slot = j;
            fdput(word);
            return 0;
        }
    }
    if (ctx->bound_map_cnt >= 64) {
        fdput(word);
        return -E2BIG;
    }
    // The reference is taken before fdput gives up the file that kept the map alive. The entry
    // stays in bound_maps, with its reference, even if the storage check below fails.
    bpf_map_inc(map);
    aux->map_slot = ctx->bound_map_cnt;
    ctx->bound_maps[ctx->bound_map_cnt++] = map;
    if (map->map_type == MAP_CGROUP_STORAGE || map->map_type == MAP_PERCPU_CGROUP_STORAGE) {
        err = cgroup_storage_assign(ctx, map);
        if (err) {
            fdput(word);
            return err;
        }
    }
    fdput(word);
    return 0;
}

} // namespace

// Looks at the map and, where there is one, its inner_meta. Only the three hash kinds can make the
// answer false.
bool bpf_map_is_preallocated(const bpf_map *map)
{
    const bpf_map *maps[2] = {map, map->inner_meta};
    for (const bpf_map *x : maps) {
        if (!x)
            continue;
        const u32 t = x->map_type;
        if ((t == MAP_HASH || t == MAP_PERCPU_HASH || t == MAP_HASH_OF_MAPS) && (x->map_flags & BPF_F_NO_PREALLOC))
            return false;
    }
    return true;
}

int bpf_map_prog_compat(bpf_verify_ctx *ctx, const bpf_map *map, const bpf_prog *prog)
{
    const u32 pt = effective_type(prog);
    // Only type 7 is refused here. The other three types get a message and carry on to the checks
    // below.
    if ((pt == 2 || pt == 5 || pt == 7 || pt == 17) && !bpf_map_is_preallocated(map)) {
        if (pt == 7) {
            bpf_verifier_printf(ctx, "perf_event programs can only use preallocated hash map\n");
            return -EINVAL;
        }
        WARN_ONCE(true, "trace type BPF program uses run-time allocation\n");
        bpf_verifier_printf(ctx, "trace type programs with run-time allocated hash maps are unsafe. Switch to "
                                 "preallocated hash maps.\n");
    }
    if ((pt == 1 || pt == 2 || pt == 5 || pt == 7 || pt == 17) && map_has_lock(map)) {
        bpf_verifier_printf(ctx, "tracing progs cannot use bpf_spin_lock yet\n");
        return -EINVAL;
    }
    if (prog->aux && prog->aux->dev_bound) {
        bpf_verifier_printf(ctx, "offload device mismatch between prog and map\n");
        return -EINVAL;
    }
    if (map->map_type == MAP_STRUCT_OPS) {
        bpf_verifier_printf(ctx, "bpf_struct_ops map cannot be used in prog\n");
        return -EINVAL;
    }
    return 0;
}

int bpf_ldimm64_bind(bpf_verify_ctx *ctx)
{
    bpf_prog *prog = ctx->prog;
    // The tag has to be computed while the immediates still hold what was loaded, because bind_one
    // overwrites them with run-time addresses.
    int err = bpf_prog_compute_tag(prog);
    if (err)
        return err;
    const u32 len = prog->len;
    for (u32 i = 0; i < len; i++) {
        bpf_insn *insn = &prog->insnsi[i];
        const u8 cls = BPF_CLASS(insn->code), mode = BPF_MODE(insn->code);
        if (cls == BPF_LDX && (mode != BPF_MEM || insn->imm))
            return reserved(ctx, "BPF_LDX");
        if (cls == BPF_STX && ((mode != BPF_MEM && mode != BPF_XADD) || insn->imm))
            return reserved(ctx, "BPF_STX");
        if (insn->code != (BPF_LD | BPF_IMM | BPF_DW)) {
            err = opcode_check(ctx, insn);
            if (err)
                return err;
            continue;
        }
        // The load takes two instructions, the second carrying nothing but an immediate. Testing
        // for the last index first keeps insn[1] inside the program.
        if (i == len - 1 || insn[1].code || insn[1].regs || insn[1].off) {
            bpf_verifier_printf(ctx, "invalid bpf_ld_imm64 insn\n");
            return -EINVAL;
        }
        const u32 src = bpf_src_reg(*insn);
        if (src == 0) {
            // Together with the loop's own step this skips the second half, which would otherwise
            // be checked as an instruction of its own.
            i++;
            continue;
        }
        if (src == 3) {
            bpf_verifier_printf(ctx, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in "
                                     "Kconfig.\n");
            return -EINVAL;
        }
        if ((src != BPF_PSEUDO_MAP_FD && src != BPF_PSEUDO_MAP_VALUE) ||
            (src == BPF_PSEUDO_MAP_FD && insn[1].imm)) {
            bpf_verifier_printf(ctx, "unrecognized bpf_ld_imm64 insn\n");
            return -EINVAL;
        }
        err = bind_one(ctx, insn, &ctx->insn_aux[i]);
        if (err)
            return err;
        i++;
    }
    return 0;
}

// Clears only the source register field, so that these loads read as plain constants from then on;
// the immediates keep their addresses and the maps their references. Second halves have code 0 and
// do not match.
void bpf_ldimm64_unbind(bpf_verify_ctx *ctx)
{
    bpf_prog *prog = ctx->prog;
    for (u32 i = 0; i < prog->len; i++)
        if (prog->insnsi[i].code == (BPF_LD | BPF_IMM | BPF_DW))
            prog->insnsi[i].regs = bpf_regs(bpf_dst_reg(prog->insnsi[i]), 0);
}
