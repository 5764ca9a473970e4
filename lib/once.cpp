// Run-once sections and the deferred switch-off of their keys.
#include <morvu/once.h>
#include <morvu/workqueue.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

namespace {
struct once_key_work {
    work_struct work;
    static_key *key;
    module *mod;
};
static_assert(sizeof(void *) != 4 || sizeof(once_key_work) == 24, "once_key_work is 24 bytes");

DEFINE_MUTEX(once_mutex);

void once_deferred_disable(work_struct *w)
{
    once_key_work *work = container_of(w, once_key_work, work);
    BUG_ON(static_key_count(work->key) <= 0);
    static_key_disable(work->key);
    // Code modules do not exist yet: the owner needs no reference.
    kfree(work);
}

void once_schedule_disable(static_key *key, module *mod)
{
    // Without the record the key stays on; the done flag keeps the body from
    // running again.
    auto *work = static_cast<once_key_work *>(kmalloc(sizeof(once_key_work), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(&work->work, once_deferred_disable);
    work->key = key;
    work->mod = mod;
    schedule_work(&work->work);
}
} // namespace

bool __do_once_start(bool *done, unsigned long *flags)
{
    local_irq_save(*flags);
    if (*done) {
        local_irq_restore(*flags);
        return false;
    }
    return true;
}

void __do_once_done(bool *done, static_key *once_key, unsigned long *flags, module *mod)
{
    *done = true;
    local_irq_restore(*flags);
    once_schedule_disable(once_key, mod);
}

bool __do_once_slow_start(bool *done)
{
    mutex_lock(&once_mutex);
    if (*done) {
        mutex_unlock(&once_mutex);
        return false;
    }
    return true;
}

void __do_once_slow_done(bool *done, static_key *once_key, module *mod)
{
    *done = true;
    mutex_unlock(&once_mutex);
    once_schedule_disable(once_key, mod);
}
