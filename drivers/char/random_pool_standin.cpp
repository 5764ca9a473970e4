// Stand-in for the random generator until the entropy pool exists. It never
// reports itself ready, so whatever waits for real randomness (the pointer
// hash key) keeps waiting. The bytes it hands out come from a mixing counter:
// unique enough for identifiers, not unpredictable.
#include <morvu/random.h>
#include <morvu/errno.h>

namespace {
constinit u64 standin_counter = 0x9e3779b97f4a7c15ULL;
constinit notifier_entry *standin_ready_chain;
constinit bool standin_ready;

u64 standin_next()
{
    u64 z = (standin_counter += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void standin_fill(void *buf, size_t nbytes)
{
    u8 *p = static_cast<u8 *>(buf);
    while (nbytes) {
        u64 v = standin_next();
        for (int i = 0; i < 8 && nbytes; i++, nbytes--, v >>= 8)
            *p++ = static_cast<u8>(v);
    }
}
} // namespace

size_t get_random_bytes_arch(void *, size_t) { return 0; }

void get_random_bytes(void *buf, size_t nbytes) { standin_fill(buf, nbytes); }

void prandom_bytes(void *buf, size_t nbytes) { standin_fill(buf, nbytes); }

int random_ready_notifier_register(notifier_entry *nb)
{
    if (standin_ready)
        return -EALREADY;
    nb->next = standin_ready_chain;
    standin_ready_chain = nb;
    return 0;
}

// Tests mark the generator ready: waiting notifiers run once.
void random_standin_set_ready()
{
    standin_ready = true;
    for (notifier_entry *nb = standin_ready_chain; nb; nb = nb->next)
        nb->notifier_call(nb, 0, nullptr);
    standin_ready_chain = nullptr;
}
