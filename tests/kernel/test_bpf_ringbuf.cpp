// The ring-buffer map in the image: reserve limits in a one-page ring, a
// record across the end read through the second mapping, the wake-up rule
// of each commit flag seen by a poller, output and query, random
// reservations against a model of the ring, and a program reserving,
// filling and submitting a record through the verifier.
#include <morvu/ktest.h>
#include <morvu/bpf_maps.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/poll.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include "ktest_assert.h"
#include "ktest_threads.h"
#include "ktest_mmu.h"
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/fdtable.h>

namespace {

// Only the type and the size are set; the other attributes stay zero. Whatever bpf_map_new answers
// is passed on, so callers test with IS_ERR or PTR_ERR before using it.
bpf_map *new_ring(u32 size)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 27);
    bpf_attr_set_u32(&a, max_entries, size);
    int of = 0;
    return bpf_map_new(&a, &of);
}

// The ring-buffer helpers are called here with plain 64-bit words, so pointers go through these
// two casts.
u64 M(bpf_map *m) { return reinterpret_cast<unsigned long>(m); }
u64 P(void *p) { return reinterpret_cast<unsigned long>(p); }

// The consumer page is page 1 of the area, the producer page page 2.
u32 *cons_pos(bpf_map *m) { return reinterpret_cast<u32 *>(static_cast<u8 *>(bpf_ringbuf_area(m)) + PAGE_SIZE); }
// The data starts at page 3 and is mapped twice in a row, so an offset of the ring size from here
// reaches the first data byte again.
u8 *data(bpf_map *m) { return static_cast<u8 *>(bpf_ringbuf_area(m)) + 3 * PAGE_SIZE; }

// A wait-queue entry that counts its wake-ups. It has to be off the queue before its storage goes
// away.
struct poller {
    wait_entry entry;
    wait_queue *queue = nullptr;
    int wakes = 0;
};

// The entry stays queued after a wake, so one registration counts every later wake-up too.
int count_wake(wait_entry *e, unsigned int, int, void *)
{
    container_of(e, poller, entry)->wakes++;
    return 0;
}

// The poll callback gets only the request, so the request is wrapped with a pointer to the poller
// it belongs to.
struct poll_with_owner {
    poll_request req;
    poller *owner;
};

void register_poller(file *, wait_queue *q, poll_request *req)
{
    // Works only for a request embedded in poll_with_owner, as container_of steps back to the
    // enclosing object.
    poller *p = container_of(req, poll_with_owner, req)->owner;
    // Kept so that the test can take the entry off the same queue later.
    p->queue = q;
    add_wait_queue(q, &p->entry);
}

// Lets the self-raised wake-up work run.
int wakes_after_settling(poller *p)
{
    msleep(5);
    return p->wakes;
}

} // namespace

KTEST(bpf_ringbuf, a_one_page_ring_takes_records_until_the_consumer_lags)
{
    // Sizes must be a power of two and at least a page: 6144 fails the first rule, 2048 the
    // second.
    KT_ASSERT_EQ(PTR_ERR(new_ring(6144)), -EINVAL);
    KT_ASSERT_EQ(PTR_ERR(new_ring(2048)), -EINVAL);
    bpf_map *m = new_ring(4096);
    KT_ASSERT(!IS_ERR(m));
    // A record takes its sample plus an 8-byte header, and the ring never fills its last byte:
    // 4088 + 8 = 4096 is over the 4095 allowed, while 4080 + 8 = 4088 below fits.
    KT_ASSERT_EQ(bpf_ringbuf_reserve(M(m), 4088, 0, 0, 0), 0ull);
    // The size would fit; the non-zero flags argument is what refuses this one.
    KT_ASSERT_EQ(bpf_ringbuf_reserve(M(m), 8, 1, 0, 0), 0ull);
    const u64 s = bpf_ringbuf_reserve(M(m), 4080, 0, 0, 0);
    KT_ASSERT(s != 0);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_PROD_POS, 0, 0, 0), 4088ull);
    // The header is the two 32-bit words just before the sample: the size with its state bits,
    // then a page offset, 3 here, matching the three pages data() skips.
    const u32 *hdr = reinterpret_cast<const u32 *>(s) - 2;
    KT_ASSERT_EQ(hdr[0], 4080u | BPF_RINGBUF_BUSY_BIT);
    KT_ASSERT_EQ(hdr[1], 3u);
    // Even an empty sample needs a header: 4088 + 8 = 4096 is again one byte too many.
    KT_ASSERT_EQ(bpf_ringbuf_reserve(M(m), 0, 0, 0, 0), 0ull);
    // Discarding swaps the busy bit for the discard bit and keeps the size, because the consumer
    // needs it to step over the record. The space stays taken until then, so 4088 bytes still
    // count as unread.
    bpf_ringbuf_discard(s, BPF_RB_NO_WAKEUP, 0, 0, 0);
    KT_ASSERT_EQ(hdr[0], 4080u | BPF_RINGBUF_DISCARD_BIT);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_AVAIL_DATA, 0, 0, 0), 4088ull);
    // The consumer skips the record; the ring has room again.
    __atomic_store_n(cons_pos(m), 4088u, __ATOMIC_RELEASE);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_AVAIL_DATA, 0, 0, 0), 0ull);
    // Header 8 bytes before the end: the sample starts in the second mapping.
    const u64 w = bpf_ringbuf_reserve(M(m), 16, 0, 0, 0);
    // The producer is at 4088, so the header fills the last 8 bytes and the sample begins at
    // offset 4096, which is data byte 0 seen through the second mapping.
    KT_ASSERT_EQ(w, P(data(m) + 4096));
    for (u32 i = 0; i < 16; i++)
        reinterpret_cast<u8 *>(w)[i] = (u8)(0xa0 + i);
    // Bytes written through the second mapping must show up at the start of the first.
    KT_ASSERT_EQ(data(m)[0], 0xa0);
    KT_ASSERT_EQ(data(m)[15], 0xaf);
    KT_ASSERT_EQ(bpf_ringbuf_submit(w, BPF_RB_NO_WAKEUP, 0, 0, 0), 0ull);
    // A submitted header holds the bare size, with neither state bit set.
    KT_ASSERT_EQ(reinterpret_cast<const u32 *>(data(m) + 4088)[0], 16u);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_RING_SIZE, 0, 0, 0), 4096ull);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_CONS_POS, 0, 0, 0), 4088ull);
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), 7, 0, 0, 0), 0ull);
    // The query flag is compared in all 64 bits; cut to 32 it would be 1 and answer with the ring
    // size instead of 0.
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), (1ull << 32) | 1, 0, 0, 0), 0ull);
    bpf_map_put_user_ref(m);
}

KTEST(bpf_ringbuf, commits_wake_a_poller_by_their_flags)
{
    bpf_map *m = new_ring(8192);
    KT_ASSERT(!IS_ERR(m));
    poller p;
    init_wait_entry(&p.entry, 0);
    p.entry.callback = count_wake;
    poll_with_owner pr = {{register_poller, ~0u}, &p};
    // An empty ring reports nothing ready, but the call must still register the poller on the
    // map's queue.
    KT_ASSERT_EQ(m->ops->map_poll(m, nullptr, &pr.req), 0u);
    KT_ASSERT(p.queue != nullptr);

    // The consumer is at this record: flag 0 wakes, flag 1 never does.
    u64 s = bpf_ringbuf_reserve(M(m), 24, 0, 0, 0);
    // Each 24-byte sample takes 32 bytes with its header, so the four records of this test start
    // at 0, 32, 64 and 96.
    bpf_ringbuf_submit(s, BPF_RB_NO_WAKEUP, 0, 0, 0);
    KT_ASSERT_EQ(wakes_after_settling(&p), 0);
    s = bpf_ringbuf_reserve(M(m), 24, 0, 0, 0);
    // Moves the consumer to 32, the start of the record about to be submitted, which is the
    // condition for flag 0 to wake.
    __atomic_store_n(cons_pos(m), 32u, __ATOMIC_RELEASE);
    bpf_ringbuf_submit(s, 0, 0, 0, 0);
    KT_ASSERT_EQ(wakes_after_settling(&p), 1);
    // The consumer lags behind: flag 0 stays quiet, flag 2 always wakes.
    s = bpf_ringbuf_reserve(M(m), 24, 0, 0, 0);
    // This record starts at 64 while the consumer is still at 32, so the count must stay at 1.
    bpf_ringbuf_submit(s, 0, 0, 0, 0);
    KT_ASSERT_EQ(wakes_after_settling(&p), 1);
    s = bpf_ringbuf_reserve(M(m), 24, 0, 0, 0);
    // Discards follow the same wake-up flags as submits.
    bpf_ringbuf_discard(s, BPF_RB_FORCE_WAKEUP, 0, 0, 0);
    KT_ASSERT_EQ(wakes_after_settling(&p), 2);
    // With no request nothing is registered; the call only reports readiness, and there is unread
    // data from 32 to 128.
    KT_ASSERT_EQ(m->ops->map_poll(m, nullptr, nullptr), POLLIN | POLLRDNORM);
    // The entry lives on this stack frame, so it must leave the queue before the test returns and
    // before the map is let go.
    remove_wait_queue(p.queue, &p.entry);
    bpf_map_put_user_ref(m);
}

KTEST(bpf_ringbuf, output_copies_a_sample_or_refuses)
{
    bpf_map *m = new_ring(4096);
    KT_ASSERT(!IS_ERR(m));
    const char sample[12] = "hello ring!";
    // The helper returns its error in an unsigned 64-bit word, hence the signed casts. Flag value
    // 4 is not accepted.
    KT_ASSERT_EQ((s64)bpf_ringbuf_output(M(m), P(const_cast<char *>(sample)), 12, 4, 0), (s64)-EINVAL);
    // 4089 + 8 rounds up to 4104, more than the whole ring. The sample has only 12 bytes, so the
    // size alone must refuse the call.
    KT_ASSERT_EQ((s64)bpf_ringbuf_output(M(m), P(const_cast<char *>(sample)), 4089, 0, 0), (s64)-EAGAIN);
    // Neither refused call may have moved the producer.
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_PROD_POS, 0, 0, 0), 0ull);
    KT_ASSERT_EQ(bpf_ringbuf_output(M(m), P(const_cast<char *>(sample)), 12, BPF_RB_NO_WAKEUP, 0), 0ull);
    KT_ASSERT_EQ(reinterpret_cast<const u32 *>(data(m))[0], 12u);
    KT_ASSERT(memcmp(data(m) + 8, sample, 12) == 0);
    // 12 + 8 = 20 bytes, rounded up to the next multiple of 8.
    KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_PROD_POS, 0, 0, 0), 24ull);
    bpf_map_put_user_ref(m);
}

namespace {

// A record of the model: where it starts, its sample size, its fill byte
// and whether it is still reserved.
struct model_rec {
    // pos is the running byte position, not wrapped; masking it with RING - 1 gives the offset in
    // the data area.
    u32 pos, size;
    u8 fill;
    bool busy, discarded;
};

} // namespace

KTEST(bpf_ringbuf, random_reservations_agree_with_a_model_of_the_ring)
{
    constexpr u32 RING = 8192, MAX_RECS = 64;
    bpf_map *m = new_ring(RING);
    KT_ASSERT(!IS_ERR(m));
    static model_rec recs[MAX_RECS];
    // recs is a circular queue of count records from head, oldest first. prod and cons only grow,
    // as the ring's own positions do. The fixed seed makes each run draw the same sequence.
    u32 head = 0, count = 0, prod = 0, cons = 0, seed = 12345;
    auto rnd = [&seed](u32 n) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper half of the seed, because the low bits of such a generator repeat after
        // short periods.
        return (seed >> 16) % n;
    };
    // The consumer takes every committed record at the front, checking
    // header and sample through the ring's two mappings.
    auto consume = [&]() {
        // Stops at the first record still reserved, even when later ones are committed, since the
        // consumer position can only pass records in order.
        while (count && !recs[head].busy) {
            const model_rec &r = recs[head];
            const u32 *hdr = reinterpret_cast<const u32 *>(data(m) + (r.pos & (RING - 1)));
            KT_EXPECT_EQ(hdr[0], r.size | (r.discarded ? BPF_RINGBUF_DISCARD_BIT : 0));
            const u8 *sample = reinterpret_cast<const u8 *>(hdr + 2);
            bool same = true;
            for (u32 i = 0; i < r.size; i++)
                same &= sample[i] == r.fill;
            KT_EXPECT(same);
            // Header and sample rounded up to 8: a 13-byte sample advances by 24.
            cons += (r.size + 8 + 7) & ~7u;
            // Stored only after the sample was checked, because from here on the producer may
            // reuse the space.
            __atomic_store_n(cons_pos(m), cons, __ATOMIC_RELEASE);
            head = (head + 1) % MAX_RECS;
            count--;
        }
    };
    int refused = 0, taken = 0;
    for (int step = 0; step < 3000; step++) {
        const u32 op = rnd(8);
        // Draws 0 to 3 reserve, 4 to 6 commit and 7 consumes. With a full model a reserve draw
        // commits instead, and with an empty one a commit draw ends in a consume that finds
        // nothing.
        if (op < 4 && count < MAX_RECS) {
            // Three of four sizes are below 400; the rest range over the whole ring, so that
            // refusals happen too.
            const u32 size = rnd(4) ? rnd(400) : rnd(RING);
            const u32 len = (size + 8 + 7) & ~7u;
            const u64 s = bpf_ringbuf_reserve(M(m), size, 0, 0, 0);
            // The model's own limit. A sample of 8184 gives len 8192, which passes the first test
            // but not the second, so it is refused even in an empty ring.
            const bool fits = len <= RING && prod + len - cons <= RING - 1;
            KT_ASSERT_EQ(s != 0, fits);
            if (!s) {
                refused++;
                continue;
            }
            taken++;
            KT_ASSERT_EQ(s, P(data(m) + (prod & (RING - 1)) + 8));
            const u8 fill = (u8)rnd(256);
            memset(reinterpret_cast<void *>(s), fill, size);
            // The position advances at reservation, so records are queued in reservation order
            // whatever order they are committed in.
            recs[(head + count) % MAX_RECS] = {prod, size, fill, true, false};
            count++;
            prod += len;
        } else if (op < 7 && count) {
            // Commit a reserved record, not necessarily the oldest.
            model_rec &r = recs[(head + rnd(count)) % MAX_RECS];
            if (!r.busy)
                continue;
            // Rebuilds the pointer reserve returned: for a record at offset 8184 it lies at 8192,
            // in the second mapping.
            const u64 sample = P(data(m) + (r.pos & (RING - 1)) + 8);
            r.busy = false;
            r.discarded = rnd(3) == 0;
            // Takes each of the flags 0, 1 and 2, so all three wake-up rules run on commits made
            // out of order.
            const u64 flags = rnd(3);
            if (r.discarded)
                bpf_ringbuf_discard(sample, flags, 0, 0, 0);
            else
                KT_EXPECT_EQ(bpf_ringbuf_submit(sample, flags, 0, 0, 0), 0ull);
        } else {
            consume();
        }
        KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_PROD_POS, 0, 0, 0), (u64)prod);
        // Unread data counts reserved records as well, because it is just the distance between the
        // two positions.
        KT_ASSERT_EQ(bpf_ringbuf_query(M(m), BPF_RB_AVAIL_DATA, 0, 0, 0), (u64)(prod - cons));
    }
    // Commits whatever is still reserved, without wake-ups, so that the last consume can run to
    // the end of the queue.
    for (u32 i = 0; i < count; i++) {
        model_rec &r = recs[(head + i) % MAX_RECS];
        if (r.busy) {
            r.busy = false;
            bpf_ringbuf_discard(P(data(m) + (r.pos & (RING - 1)) + 8), BPF_RB_NO_WAKEUP, 0, 0, 0);
            r.discarded = true;
        }
    }
    consume();
    KT_EXPECT_EQ(count, 0u);
    KT_EXPECT(refused > 0 && taken > 100); // both paths ran
    msleep(5); // queued wake-ups run before the map goes
    bpf_map_put_user_ref(m);
}

KTEST(bpf_ringbuf, bench_reserve_and_submit)
{
    bpf_map *m = new_ring(65536);
    KT_ASSERT(!IS_ERR(m));
    u32 *cons = cons_pos(m);
    int misses = 0;
    // The consumer keeps pace, so every 64-byte record fits and none wakes.
    const unsigned long n = ktest::smallest_per_op(5, 200, [&] {
        const u64 s = bpf_ringbuf_reserve(M(m), 64, 0, 0, 0);
        // A miss is only counted here and asserted after the measurement; it would skip the submit
        // and make the figure too small.
        if (!s) {
            misses++;
            return;
        }
        bpf_ringbuf_submit(s, BPF_RB_NO_WAKEUP, 0, 0, 0);
        *cons += 72;
    });
    KT_ASSERT_EQ(misses, 0);
    printk("bench: bpf_ringbuf reserve+submit of 64 bytes %lu instructions\n", n);
    bpf_map_put_user_ref(m);
}

namespace {

const bpf_helper_proto *base_helpers(u32 n, const bpf_prog *) { return bpf_base_helper_proto(n); }
// Refuses every context access, so the programs can work only with registers, stack and helper
// results.
bool no_context(int, int, int, const bpf_prog *, void *) { return false; }
const bpf_verifier_operations helper_ops = {base_helpers, no_context, nullptr, nullptr, nullptr, nullptr};

constexpr bpf_insn I(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}

// Verifies insns as a program of a type offering the base helpers; the
// log goes to the page. Returns the error and, when accepted, the program.
int verify(const bpf_insn *insns, u32 n, ktest_user_page &log, bpf_prog **out)
{
    // The program starts with one reference. On success it passes to the caller through out; on
    // failure it is dropped here and out stays untouched.
    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
    if (!prog)
        return -ENOMEM;
    prog->len = n;
    prog->prog_type = 9;
    atomic64_set(&prog->aux->refcnt, 1);
    memcpy(prog->insnsi, insns, n * sizeof(bpf_insn));
    bpf_cmd_attr attr = {};
    bpf_attr_set_u32(&attr, BPF_ATTR_LOG_LEVEL, 1);
    bpf_attr_set_u32(&attr, BPF_ATTR_LOG_SIZE, 4096);
    // The buffer address is a 64-bit attribute in big-endian order, so a 32-bit address belongs in
    // its second word.
    bpf_attr_set_u32(&attr, BPF_ATTR_LOG_BUF + 4, (u32)(unsigned long)log.user(0));
    memset(log.kernel(0), 0, 4096);
    // The table is indexed by program type minus one, so type 9 finds its operations in slot 8.
    // They are swapped for one verification and put back before its result is looked at.
    const bpf_verifier_operations *saved = bpf_verifier_ops_by_type[8];
    bpf_verifier_ops_by_type[8] = &helper_ops;
    int err = bpf_verify_program(&prog, &attr, nullptr);
    bpf_verifier_ops_by_type[8] = saved;
    if (!err)
        prog = bpf_prog_select_runtime(prog, &err);
    if (err) {
        bpf_prog_put(prog);
        return err;
    }
    *out = prog;
    return 0;
}

} // namespace

// Programs reserve, fill and submit a record: the verifier takes the
// reservation as a reference the program must give back.
KTEST(bpf_ringbuf, a_program_reserves_fills_and_submits)
{
    bpf_map *m = new_ring(4096);
    KT_ASSERT(!IS_ERR(m));
    // The descriptor takes over the test's reference: closing it at the end is the only release.
    const int fd = bpf_map_install_fd(m, 0);
    KT_ASSERT(fd >= 0);
    ktest_user_page log;
    // The shared start: r1 is the map, loaded by descriptor in a two-slot instruction, r2 the size
    // 16, r3 the flags 0. The call leaves the record or null in r0.
    const bpf_insn reserve[] = {
        I(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, fd), I(0),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 16),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0),
        I(BPF_JMP | BPF_CALL, 0, 0, 0, 131),
    };
    bpf_insn code[16];
    memcpy(code, reserve, sizeof(reserve));
    u32 n = ARRAY_SIZE(reserve);
    // On null jumps six ahead, from index 5 to 12, over the whole fill-and-submit path to the exit
    // that returns 0.
    code[n++] = I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6, 0);
    // Writes the second 8 bytes of the 16-byte sample, which is why the check below reads element
    // 1.
    code[n++] = I(BPF_ST | BPF_MEM | BPF_DW, 0, 0, 8, 0x5a5a);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 1, 0);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, BPF_RB_NO_WAKEUP);
    code[n++] = I(BPF_JMP | BPF_CALL, 0, 0, 0, 132);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1);
    code[n++] = I(BPF_JMP | BPF_EXIT);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    code[n++] = I(BPF_JMP | BPF_EXIT);
    bpf_prog *prog = nullptr;
    KT_EXPECT_EQ(verify(code, n, log, &prog), 0);
    if (prog) {
        // A result of 1 proves that the reservation succeeded, as the null path returns 0.
        KT_EXPECT_EQ(bpf_prog_run(prog, nullptr), 1u);
        KT_EXPECT_EQ(reinterpret_cast<const u32 *>(data(m))[0], 16u);
        KT_EXPECT_EQ(reinterpret_cast<const u64 *>(data(m) + 8)[1], 0x5a5aull);
        KT_EXPECT_EQ(bpf_ringbuf_query(M(m), BPF_RB_PROD_POS, 0, 0, 0), 24ull);
        bpf_prog_put(prog);
    }

    // Without the submit the reservation leaks.
    memcpy(code, reserve, sizeof(reserve));
    n = ARRAY_SIZE(reserve);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    code[n++] = I(BPF_JMP | BPF_EXIT);
    KT_EXPECT_EQ(verify(code, n, log, &prog), -EINVAL);
    KT_EXPECT(strstr(reinterpret_cast<const char *>(log.kernel(0)), "Unreleased reference id=") != nullptr);

    // The record may only be written after the null check.
    memcpy(code, reserve, sizeof(reserve));
    n = ARRAY_SIZE(reserve);
    code[n++] = I(BPF_ST | BPF_MEM | BPF_DW, 0, 0, 0, 1);
    code[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    code[n++] = I(BPF_JMP | BPF_EXIT);
    KT_EXPECT_EQ(verify(code, n, log, &prog), -EACCES);
    KT_EXPECT(strstr(reinterpret_cast<const char *>(log.kernel(0)), "R0 invalid mem access 'mem_or_null'") != nullptr);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
}
