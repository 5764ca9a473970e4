// Fragments of any offsets and lengths into one reassembly queue, with the
// head pulled now and then: each verdict agrees with a plain list of runs,
// the tree's runs stay sorted, disjoint and as long as their fragments, and
// when the fragments cover [0, n) in one fragment per run or more the glued
// datagram holds every byte in order. Memory returns to 0 and every buffer
// is freed.
#include <cstdlib>
#include <vector>
#include "fuzz_skb.h"
#include "seam_workqueue.h"
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace {

// Queues that tq_init has built and tq_free has not yet seen; it must be 0 again when an input
// ends.
int live_queues;

void tq_init(inet_frag_queue *q, const void *key)
{
    memcpy(&q->key.v4, key, sizeof(ipv4_frag_key));
    live_queues++;
}
void tq_free(inet_frag_queue *) { live_queues--; }
void tq_expire(wheel_timer *) {}

struct run {
    int start, end;
};

// The value depends on the position in the datagram alone, so overlapping fragments agree and a
// misplaced one shows: byte 0 is 5, byte 1 is 18, byte 20 is 265 - 256 = 9.
u8 byte_at(int i) { return (u8)(i * 13 + 5); }

skbuff *make_fragment(int offset, int end)
{
    skbuff *skb = alloc_skb((unsigned int)(end - offset), GFP_KERNEL);
    if (!skb)
        abort();
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(end - offset)));
    for (int i = offset; i < end; i++)
        p[i - offset] = byte_at(i);
    skb_reset_network_header(skb);
    return skb;
}

// The verdict a list of runs gives, and the list after it.
int model_insert(std::vector<run> &runs, size_t &last, int offset, int end)
{
    if (runs.empty()) {
        runs.push_back({offset, end});
        last = 0;
        return IPFRAG_OK;
    }
    // last names the run that ends highest. If that is [0, 100), then [50, 120) overlaps, [100,
    // 150) extends it to [0, 150), and [200, 250) starts a new last run.
    if (end > runs[last].end) {
        if (offset < runs[last].end)
            return IPFRAG_OVERLAP;
        if (offset == runs[last].end) {
            runs[last].end = end;
        } else {
            runs.push_back({offset, end});
            last = runs.size() - 1;
        }
        return IPFRAG_OK;
    }
    // Runs are disjoint, so the first one touched settles the verdict: against [0, 100), [10, 20)
    // is a duplicate and [90, 110) overlaps.
    for (const run &r : runs) {
        if (offset >= r.start && end <= r.end)
            return IPFRAG_DUP;
        if (offset < r.end && end > r.start)
            return IPFRAG_OVERLAP;
    }
    // A fragment that only touches a lower run is not joined to it: after [300, 400), [0, 100) and
    // [100, 200) stay two runs. last keeps its value, as this end is not higher.
    runs.push_back({offset, end});
    return IPFRAG_OK;
}

// Works on a copy, because last is an index into the model's own order and sorting that in place
// would break it.
std::vector<run> sorted(std::vector<run> v)
{
    for (size_t i = 1; i < v.size(); i++)
        for (size_t j = i; j > 0 && v[j - 1].start > v[j].start; j--)
            std::swap(v[j - 1], v[j]);
    return v;
}

void check_tree(const inet_frag_queue *q, const std::vector<run> &model)
{
    const std::vector<run> want = sorted(model);
    size_t i = 0;
    int prev_end = -1;
    for (rb_node *n = rb_first(&q->rb_fragments); n; n = rb_next(n), i++) {
        const skbuff *head = rb_entry(n, skbuff, rbnode);
        const int start = inet_frag_offset(head);
        int at = start;
        // The fragments of a run hang off its head through next_frag, each starting where the one
        // before ended, so at finishes as the run's end.
        for (const skbuff *s = head; s; s = FRAG_CB(s)->next_frag) {
            if (inet_frag_offset(s) != at)
                abort();
            at += (int)s->len;
        }
        if (i >= want.size() || start != want[i].start || at != want[i].end ||
            FRAG_CB(head)->frag_run_len != at - start || start < prev_end)
            abort();
        prev_end = at;
    }
    if (i != want.size())
        abort();
}

} // namespace

// Pairs of bytes: offset / 2 and length (0 pulls the head instead).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    static inet_frags frags;
    // frags outlives one input; a set cache pointer means inet_frags_init has already run.
    if (!frags.frags_cachep) {
        frags.qsize = sizeof(inet_frag_queue);
        frags.constructor = tq_init;
        frags.destructor = tq_free;
        frags.frag_expire = tq_expire;
        frags.frags_cache_name = "fuzz-frags";
        frags.rhash_params.key_len = sizeof(ipv4_frag_key);
        frags.rhash_params.key_offset = offsetof(inet_frag_queue, key);
        frags.rhash_params.head_offset = offsetof(inet_frag_queue, node);
        frags.rhash_params.automatic_shrinking = true;
        if (inet_frags_init(&frags))
            abort();
    }
    fqdir *dir;
    if (fqdir_init(&dir, &frags, &init_net))
        abort();
    dir->high_thresh = 4 << 20;
    dir->low_thresh = 3 << 20;
    dir->timeout = 3000;

    ipv4_frag_key key{};
    key.id = 1;
    inet_frag_queue *q = inet_frag_find(dir, &key);
    if (!q)
        abort();
    std::vector<run> model;
    size_t last = 0;
    // Offsets are even, 0 to 510, and lengths reach 255, so no run ends past 765; an odd last byte
    // is ignored.
    for (size_t i = 0; i + 1 < size && i < 128; i += 2) {
        const int offset = data[i] * 2;
        const int len = data[i + 1];
        if (!len) {
            // The first fragment of the lowest run leaves the queue.
            skbuff *head = inet_frag_pull_head(q);
            if (!head != model.empty())
                abort();
            if (head) {
                size_t low = 0;
                for (size_t r = 1; r < model.size(); r++)
                    if (model[r].start < model[low].start)
                        low = r;
                if (inet_frag_offset(head) != model[low].start)
                    abort();
                model[low].start += (int)head->len;
                if (model[low].start == model[low].end) {
                    model.erase(model.begin() + (long)low);
                    // Erasing shifts later indexes down by one. last equals low only when there
                    // was a single run, and then the model is empty.
                    if (model.empty())
                        last = 0;
                    else if (last > low)
                        last--;
                }
                if (!q->fragments_tail != model.empty())
                    abort();
                head->sk = nullptr;
                kfree_skb(head);
            }
            check_tree(q, model);
            continue;
        }
        skbuff *skb = make_fragment(offset, offset + len);
        // Read before the insert, which takes over the buffer if it accepts it.
        const unsigned int truesize = skb->charged_size;
        const int want = model_insert(model, last, offset, offset + len);
        const int got = inet_frag_queue_insert(q, skb, offset, offset + len);
        if (got != want)
            abort();
        // An accepted fragment is charged here, not by the insert; a refused one still belongs to
        // the caller.
        if (got == IPFRAG_OK)
            add_frag_mem_limit(dir, truesize);
        else
            kfree_skb(skb);
        check_tree(q, model);
    }

    // Covered from 0 without gaps: glue it, completed by the last fragment.
    const std::vector<run> runs = sorted(model);
    bool whole = !runs.empty() && runs[0].start == 0;
    for (size_t i = 1; whole && i < runs.size(); i++)
        whole = runs[i].start == runs[i - 1].end;
    if (whole && q->fragments_tail) {
        skbuff *tail = q->fragments_tail;
        // The fragment before the tail in its run, when the tail was appended.
        skbuff *parent = nullptr;
        // When tail is itself the head of the last run, the loop ends at once and parent stays
        // null.
        for (skbuff *s = q->last_run_head; s && s != tail; s = FRAG_CB(s)->next_frag)
            parent = s;
        void *cursor = inet_frag_reasm_prepare(q, tail, parent);
        if (!cursor)
            abort();
        inet_frag_reasm_finish(q, tail, cursor, false);
        const int total = runs.back().end;
        if ((int)tail->len != total)
            abort();
        std::vector<u8> got((size_t)total);
        if (skb_copy_bits(tail, 0, got.data(), total))
            abort();
        for (int i = 0; i < total; i++)
            if (got[(size_t)i] != byte_at(i))
                abort();
        // The queue must not name a buffer that is about to be freed, or the teardown below could
        // reach it again.
        q->fragments_tail = q->last_run_head = nullptr;
        tail->sk = nullptr;
        kfree_skb(tail);
    }
    spin_lock(&q->lock);
    inet_frag_kill(q);
    spin_unlock(&q->lock);
    inet_frag_put(q);
    // The harness only adds charges; pulling, gluing and dropping the queue must have taken them
    // all off.
    if (frag_mem_limit(dir))
        abort();
    fqdir_pre_exit(dir);
    fqdir_exit(dir);
    // Queued work runs first, then the RCU passes, so that deferred tq_free calls are made before
    // live_queues is read.
    while (seam_workqueue_run())
        ;
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    if (live_queues)
        abort();
    return 0;
}
