// "kt-null-esp": ESP framing without a cipher or an ICV, so that wire bytes
// are plain to read. The header is the SPI and the low sequence half; the
// payload is padded with 1, 2, 3 to a multiple of 4 with the pad length and
// the next header behind it.
#include "xfrm_ktkm.h"
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/init.h>
#include <morvu/printk.h>

namespace {

constexpr int esp_hlen = 8;
constexpr int max_trailer = 3 + 2;

int null_init_state(xfrm_state *x)
{
    int hlen = esp_hlen;
    if (x->props.mode == XFRM_MODE_TUNNEL)
        hlen += x->props.family == 10 ? 40 : 20;
    else if (x->props.mode == XFRM_MODE_BEET && x->props.family == 2)
        hlen += 8; // room for the pseudo-header of inner options
    x->props.header_len = hlen;
    x->props.trailer_len = max_trailer;
    return 0;
}

int null_output(xfrm_state *x, skbuff *skb)
{
    // The mode left the ESP header's room at the transport header and the
    // byte naming the payload's protocol at the mac header.
    const int tail_need = max_trailer;
    if (skb_linearize(skb) || skb_make_private(skb, GFP_ATOMIC))
        return -ENOMEM;
    if ((int)skb_tailroom(skb) < tail_need && pskb_expand_head(skb, 0, tail_need, GFP_ATOMIC))
        return -ENOMEM;
    u8 *esph = skb_transport_header(skb);
    u8 *proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP_X;
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    memcpy(esph, &x->id.spi, 4);
    const __be32 seq = cpu_to_be32(xfrm_seq_cb(skb)->low);
    memcpy(esph + 4, &seq, 4);
    const unsigned int plen = (unsigned int)(skb->tail - (esph + esp_hlen));
    const unsigned int pad = (4 - ((plen + 2) & 3)) & 3;
    u8 *tr = static_cast<u8 *>(skb_put(skb, pad + 2));
    for (unsigned int i = 0; i < pad; i++)
        tr[i] = (u8)(i + 1);
    tr[pad] = (u8)pad;
    tr[pad + 1] = nexthdr;
    return 0;
}

int null_input(xfrm_state *, skbuff *skb)
{
    // At the ESP header; everything before it up to the network header
    // stays in front in transport mode.
    // Taps may hold clones of the frame: the bytes become ours first.
    if (skb_linearize(skb) || skb_make_private(skb, GFP_ATOMIC))
        return -ENOMEM;
    if (skb->len < esp_hlen + 2)
        return -EINVAL;
    const int hlen = (int)(skb->data - skb_network_header(skb));
    const u8 nexthdr = skb->data[skb->len - 1];
    const unsigned int pad = skb->data[skb->len - 2];
    if (esp_hlen + pad + 2 > skb->len)
        return -EINVAL;
    const u8 *tr = skb->data + skb->len - 2 - pad;
    for (unsigned int i = 0; i < pad; i++)
        if (tr[i] != i + 1)
            return -EINVAL;
    skb_trim(skb, skb->len - pad - 2);
    __skb_pull(skb, esp_hlen);
    skb_set_transport_header(skb, -hlen);
    return nexthdr;
}

int null_reject(xfrm_state *, skbuff *, const route_flow *);

} // namespace

namespace ktkm {
// Counted by the control file's reader.
extern int rejects;
} // namespace ktkm

namespace {

int null_reject(xfrm_state *, skbuff *, const route_flow *)
{
    __atomic_add_fetch(&ktkm::rejects, 1, __ATOMIC_RELAXED);
    return 0;
}

constinit xfrm_type null_esp = {
    .description = "kt-null-esp",
    .owner = nullptr,
    .proto = IPPROTO_ESP_X,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = null_init_state,
    .destructor = nullptr,
    .input = null_input,
    .output = null_output,
    .reject = null_reject,
    .hdr_offset = nullptr,
    .get_mtu = nullptr,
};

// Receive: the ESP handler chains hand packets to the framework, as an ESP
// module's entries would; errors from the network are not for this type.
int null_cb(skbuff *, int) { return 0; }
int null_err4(skbuff *, u32) { return 0; }
int null_err6(skbuff *, ip6_skb_parm *, u8, u8, int, __be32) { return 0; }

constinit xfrm_proto_handler esp4_entry = {
    .handler = xfrm4_rcv, .input_handler = xfrm_input, .cb_handler = null_cb, .err_handler = null_err4,
    .next = nullptr, .priority = 0};
constinit xfrm_proto_handler esp6_entry = {
    .handler = xfrm6_rcv, .input_handler = xfrm_input, .cb_handler = null_cb, .err6_handler = null_err6,
    .next = nullptr, .priority = 0};

int __init kt_null_esp_init()
{
    // The family slots take it only while free, so that another test type
    // of the same protocol may hold them instead.
    static const unsigned short families[] = {2, 10};
    for (unsigned short family : families) {
        const xfrm_state_afinfo *af = xfrm_state_afinfo_get(family);
        if (af && !af->type_esp && xfrm_register_type(&null_esp, family))
            pr_err("kt-null-esp: family %u refused the type\n", family);
    }
    if (xfrm4_protocol_register(&esp4_entry, IPPROTO_ESP_X) || xfrm6_protocol_register(&esp6_entry, IPPROTO_ESP_X))
        pr_err("kt-null-esp: the ESP handler chains refused the entries\n");
    if (ktkm::add_type(null_esp.description, &null_esp))
        pr_err("kt-null-esp: the control file's table refused the type\n");
    return 0;
}
late_startup_call(kt_null_esp_init);

} // namespace
