// "devlink" generic netlink requests of arbitrary bytes against an instance
// with two ports, two parameters, a health reporter, a 1000-byte region, a
// shared buffer and a two-level resource tree: the first byte picks the operation and
// do or dump, the second whether the handle of the instance comes first;
// the rest are attributes, parsed with the family policy as the operation's
// validation says, then run through the pre-do step, the handler and the
// post-do step. Results are 0 or errors, dumps hold whole messages, and the
// instance's lock and the registry mutex are free afterwards.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "fuzz_netdev.h"
#include "seam_netlink.h"
#include <morvu/device.h>
#include <net/devlink.h>
#include <net/sock.h>
#include <morvu/err.h>

namespace {

// The values behind the max_macs and label parameters. They outlive an input, so what one request
// sets, a later one reads back.
u32 max_macs;
char label[32];

int reload_down(devlink_instance *, bool, u32, u32, netlink_ack_details *) { return 0; }
// Reports just the requested action as performed, as a bit: action 1 gives 0x2 and action 2 gives
// 0x4, together the 0x6 that make_ops() puts in reload_actions.
int reload_up(devlink_instance *, u32 action, u32, u32 *performed, netlink_ack_details *)
{
    *performed = 1u << action;
    return 0;
}
int type_set(devlink_port_record *, u32) { return 0; }
int split(devlink_instance *, u32, u32, netlink_ack_details *) { return 0; }
int unsplit(devlink_instance *, u32, netlink_ack_details *) { return -EINVAL; }
// A set is accepted but not stored, so the mode reads 1 whatever was set before.
int mode1_get(devlink_instance *, u16 *v) { *v = 1; return 0; }
int mode1_set(devlink_instance *, u16, netlink_ack_details *) { return 0; }
int hw_get(devlink_instance *, devlink_port_record *, u8 *addr, int *len, netlink_ack_details *)
{
    addr[0] = 2;
    *len = 6;
    return 0;
}
// The handler bounds the address to 32 bytes, and to 6 only on Ethernet
// ports: another port may be given an empty one.
int hw_set(devlink_instance *, devlink_port_record *, const u8 *, int len, netlink_ack_details *)
{
    if (len < 0 || len > 32)
        abort();
    return 0;
}
int info_get(devlink_instance *, devlink_info_request *req, netlink_ack_details *)
{
    // The version is put only if the driver name went in, and a failure of either becomes
    // -EMSGSIZE.
    return devlink_info_driver_name_put(req, "fuzz") || devlink_info_version_running_put(req, "fw", "1.0")
               ? -EMSGSIZE
               : 0;
}
int flash(devlink_instance *, devlink_flash_request *req, netlink_ack_details *)
{
    if (!req->file_name)
        abort();
    return 0;
}
int macs_get(devlink_instance *, u32, devlink_param_access *ctx)
{
    ctx->val.vu32 = max_macs;
    return 0;
}
int macs_set(devlink_instance *, u32, devlink_param_access *ctx)
{
    max_macs = ctx->val.vu32;
    return 0;
}
int label_get(devlink_instance *, u32, devlink_param_access *ctx)
{
    memcpy(ctx->val.vstr, label, sizeof(label));
    return 0;
}
int label_set(devlink_instance *, u32, devlink_param_access *ctx)
{
    // strnlen() reaching the array's full size means no terminator was found; the handler must
    // have refused such a string already.
    if (strnlen(ctx->val.vstr, sizeof(ctx->val.vstr)) >= sizeof(ctx->val.vstr))
        abort();
    memcpy(label, ctx->val.vstr, sizeof(label));
    return 0;
}

int rep_recover(devlink_reporter_rec *, void *, netlink_ack_details *) { return 0; }
int rep_dump(devlink_reporter_rec *, devlink_fmsg_buffer *f, void *, netlink_ack_details *)
{
    // Deliberately bulky: each name attribute alone takes 12 bytes with header and padding, so 300
    // of them need 3600, more than the 2200 asked for the largest dump buffer below.
    for (u32 i = 0; i < 300; i++)
        if (devlink_fmsg_u32_pair_put(f, "entry", i))
            return -EMSGSIZE;
    return 0;
}
int rep_diagnose(devlink_reporter_rec *, devlink_fmsg_buffer *f, netlink_ack_details *)
{
    return devlink_fmsg_string_pair_put(f, "state", "ok");
}
int rep_test(devlink_reporter_rec *, netlink_ack_details *) { return 0; }
const devlink_reporter_kind reporter_kind = {"fw", rep_recover, rep_dump, rep_diagnose, rep_test};

constexpr u64 REGION_SIZE = 1000;
void region_free(const void *data) { free(const_cast<void *>(data)); }
// Hands over a zeroed buffer of exactly the size the region is created with. It comes from
// calloc(), so region_free() has to release it with free().
int region_snapshot(devlink_instance *, const devlink_region_kind *, netlink_ack_details *, u8 **data)
{
    *data = static_cast<u8 *>(calloc(1, REGION_SIZE));
    return *data ? 0 : -ENOMEM;
}
const devlink_region_kind region_kind = {"cr-space", region_free, region_snapshot, nullptr};

int pool_get(devlink_instance *, u32, u16, devlink_pool_description *d)
{
    d->size = 10;
    return 0;
}
int pool_set(devlink_instance *, u32, u16 pool, u32, u8 ttype, netlink_ack_details *)
{
    // start() registers the buffer with 2 + 2 pools, so valid indexes are 0 to 3; anything else
    // should have been stopped before the callback.
    if (pool >= 4 || ttype > 1)
        abort();
    return 0;
}
int port_pool_get(devlink_port_record *, u32, u16, u32 *threshold)
{
    *threshold = 1;
    return 0;
}
int tc_get(devlink_port_record *, u32, u16 tc, u8 type, u16 *pool, u32 *threshold)
{
    // The bound is the larger of the two traffic class counts given at registration, 3 and 2,
    // whichever type is asked for.
    if (type > 1 || tc >= 3)
        abort();
    *pool = 0;
    *threshold = 1;
    return 0;
}
int occ_get(devlink_port_record *, u32, u16, u32 *cur, u32 *max)
{
    *cur = *max = 0;
    return 0;
}

// Members not assigned here stay zero or null through o{}, so the operations left out have no
// callback.
devlink_driver_ops make_ops()
{
    devlink_driver_ops o{};
    o.supported_flash_update_params = 0x1;
    o.reload_actions = 0x6;
    o.reload_limits = 0x2;
    o.reload_down = reload_down;
    o.reload_up = reload_up;
    o.port_type_set = type_set;
    o.port_split = split;
    o.port_unsplit = unsplit;
    o.mode_1_get = mode1_get;
    o.mode_1_set = mode1_set;
    o.info_get = info_get;
    o.flash_update = flash;
    o.port_function_hw_addr_get = hw_get;
    o.port_function_hw_addr_set = hw_set;
    o.sb_pool_get = pool_get;
    o.sb_pool_set = pool_set;
    o.sb_port_pool_get = port_pool_get;
    o.sb_tc_pool_bind_get = tc_get;
    o.sb_occ_port_pool_get = occ_get;
    return o;
}
const devlink_driver_ops ops = make_ops();

const devlink_param_desc params[] = {
    {DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32, 0x3, macs_get, macs_set, nullptr},
    {100, "label", false, DEVLINK_PARAM_TYPE_STRING, 0x5, label_get, label_set, nullptr},
};
const devlink_param_desc port_params[] = {
    {101, "fast", false, DEVLINK_PARAM_TYPE_BOOL, 0x2, nullptr, nullptr, nullptr},
};

// This name and the device's "fz0" must match the strings the fuzz entry puts in the handle
// attributes, or no request with a handle finds the instance.
bus_type fuzz_bus = {.name = "fz"};
device fuzz_dev;
devlink_port_record ports[2];
devlink_instance *dl;

void start()
{
    // dl doubles as the "already set up" mark: the instance and everything registered on it are
    // built once and shared by all later inputs.
    if (dl)
        return;
    fuzz_netdev::start();
    fuzz_dev.init_name = "fz0";
    fuzz_dev.bus = &fuzz_bus;
    dl = devlink_alloc(&ops, 0);
    if (!dl || devlink_register(dl, &fuzz_dev))
        abort();
    for (u32 i = 0; i < 2; i++) {
        devlink_port_attributes a{};
        a.flavour = i ? DEVLINK_PORT_FLAVOUR_PCI_VF : DEVLINK_PORT_FLAVOUR_PHYSICAL;
        a.splittable = !i;
        a.lanes = 4;
        devlink_port_attrs_set(&ports[i], &a);
        if (devlink_port_register(dl, &ports[i], i))
            abort();
    }
    // Port parameters hang on ports[1], so this has to follow the port loop.
    if (devlink_params_register(dl, params, 2) || devlink_port_params_register(&ports[1], port_params, 1))
        abort();
    devlink_params_publish(dl);
    devlink_reload_enable(dl);
    if (IS_ERR(devlink_health_reporter_create(dl, &reporter_kind, 0, nullptr)) ||
        IS_ERR(devlink_region_create(dl, &region_kind, 4, REGION_SIZE)) ||
        devlink_sb_register(dl, 0, 1000, 2, 2, 3, 2))
        abort();
    // Both sizes below, 1000 and 400, lie within 0 to 1000 and are multiples of 8. "linear" names
    // id 1 as its parent, so "kvd" must be registered first.
    const devlink_resource_limits limits = {0, 1000, 8, 0};
    if (devlink_resource_register(dl, "kvd", 1000, 1, 0, &limits) ||
        devlink_resource_register(dl, "linear", 400, 2, 1, &limits))
        abort();
}

void check_messages(const skbuff *out)
{
    for (unsigned int off = 0; off < out->len;) {
        const auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
        // The lower bound also keeps the walk moving: a length of 0 would leave off where it is
        // for ever.
        if (h->nlmsg_len < (u32)(NLMSG_HDRLEN + GENL_HDRLEN) || off + h->nlmsg_len > out->len)
            abort();
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
}

// Appends one padded string attribute. "fz" takes 3 bytes with its terminator, so the length field
// says 7 while the vector grows by 8, the spare byte zeroed by resize(); the next attribute thus
// starts aligned.
void put_str(std::vector<u8> &b, u16 type, const char *s)
{
    const size_t n = strlen(s) + 1;
    const size_t at = b.size();
    b.resize(at + NLA_ALIGN(4 + n));
    netlink_attribute a = {(u16)(4 + n), type};
    memcpy(&b[at], &a, 4);
    memcpy(&b[at + 4], s, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 2 || size > 2048)
        return 0;
    // The low six bits choose the operation, wrapped to the table's size, and 0x40 asks for a
    // dump: 0x45 is a dump of entry 5 if the table has more than five.
    const genl_compact_op_record *c = &devlink_family.small_ops[(data[0] & 0x3f) % devlink_family.n_small_ops];
    const bool dump = data[0] & 0x40;
    std::vector<u8> body;
    if (data[1] & 1) {
        put_str(body, DEVLINK_ATTR_BUS_NAME, "fz");
        put_str(body, DEVLINK_ATTR_DEV_NAME, "fz0");
    }
    body.insert(body.end(), data + 2, data + size);
    // Indexed by attribute type, hence the extra slot. Entries start null and later point into
    // body, which must stay unchanged until the handler is done.
    std::vector<const netlink_attribute *> tb(DEVLINK_ATTR_MAX + 1);
    netlink_ack_info ack{};
    const u8 v = c->validate;
    // A do request is always parsed. A dump that opts out skips parsing, so its handler sees every
    // attribute as absent.
    const bool validate = !dump || !(v & GENL_DONT_VALIDATE_DUMP);
    if (validate) {
        const bool strict = dump ? !(v & GENL_DONT_VALIDATE_DUMP_STRICT) : !(v & GENL_DONT_VALIDATE_STRICT);
        if (__nla_parse(tb.data(), DEVLINK_ATTR_MAX, reinterpret_cast<const netlink_attribute *>(body.data()),
                        (int)body.size(), devlink_attr_policy, strict ? NLV_STRICT : 0, &ack))
            return 0;
    }
    seam_netlink_clear();
    // A dump request for an operation without a dump handler falls back to its do handler.
    if (!dump || !c->dumpit) {
        if (!c->doit)
            return 0;
        genl_op_record op{};
        op.doit = c->doit;
        op.cmd = c->cmd;
        op.internal_flags = c->internal_flags;
        genl_message_header gh = {c->cmd, 1, 0};
        genl_request_info info = {};
        info.attrs = tb.data();
        info.net = &init_net;
        info.extack = &ack;
        info.genlhdr = &gh;
        info.snd_portid = 7;
        // The finish step runs only after a successful prepare, whatever the handler returned. A
        // failed prepare must release its own locks, which the checks at the end verify.
        if (devlink_request_prepare(&op, nullptr, &info) == 0) {
            if (op.doit(nullptr, &info) > 0)
                abort();
            devlink_request_finish(&op, nullptr, &info);
        }
    } else {
        static u8 reqbuf[64];
        auto *nlh = reinterpret_cast<nlmsg_header *>(reqbuf);
        nlh->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        sock ksk{};
        ksk.sk_net = &init_net;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->portid = 7;
        // Dumps that read their request see what the generic layer parsed.
        genl_dump_info di{};
        di.family = &devlink_family;
        di.attrs = tb.data();
        // Declared outside the loop because the handler keeps its position here, letting each
        // round resume where the last stopped.
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.data = &di;
        for (int round = 0; round < 8; round++) {
            // The top three bits of the second byte set the room, from 100 to 2200 bytes: 0x60
            // gives 3, so 1000. Small buffers force a dump to split.
            skbuff *out = alloc_skb(100u + 300u * (data[1] >> 5), GFP_KERNEL);
            out->sk = &ksk;
            const int ret = c->dumpit(out, &cb);
            if (ret > 0 && (unsigned int)ret != out->len)
                abort();
            check_messages(out);
            // Taken before the buffer is freed. A round that wrote nothing ends the dump, as would
            // 0 or an error.
            const bool empty = out->len == 0;
            kfree_skb(out);
            if (ret <= 0 || empty)
                break;
        }
        kfree_skb(req);
    }
    // Nothing may stay locked past a request.
    if (!mutex_trylock(&devlink_registry_mutex))
        abort();
    mutex_unlock(&devlink_registry_mutex);
    if (!mutex_trylock(&dl->lock))
        abort();
    mutex_unlock(&dl->lock);
    // Set requests may have changed state the next input relies on.
    ports[0].type = DEVLINK_PORT_TYPE_NOTSET;
    return 0;
}
