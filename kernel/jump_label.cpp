// Run-time switches: enable counts with the checks every change makes.
#include <morvu/jump_label.h>
#include <morvu/bug.h>

namespace {
// Only warns when a key is used too early; the caller's change still goes ahead.
void static_key_check_use(const char *func, const static_key *key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()\n",
         func, key);
}
} // namespace

// Sets the count to 1 only from 0. A key already at 1 is left alone, and one raised to 2 by
// static_key_slow_inc stays at 2 with a warning.
void static_key_enable(static_key *key)
{
    static_key_check_use("static_key_enable", key);
    int count = static_key_count(key);
    if (count == 0)
        __atomic_store_n(&key->enabled, 1, __ATOMIC_RELEASE);
    else
        WARN_ON_ONCE(count != 1);
}

void static_key_disable(static_key *key)
{
    static_key_check_use("static_key_disable", key);
    int count = static_key_count(key);
    if (count == 1)
        __atomic_store_n(&key->enabled, 0, __ATOMIC_RELEASE);
    else
        WARN_ON_ONCE(count != 0);
}

// Counts nested users, so each call needs its own static_key_slow_dec before the key reads 0
// again.
void static_key_slow_inc(static_key *key)
{
    static_key_check_use("static_key_slow_inc", key);
    __atomic_add_fetch(&key->enabled, 1, __ATOMIC_ACQ_REL);
}

void static_key_slow_dec(static_key *key)
{
    static_key_check_use("static_key_slow_dec", key);
    __atomic_sub_fetch(&key->enabled, 1, __ATOMIC_ACQ_REL);
}
