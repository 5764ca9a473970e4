// Scalable bitmap and tag queue: small integers handed out with atomic bit
// operations spread over several words, freed bits batched in a cleared
// mask, and waiters woken in batches over eight wait queues.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/gfp.h>
#include <morvu/errno.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbitmap_word_state {
    unsigned int depth;
    u32 word;    // allocated bits
    u32 cleared; // freed, not yet taken out of word
    spinlock_t swap_lock;
};
using sbitmap_word = sbitmap_word_state;

struct sbitmap {
    unsigned int depth;
    unsigned int shift; // log2 of bits per word
    unsigned int map_nr;
    sbitmap_word_state *map;
};

struct sbq_wait_slot {
    atomic_t wait_cnt; // frees left before this queue is woken
    wait_queue wait;
};
using sbq_wait_state = sbq_wait_slot;

struct sbitmap_queue {
    sbitmap sb;
    unsigned int *alloc_hint; // per processor; one processor here
    unsigned int wake_batch;
    atomic_t wake_index;
    sbq_wait_slot *ws;
    atomic_t ws_active;
    bool round_robin;
    unsigned int min_shallow_depth;
};

struct sbq_waiter {
    sbitmap_queue *sbq; // where it counted itself, or null
    wait_entry wait;
};
using sbq_wait = sbq_waiter;

[[nodiscard]] int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_resize(sbitmap *sb, unsigned int depth);
int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin);
int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift,
                                          bool round_robin, gfp_t flags, int node);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_wake_up(sbitmap_queue *sbq);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait);
void sbitmap_del_wait_queue(sbq_waiter *sbq_wait);

void sbitmap_free(sbitmap *sb);
void sbitmap_queue_free(sbitmap_queue *sbq);

inline void sbq_waiter_init(sbq_waiter *w)
{
    w->sbq = nullptr;
    init_wait_entry(&w->wait, 0);
}

struct seq_file;
void sbitmap_show(const sbitmap *sb, seq_file *m);
void sbitmap_bitmap_show(const sbitmap *sb, seq_file *m);
void sbitmap_queue_show(const sbitmap_queue *sbq, seq_file *m);
