// Random lock and unlock sequences of two owners on one inode against a
// byte map of who holds what: results, the bytes each owner holds, and the
// shape of each owner's list (sorted, no overlap, same-type neighbours merged).
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/file_lock.h>
#include <morvu/fs.h>

namespace {

// Cells 0..63 are bytes; cell 64 stands for everything from 64 to the end.
constexpr int cells = 65;
// Must differ from the lock types, which are 0, 1 and 2 here; a zeroed cell would read as a read
// lock.
constexpr u8 none = 0xff;

// Yields 0 once the input runs out, so a step cut short still has defined values.
struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t next()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
};

// Valid only for ends up to 63 or OFFSET_MAX; any other value would index past the map.
int cell_of_end(s64 end) { return end == OFFSET_MAX ? cells - 1 : (int)end; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = (filelock_caches_init(), true);
    (void)once;
    reader in{data, size};
    inode ino{};
    file f{};
    f.f_inode = &ino;
    // Only the addresses matter, as two distinct owner identities.
    char owners[2];
    u8 model[2][cells];
    for (auto &o : model)
        for (auto &c : o)
            c = none;

    for (int steps = 0; steps < 48 && in.n; steps++) {
        const uint8_t op = in.next();
        // Bit 0 is the owner and the rest picks the type: op 3 is owner 1 with type 1, op 4 is
        // owner 0 with type 2, an unlock.
        const int who = op & 1;
        const u8 type = (u8)((op >> 1) % 3); // read, write or unlock
        const s64 start = in.next() % 64;
        // The top bit selects an end at OFFSET_MAX; otherwise the low six bits are added to start
        // and capped at 63, so start 60 with 0x0a ends at 63. Ends are inclusive.
        const uint8_t l = in.next();
        // A length of 0 reaches the end of the file.
        const s64 end = (l & 0x80) ? OFFSET_MAX : std::min<s64>(start + (l & 0x3f), 63);
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_flags = FL_POSIX;
        fl.fl_owner = &owners[who];
        fl.fl_type = type;
        fl.owner_file = &f;
        fl.range_start = start;
        fl.range_end = end;
        const int r = posix_lock_file(&f, &fl, nullptr);

        // Worked out from the model before it changes. Only the other owner's cells count, and two
        // read locks may share a byte.
        bool conflict = false;
        if (type != F_UNLCK)
            for (int c = (int)start; c <= cell_of_end(end); c++) {
                const u8 other = model[!who][c];
                if (other != none && (other == F_WRLCK || type == F_WRLCK))
                    conflict = true;
            }
        if (r != (conflict ? -EAGAIN : 0))
            abort();
        // A refused request must leave the model alone. A granted one overwrites the owner's
        // earlier type, so unlocking 3 to 5 of a lock on 0 to 9 leaves 0 to 2 and 6 to 9.
        if (!conflict)
            for (int c = (int)start; c <= cell_of_end(end); c++)
                model[who][c] = type == F_UNLCK ? none : type;

        u8 seen[2][cells];
        for (auto &o : seen)
            for (auto &c : o)
                c = none;
        const file_lock *prev[2] = {nullptr, nullptr};
        // Without a lock context seen stays empty, and the comparison below then demands an empty
        // model too.
        if (ino.i_flctx) {
            file_lock *h;
            int last_owner = -1;
            bool done[2] = {false, false};
            list_for_each_entry(h, &ino.i_flctx->flc_posix, context_link) {
                const int o = h->fl_owner == &owners[0] ? 0 : h->fl_owner == &owners[1] ? 1 : -1;
                if (o < 0 || h->range_start > h->range_end || h->fl_type == F_UNLCK)
                    abort();
                // An owner's locks sit together, sorted, apart, and merged.
                if (o != last_owner) {
                    // An owner is done once another's locks follow, so the order 0, 1, 0 aborts at
                    // the third lock.
                    if (done[o])
                        abort();
                    if (last_owner >= 0)
                        done[last_owner] = true;
                    last_owner = o;
                }
                if (const file_lock *p = prev[o]) {
                    // This must come first: it stops on a previous end of OFFSET_MAX, to which the
                    // next check could not add 1.
                    if (p->range_end >= h->range_start)
                        abort();
                    if (p->fl_type == h->fl_type && p->range_end + 1 == h->range_start)
                        abort();
                }
                prev[o] = h;
                // Finite ends stop at 63, while a start of 64 is legal: unlocking 5 to 63 of an
                // open-ended lock leaves a piece from 64 on.
                if (h->range_end != OFFSET_MAX && h->range_end >= cells - 1)
                    abort();
                if (h->range_start > cells - 1)
                    abort();
                for (int c = (int)h->range_start; c <= cell_of_end(h->range_end); c++)
                    seen[o][c] = h->fl_type;
            }
        }
        for (int o = 0; o < 2; o++)
            for (int c = 0; c < cells; c++)
                if (seen[o][c] != model[o][c])
                    abort();
    }
    for (int o = 0; o < 2; o++) {
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_flags = FL_POSIX;
        fl.fl_owner = &owners[o];
        fl.fl_type = F_UNLCK;
        fl.owner_file = &f;
        fl.range_start = 0;
        fl.range_end = OFFSET_MAX;
        if (posix_lock_file(&f, &fl, nullptr))
            abort();
    }
    if (ino.i_flctx && !list_empty(&ino.i_flctx->flc_posix))
        abort();
    lock_context_free(&ino);
    return 0;
}
