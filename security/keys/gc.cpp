// The key collector: one work item frees keys nobody holds, reaps links to
// dead keys once their grace delay passed, and reaps the keys of a type
// being unregistered in three passes.
#include "internal.h"
#include <morvu/string.h>
#include <morvu/bitops.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/wait.h>
#include <morvu/sched.h>

// Callers set bits in key_gc_flags or arm a timer, then queue one work item. Its function walks
// the serial tree once per run, moves keys with a zero usage count to a private list, frees them
// after an RCU grace period and arms the timer for the next expiry it saw. Reaping a type takes up
// to three runs: mark its keys dead, purge keyring links, destroy the payloads. key_gc_state
// carries the pass from run to run, and key_gc_reap_type sleeps until the last one clears
// KEY_GC_REAPING_KEYTYPE.
constinit int key_gc_delay = 5 * 60;

static constinit work_item key_gc_work = WORK_ITEM_INIT(key_gc_work, key_gc_work_fn);
static constinit wheel_timer key_gc_timer = {};
static constinit bool key_gc_timer_ready = false;
static constinit s64 key_gc_next_run = KEY_EXPIRY_NEVER;
static constinit key_type *key_gc_dead_keytype = nullptr;
static constinit unsigned long key_gc_flags = 0;
constexpr unsigned KEY_GC_REAP_AGAIN = 0;   // link reaping requested
constexpr unsigned KEY_GC_REAP_KEYTYPE = 1; // reap a key type
constexpr unsigned KEY_GC_REAPING_KEYTYPE = 2;

constexpr u8 KEY_GC_SAVED_STATE = 0x30;
constexpr u8 KEY_GC_REAP_AGAIN_STATE = 0x01;
constexpr u8 KEY_GC_REAPING_LINKS = 0x02;
constexpr u8 KEY_GC_REAPING_DEAD_1 = 0x10;
constexpr u8 KEY_GC_REAPING_DEAD_2 = 0x20;
constexpr u8 KEY_GC_REAPING_DEAD_3 = 0x40;
constexpr u8 KEY_GC_FOUND_DEAD_KEY = 0x80;
// Read and written without a lock, in key_gc_work_fn alone, so two runs of that function must not
// overlap.
static constinit u8 key_gc_state = 0;

void key_gc_queue() { queue_work(system_wq, &key_gc_work); }

void key_gc_timer_func(wheel_timer *)
{
    // Forget the armed time before queueing. If 1000 stayed here after firing, a later request for
    // 1200 would fail the "earlier than" test in key_gc_schedule_at and no timer would be armed.
    key_gc_next_run = KEY_EXPIRY_NEVER;
    set_bit(KEY_GC_REAP_AGAIN, &key_gc_flags);
    key_gc_queue();
}

void key_gc_schedule_at(s64 gc_at)
{
    const s64 now = key_now();
    // A time already reached, or a type waiting to be reaped, needs no timer. Otherwise only a
    // time earlier than the armed one moves the timer; a later one is dropped, and the earlier run
    // arms again from the expiries it finds.
    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        key_gc_queue();
    } else if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        // The product can pass 32 bits for long timeouts: cap it at the
        // longest the timer takes; an early firing only re-arms.
        const u64 secs = (u64)(gc_at - now);
        const u64 ticks = secs > MAX_JIFFY_OFFSET / HZ ? (u64)MAX_JIFFY_OFFSET : secs * HZ;
        if (!key_gc_timer_ready) {
            timer_setup(&key_gc_timer, key_gc_timer_func, 0);
            key_gc_timer_ready = true;
        }
        mod_timer(&key_gc_timer, jiffies + (u32)ticks);
    }
}

s64 key_gc_next_run_time() { return key_gc_next_run; }

void key_gc_timer_stop()
{
    if (key_gc_timer_ready)
        timer_delete_sync(&key_gc_timer);
    key_gc_next_run = KEY_EXPIRY_NEVER;
}

bool key_gc_timer_armed(u32 *expires)
{
    if (!key_gc_timer_ready || !timer_pending(&key_gc_timer))
        return false;
    *expires = key_gc_timer.expires;
    return true;
}

void key_gc_schedule_links()
{
    set_bit(KEY_GC_REAP_AGAIN, &key_gc_flags);
    key_gc_queue();
}

void key_gc_reap_type_start(key_type *ktype)
{
    // The type pointer and the REAPING bit must be visible before REAP_KEYTYPE, which is what the
    // worker acts on. In the other order a run could start pass one with a null type, or finish
    // before the bit that the caller waits on was set.
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    key_gc_queue();
}

bool key_gc_reap_type_busy() { return test_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags); }

void key_gc_reap_type_finish() { key_gc_dead_keytype = nullptr; }

void key_gc_reap_type(key_type *ktype)
{
    key_gc_reap_type_start(ktype);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, bit_wait, TASK_UNINTERRUPTIBLE);
    key_gc_reap_type_finish();
}

// Frees keys taken off the serial tree, once no reader can see them.
static void key_gc_unused_keys(list_head *keys)
{
    while (!list_empty(keys)) {
        key *k = list_first_entry(keys, key, graveyard_link);
        list_del(&k->graveyard_link);
        const s16 state = k->state;
        // A key reaped with its type now has key_type_dead, whose destroy is null, so its payload
        // is not destroyed a second time here.
        if (state == KEY_IS_POSITIVE && k->index_key.type->destroy)
            k->index_key.type->destroy(k);
        key_owner *owner = k->owner;
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            spin_lock(&key_owner_lock);
            owner->qnkeys--;
            owner->qnbytes -= k->quotalen;
            spin_unlock(&key_owner_lock);
        }
        atomic_dec(&owner->nkeys);
        if (state != KEY_IS_UNINSTANTIATED)
            atomic_dec(&owner->nikeys);
        // Dropping this reference may free the owner, so the quota and the counters are given back
        // first.
        key_owner_put(owner);
        key_domain_tag_put(k->index_key.domain_tag);
        kfree(k->index_key.description);
        memset(k, 0, sizeof(*k));
        kmem_cache_free(key_jar, k);
    }
}

static void key_gc_mark_dead(key *k)
{
    set_bit(KEY_FLAG_DEAD, &k->flags);
    // With no permission bits left, key_permits returns zero for everybody, possessors included.
    WRITE_ONCE(k->perm, 0u);
}

void key_gc_work_fn(work_item *)
{
    LIST_HEAD(graveyard);
    const s64 now = key_now();
    s64 new_timer = KEY_EXPIRY_NEVER;
    const s64 limit = now; // reap times already include the grace delay

    // The shift moves a type reap on by one pass: 0x10 becomes 0x20, then 0x40. The mask drops
    // 0x40 and the link, found and again bits, so these do not leak into the next run.
    u8 gc_state = (u8)((key_gc_state & KEY_GC_SAVED_STATE) << 1);
    // Cleared before the walk, so a request that arrives during it sets the bit again and is
    // served by another run.
    if (test_and_clear_bit(KEY_GC_REAP_AGAIN, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_LINKS;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_DEAD_1;
    key_type *dead = key_gc_dead_keytype;

    spin_lock(&key_serial_lock);
    rb_node *cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key *k = rb_entry(cursor, key, serial_node);
        // Fetched before k is handled, because k's own node may be erased just below. It stays
        // usable when the lock is dropped further down, since nodes are erased by this same walk.
        cursor = rb_next(cursor);

        if (refcount_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            list_add_tail(&k->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN_STATE;
            continue;
        }
        if (gc_state & KEY_GC_REAPING_DEAD_1) {
            if (k->index_key.type == dead) {
                gc_state |= KEY_GC_FOUND_DEAD_KEY;
                key_gc_mark_dead(k);
                continue;
            }
            if (k->index_key.type == &key_type_keyring && k->restrict_link) {
                spin_unlock(&key_serial_lock);
                keyring_restriction_drop_type(k, dead);
                spin_lock(&key_serial_lock);
                continue;
            }
        }
        if (k->expiry != KEY_EXPIRY_NEVER) {
            const s64 reap = key_reap_time(k);
            if (reap > limit && k->expiry < new_timer)
                new_timer = k->expiry;
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_2) && k->index_key.type == dead)
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
        if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && k->index_key.type == &key_type_keyring) {
            spin_unlock(&key_serial_lock);
            keyring_gc_links(k, limit);
            spin_lock(&key_serial_lock);
            continue;
        }
        // The type is swapped under the key's semaphore before the payload goes, so a later holder
        // of the semaphore finds key_type_dead and its empty operations. The old destroy is
        // reached through dead, as k no longer points to it.
        if ((gc_state & KEY_GC_REAPING_DEAD_3) && k->index_key.type == dead) {
            spin_unlock(&key_serial_lock);
            down_write(&k->sem);
            k->index_key.type = &key_type_dead;
            if (dead->destroy)
                dead->destroy(k);
            memset(&k->payload, 0xbd, sizeof(k->payload));
            up_write(&k->sem);
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);

    if (new_timer != KEY_EXPIRY_NEVER) {
        // The earliest expiry still to be reaped, plus its grace delay.
        key_gc_schedule_at(new_timer + key_gc_delay);
    }
    // Pass two has just dropped links, and lockless readers may still be looking at the keys
    // behind them. Waiting here lets them finish before pass three destroys the payloads.
    if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
        synchronize_rcu();
    if (!list_empty(&graveyard))
        key_gc_unused_keys(&graveyard);
    if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        // With no key of the type left there is nothing to purge, so the remaining passes are
        // skipped and the waiter is released in this same run.
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            gc_state &= (u8)~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
            gc_state |= KEY_GC_REAPING_DEAD_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN_STATE;
        }
    }
    if (gc_state & KEY_GC_REAPING_DEAD_3) {
        // The bit must be seen clear before the wake-up looks for sleepers, or a waiter could test
        // the old value and sleep on.
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        smp_mb();
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
    }
    key_gc_state = gc_state;
    if (gc_state & KEY_GC_REAP_AGAIN_STATE)
        key_gc_queue();
}
