// Random programs of loads and stores of every size through the frame
// pointer, the context and copies of them, with ALU, jumps, exits, loads of
// a hash map's descriptor and calls of a small helper table (map lookup and
// update, a clock, and a reserve/submit pair that takes and gives back a
// reference), verified for a privileged and an unprivileged loader on a
// type with a 16-byte context (a writable word at 0, read-only words after
// it). Every refusal must carry an error number; every accepted program, as
// the load left it, runs in the interpreter with the helpers answered by
// the target: a lookup gives null or a 16-byte value buffer, a reserve null
// or a buffer of the asked size. An access outside the frame, the context,
// a value buffer or a live reservation, a write to a read-only context
// field, a read of a stack byte never written (unprivileged loaders), a
// helper handed memory outside those areas, a reservation still held at
// exit, or more steps than twice the verifier's processed count is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_skb.h"
#include "host_names.h"
#include <morvu/bpf_map.h>
#include <morvu/err.h>
#include <uapi/bpf.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/mm.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include "../../kernel/bpf/interp_sandbox.h"

extern bool seam_capable;
struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;

namespace {

constexpr u32 CTX_SIZE = 16;
constexpr u32 STACK = 512;

bool fuzz_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (off < 0 || size <= 0 || off % size)
        return false;
    const int field = off < 8 ? 4 : 8;
    const int start = off < 4 ? 0 : off < 8 ? 4 : 8;
    if (off + size > start + field)
        return false;
    if (type == BPF_ACCESS_WRITE && (start != 0 || size != field))
        return false;
    info->ctx_field_size = (u32)field;
    return true;
}

// A load reads its whole field from the field's start, as a real
// converter does; the rewrite then shifts and masks a narrow read.
u32 fuzz_ctx_convert(int type, const bpf_insn *src, bpf_insn *dst, bpf_prog *, u32 *target)
{
    const s16 start = src->off < 4 ? 0 : src->off < 8 ? 4 : 8;
    *target = start < 8 ? 4 : 8;
    if (type == BPF_ACCESS_WRITE)
        dst[0] = *src;
    else
        dst[0] = bpf_make_insn(BPF_LDX | BPF_MEM | (start < 8 ? BPF_W : BPF_DW), bpf_dst_reg(*src), bpf_src_reg(*src),
                               start, 0);
    return 1;
}

// The helpers never run: the interpreter's call hook answers for them.
u64 fake_lookup(u64, u64, u64, u64, u64) { abort(); }
u64 fake_update(u64, u64, u64, u64, u64) { abort(); }
u64 fake_clock(u64, u64, u64, u64, u64) { abort(); }
u64 fake_reserve(u64, u64, u64, u64, u64) { abort(); }
u64 fake_submit(u64, u64, u64, u64, u64) { abort(); }

constexpr bpf_helper_proto fake_proto(u64 (*fn)(u64, u64, u64, u64, u64), u32 ret, u32 a1 = HA_NONE,
                                      u32 a2 = HA_NONE, u32 a3 = HA_NONE, u32 a4 = HA_NONE)
{
    return {fn, 0, ret, {a1, a2, a3, a4, HA_NONE}, {}, nullptr, nullptr};
}
constexpr bpf_helper_proto lookup_proto = fake_proto(fake_lookup, HR_MAP_VALUE_OR_NULL, HA_MAP, HA_MAP_KEY);
constexpr bpf_helper_proto update_proto =
    fake_proto(fake_update, HR_INT, HA_MAP, HA_MAP_KEY, HA_MAP_VALUE, HA_ANY);
constexpr bpf_helper_proto clock_proto = fake_proto(fake_clock, HR_INT);
// Under the ring buffer's numbers, which take and release a reference.
constexpr bpf_helper_proto reserve_proto =
    fake_proto(fake_reserve, HR_ALLOC_MEM_OR_NULL, HA_ANY, HA_ALLOC_SIZE_OR_ZERO, HA_ANY);
constexpr bpf_helper_proto submit_proto = fake_proto(fake_submit, HR_VOID, HA_ALLOC_MEM, HA_ANY);
constexpr u32 helper_ids[] = {1, 2, 5, 131, 132, 6};

const bpf_helper_proto *fake_helpers(u32 id, const bpf_prog *)
{
    switch (id) {
    case 1: return &lookup_proto;
    case 2: return &update_proto;
    case 5: return &clock_proto;
    case 131: return &reserve_proto;
    case 132: return &submit_proto;
    default: return nullptr;
    }
}

const bpf_verifier_operations fuzz_ops = {fake_helpers, fuzz_ctx_access, nullptr, nullptr, fuzz_ctx_convert, nullptr};

constexpr u32 KEY_SIZE = 4, VALUE_SIZE = 16;
int map_fd = -1;

bpf_insn make(const u8 *b)
{
    static constexpr u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
    static constexpr u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_AND, BPF_OR, BPF_MOV, BPF_LSH, BPF_RSH, BPF_XOR};
    static constexpr u8 jmp_ops[] = {BPF_JA, BPF_JEQ, BPF_JGT, BPF_JNE, BPF_JSGT, BPF_JLT, BPF_JSET};
    const u8 sel = b[0] % 16;
    const unsigned dst = b[1] % 11, src = (b[1] >> 4) % 11;
    const u8 size = sizes[b[3] & 3];
    // Offsets around the frame and the context.
    s16 off = (s16)((s8)b[2]);
    if (b[3] & 4)
        off = (s16)(-(s16)((u16)b[2] * 2 + (b[3] >> 7)));
    s32 imm = (b[3] & 8) ? (s32)((u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7]) : (s8)b[7];
    const u8 x = (b[3] & 16) ? BPF_X : BPF_K;
    switch (sel) {
    case 0:
    case 1:
        return bpf_make_insn(BPF_LDX | BPF_MEM | size, dst, b[4] & 1 ? 10 : src, off, 0);
    case 2:
    case 3:
        return bpf_make_insn(BPF_STX | BPF_MEM | size, b[4] & 1 ? 10 : dst, src, off, 0);
    case 4:
        return bpf_make_insn(BPF_ST | BPF_MEM | size, b[4] & 1 ? 10 : dst, 0, off, imm);
    case 5:
    case 6:
        return bpf_make_insn(BPF_ALU64 | alu_ops[b[3] % 8] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    case 7:
        return bpf_make_insn(BPF_ALU | alu_ops[b[3] % 8] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    case 8:
        // Copies of the frame pointer and the context.
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, b[4] & 1 ? 10 : 1, 0, 0);
    case 9:
    case 10:
        return bpf_make_insn(BPF_JMP | jmp_ops[b[3] % 7] | x, dst, x == BPF_X ? src : 0, (s16)(b[2] % 8),
                             x == BPF_X ? 0 : imm);
    case 11:
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, imm);
    case 12:
        return bpf_make_insn(BPF_STX | BPF_XADD | (b[3] & 1 ? BPF_DW : BPF_W), 10, src, off, 0);
    case 14:
        return bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)helper_ids[b[3] % 6]);
    default:
        return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    }
}

// The run's memory model.
constexpr u32 VALUES = 4, RESERVE_MAX = 64;
u8 ctx_buf[CTX_SIZE];
u8 value_buf[VALUES][VALUE_SIZE];
u8 reserve_buf[VALUES][RESERVE_MAX];
u32 reserve_size[VALUES]; // 0 when the slot is not held
u32 answer_bits, calls;
bool stack_written[STACK];
bool check_uninit;
u64 steps, step_cap;

bool sb_step(const bpf_insn *) { return ++steps <= step_cap; }

bool sb_mem(unsigned long addr, u32 size, bool write, unsigned long fp)
{
    const unsigned long ctx = reinterpret_cast<unsigned long>(ctx_buf);
    if (addr >= ctx && addr + size <= ctx + CTX_SIZE && addr + size > addr) {
        if (write && addr - ctx + size > 4) {
            fprintf(stderr, "context write at %lu size %u\n", addr - ctx, size);
            abort(); // a read-only context field written
        }
        return true;
    }
    for (u32 v = 0; v < VALUES; v++) {
        const unsigned long vb = reinterpret_cast<unsigned long>(value_buf[v]);
        const unsigned long rb = reinterpret_cast<unsigned long>(reserve_buf[v]);
        if (addr >= vb && addr + size <= vb + VALUE_SIZE && addr + size > addr)
            return true;
        if (addr >= rb && addr + size <= rb + reserve_size[v] && addr + size > addr)
            return true;
    }
    if (addr >= fp - STACK && addr + size <= fp && addr + size > addr) {
        const unsigned long at = addr - (fp - STACK);
        for (u32 i = 0; i < size; i++) {
            if (write)
                stack_written[at + i] = true;
            else if (check_uninit && !stack_written[at + i]) {
                fprintf(stderr, "unwritten stack byte fp-%lu read\n", STACK - at - i);
                abort(); // an unwritten stack byte read
            }
        }
        return true;
    }
    fprintf(stderr, "access at %#lx size %u outside the frame and the context\n", addr, size);
    abort();
}
s32 call_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
    return (s32)(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

// A helper reads or writes its memory arguments whole.
void helper_mem(u64 addr, u32 size, bool write, const u64 *regs)
{
    (void)sb_mem((unsigned long)addr, size, write, (unsigned long)regs[10]);
}

bool answer() { return (answer_bits >> (calls++ % 32)) & 1; }

u64 sb_call(const bpf_insn *insn, const u64 *regs)
{
    if (bpf_src_reg(*insn) == BPF_PSEUDO_CALL)
        abort(); // the generator makes no local calls
    if (insn->imm == call_imm(fake_clock))
        return 12345;
    if (insn->imm == call_imm(fake_lookup) || insn->imm == call_imm(fake_update)) {
        const bool update = insn->imm == call_imm(fake_update);
        if (!regs[1])
            abort(); // no map
        helper_mem(regs[2], KEY_SIZE, false, regs);
        if (update) {
            helper_mem(regs[3], VALUE_SIZE, false, regs);
            return 0;
        }
        return answer() ? reinterpret_cast<u64>(value_buf[calls % VALUES]) : 0;
    }
    if (insn->imm == call_imm(fake_reserve)) {
        if (regs[2] > RESERVE_MAX || !answer())
            return 0;
        for (u32 v = 0; v < VALUES; v++)
            if (!reserve_size[v]) {
                reserve_size[v] = regs[2] ? (u32)regs[2] : 1;
                return reinterpret_cast<u64>(reserve_buf[v]);
            }
        return 0;
    }
    if (insn->imm == call_imm(fake_submit)) {
        for (u32 v = 0; v < VALUES; v++)
            if (reserve_size[v] && regs[1] == reinterpret_cast<u64>(reserve_buf[v])) {
                reserve_size[v] = 0;
                return 0;
            }
        fprintf(stderr, "submit of %#llx, not a held reservation\n", (unsigned long long)regs[1]);
        abort();
    }
    fprintf(stderr, "call of an unknown target %d\n", insn->imm);
    abort();
}
bool sb_tail(const void *) { abort(); }
void sb_unknown(u8) { abort(); }
constexpr bpf_interp_sandbox hooks = {
    .step = sb_step, .mem = sb_mem, .call = sb_call, .tail_call = sb_tail, .unknown = sb_unknown};

bool known_refusal(int err)
{
    return err == -EACCES || err == -EINVAL || err == -E2BIG || err == -EPERM || err == -ENOTSUPP ||
           err == -ENOSPC || err == -EFAULT;
}

} // namespace

namespace {

// The map's descriptor, as a loader writes it.
void map_load(std::vector<bpf_insn> &p, unsigned dst)
{
    p.push_back(bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, map_fd));
    p.push_back(bpf_make_insn(0, 0, 0, 0, 0));
}

// The call sequences a compiler writes, so that lookups, reservations
// and submits get past the argument checks often enough to run.
void idiom(std::vector<bpf_insn> &p, const u8 *b)
{
    const unsigned reg = b[1] % 10;
    const s16 key_off = (s16)(-4 - 4 * (b[2] % 4));
    switch (b[4] % 5) {
    case 0:
        map_load(p, reg);
        break;
    case 1:
    case 2:
        // A key of 4 bytes on the stack (not always written), then lookup or update.
        if (b[3] & 1)
            p.push_back(bpf_make_insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, key_off, (s8)b[7]));
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0));
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, key_off));
        map_load(p, 1);
        if (b[4] % 5 == 2) {
            p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, 3, b[3] & 2 ? 10 : 0, 0, 0));
            p.push_back(bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -(s32)(16 + 8 * (b[5] % 4))));
            p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0));
        }
        p.push_back(bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, b[4] % 5 == 2 ? 2 : 1));
        break;
    case 3:
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 0));
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, b[2] % 80));
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0));
        p.push_back(bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, 131));
        break;
    default:
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, reg, 0, 0));
        p.push_back(bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 0));
        p.push_back(bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, 132));
        break;
    }
}

// One hash map, bound by its descriptor in a private table.
void setup()
{
    fuzz_skb_memory(true);
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    files_caches_init();
    rlimit *rlim = get_current()->signal->rlim;
    rlim[RLIMIT_MEMLOCK].rlim_cur = rlim[RLIMIT_MEMLOCK].rlim_max = RLIM_INFINITY;
    files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    (void)get_unused_fd_flags(0); // descriptor 0 stays taken
    bpf_cmd_attr create = {};
    bpf_attr_set_u32(&create, bpf_attr_off::map_type, 1);
    bpf_attr_set_u32(&create, bpf_attr_off::key_size, KEY_SIZE);
    bpf_attr_set_u32(&create, bpf_attr_off::value_size, VALUE_SIZE);
    bpf_attr_set_u32(&create, bpf_attr_off::max_entries, 4);
    int of = 0;
    bpf_map *m = bpf_map_new(&create, &of);
    if (IS_ERR(m))
        abort();
    // The host has no anonymous files: the map's file is made here.
    file *f = file_alloc(0, nullptr);
    if (IS_ERR(f))
        abort();
    f->f_ops = &bpf_map_fops;
    f->f_modebits |= fm_opened | fm_read | fm_write;
    f->private_data = m;
    map_fd = get_unused_fd_flags(0);
    if (map_fd < 0)
        abort();
    fd_install((unsigned)map_fd, f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    const size_t n = size / 8;
    if (n == 0 || n > 256)
        return 0;
    std::vector<bpf_insn> p;
    for (size_t i = 0; i < n; i++) {
        const u8 *b = data + 8 * i;
        if (b[0] % 16 == 13)
            idiom(p, b);
        else
            p.push_back(make(b));
    }
    const size_t len = p.size();
    // Which lookups and reservations answer null.
    answer_bits = (u32)data[0] << 24 | (u32)data[size - 1] << 16 | (u32)data[size / 2] << 8 | data[1];
    bpf_verifier_ops_by_type[8] = &fuzz_ops;
    std::vector<u8> raw((sizeof(bpf_prog) + (5 * len + 16) * sizeof(bpf_insn)) / PAGE_SIZE * PAGE_SIZE + PAGE_SIZE,
                        0);
    std::vector<u8> aux_raw(sizeof(bpf_prog_auxrec), 0);
    static char log[1 << 16];
    for (bool priv : {true, false}) {
        auto *bp = reinterpret_cast<bpf_prog *>(raw.data());
        memset(raw.data(), 0, raw.size());
        memset(aux_raw.data(), 0, aux_raw.size());
        bp->page_count = (u16)(raw.size() / PAGE_SIZE);
        bp->aux = reinterpret_cast<bpf_prog_auxrec *>(aux_raw.data());
        bp->len = (u32)len;
        bp->prog_type = 9;
        memcpy(bp->insnsi, p.data(), len * sizeof(bpf_insn));
        bpf_cmd_attr attr = {};
        bpf_attr_set_u32(&attr, BPF_ATTR_LOG_LEVEL, 1);
        bpf_attr_set_u32(&attr, BPF_ATTR_LOG_SIZE, sizeof(log));
        bpf_attr_set_u64(&attr, BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log);
        log[0] = 0;
        seam_capable = priv;
        const int err = bpf_verify_program(&bp, &attr, nullptr);
        seam_capable = true;
        // The load keeps a reference on every map it bound.
        bpf_prog_auxrec *aux = bp->aux;
        if (aux->bound_maps) {
            bpf_prog_release_maps(aux, aux->bound_maps, aux->bound_map_cnt);
            kfree(aux->bound_maps);
            aux->bound_maps = nullptr;
            aux->bound_map_cnt = 0;
        }
        if (err) {
            if (!known_refusal(err)) {
                fprintf(stderr, "refused with %d\n%s", err, log);
                abort(); // a refusal without one of the verifier's errors
            }
            continue;
        }
        const std::string text(log);
        const size_t at = text.find("processed ");
        if (at == std::string::npos)
            abort();
        u64 processed = 0;
        for (size_t k = at + 10; k < text.size() && text[k] >= '0' && text[k] <= '9'; k++)
            processed = processed * 10 + (u64)(text[k] - '0');
        memset(ctx_buf, 0x5a, sizeof(ctx_buf));
        memset(stack_written, 0, sizeof(stack_written));
        memset(reserve_size, 0, sizeof(reserve_size));
        calls = 0;
        check_uninit = !priv;
        steps = 0;
        step_cap = processed * 2;
        bpf_interp_sandbox_hooks = &hooks;
        bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1](reinterpret_cast<u64>(ctx_buf), 0, 0, 0, 0, bp->insnsi);
        bpf_interp_sandbox_hooks = nullptr;
        if (steps > step_cap)
            abort(); // more steps than the verifier walked
        for (u32 v = 0; v < VALUES; v++)
            if (reserve_size[v]) {
                fprintf(stderr, "a reservation held at exit\n");
                abort();
            }
    }
    return 0;
}
