// RSA keys as PKCS #1 encodes them: the INTEGER values found by parsing,
// pointing into the caller's key buffer.
#pragma once
#include <morvu/types.h>

struct rsa_key_fields {
    const u8 *n, *e, *d, *p, *q, *dp, *dq, *qinv;
    size_t n_sz, e_sz, d_sz, p_sz, q_sz, dp_sz, dq_sz, qinv_sz;
};

// 0, -EINVAL for a refused field, -EBADMSG for data that does not match,
// -EMSGSIZE for more than 65535 bytes.
[[nodiscard]] int rsa_parse_pub_key(rsa_key_fields *rsa_key, const void *key, unsigned int key_len);
[[nodiscard]] int rsa_parse_priv_key(rsa_key_fields *rsa_key, const void *key, unsigned int key_len);
