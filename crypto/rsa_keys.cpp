// The two PKCS #1 key grammars as decoder programs, and the actions that
// record where each INTEGER's value lies in the key.
#include <morvu/crypto/rsa.h>
#include <morvu/asn1_decoder.h>
#include <morvu/errno.h>

namespace {

enum rsa_action : u8 { ACT_N, ACT_E, ACT_D, ACT_P, ACT_Q, ACT_DP, ACT_DQ, ACT_QINV };

constexpr u8 TAG_SEQUENCE = 0x30;
constexpr u8 TAG_INTEGER = 0x02;

// RSAPublicKey ::= SEQUENCE {
//     n INTEGER ({ rsa_get_n }),
//     e INTEGER ({ rsa_get_e })
// }
constexpr unsigned char rsapubkey_machine[] = {
    BER_OP_MATCH, TAG_SEQUENCE,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_N,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_E,
    BER_OP_END_SEQ,
    BER_OP_COMPLETE,
};

// RSAPrivateKey ::= SEQUENCE {
//     version INTEGER,
//     n INTEGER ({ rsa_get_n }),
//     e INTEGER ({ rsa_get_e }),
//     d INTEGER ({ rsa_get_d }),
//     prime1 INTEGER ({ rsa_get_p }),
//     prime2 INTEGER ({ rsa_get_q }),
//     exponent1 INTEGER ({ rsa_get_dp }),
//     exponent2 INTEGER ({ rsa_get_dq }),
//     coefficient INTEGER ({ rsa_get_qinv })
// }
constexpr unsigned char rsaprivkey_machine[] = {
    BER_OP_MATCH, TAG_SEQUENCE,
    BER_OP_MATCH, TAG_INTEGER,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_N,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_E,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_D,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_P,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_Q,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_DP,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_DQ,
    BER_OP_MATCH_ACT, TAG_INTEGER, ACT_QINV,
    BER_OP_END_SEQ,
    BER_OP_COMPLETE,
};

rsa_key_fields *fields(void *context) { return static_cast<rsa_key_fields *>(context); }

int rsa_get_n(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
    if (!value || !vlen)
        return -EINVAL;
    fields(context)->n = static_cast<const u8 *>(value);
    fields(context)->n_sz = vlen;
    return 0;
}

// e and d need n first and may not be longer than it.
template <const u8 *rsa_key_fields::*Field, size_t rsa_key_fields::*Size>
int rsa_get_exponent(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
    rsa_key_fields *key = fields(context);
    if (!value || !key->n_sz || !vlen || vlen > key->n_sz)
        return -EINVAL;
    key->*Field = static_cast<const u8 *>(value);
    key->*Size = vlen;
    return 0;
}

template <const u8 *rsa_key_fields::*Field, size_t rsa_key_fields::*Size>
int rsa_get_prime_part(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
    rsa_key_fields *key = fields(context);
    if (!value || !vlen || vlen > key->n_sz)
        return -EINVAL;
    key->*Field = static_cast<const u8 *>(value);
    key->*Size = vlen;
    return 0;
}

constexpr ber_action rsa_actions[] = {
    rsa_get_n,
    rsa_get_exponent<&rsa_key_fields::e, &rsa_key_fields::e_sz>,
    rsa_get_exponent<&rsa_key_fields::d, &rsa_key_fields::d_sz>,
    rsa_get_prime_part<&rsa_key_fields::p, &rsa_key_fields::p_sz>,
    rsa_get_prime_part<&rsa_key_fields::q, &rsa_key_fields::q_sz>,
    rsa_get_prime_part<&rsa_key_fields::dp, &rsa_key_fields::dp_sz>,
    rsa_get_prime_part<&rsa_key_fields::dq, &rsa_key_fields::dq_sz>,
    rsa_get_prime_part<&rsa_key_fields::qinv, &rsa_key_fields::qinv_sz>,
};

constexpr ber_grammar rsapubkey_decoder = {rsapubkey_machine, sizeof(rsapubkey_machine), rsa_actions};
constexpr ber_grammar rsaprivkey_decoder = {rsaprivkey_machine, sizeof(rsaprivkey_machine), rsa_actions};

} // namespace

int rsa_parse_pub_key(rsa_key_fields *rsa_key, const void *key, unsigned int key_len)
{
    return asn1_ber_decoder(&rsapubkey_decoder, rsa_key, static_cast<const unsigned char *>(key), key_len);
}

int rsa_parse_priv_key(rsa_key_fields *rsa_key, const void *key, unsigned int key_len)
{
    return asn1_ber_decoder(&rsaprivkey_decoder, rsa_key, static_cast<const unsigned char *>(key), key_len);
}
