// What the futex command files share beyond the public interface.
#pragma once
#include <morvu/futex.h>
#include <morvu/hrtimer.h>

bool futex_word_in_user(const u32 *uaddr);
// A read that may fault the page in; for the retry after a no-fault miss.
int futex_user_read_faulting(u32 *value, const u32 *uaddr);
int futex_fault_in_writable(u32 *uaddr);

enum class futex_access { read, write };
int futex_key_lookup(u32 *uaddr, bool shared, futex_match_key *key, futex_access rw);
// Looks the key up and checks the word still holds val; q's key and
// bucket are set.
int futex_wait_prepare(u32 *uaddr, unsigned flags, u32 val, futex_waiter_entry *q, futex_bucket **hb);
// Queues q in hb and sleeps until woken, the timer (already set) fires or
// a signal comes.
void futex_queue_and_sleep(futex_waiter_entry *q, futex_bucket *hb, hr_sleeper *to);
int futex_wake_waiters(u32 *uaddr, unsigned flags, int nr, u32 bitset);
int futex_wake_private(u32 *uaddr, int nr);
