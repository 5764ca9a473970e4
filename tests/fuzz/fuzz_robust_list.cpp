// A fuzzed user image behind the read seam: the robust-list walk of a dying
// task must end within its entry limit, and the owner-died step may change
// memory only through the compare-and-swap seam, only on words the dying
// task owned, and only to owner-died with the waiters bit kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/futex.h>
#include <uapi/errno.h>

namespace {

constexpr u32 BASE = 0x10000;
constexpr size_t WORDS = 256;

struct image {
    u32 mem[WORDS];
    u32 orig[WORDS];
    bool written[WORDS];
    u32 tid;
    unsigned died_calls;
    unsigned cas_calls;
    u8 fault_bits;
};

bool index_of(u32 a, size_t *i)
{
    if (a < BASE || a % 4 || (a - BASE) / 4 >= WORDS)
        return false;
    *i = (a - BASE) / 4;
    return true;
}

int rd(void *c, u32 a, u32 *v)
{
    auto *im = static_cast<image *>(c);
    size_t i;
    if (!index_of(a, &i))
        return -EFAULT;
    *v = im->mem[i];
    return 0;
}

int cas(void *c, u32 a, u32 expected, u32 nv, u32 *seen)
{
    auto *im = static_cast<image *>(c);
    size_t i;
    if (++im->cas_calls > 64 * (ROBUST_LIST_LIMIT + 1))
        abort(); // the retry loop must not spin for ever
    if (!index_of(a, &i))
        abort(); // only words that were read may be swapped
    if (im->fault_bits & 1) {
        im->fault_bits >>= 1;
        return -EFAULT;
    }
    im->fault_bits >>= 1;
    *seen = im->mem[i];
    if (*seen != expected)
        return 0;
    if ((expected & FUTEX_TID_MASK) != im->tid)
        abort();
    if (nv != ((expected & FUTEX_WAITERS) | FUTEX_OWNER_DIED))
        abort();
    im->mem[i] = nv;
    im->written[i] = true;
    return 0;
}

int fault_in(void *, u32) { return 0; }
void wake(void *, u32) {}
void resched(void *) {}

int died(void *c, u32 a, bool pi, bool pending)
{
    auto *im = static_cast<image *>(c);
    if (++im->died_calls > ROBUST_LIST_LIMIT + 1)
        abort();
    const futex_word_ops ops = {c, rd, cas, fault_in, wake, resched};
    return futex_owner_died_word(a, im->tid, pi, pending, ops);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static image im;
    if (size < 6)
        return 0;
    memset(&im, 0, sizeof(im));
    im.tid = data[0] | (data[1] & 0x3f) << 8;
    im.fault_bits = data[2];
    const u32 head = BASE + 4 * (data[3] % WORDS);
    data += 4;
    size -= 4;
    memcpy(im.mem, data, size < sizeof(im.mem) ? size : sizeof(im.mem));
    // Pointers mostly into the image, so long lists and loops are common.
    for (size_t i = 0; i < WORDS; i++)
        if ((im.mem[i] & 0xf0000000) == 0)
            im.mem[i] = BASE + (im.mem[i] % (WORDS * 4));
    memcpy(im.orig, im.mem, sizeof(im.mem));
    const robust_walk_ops ops = {&im, rd, died, resched};
    const unsigned calls = robust_list_walk(head, ops);
    if (calls != im.died_calls || calls > ROBUST_LIST_LIMIT + 1)
        abort();
    for (size_t i = 0; i < WORDS; i++)
        if (!im.written[i] && im.mem[i] != im.orig[i])
            abort();
    return 0;
}
