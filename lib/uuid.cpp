// UUID text checks and conversion to either byte order.
#include <morvu/uuid.h>
#include <morvu/ctype.h>
#include <morvu/hex.h>
#include <morvu/errno.h>
#include <morvu/random.h>

const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {
// Text position of the two digits of byte k.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_text_to_bytes(const char *uuid, u8 b[16], const u8 ei[16])
{
    if (!uuid_is_valid(uuid))
        return -EINVAL;
    for (int i = 0; i < 16; i++) {
        int hi = hex_to_bin(static_cast<unsigned char>(uuid[si[i]]));
        int lo = hex_to_bin(static_cast<unsigned char>(uuid[si[i] + 1]));
        b[ei[i]] = static_cast<u8>((hi << 4) | lo);
    }
    return 0;
}
} // namespace

bool uuid_is_valid(const char *uuid)
{
    for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-')
                return false;
        } else if (!isxdigit(uuid[i])) {
            return false;
        }
    }
    return true;
}

int uuid_parse(const char *uuid, uuid_bytes *u)
{
    return uuid_text_to_bytes(uuid, u->b, uuid_index);
}

int guid_parse(const char *uuid, guid_bytes *u)
{
    return uuid_text_to_bytes(uuid, u->b, guid_index);
}

namespace {
// Version 4 in the high nibble of byte version_at, RFC 4122 variant in byte 8.
void mark_random(u8 *b, int version_at)
{
    b[version_at] = static_cast<u8>((b[version_at] & 0x0f) | 0x40);
    b[8] = static_cast<u8>((b[8] & 0x3f) | 0x80);
}
} // namespace

void generate_random_uuid(unsigned char uuid[16])
{
    get_random_bytes(uuid, 16);
    mark_random(uuid, 6);
}

void generate_random_guid(unsigned char guid[16])
{
    get_random_bytes(guid, 16);
    mark_random(guid, 7);
}

void uuid_gen(uuid_bytes *u)
{
    prandom_bytes(u->b, sizeof(u->b));
    mark_random(u->b, 6);
}

void guid_gen(guid_bytes *g)
{
    prandom_bytes(g->b, sizeof(g->b));
    mark_random(g->b, 7);
}
