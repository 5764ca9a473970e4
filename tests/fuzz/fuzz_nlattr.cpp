// Fuzzed attribute streams against fixture policies of every type and
// check kind (one nest pointing at its own policy): the result is 0,
// -EINVAL or -ERANGE; every failure leaves a text; table entries and the
// offending attribute lie inside the input; strict success implies liberal
// success with the same table; and the readers run on every entry.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <net/netlink.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// Parses one word-aligned copy of the input with two policy tables built from the same entries,
// each under strict, liberal and input-chosen validation. The entry point sets lo and hi to the
// bounds of that copy before check() runs, because inside() measures attribute pointers against
// them. check() does the parse, judges the result and the ack, and passes the table to read_all()
// only on success. A broken rule ends in abort(), which the fuzzer reports as a crash.
int even_only(const netlink_attribute *nla, netlink_ack_info *ack)
{
    // The length test comes first, so an empty payload is accepted without reading a byte. A first
    // byte of 3 has its low bit set and is refused; 4 passes.
    if (nla_len(nla) >= 1 && (*static_cast<const u8 *>(nla_data(nla)) & 1)) {
        if (ack) {
            ack->msg = "odd";
            ack->bad_attr = nla;
        }
        return -EINVAL;
    }
    return 0;
}

constexpr nla_range_unsigned urange = {3, 300};
constexpr nla_range_signed srange = {-70000, 70000};

constexpr int MAXTYPE = 26;
extern const nla_policy policy[MAXTYPE + 1];
extern const nla_policy strict_from_9[MAXTYPE + 1];

// Position decides the attribute type: slot 0 is written apart, so the first entry here is type 1
// and the last is type 26. self is the table being defined, so the nests, types 8 and 9, point
// back to the table that holds them.
#define ENTRIES(self)                                                                             \
    {NLA_TYPE_U8, NLA_CHECK_RANGE, 0, {{.min = 1, .max = 200}}},                                    \
    {NLA_TYPE_U16, NLA_CHECK_MIN, 0, {{.min = 10, .max = 0}}},                                      \
    {NLA_TYPE_U32, NLA_CHECK_MASK, 0, {.mask = 0xff00ff}},                                          \
    {NLA_TYPE_U64, NLA_CHECK_RANGE_PTR, 0, {.range = &urange}},                                     \
    {NLA_TYPE_STRING, NLA_CHECK_NONE, 8, {}},                                                        \
    {NLA_TYPE_FLAG, NLA_CHECK_NONE, 0, {}},                                                          \
    {NLA_TYPE_MSECS, NLA_CHECK_MAX, 0, {{.min = 0, .max = 30000}}},                                 \
    {NLA_TYPE_NESTED, NLA_CHECK_NONE, MAXTYPE, {.nested_policy = self}},                             \
    {NLA_TYPE_NESTED_ARRAY, NLA_CHECK_NONE, MAXTYPE, {.nested_policy = self}},                       \
    {NLA_TYPE_NUL_STRING, NLA_CHECK_NONE, 6, {}},                                                    \
    {NLA_TYPE_BINARY, NLA_CHECK_RANGE_WARN_LONG, 0, {{.min = 0, .max = 16}}},                       \
    {NLA_TYPE_S8, NLA_CHECK_RANGE, 0, {{.min = -10, .max = 10}}},                                   \
    {NLA_TYPE_S16, NLA_CHECK_MAX, 0, {{.min = 0, .max = 100}}},                                     \
    {NLA_TYPE_S32, NLA_CHECK_RANGE_PTR, 0, {.range_signed = &srange}},                              \
    {NLA_TYPE_S64, NLA_CHECK_MIN, 0, {{.min = -5, .max = 0}}},                                      \
    {NLA_TYPE_BITFIELD32, NLA_CHECK_NONE, 0, {.bitfield32_valid = 0x0f}},                            \
    {NLA_TYPE_REJECT, NLA_CHECK_NONE, 0, {.reject_message = "never"}},                               \
    {NLA_TYPE_REJECT, NLA_CHECK_NONE, 0, {}},                                                        \
    {NLA_TYPE_UNSPEC, NLA_CHECK_NONE, 2, {}},                                                        \
    {NLA_TYPE_U8, NLA_CHECK_FUNCTION, 0, {.validate = even_only}},                                  \
    {NLA_TYPE_U16, NLA_CHECK_MASK, 0, {.mask = 0x7}},                                               \
    {NLA_TYPE_U64, NLA_CHECK_MASK, 0, {.mask = 0xffffffff}},                                        \
    {NLA_TYPE_BINARY, NLA_CHECK_RANGE, 0, {{.min = 2, .max = 6}}},                                  \
    {NLA_TYPE_U32, NLA_CHECK_RANGE_WARN_LONG, 0, {{.min = 5, .max = 50}}},                          \
    {NLA_TYPE_U8, NLA_CHECK_MAX, 2, {{.min = 0, .max = 9}}},                                        \
    {NLA_TYPE_BINARY, NLA_CHECK_NONE, 3, {}}

constexpr nla_policy policy[MAXTYPE + 1] = {{}, ENTRIES(policy)};
// Differs from policy only in slot 0, which carries strict_start_type, and in its nests, which
// point here.
constexpr nla_policy strict_from_9[MAXTYPE + 1] = {{.strict_start_type = 9}, ENTRIES(strict_from_9)};
// Catches a dropped entry: with 25 of them slot 26 would be zero-filled and its len would be 0,
// not 3. It does not notice two earlier entries swapped.
static_assert(policy[MAXTYPE].type == NLA_TYPE_BINARY && policy[MAXTYPE].len == 3, "one entry per type");

const char *lo, *hi;

void inside(const netlink_attribute *nla)
{
    const char *p = reinterpret_cast<const char *>(nla);
    // The header must fit before nla->len is read, hence the order of the tests. With a 20-byte
    // stream and an attribute at offset 8, len may be at most 12.
    if (p < lo || p + sizeof(*nla) > hi || p + nla->len > hi || nla->len < sizeof(*nla))
        abort();
}

// Every reader on every entry of a successful parse.
void read_all(const netlink_attribute *const *tb, const nla_policy *pol)
{
    for (int t = 1; t <= MAXTYPE; t++) {
        const netlink_attribute *nla = tb[t];
        if (!nla)
            continue;
        inside(nla);
        if (nla_type(nla) != t)
            abort();
        // volatile keeps the compiler from dropping loads whose value is not used.
        volatile u64 sink = 0;
        switch (pol[t].type) {
        case NLA_TYPE_U8:
        case NLA_TYPE_S8:
            sink = nla_get_u8(nla);
            break;
        case NLA_TYPE_U16:
        case NLA_TYPE_S16:
            sink = nla_get_u16(nla);
            break;
        case NLA_TYPE_U32:
        case NLA_TYPE_S32:
            sink = nla_get_u32(nla);
            break;
        case NLA_TYPE_U64:
        case NLA_TYPE_S64:
        case NLA_TYPE_MSECS:
            sink = nla_get_u64(nla);
            break;
        default:
            break;
        }
        (void)sink;
        char buf[16];
        nla_strlcpy(buf, nla, sizeof(buf));
        // A result of 16 means that no terminator was found in the buffer.
        if (strnlen(buf, sizeof(buf)) == sizeof(buf))
            abort();
        unsigned char m[24];
        if (nla_memcpy(m, nla, sizeof(m)) > nla_len(nla))
            abort();
        (void)nla_memcmp(nla, m, 4);
        (void)nla_strcmp(nla, "abc");
        kfree(nla_strdup(nla, GFP_KERNEL));
        // Searches the whole top-level stream again. Only presence is required, so it does not
        // matter which of several attributes of type t is found.
        if (nla_find(reinterpret_cast<const netlink_attribute *>(lo), (int)(hi - lo), t) == nullptr)
            abort();
    }
}

int check(const netlink_attribute *head, int len, const nla_policy *pol, unsigned validate, const netlink_attribute **tb)
{
    netlink_ack_info ack = {};
    const int err = __nla_parse(tb, MAXTYPE, head, len, pol, validate, &ack);
    if (err != 0 && err != -EINVAL && err != -ERANGE)
        abort();
    if (err && !ack.msg)
        abort();
    // Tested whatever err is, so a pointer left by a successful parse must lie in the stream too.
    if (ack.bad_attr)
        inside(ack.bad_attr);
    if (!err)
        read_all(tb, pol);
    return err;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const unsigned flags = data[0] & NLV_STRICT;
    // Words give the headers 4-byte alignment. The count is the stream rounded up plus one spare:
    // size 6 leaves 5 bytes and takes 3 words, and size 1 still gets one.
    std::vector<uint32_t> words((size + 2) / 4 + 1);
    memcpy(words.data(), data + 1, size - 1);
    const auto *head = reinterpret_cast<const netlink_attribute *>(words.data());
    const int len = (int)size - 1;
    lo = reinterpret_cast<const char *>(words.data());
    hi = lo + len;
    for (const nla_policy *pol : {policy, strict_from_9}) {
        const netlink_attribute *strict[MAXTYPE + 1], *liberal[MAXTYPE + 1], *any[MAXTYPE + 1];
        const int s = check(head, len, pol, NLV_STRICT, strict);
        const int l = check(head, len, pol, 0, liberal);
        check(head, len, pol, flags, any);
        // Both tables hold pointers into the same buffer, so equal bytes mean that the same
        // attributes were chosen. A strict failure with a liberal success is allowed.
        if (s == 0 && (l != 0 || memcmp(strict, liberal, sizeof(strict))))
            abort();
    }
    (void)nla_policy_len(policy, MAXTYPE + 1);
    return 0;
}
