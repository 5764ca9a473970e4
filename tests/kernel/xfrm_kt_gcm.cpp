// kt-esp-gcm: ESP (SPI, sequence, 8-byte IV, payload, padding 1, 2, 3, ...,
// pad length, next header, 16-byte ICV) sealed by rfc4106(gcm(aes)). The
// software AEAD completes in the call, so the type never goes asynchronous.
#include "xfrm_kt_gcm.h"
#include <morvu/crypto/aead.h>
#include <morvu/scatterlist.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <net/ip.h>

namespace {

constexpr unsigned int esp_hlen = 8, iv_len = 8, icv_len = 16, salt_len = 4;
constexpr unsigned int assoc_len = esp_hlen + iv_len; // SPI, sequence, and the IV the API wants in front

// What x->aead holds: the framework frees it with the state.
struct kt_gcm_key {
    unsigned int len;
    u8 bytes[32 + salt_len];
};

aead_transform *tfm_of(const xfrm_state *x) { return static_cast<aead_transform *>(x->data); }

// One request per packet: several CPUs may use the state at once.
int seal_or_open(xfrm_state *x, u8 *buf, unsigned int cryptlen, bool encrypt)
{
    aead_transform *tfm = tfm_of(x);
    auto *req = static_cast<aead_op_request *>(kmalloc(sizeof(aead_op_request) + crypto_aead_reqsize(tfm), GFP_ATOMIC));
    if (!req)
        return -ENOMEM;
    sg_entry sg;
    sg_init_one(&sg, buf, assoc_len + cryptlen + (encrypt ? icv_len : 0));
    aead_request_set_tfm(req, tfm);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_ad(req, assoc_len);
    aead_request_set_crypt(req, &sg, &sg, cryptlen, buf + esp_hlen);
    int err = encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    kfree(req);
    if (err == -EINPROGRESS || err == -EBUSY) // never from the software AEAD; no completion to wait on
        err = -EIO;
    return err;
}

// Linear and writable, with tail bytes to spare.
int make_writable(skbuff *skb, unsigned int tail)
{
    if (skb_has_frag_list(skb) && skb_linearize(skb))
        return -ENOMEM;
    skbuff *trailer = nullptr;
    const int n = skb_cow_data(skb, (int)tail, &trailer);
    if (n < 0)
        return n;
    return trailer == skb ? 0 : -ENOMEM;
}

int kt_gcm_init_state(xfrm_state *x)
{
    const auto *k = static_cast<const kt_gcm_key *>(x->aead);
    if (!k || (x->props.flags & XFRM_STATE_ESN))
        return -EINVAL;
    if (x->props.mode != XFRM_MODE_TRANSPORT && x->props.mode != XFRM_MODE_TUNNEL)
        return -EINVAL;
    aead_transform *tfm = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
    if (IS_ERR(tfm))
        return (int)PTR_ERR(tfm);
    int err = crypto_aead_setkey(tfm, k->bytes, k->len);
    if (!err)
        err = crypto_aead_setauthsize(tfm, icv_len);
    if (err) {
        crypto_free_aead(tfm);
        return err;
    }
    x->data = tfm;
    x->props.header_len = esp_hlen + iv_len;
    if (x->props.mode == XFRM_MODE_TUNNEL)
        x->props.header_len += x->props.family == 10 ? 40 : 20;
    // Up to three padding bytes, pad length, next header, ICV.
    x->props.trailer_len = 3 + 2 + icv_len;
    return 0;
}

void kt_gcm_destructor(xfrm_state *x)
{
    if (x->data)
        crypto_free_aead(tfm_of(x));
    x->data = nullptr;
}

// On entry the mode left the ESP header's room at the transport header, the
// payload from data on, and the mac header on the protocol byte to take.
int kt_gcm_output(xfrm_state *x, skbuff *skb)
{
    const unsigned int plen = skb->len;
    const unsigned int padlen = (4 - ((plen + 2) & 3)) & 3;
    const unsigned int tail = padlen + 2 + icv_len;
    int err = make_writable(skb, tail);
    if (err)
        return err;
    u8 *proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP_X;
    u8 *t = static_cast<u8 *>(skb_put(skb, tail));
    for (unsigned int i = 0; i < padlen; i++)
        t[i] = (u8)(i + 1);
    t[padlen] = (u8)padlen;
    t[padlen + 1] = nexthdr;

    u8 *esph = skb_transport_header(skb);
    memcpy(esph, &x->id.spi, 4);
    const xfrm_seq_cb_data *seq = xfrm_seq_cb(skb);
    put_unaligned_be32(seq->low, esph + 4);
    put_unaligned_be64(((u64)seq->hi << 32) | seq->low, esph + esp_hlen);
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    return seal_or_open(x, esph, plen + padlen + 2, true);
}

// On entry data is at the ESP header; returns the next header.
int kt_gcm_input(xfrm_state *x, skbuff *skb)
{
    const unsigned int len = skb->len;
    if (len < assoc_len + 4 + icv_len || (len - assoc_len - icv_len) % 4)
        return -EINVAL;
    int err = make_writable(skb, 0);
    if (err)
        return err;
    u8 *esph = skb->data;
    const unsigned int cryptlen = len - assoc_len;
    err = seal_or_open(x, esph, cryptlen, false);
    if (err)
        return err; // -EBADMSG for a wrong ICV
    const u8 padlen = esph[len - icv_len - 2];
    const u8 nexthdr = esph[len - icv_len - 1];
    if ((unsigned int)padlen + 2 > cryptlen - icv_len)
        return -EINVAL;
    const int hdrlen = (int)(esph - skb_network_header(skb));
    err = pskb_trim(skb, len - icv_len - 2 - padlen);
    if (err)
        return err;
    __skb_pull(skb, assoc_len);
    skb->ip_summed = ip_summed_none; // the device's sum covered the ciphertext
    if (x->props.mode == XFRM_MODE_TUNNEL)
        skb_reset_transport_header(skb);
    else
        skb_set_transport_header(skb, -hdrlen);
    return nexthdr;
}

constexpr xfrm_type make_type()
{
    xfrm_type t = {};
    t.description = "kt-esp-gcm";
    t.proto = IPPROTO_ESP_X;
    t.flags = XFRM_TYPE_REPLAY_PROT;
    t.init_state = kt_gcm_init_state;
    t.destructor = kt_gcm_destructor;
    t.input = kt_gcm_input;
    t.output = kt_gcm_output;
    return t;
}

} // namespace

constinit const xfrm_type kt_esp_gcm_type = make_type();

int kt_esp_gcm_state_init(xfrm_state *x, const u8 *key, unsigned int keylen)
{
    if (keylen != 16 + salt_len && keylen != 24 + salt_len && keylen != 32 + salt_len)
        return -EINVAL;
    const unsigned short family = x->props.family;
    const xfrm_mode *inner = xfrm_get_mode(x->props.mode, x->sel.family ? x->sel.family : family);
    const xfrm_mode *outer = xfrm_get_mode(x->props.mode, family);
    if (!inner || !outer)
        return -EPROTONOSUPPORT;
    auto *k = static_cast<kt_gcm_key *>(kzalloc(sizeof(kt_gcm_key), GFP_KERNEL));
    if (!k)
        return -ENOMEM;
    k->len = keylen;
    memcpy(k->bytes, key, keylen);
    kfree(x->aead);
    x->aead = k;
    x->inner_mode = *inner;
    x->outer_mode = *outer;
    int err = kt_gcm_init_state(x);
    if (err)
        return err;
    x->type = &kt_esp_gcm_type;
    err = xfrm_init_replay(x);
    if (err)
        return err;
    x->km.state = XFRM_STATE_VALID;
    return 0;
}
