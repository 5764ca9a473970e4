// Fuzzed data through the BER decoder under fixed grammars (the RSA
// private key, and one using every opcode) and fuzzed bytecode with a full
// 256-entry action table: the result is 0, -EBADMSG, -EMSGSIZE or an
// action's own code, and every value handed to an action lies inside the
// data.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include "../host/support/asn1_grammars.h"
#include "host_names.h"
#include <morvu/asn1_decoder.h>

namespace {
const unsigned char *lo, *hi;
constexpr int ACTION_CODE = -ENOKEY;
constexpr int FAILING_ACTION = 0xee;

template <int K>
int act(void *, size_t hdrlen, unsigned char, const void *value, size_t vlen)
{
    const auto *v = static_cast<const unsigned char *>(value);
    if (v < lo || v > hi || vlen > (size_t)(hi - v) || hdrlen > 4 + 2)
        abort();
    return K == FAILING_ACTION ? ACTION_CODE : 0;
}

template <int... K>
constexpr auto make_actions(std::integer_sequence<int, K...>)
{
    struct table {
        ber_action a[sizeof...(K)];
    };
    return table{{act<K>...}};
}

constexpr auto actions = make_actions(std::make_integer_sequence<int, 256>());
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size)
{
    if (size < 2)
        return 0;
    ber_grammar g = {nullptr, 0, actions.a};
    const uint8_t *data = in + 1;
    size_t datalen = size - 1;
    switch (in[0] % 3) {
    case 0:
        g.machine = rsa_private_key_grammar;
        g.machlen = sizeof(rsa_private_key_grammar);
        break;
    case 1:
        g.machine = every_opcode_grammar;
        g.machlen = sizeof(every_opcode_grammar);
        break;
    default: {
        const size_t machlen = in[1];
        if (machlen > size - 2)
            return 0;
        g.machine = in + 2;
        g.machlen = machlen;
        data = in + 2 + machlen;
        datalen = size - 2 - machlen;
        break;
    }
    }
    lo = data;
    hi = data + datalen;
    const int ret = asn1_ber_decoder(&g, nullptr, data, datalen);
    if (ret != 0 && ret != -EBADMSG && ret != -EMSGSIZE && ret != ACTION_CODE)
        abort();
    return 0;
}
