// Fuzzed set, clear and acknowledge sequences on a bad-block list against
// a sector bitmap: the list stays sorted, non-overlapping and within 512
// entries, marks exactly the model's sectors, and the check agrees.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/badblocks.h>
#include <morvu/errno.h>

namespace {

// Decodes five-byte rounds into an operation and a sector range, applies it to the list and to a
// byte-per-sector model, then queries the same range. After a set or clear, marked() validates the
// list's structure and expands it into the model's form so that the two compare directly.
// Acknowledgement is not in the model; it is read from the entries themselves.
constexpr unsigned SECTORS = 6000;

struct reader {
    const uint8_t *d;
    size_t n;
    // Big-endian, with zeros once the input runs out: bytes 0x01 0x2c give 300, and a lone last
    // byte 0x12 read as two gives 0x1200.
    unsigned take(unsigned bytes)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < bytes; i++) {
            v = v << 8 | (n ? *d : 0);
            if (n) {
                d++;
                n--;
            }
        }
        return v;
    }
};

std::vector<uint8_t> marked(const badblocks &bb)
{
    // Ranges stop at SECTORS, so the 1024 spare sectors stay clear in the model and a mark that
    // spills past the end shows up as a difference.
    std::vector<uint8_t> m(SECTORS + 1024, 0);
    u64 prev_end = 0;
    bool any_unacked = false;
    if (bb.count < 0 || bb.count > MAX_BADBLOCKS)
        abort();
    for (int i = 0; i < bb.count; i++) {
        u64 off = BB_OFFSET(bb.page[i]);
        int len = BB_LEN(bb.page[i]);
        if (len < 1 || len > BB_MAX_LEN || (i && off < prev_end) || off + (u64)len > m.size())
            abort();
        // Entries may touch but not overlap, as the next offset may equal this end.
        prev_end = off + (u64)len;
        any_unacked |= !BB_ACK(bb.page[i]);
        for (int k = 0; k < len; k++)
            m[off + (u64)k] = 1;
    }
    // Checked one way only: the flag may stay set with no unacknowledged entry left, but may not
    // be clear while one exists.
    if (any_unacked && !bb.unacked_exist)
        abort();
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    badblocks bb{};
    if (badblocks_init(&bb, 1))
        return 0;
    std::vector<uint8_t> model(SECTORS + 1024, 0);
    reader r{data, size};
    while (r.n) {
        unsigned op = r.take(1) % 4;
        u64 s = r.take(2) % SECTORS;
        int n = 1 + (int)(r.take(2) % 1100);
        // A start of 5900 with length 300 is cut to 100; the start is at most 5999, so at least
        // one sector remains.
        if (s + (u64)n > SECTORS)
            n = (int)(SECTORS - s);
        switch (op) {
        case 0:
        case 1: {
            // Here op doubles as the acknowledged flag, 0 or 1.
            int rv = badblocks_set(&bb, s, n, op);
            std::vector<uint8_t> now = marked(bb);
            if (rv == 0) {
                for (int k = 0; k < n; k++)
                    model[s + (u64)k] = 1;
                if (now != model)
                    abort();
            } else {
                // Out of room: nothing lost, nothing outside the range gained.
                for (size_t k = 0; k < model.size(); k++) {
                    bool in = k >= s && k < s + (u64)n;
                    if ((model[k] && !now[k]) || (!model[k] && now[k] && !in))
                        abort();
                }
                // How much of a failed set got in is up to the list, so the model adopts the
                // result once it passes the bounds above.
                model = now;
            }
            break;
        }
        case 2: {
            std::vector<u64> before(bb.page, bb.page + bb.count);
            int rv = badblocks_clear(&bb, s, n);
            // Clearing the middle of an entry leaves two, which a full list cannot hold; the
            // refusal must leave the entries untouched.
            if (rv == -ENOSPC) {
                if (bb.count != (int)before.size() || memcmp(before.data(), bb.page, before.size() * 8))
                    abort();
            } else if (rv == 0) {
                for (int k = 0; k < n; k++)
                    model[s + (u64)k] = 0;
            } else {
                abort();
            }
            if (marked(bb) != model)
                abort();
            break;
        }
        default:
            bb.changed = 0;
            ack_all_badblocks(&bb);
            for (int i = 0; i < bb.count; i++)
                if (!BB_ACK(bb.page[i]))
                    abort();
            break;
        }
        // The check over a window agrees with the model and reports the
        // lowest entry that overlaps it.
        u64 first = ~0ull;
        int len = -1;
        int rv = badblocks_check(&bb, s, n, &first, &len);
        int lowest = -1;
        bool unacked = false;
        for (int i = 0; i < bb.count; i++) {
            u64 off = BB_OFFSET(bb.page[i]);
            // Half-open overlap test: for sectors 10 to 14, entries 8+4 (acknowledged) and 14+2
            // (not) both match, so the expected answer is -1 with first 8 and length 4.
            if (off < s + (u64)n && off + (u64)BB_LEN(bb.page[i]) > s) {
                if (lowest < 0)
                    lowest = i;
                unacked |= !BB_ACK(bb.page[i]);
            }
        }
        if (lowest < 0) {
            if (rv != 0)
                abort();
        } else {
            if (rv != (unacked ? -1 : 1) || first != BB_OFFSET(bb.page[lowest]) || len != BB_LEN(bb.page[lowest]))
                abort();
        }
    }
    badblocks_exit(&bb);
    return 0;
}
