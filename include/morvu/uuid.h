// Universally unique identifiers in their two byte orders: uuid_bytes as the
// text writes them, guid_bytes with the first three fields little-endian.
#pragma once
#include <morvu/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

struct uuid_bytes {
    u8 b[UUID_SIZE];
};
struct guid_bytes {
    u8 b[UUID_SIZE];
};
using uuid_t = uuid_bytes;
using guid_t = guid_bytes;

// Byte k of the text's order is stored at this index of a guid_bytes.
extern const u8 guid_index[16];
extern const u8 uuid_index[16];

bool uuid_is_valid(const char *uuid);
[[nodiscard]] int uuid_parse(const char *uuid, uuid_bytes *u);
[[nodiscard]] int guid_parse(const char *uuid, guid_bytes *u);

// Random version-4 identifiers: from the cryptographic generator, or from
// the fast one for identifiers that only need to be unique.
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_bytes *u);
void guid_gen(guid_bytes *g);
