// Programs compiled for the BPF target, loaded as a user's loader loads an
// object: its type information, its maps made from section .maps, each
// entry linked with the functions it calls and loaded with its function
// and line records. The safe ones run and give what their source says (the
// interpreter's reference programs against this program's own build of
// them); the unsafe ones are refused with the verifier's own line, and a
// refused load keeps neither a map nor a program id. An ordinary user's
// loads run in a child at uid 65534 over maps its parent made.
#include "bpf_progs_loops.h"
#include "bpf_progs_calls.h"
#include "bpf_progs_maps.h"
#include "bpf_progs_locks.h"
#include "bpf_progs_sysctl.h"
#include "bpf_progs_core_entry.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace ppc_build {
#include "../fixtures/bpf/core_progs.c"
}

namespace {

constexpr unsigned SOCKET_FILTER = 1, CLASSIFIER = 3, CGROUP_SYSCTL = 23;
// run() takes whole packet lengths, while a socket filter sees the length without this header;
// callers add it to the length the program should see.
constexpr unsigned LINK_HEADER = 14;

// Log buffers have to be real arrays, because LOAD_ENTRY takes their size with sizeof.
char log[4096];
// A level-2 trace of the bounded loop or of the four global functions.
char trace[1 << 20];

// One object's type information and maps, made as its loader would.
struct object {
    const char *name;
    const unsigned char *btf;
    unsigned btf_size;
    // Ends at an entry whose name is null.
    const bpf_obj_map *table;
    long btf_fd;
    // Room for four maps. make() follows the table to its null name, so an object's table may list
    // no more than four.
    named_map maps[4];
    unsigned nmaps;

    // Loads the type information first, because each map is created against its descriptor. nmaps
    // goes up only after a map was made, so when one fails it counts exactly the ones before it,
    // and close_maps() then closes just those.
    bool make()
    {
        btf_fd = types_load(btf, btf_size);
        if (btf_fd < 0)
            return false;
        for (nmaps = 0; table[nmaps].name; nmaps++) {
            maps[nmaps] = {table[nmaps].name, map_from(table[nmaps], btf_fd)};
            if (maps[nmaps].fd < 0)
                return false;
        }
        return true;
    }
    // An unknown name gives -1, which is no valid descriptor, so a misspelt name shows up as a
    // failed call.
    long fd(const char *map) const
    {
        for (unsigned i = 0; i < nmaps; i++)
            if (!strcmp(maps[i].symbol, map))
                return maps[i].fd;
        return -1;
    }
    // Resetting the count makes a second call harmless. btf_fd stays open; nothing_kept() closes
    // it separately.
    void close_maps()
    {
        for (unsigned i = 0; i < nmaps; i++)
            sys_close((int)maps[i].fd);
        nmaps = 0;
    }
};

// OBJECT(loops) becomes the name "loops" with bpf_loops_btf_loadable and bpf_loops_maps. The
// descriptor is -1 until make() runs, so the macro itself creates nothing in the kernel.
#define OBJECT(prefix) object{#prefix, bpf_##prefix##_btf_loadable, sizeof(bpf_##prefix##_btf_loadable), bpf_##prefix##_maps, -1, {}, 0}

object loops = OBJECT(loops), calls = OBJECT(calls), maps = OBJECT(maps), locks = OBJECT(locks),
       sysctl = OBJECT(sysctl), core = OBJECT(core_entry);

// Loads an entry with or without its records, at a log level.
#define LOAD_ENTRY(obj, type, name, with_records, level, buf)                                                     \
    [&] {                                                                                                          \
        const type_records rec = BPF_RECORDS((obj).btf_fd, name);                                                  \
        load_opts o;                                                                                               \
        o.prog_type = (type);                                                                                      \
        o.records = (with_records) ? &rec : nullptr;                                                               \
        o.log_level = (level);                                                                                     \
        o.log = (buf);                                                                                             \
        o.log_size = sizeof(buf);                                                                                  \
        return load_linked(o, BPF_LINKED(name), (obj).maps, (obj).nmaps);                                          \
    }()

// The refusal a level-4 log reports: the line before the statistics.
bool refused_with(const char *text, const char *want)
{
    // The statistics must start a line of their own. For "A\nB\nverification time" end is the
    // newline after B and start moves back to B, so B is what gets compared.
    const char *stats = strstr(text, "verification time");
    if (!stats || stats == text || stats[-1] != '\n')
        return false;
    const char *end = stats - 1, *start = end;
    while (start > text && start[-1] != '\n')
        start--;
    const unsigned long n = strlen(want);
    // The whole line has to match; a longer line that merely begins with the wanted text is not
    // accepted.
    if ((unsigned long)(end - start) == n && !memcmp(start, want, n))
        return true;
    printf("  refused with \"%.*s\", not \"%s\"\n", (int)(end - start), start, want);
    return false;
}

// Stays zero throughout, since the programs are told apart by length. Its size bounds len in
// run(); the largest used is 14 + 200 = 214.
unsigned char packet[256];

// A test run over len bytes (the first 14 the link header a socket filter
// does not count): the program's result, or the run's error.
long run(long fd, unsigned len, unsigned repeat = 1)
{
    clear();
    put32(0, (unsigned)fd);
    put32(8, len);
    put64(16, (unsigned long)packet);
    put32(32, repeat);
    const long r = bpf(10);
    // The result is widened through int, so a program returning 0xffffffff reads as -1 and would
    // look like an error. The programs run here return values that cannot be confused with the
    // expected ones.
    return r ? r : (long)(int)get32(4);
}

alignas(8) unsigned char rec[256];
unsigned rd32(const unsigned char *p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The id of a program or map (information, command 15).
unsigned id_of(long fd)
{
    // Program and map information both carry the id in their second word, so one reader serves
    // both. Failure gives 0, which is no valid id.
    memset(rec, 0, sizeof rec);
    clear();
    put32(0, (unsigned)fd);
    put32(4, 80);
    put64(8, (unsigned long)rec);
    return bpf(15) ? 0 : rd32(rec + 4);
}

// Positions count 8-byte instructions, not bytes.
struct jump {
    int at, to;
};
// The jumps of a linked program (conditional and unconditional, not calls
// or exits), in order.
unsigned jumps_of(const unsigned char *code, unsigned size, jump *out, unsigned room)
{
    unsigned n = 0;
    for (unsigned i = 0; i < size / 8 && n < room; i++) {
        const unsigned char op = code[8 * i];
        // The offset is put together from big-endian bytes and narrowed to short, so 0xfffb
        // becomes -5.
        const short off = (short)(code[8 * i + 2] << 8 | code[8 * i + 3]);
        // The low three bits choose the two jump classes, 5 and 6; 0x80 and 0x90 in the high bits
        // are call and exit. The second half of a 16-byte load has a zero opcode and so is not
        // taken for a jump.
        if (((op & 7) == 5 || (op & 7) == 6) && (op & 0xf0) != 0x80 && (op & 0xf0) != 0x90)
            out[n++] = {(int)i, (int)i + off + 1};
    }
    return n;
}

// The first backward jump, and where it goes.
bool backward_jump(const unsigned char *code, unsigned size, jump *back)
{
    jump j[64];
    const unsigned n = jumps_of(code, size, j, 64);
    // A jump to itself counts as backward too. If none is found, *back is left as it was.
    for (unsigned k = 0; k < n; k++)
        if (j[k].to <= j[k].at) {
            *back = j[k];
            return true;
        }
    return false;
}

// The edge the control-flow check meets as a loop's back edge: the
// backward jump to its target, or, for a loop the code enters past its
// top (a jump from before the loop into its body), the instruction that
// falls into that entry.
bool loop_back_edge(const unsigned char *code, unsigned size, jump *edge)
{
    jump back;
    if (!backward_jump(code, size, &back))
        return false;
    jump j[64];
    const unsigned n = jumps_of(code, size, j, 64);
    // Say the backward jump goes from 12 to 4 and a jump at 2 enters at 7. The check walks 7 to
    // 12, follows the jump to 4 and comes down to 7 again from 6, so the edge is 6 to 7 and not 12
    // to 4. Without such an entry it is the backward jump itself.
    int entry = back.to;
    for (unsigned k = 0; k < n; k++)
        if (j[k].at < back.to && j[k].to > back.to && j[k].to <= back.at)
            entry = j[k].to;
    *edge = entry == back.to ? back : jump{entry - 1, entry};
    return true;
}

// "parent already had regs=%x stack=0 marks" somewhere in a trace.
bool marks_stop(const char *text)
{
    static const char head[] = "parent already had regs=";
    for (const char *p = strstr(text, head); p; p = strstr(p + 1, head)) {
        // sizeof counts the terminator, so the 1 taken off puts q right behind the heading, on the
        // first hexadecimal digit.
        const char *q = p + sizeof head - 1, *digits = q;
        while ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f'))
            q++;
        // At least one digit is required, and the 15 characters compared include the newline, so
        // nothing else may follow on the line.
        if (q > digits && !strncmp(q, " stack=0 marks\n", 15))
            return true;
    }
    return false;
}

// The expected result of loop_bounded. For n = 5 s goes 0, 1, 5, 14, 31, the last step adding 16 +
// (14 >> 3). Above 100 the result stops changing, so 200 gives the value for 100.
u32 loop_reference(u32 n)
{
    u32 s = 0;
    for (u32 i = 0; i < 100 && i < n; i++)
        s += i * i + (s >> 3);
    return s;
}
u32 leaf(u32 x) { return x * 3 + 1; }
// The expected result of calls_chain: top(6) is (leaf(6) + leaf(3)) * 2 + 7 = (19 + 10) * 2 + 7 =
// 65.
u32 top(u32 x) { return (leaf(x) + leaf(x ^ 5)) * 2 + 7; }

struct words {
    unsigned long long v[8];
};
struct counter {
    u32 lock, count;
};

// Has to run first: it makes the descriptors and maps of the global objects, which the later
// groups look up by name.
void type_information()
{
    memset(log, 0, sizeof log);
    CHECK_EQ("the raw type information is refused", types_load(bpf_locks_btf, sizeof bpf_locks_btf, log, sizeof log, 1),
             -EINVAL);
    CHECK("at its unsized map section", strstr(log, "DATASEC .maps size=0 vlen=1 size == 0") != nullptr);
    object *all[] = {&loops, &calls, &maps, &locks, &sysctl, &core};
    for (object *o : all) {
        char what[64];
        snprintf(what, sizeof what, "the loadable copy of %s loads, with its maps", o->name);
        CHECK(what, o->make());
    }
    // The lock word is the value's first: a copy under the lock leaves it out.
    const unsigned key = 1;
    // The lock word is 0x5a5a5a5a going in and 7 in the receiving copy. Reading back 0 shows that
    // neither the stored word nor the caller's old one came through.
    counter c = {0x5a5a5a5a, 5}, out = {7, 7};
    CHECK_EQ("the locks map takes a locked update", elem(2, locks.fd("counters"), &key, &c, 4), 0);
    CHECK_EQ("and a locked lookup", elem(1, locks.fd("counters"), &key, &out, 4), 0);
    CHECK("which copies the count but not the lock word", out.count == 5 && out.lock == 0);
    CHECK_EQ("a map without a lock refuses the flag", elem(2, maps.fd("read_only"), &key, &c, 4), -EINVAL);
}

void accepted()
{
    long fd = LOAD_ENTRY(loops, SOCKET_FILTER, loop_bounded, true, 0, log);
    CHECK("the bounded loop loads", fd >= 0);
    CHECK_EQ("and runs over 5 bytes", run(fd, LINK_HEADER + 5), (long)loop_reference(5));
    // Longer than the loop's own bound of 100, so here the constant ends it and not the length.
    CHECK_EQ("and over 200", run(fd, LINK_HEADER + 200), (long)loop_reference(200));
    sys_close((int)fd);
    // The level-2 text goes to trace, which has room for the state of every step.
    fd = LOAD_ENTRY(loops, SOCKET_FILTER, loop_bounded, true, 2, trace);
    CHECK("at level 2 too", fd >= 0);
    CHECK("where backtracking stops at a parent that had the marks", marks_stop(trace));
    sys_close((int)fd);

    fd = LOAD_ENTRY(calls, SOCKET_FILTER, calls_chain, true, 0, log);
    CHECK("the call chain loads", fd >= 0);
    CHECK_EQ("and returns top(len)", run(fd, LINK_HEADER + 6), (long)top(6));
    CHECK_EQ("for another length", run(fd, LINK_HEADER + 77), (long)top(77));
    sys_close((int)fd);

    const unsigned key = 0;
    counter zero = {0, 0};
    // Entry 0 is set explicitly, so the count of 100 below starts from a known value.
    CHECK_EQ("the counter starts at 0", elem(2, locks.fd("counters"), &key, &zero), 0);
    fd = LOAD_ENTRY(locks, CLASSIFIER, lock_pair, true, 0, log);
    CHECK("the lock pair loads as a classifier", fd >= 0);
    // One load, 100 repetitions: each has to release the lock for the next to take it.
    CHECK_EQ("and runs 100 times", run(fd, 64, 100), 1);
    // The lock word is preset to something other than 0, so the 0 checked below must come from the
    // lookup.
    counter out = {0x11111111, 0};
    CHECK_EQ("the user looks the value up", elem(1, locks.fd("counters"), &key, &out), 0);
    CHECK_EQ("every run counted under the lock", out.count, 100);
    CHECK_EQ("and the lock is free", out.lock, 0);
    sys_close((int)fd);
}

void core_programs()
{
    const unsigned long long samples[] = {0, 1, 7, 99, 100, 101, 0xffffffffull, 0x123456789abcdef0ull};
    const long io_fd = core.fd("core_args");
    for (int with_records = 0; with_records < 2; with_records++) {
        // The choice lies outside the macro because each expansion fixes its buffer and that
        // buffer's size.
        const long fd = with_records ? LOAD_ENTRY(core, SOCKET_FILTER, core_entry, true, 2, trace)
                                     : LOAD_ENTRY(core, SOCKET_FILTER, core_entry, false, 0, log);
        CHECK(with_records ? "the core entry loads with its records" : "and without them", fd >= 0);
        if (with_records)
            for (int k = 1; k <= 4; k++) {
                // With records the four global functions are checked on their own, whoever calls
                // them, and the trace names each by number.
                char want[64];
                snprintf(want, sizeof want, "Func#%d is safe for any args that match its prototype", k);
                CHECK(want, strstr(trace, want) != nullptr);
            }
        // Failures are counted, so the 64 pairs of samples end in one check.
        unsigned bad = 0;
        for (unsigned long long a : samples)
            for (unsigned long long b : samples) {
                // Words 0 to 2 are the arguments and 3 to 6 the results. The results are zeroed
                // for each pair, so an earlier pair's values cannot pass for new ones.
                unsigned long long io[7] = {a, b, a ^ b, 0, 0, 0, 0};
                const unsigned key = 0;
                // Arguments and results travel through the same map entry, so the order is store,
                // run, read back. A failure at any step counts as bad and skips the comparison.
                if (elem(2, io_fd, &key, io) || run(fd, LINK_HEADER) != 1 || elem(1, io_fd, &key, io)) {
                    bad++;
                    continue;
                }
                if (io[3] != ppc_build::sum_loop(a) || io[4] != ppc_build::mul_add(a, b, a ^ b) ||
                    io[5] != ppc_build::byte_swap((unsigned)a) || io[6] != ppc_build::div_mix(a, b)) {
                    printf("  a %llx b %llx: %llx %llx %llx %llx\n", a, b, io[3], io[4], io[5], io[6]);
                    bad++;
                }
            }
        CHECK_EQ("the four results equal this program's own build", bad, 0);
        sys_close((int)fd);
    }
}

void sysctl_filter()
{
    const char *knob = "/proc/sys/kernel/msgmax";
    char saved[32], text[32];
    CHECK("msgmax reads", user_read_file(knob, saved, sizeof saved) > 0);
    const long fd = LOAD_ENTRY(sysctl, CGROUP_SYSCTL, sysctl_limit, true, 0, log);
    CHECK("the sysctl filter loads", fd >= 0);
    (void)sys(__NR_mkdir, "/cgprogs", 0755);
    CHECK_EQ("cgroup2 mounts on /cgprogs", sys(__NR_mount, "none", "/cgprogs", "cgroup2", 0, 0), 0);
    CHECK_EQ("a group", sys(__NR_mkdir, "/cgprogs/t", 0755), 0);
    const long cg = sys_open("/cgprogs/t", 0);
    CHECK("opens", cg >= 0);
    char pid[24];
    snprintf(pid, sizeof pid, "%ld\n", sys_getpid());
    // A control-group program acts on processes inside its group, so without this step the writes
    // below would not meet the filter.
    CHECK("the test joins it", user_write_file("/cgprogs/t/cgroup.procs", pid) >= 0);
    clear();
    put32(0, (unsigned)cg);
    put32(4, (unsigned)fd);
    put32(8, 18);
    CHECK_EQ("the filter attaches", bpf(8), 0);
    // A successful write returns the number of characters taken, 3 for "500".
    CHECK_EQ("500 is written", user_write_file(knob, "500"), 3);
    CHECK("and reads back", user_read_file(knob, text, sizeof text) > 0 && !strcmp(text, "500\n"));
    CHECK_EQ("5000 is refused", user_write_file(knob, "5000"), -EPERM);
    CHECK("the value stays", user_read_file(knob, text, sizeof text) > 0 && !strcmp(text, "500\n"));
    clear();
    put32(0, (unsigned)cg);
    put32(4, (unsigned)fd);
    put32(8, 18);
    // The filter has to be gone before the saved value is put back, since it might refuse that
    // value.
    CHECK_EQ("the filter detaches", bpf(9), 0);
    CHECK_EQ("then 5000 is written", user_write_file(knob, "5000"), 4);
    CHECK_EQ("and 500", user_write_file(knob, "500"), 3);
    CHECK("the original value goes back", user_write_file(knob, saved) > 0 &&
                                               user_read_file(knob, text, sizeof text) > 0 && !strcmp(text, saved));
    // Moving to the root group empties "t"; a group that still has a process cannot be removed.
    CHECK("the test leaves the group", user_write_file("/cgprogs/cgroup.procs", pid) >= 0);
    // The directory descriptor goes before the unmount, which would otherwise find the mount busy.
    sys_close((int)cg);
    sys_close((int)fd);
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/cgprogs/t"), 0);
    CHECK_EQ("the mount goes", sys(__NR_umount2, "/cgprogs", 0), 0);
    (void)sys(__NR_rmdir, "/cgprogs");
}

// A load refused with its error and, at level 4, the verifier's line.
#define REFUSED(what, load, err, line)                                                                             \
    do {                                                                                                           \
        CHECK_EQ(what, (load), (err));                                                                             \
        CHECK(line, refused_with(log, line));                                                                      \
    } while (0)

void refused()
{
    // REFUSED performs the load first and then reads the global log, so these loads all have to
    // write there, at level 4.
    REFUSED("a store into the read-only map", LOAD_ENTRY(maps, SOCKET_FILTER, map_ro_store, true, 4, log), -EACCES,
            "write into map forbidden, value_size=8 off=0 size=8");
    REFUSED("an update of the read-only map", LOAD_ENTRY(maps, SOCKET_FILTER, map_ro_update, true, 4, log), -EACCES,
            "write into map forbidden");
    REFUSED("a second lock", LOAD_ENTRY(locks, CLASSIFIER, lock_twice, true, 4, log), -EINVAL,
            "function calls are not allowed while holding a lock");
    REFUSED("unlocking another value", LOAD_ENTRY(locks, CLASSIFIER, lock_other, true, 4, log), -EACCES,
            "bpf_spin_unlock of different lock");
    REFUSED("a lock never released", LOAD_ENTRY(locks, CLASSIFIER, lock_kept, true, 4, log), -EINVAL,
            "bpf_spin_unlock is missing");
    // The same code is refused at two different points, depending only on whether its function
    // records come along.
    REFUSED("a tail call below a call, with records", LOAD_ENTRY(calls, SOCKET_FILTER, calls_tail_sub, true, 4, log),
            -EINVAL, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls");
    REFUSED("and without", LOAD_ENTRY(calls, SOCKET_FILTER, calls_tail_sub, false, 4, log), -EINVAL,
            "tail_call is not allowed in subprogs without BTF");
    jump back = {-1, -1};
    CHECK("the endless loop jumps back", backward_jump(bpf_linked_loop_endless, sizeof bpf_linked_loop_endless, &back));
    char line[64];
    // The instruction number depends on how the program was compiled, so it is worked out from the
    // linked bytes and not written down.
    snprintf(line, sizeof line, "infinite loop detected at insn %d", back.at);
    REFUSED("the endless loop", LOAD_ENTRY(loops, SOCKET_FILTER, loop_endless, true, 4, log), -EINVAL, line);
    // This loop is walked until the limit of 1000000 instructions is passed; the count stops one
    // above it.
    REFUSED("the loop bounded by the packet alone", LOAD_ENTRY(loops, SOCKET_FILTER, loop_unbounded, true, 4, log),
            -E2BIG, "BPF program is too large. Processed 1000001 insn");
}

// The map accessed without its check, loaded with records at level 1: the
// trace names the source line before the refusal.
void source_line()
{
    // A trace left by an earlier load could otherwise supply either of the lines searched for.
    memset(trace, 0, sizeof trace);
    CHECK_EQ("an unchecked lookup is refused", LOAD_ENTRY(maps, SOCKET_FILTER, map_unchecked, true, 1, trace),
             -EACCES);
    const char *refusal = strstr(trace, "R0 invalid mem access 'map_value_or_null'");
    const char *source = strstr(trace, "; return w->v[0];");
    // Both texts must be present before their positions are compared; the order is what ties the
    // source line to the refusal.
    CHECK("with the source line before it", refusal && source && source < refusal);
}

// The ordinary user's rows, in a child at uid 65534 over the parent's maps.
int unprivileged_rows()
{
    // Setting the real, effective and saved ids leaves no way back to root, which is why this runs
    // in a child. Each return number names the step that failed, and 0 means all passed.
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    long fd = LOAD_ENTRY(maps, SOCKET_FILTER, map_checked, false, 0, log);
    if (fd < 0)
        return 2;
    // The parent stored 0x1000 + i in word i, so 0x1000 is word 0.
    if (run(fd, LINK_HEADER) != 0x1000)
        return 3;
    sys_close((int)fd);
    fd = LOAD_ENTRY(maps, SOCKET_FILTER, map_index, false, 0, log);
    if (fd < 0)
        return 4;
    // Length 3 selects word 3, 0x1003. Length 9 is beyond the eight words and gives the program's
    // other answer, 1.
    if (run(fd, LINK_HEADER + 3) != 0x1003 || run(fd, LINK_HEADER + 9) != 1)
        return 5;
    sys_close((int)fd);
    // The load comes first in the condition because refused_with() reads the log it leaves behind.
    if (LOAD_ENTRY(maps, SOCKET_FILTER, map_unchecked, false, 4, log) != -EACCES ||
        !refused_with(log, "R0 invalid mem access 'map_value_or_null'"))
        return 6;
    if (LOAD_ENTRY(maps, SOCKET_FILTER, map_half_key, false, 4, log) != -EACCES ||
        !refused_with(log, "invalid indirect read from stack R2 off -8+2 size 4"))
        return 7;
    if (LOAD_ENTRY(calls, SOCKET_FILTER, calls_chain, false, 4, log) != -EPERM ||
        !refused_with(log, "function calls to other bpf functions are allowed for CAP_BPF and CAP_SYS_ADMIN"))
        return 8;
    jump edge;
    char line[64];
    // The loop that root may load is refused here already by the control-flow check, which names
    // an edge and not an instruction. The edge is derived from the linked bytes.
    if (!loop_back_edge(bpf_linked_loop_bounded, sizeof bpf_linked_loop_bounded, &edge))
        return 9;
    snprintf(line, sizeof line, "back-edge from insn %d to %d", edge.at, edge.to);
    if (LOAD_ENTRY(loops, SOCKET_FILTER, loop_bounded, false, 4, log) != -EINVAL || !refused_with(log, line))
        return 10;
    return 0;
}

void unprivileged()
{
    const char *knob = "/proc/sys/kernel/unprivileged_bpf_disabled";
    char text[16];
    CHECK("the gate reads", user_read_file(knob, text, sizeof text) > 0);
    // On Linux a gate at 1 cannot be opened again before a restart, so the rows are skipped
    // instead of failing.
    if (!strcmp(text, "1\n")) {
        printf("  SKIP an ordinary user's loads: the gate was left at 1\n");
        return;
    }
    CHECK("the gate is at 2", !strcmp(text, "2\n"));
    words w = {};
    // Distinct values let the child tell from the result which word was read.
    for (unsigned i = 0; i < 8; i++)
        w.v[i] = 0x1000 + i;
    const unsigned key = 0;
    CHECK_EQ("the parent fills the values", elem(2, maps.fd("values"), &key, &w), 0);
    // Opened only for the child's run and put back to 2 afterwards, the value checked above.
    CHECK_EQ("opening the gate", user_write_file(knob, "0"), 1);
    CHECK_EQ("an ordinary user's loads and refusals", run_in_child(unprivileged_rows), 0);
    CHECK_EQ("closing it again", user_write_file(knob, "2"), 1);
}

// Refusals on maps nothing else uses: closing their descriptors frees them,
// and the program loaded after them has the id after the one before.
void nothing_kept()
{
    object fresh_maps = OBJECT(maps), fresh_locks = OBJECT(locks);
    CHECK("fresh maps", fresh_maps.make() && fresh_locks.make());
    // Stays open until the end, so its id remains taken while the refused loads run.
    const long before = LOAD_ENTRY(calls, SOCKET_FILTER, calls_chain, false, 0, log);
    const unsigned first = id_of(before);
    CHECK("a program before the refusals has an id", first != 0);
    unsigned ids[8], n = 0;
    object *fresh[] = {&fresh_maps, &fresh_locks};
    // The ids are noted while the descriptors are open, since id_of() needs a descriptor to ask.
    for (object *o : fresh)
        for (unsigned i = 0; i < o->nmaps; i++)
            ids[n++] = id_of(o->maps[i].fd);
    CHECK_EQ("refused", LOAD_ENTRY(fresh_maps, SOCKET_FILTER, map_ro_store, true, 4, log), -EACCES);
    CHECK_EQ("refused", LOAD_ENTRY(fresh_maps, SOCKET_FILTER, map_unchecked, true, 4, log), -EACCES);
    CHECK_EQ("refused", LOAD_ENTRY(fresh_locks, CLASSIFIER, lock_kept, true, 4, log), -EINVAL);
    CHECK_EQ("refused", LOAD_ENTRY(fresh_locks, CLASSIFIER, lock_other, true, 4, log), -EACCES);
    const long after = LOAD_ENTRY(calls, SOCKET_FILTER, calls_chain, false, 0, log);
    // Ids are handed out in sequence: if the first is 10, this one must be 11. A refused load that
    // had used up an id would push it further.
    CHECK_EQ("the next program's id follows", id_of(after), first + 1);
    sys_close((int)before);
    sys_close((int)after);
    fresh_maps.close_maps();
    fresh_locks.close_maps();
    sys_close((int)fresh_maps.btf_fd);
    sys_close((int)fresh_locks.btf_fd);
    // Three maps in all are expected from the two objects; another number would mean the loop
    // below checks the wrong set.
    bool all_gone = n == 3;
    for (unsigned i = 0; i < n; i++) {
        clear();
        put32(0, ids[i]);
        // A recorded id of 0 means that id_of() failed. It has to count as an error, because
        // looking up 0 would find nothing and pass for a freed map.
        all_gone = all_gone && ids[i] && bpf(14) == -ENOENT;
    }
    CHECK("their maps are gone once closed", all_gone);
}

} // namespace

// type_information() must come first because it creates the maps. nothing_kept() makes its own
// copies and leaves the shared ones alone.
int main(int, char **, char **)
{
    type_information();
    accepted();
    core_programs();
    sysctl_filter();
    refused();
    source_line();
    unprivileged();
    nothing_kept();
    return 0;
}
