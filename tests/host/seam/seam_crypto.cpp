// Host stand-ins for what the crypto manager asks of the scheduler: thread
// creation, wake-up and exit, and the killable waits on completions. No
// thread exists on the host; a woken thread's function runs on the test's
// stack and its exit jumps back to where it was started.
#include <setjmp.h>
#include <morvu/completion.h>
#include <morvu/module.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include "seam.h"
#include "seam_crypto.h"

extern "C" void abort();

namespace {

struct seam_thread {
    int (*fn)(void *);
    void *data;
    char name[32];
    bool used, woken;
};

seam_thread threads[64];
char names[256][32];
int created;
seam_crypto_threads mode = seam_crypto_threads::run_in_place;
bool fatal;
unsigned long last_timeout;

jmp_buf *exit_points[128];
int depth;

void run(seam_thread *t)
{
    jmp_buf env;
    if (depth == 128)
        abort();
    exit_points[depth++] = &env;
    t->used = false; // the thread owns what it was given from now on
    if (!setjmp(env))
        t->fn(t->data);
    depth--;
}

int run_woken()
{
    int n = 0;
    for (bool again = true; again;) {
        again = false;
        for (auto &t : threads) {
            if (t.used && t.woken) {
                run(&t);
                n++;
                again = true;
            }
        }
    }
    return n;
}

} // namespace

task_struct *cryptoseam_kthread_create_on_node(int (*fn)(void *), void *data, int, const char *name, ...)
{
    if (mode == seam_crypto_threads::fail_create)
        return ERR_PTR<task_struct>(-ENOMEM);
    for (auto &t : threads) {
        if (t.used)
            continue;
        t = {fn, data, {}, true, false};
        __builtin_strncpy(t.name, name, sizeof(t.name) - 1);
        __builtin_strncpy(names[created % 256], name, sizeof(names[0]) - 1);
        created++;
        return reinterpret_cast<task_struct *>(&t);
    }
    return ERR_PTR<task_struct>(-EAGAIN);
}

int cryptoseam_wake_up_process(task_struct *p)
{
    auto *t = reinterpret_cast<seam_thread *>(p);
    t->woken = true;
    if (mode == seam_crypto_threads::run_in_place)
        run(t);
    return 1;
}

void cryptoseam_thread_exit(module *mod, long)
{
    module_put(mod);
    if (!depth)
        abort();
    longjmp(*exit_points[depth - 1], 1);
}

long cryptoseam_wait_killable_timeout(completion_event *x, unsigned long timeout)
{
    if (mode == seam_crypto_threads::deferred)
        run_woken();
    if (fatal)
        return -ERESTARTSYS;
    if (try_wait_for_completion(x))
        return (long)(timeout ? timeout : 1);
    last_timeout = timeout;
    seam_jiffies_advance((u32)timeout);
    return 0;
}

int cryptoseam_wait_killable(completion_event *x)
{
    if (mode == seam_crypto_threads::deferred)
        run_woken();
    if (!fatal && try_wait_for_completion(x))
        return 0;
    return -ERESTARTSYS; // nothing would ever complete it
}

// The module loader's stand-in ends threads through this; threads on the
// host end in cryptoseam_thread_exit instead.
void kthread_end_self(long) { abort(); }

void seam_crypto_set_threads(seam_crypto_threads m) { mode = m; }
int seam_crypto_run_threads() { return run_woken(); }
int seam_crypto_threads_created() { return created; }
const char *seam_crypto_thread_name(int i) { return names[i % 256]; }
void seam_crypto_set_fatal_signal(bool on) { fatal = on; }
unsigned long seam_crypto_last_timeout() { return last_timeout; }

void seam_crypto_reset()
{
    mode = seam_crypto_threads::run_in_place;
    fatal = false;
    created = 0;
    last_timeout = 0;
    for (auto &t : threads)
        t.used = false;
}
