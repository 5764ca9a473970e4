// Devlink on the running kernel: a test driver registers an instance with
// two ports and two parameters, and requests of the "devlink" family go
// through a kernel-made generic netlink socket: instance get and dump,
// port get and split, parameter set and get by configuration mode, and
// reload with its statistics, device information, and the errors of a
// request that names no instance; then a health reporter, a 1000-byte
// region and a resource tree answer their commands the same way.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <net/devlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/socket.h>

namespace {

// Drives the devlink family from request bytes down to driver callbacks and back. kt_dl_up builds
// a device, an instance, two ports and the parameters; make_req lays out a message by hand, and
// transact adds the netlink header, sends it and leaves the first reply buffer in kt_in, which the
// in_ helpers decode. The callbacks record what reached them in kt_dl, so a test can tell a
// request refused by the core from one the driver saw. Each receive overwrites kt_in, so attribute
// pointers last only until the next one. Tests release the socket and then call kt_dl_down before
// returning.
struct kt_dl_state {
    u32 split_index, split_count;
    int splits;
    u32 max_macs;
    int reloads;
};
// Shared by the callbacks of whichever instance is up. Tests that check it clear it first, so
// values from an earlier test do not count.
kt_dl_state kt_dl;

int kt_split(devlink_instance *, u32 index, u32 count, netlink_ack_details *)
{
    kt_dl.splits++;
    kt_dl.split_index = index;
    kt_dl.split_count = count;
    return 0;
}
int kt_reload_down(devlink_instance *, bool, u32, u32, netlink_ack_details *)
{
    kt_dl.reloads++;
    return 0;
}
// The result is a bit mask indexed by action: action 1 gives 1u << 1 = 0x2, which the reload test
// reads back from the reply.
int kt_reload_up(devlink_instance *, u32 action, u32, u32 *performed, netlink_ack_details *)
{
    *performed = 1u << action;
    return 0;
}
int kt_info_get(devlink_instance *, devlink_info_request *req, netlink_ack_details *)
{
    if (devlink_info_driver_name_put(req, "ktdl") || devlink_info_version_running_put(req, "fw", "1.2.3"))
        return -EMSGSIZE;
    return 0;
}
int kt_max_macs_get(devlink_instance *, u32, devlink_param_access *ctx)
{
    ctx->val.vu32 = kt_dl.max_macs;
    return 0;
}
// Driver-init values do not come through here: the parameter test sets 12 in runtime mode, then 34
// in driver-init mode, and still finds 12 in max_macs.
int kt_max_macs_set(devlink_instance *, u32, devlink_param_access *ctx)
{
    kt_dl.max_macs = ctx->val.vu32;
    return 0;
}

constexpr devlink_driver_ops kt_dl_ops = [] {
    devlink_driver_ops o{};
    // Only bit 1 is set, so action 1 is accepted. Action 2 would need 1 << 2 = 0x4 and is refused
    // before kt_reload_down runs.
    o.reload_actions = 0x2;
    o.reload_down = kt_reload_down;
    o.reload_up = kt_reload_up;
    o.port_split = kt_split;
    o.info_get = kt_info_get;
    return o;
}();

// max_macs supports both modes and has callbacks for the runtime one. enable_roce is driver-init
// only, where devlink itself stores the value, so its callbacks stay null. The entry count 2 is
// repeated in kt_dl_up and kt_dl_down and must change with this table.
const devlink_param_desc kt_params[] = {
    {DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32,
     (1ul << DEVLINK_PARAM_CMODE_RUNTIME) | (1ul << DEVLINK_PARAM_CMODE_DRIVERINIT), kt_max_macs_get,
     kt_max_macs_set, nullptr},
    {DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE, "enable_roce", true, DEVLINK_PARAM_TYPE_BOOL,
     1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr, nullptr},
};

// The name is the bus half of the handle and must match the "ktdl" string that make_req sends.
bus_type kt_dl_bus = {.name = "ktdl"};

// The ports are embedded here and the tests keep this struct on the stack, so the ports must be
// unregistered before the test function returns.
struct kt_dl_driver {
    device *dev;
    devlink_instance *dl;
    devlink_port_record ports[2];
};

bool kt_dl_up(kt_dl_driver *d)
{
    // This device is never added to the device model. Zeroed memory with init_name and a bus is
    // enough to form the handle ktdl/ktdl0, and kt_dl_down can therefore kfree it directly.
    d->dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!d->dev)
        return false;
    d->dev->init_name = "ktdl0";
    d->dev->bus = &kt_dl_bus;
    d->dl = devlink_alloc(&kt_dl_ops, 0);
    if (!d->dl || devlink_register(d->dl, d->dev))
        return false;
    for (u32 i = 0; i < 2; i++) {
        memset(&d->ports[i], 0, sizeof(d->ports[i]));
        devlink_port_attributes a{};
        a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
        a.splittable = 1;
        a.lanes = 4;
        // Numbers start at 1 while indexes start at 0, so a reply for index 1 must carry number 2
        // and a mix-up of the two shows.
        a.phys.port_number = i + 1;
        devlink_port_attrs_set(&d->ports[i], &a);
        if (devlink_port_register(d->dl, &d->ports[i], i))
            return false;
    }
    if (devlink_params_register(d->dl, kt_params, 2))
        return false;
    devlink_params_publish(d->dl);
    return true;
}

// Undoes kt_dl_up in reverse. The instance refers to the device, so the device memory goes last.
void kt_dl_down(kt_dl_driver *d)
{
    devlink_params_unpublish(d->dl);
    devlink_params_unregister(d->dl, kt_params, 2);
    devlink_port_unregister(&d->ports[1]);
    devlink_port_unregister(&d->ports[0]);
    devlink_unregister(d->dl);
    devlink_free(d->dl);
    kfree(d->dev);
}

// A request: the handle (unless bus is null), then extra attributes.
struct kt_req {
    // Aligned because the netlink header and attributes are read as 4-byte words. The headers and
    // all attributes together must fit in 256 bytes, since put does no bounds check.
    alignas(4) u8 b[256];
    u32 len;
    // The attribute's length field counts its 4-byte header but not the padding, while len moves
    // on by the padded size. The string "fw" has n = 3, so the field holds 7 and len grows by 8;
    // the padding stays zero from make_req's initialisation.
    void put(u16 type, const void *data, u16 n)
    {
        netlink_attribute a = {(u16)(4 + n), type};
        memcpy(b + len, &a, 4);
        memcpy(b + len + 4, data, n);
        len += (u32)NLA_ALIGN(4 + n);
    }
    void str(u16 type, const char *s) { put(type, s, (u16)(strlen(s) + 1)); }
    void u32v(u16 type, u32 v) { put(type, &v, 4); }
    void u8v(u16 type, u8 v) { put(type, &v, 1); }
    void u64v(u16 type, u64 v) { put(type, &v, 8); }
};

// Leaves room for the netlink header, which transact fills in later. A null dev sends the bus name
// alone, which makes an incomplete handle for the -EINVAL check.
kt_req make_req(u8 cmd, const char *dev = "ktdl0")
{
    kt_req r{};
    r.len = NLMSG_HDRLEN + GENL_HDRLEN;
    // The generic netlink header follows the 16-byte netlink header: byte 16 is the command and
    // byte 17 the version. Attributes start at 16 + 4 = 20.
    r.b[16] = cmd;
    r.b[17] = 1;
    r.str(DEVLINK_ATTR_BUS_NAME, "ktdl");
    if (dev)
        r.str(DEVLINK_ATTR_DEV_NAME, dev);
    return r;
}

alignas(4) u8 kt_in[4096];

// Sends the request (as an administrator's named send) and reads the first
// reply buffer; its length.
long transact(socket *so, kt_req &r, u16 flags)
{
    // Written last because the length is final only now. The family id is read at run time since
    // it is assigned at registration, and sequence 31 is what the instance test expects to see
    // echoed.
    nlmsg_header h = {r.len, (u16)devlink_family.id, (u16)(flags | NLM_F_REQUEST), 31, 0};
    memcpy(r.b, &h, sizeof h);
    kvec v = {r.b, r.len};
    msg_header m{};
    // Port id 0 addresses the kernel.
    sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    if (kernel_sendmsg(so, &m, &v, 1, v.len) < 0)
        return -1;
    kvec iv = {kt_in, sizeof kt_in};
    msg_header rm{};
    // The kernel handles the request inside the send, so a reply is already queued here. Not
    // waiting turns a missing reply into a negative result instead of a hang.
    return kernel_recvmsg(so, &rm, &iv, 1, sizeof kt_in, MSG_DONTWAIT_FLAG);
}

const nlmsg_header *in_hdr(long off = 0) { return reinterpret_cast<const nlmsg_header *>(kt_in + off); }
// Meaningful for an error or end-of-dump message, whose payload starts with a signed code; 0 in an
// error message is an acknowledgement.
s32 in_error() { return *reinterpret_cast<const s32 *>(kt_in + NLMSG_HDRLEN); }

// Searches the top level of the message at off and gives null when the type is absent. Attributes
// inside a nest need nest_find.
const netlink_attribute *in_attr(int type, long off = 0)
{
    const nlmsg_header *h = in_hdr(off);
    const auto *head = reinterpret_cast<const netlink_attribute *>(kt_in + off + NLMSG_HDRLEN + GENL_HDRLEN);
    return nla_find(head, (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, type);
}

} // namespace

KTEST(devlink, instance_get_dump_and_unknown_names)
{
    kt_dl_driver d{};
    KT_EXPECT(kt_dl_up(&d));
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);

    kt_req r = make_req(DEVLINK_CMD_GET);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_hdr()->nlmsg_type, (u16)devlink_family.id);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_NEW);
    KT_EXPECT_EQ(in_hdr()->nlmsg_seq, 31u);
    const netlink_attribute *name = in_attr(DEVLINK_ATTR_DEV_NAME);
    KT_EXPECT(name && !strcmp(static_cast<const char *>(nla_data(name)), "ktdl0"));
    KT_EXPECT(in_attr(DEVLINK_ATTR_DEV_STATS) != nullptr);

    r = make_req(DEVLINK_CMD_GET, "nosuch");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_hdr()->nlmsg_type, NLMSG_ERROR);
    KT_EXPECT_EQ(in_error(), -ENODEV);
    r = make_req(DEVLINK_CMD_GET, nullptr);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EINVAL);

    // The dump: this instance (possibly among others), then the end.
    kt_req dumpr{};
    // Built without make_req because a dump over all instances names no handle.
    dumpr.len = NLMSG_HDRLEN + GENL_HDRLEN;
    dumpr.b[16] = DEVLINK_CMD_GET;
    long n = transact(so, dumpr, NLM_F_DUMP);
    KT_EXPECT(n > 0);
    bool found = false;
    // One buffer can hold several messages, each starting at the aligned end of the last. The
    // closing message has length 20, which leaves 20 - 16 - 4 = 0 attribute bytes, so in_attr
    // finds no name in it.
    for (long off = 0; off < n; off += nlmsg_align((int)in_hdr(off)->nlmsg_len)) {
        KT_EXPECT_EQ(in_hdr(off)->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        const netlink_attribute *dn = in_attr(DEVLINK_ATTR_DEV_NAME, off);
        if (dn && !strcmp(static_cast<const char *>(nla_data(dn)), "ktdl0"))
            found = true;
    }
    KT_EXPECT(found);

    sock_release(so);
    kt_dl_down(&d);
}

KTEST(devlink, ports_get_and_split)
{
    kt_dl_driver d{};
    KT_EXPECT(kt_dl_up(&d));
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);

    kt_req r = make_req(DEVLINK_CMD_PORT_GET);
    r.u32v(DEVLINK_ATTR_PORT_INDEX, 1);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_PORT_NEW);
    const netlink_attribute *num = in_attr(DEVLINK_ATTR_PORT_NUMBER);
    KT_EXPECT(num && nla_get_u32(num) == 2);
    r = make_req(DEVLINK_CMD_PORT_GET);
    r.u32v(DEVLINK_ATTR_PORT_INDEX, 5);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -ENODEV);

    kt_dl = {};
    r = make_req(DEVLINK_CMD_PORT_SPLIT);
    r.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    // Three is refused for a port with four lanes, and the refusal comes before the driver
    // callback, so splits stays 0. Two is accepted below.
    r.u32v(DEVLINK_ATTR_PORT_SPLIT_COUNT, 3);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EINVAL);
    KT_EXPECT_EQ(kt_dl.splits, 0);
    r = make_req(DEVLINK_CMD_PORT_SPLIT);
    r.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    r.u32v(DEVLINK_ATTR_PORT_SPLIT_COUNT, 2);
    // A successful split has no reply of its own. Without NLM_F_ACK transact would find nothing to
    // read; with it, success arrives as an error message holding code 0.
    KT_EXPECT(transact(so, r, NLM_F_ACK) > 0);
    KT_EXPECT_EQ(in_hdr()->nlmsg_type, NLMSG_ERROR);
    KT_EXPECT_EQ(in_error(), 0);
    KT_EXPECT_EQ(kt_dl.splits, 1);
    KT_EXPECT_EQ(kt_dl.split_count, 2u);

    sock_release(so);
    kt_dl_down(&d);
}

KTEST(devlink, parameters_by_configuration_mode)
{
    kt_dl_driver d{};
    KT_EXPECT(kt_dl_up(&d));
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);
    kt_dl = {};

    // Driver-init only and nothing stored yet: nothing to report.
    kt_req r = make_req(DEVLINK_CMD_PARAM_GET);
    r.str(DEVLINK_ATTR_PARAM_NAME, "enable_roce");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EOPNOTSUPP);

    // Different values per mode show where each one lands: 12 in the driver's own state, 34 in the
    // value devlink keeps for driver-init.
    struct {
        u8 cmode;
        u32 value;
    } sets[] = {{DEVLINK_PARAM_CMODE_RUNTIME, 12}, {DEVLINK_PARAM_CMODE_DRIVERINIT, 34}};
    for (auto &s : sets) {
        r = make_req(DEVLINK_CMD_PARAM_SET);
        r.str(DEVLINK_ATTR_PARAM_NAME, "max_macs");
        r.u8v(DEVLINK_ATTR_PARAM_TYPE, NLA_TYPE_U32);
        r.u32v(DEVLINK_ATTR_PARAM_VALUE_DATA, s.value);
        r.u8v(DEVLINK_ATTR_PARAM_VALUE_CMODE, s.cmode);
        KT_EXPECT(transact(so, r, NLM_F_ACK) > 0);
        KT_EXPECT_EQ(in_error(), 0);
    }
    KT_EXPECT_EQ(kt_dl.max_macs, 12u);
    devlink_param_val v{};
    KT_EXPECT_EQ(devlink_param_driverinit_value_get(d.dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &v), 0);
    KT_EXPECT_EQ(v.vu32, 34u);

    r = make_req(DEVLINK_CMD_PARAM_GET);
    r.str(DEVLINK_ATTR_PARAM_NAME, "max_macs");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_PARAM_GET);
    const netlink_attribute *param = in_attr(DEVLINK_ATTR_PARAM);
    KT_EXPECT(param != nullptr);
    if (param) {
        // The reply nests three deep: the parameter, its list of values, then one entry per mode
        // holding the mode and the data.
        const netlink_attribute *list = nla_find(static_cast<const netlink_attribute *>(nla_data(param)),
                                                 nla_len(param), DEVLINK_ATTR_PARAM_VALUES_LIST);
        KT_EXPECT(list != nullptr);
        // Indexed by configuration mode, runtime at 0 and driver-init at 1; the test for a mode
        // below 2 keeps the index inside the array.
        u32 got[2] = {};
        int count = 0;
        const netlink_attribute *val;
        int rem;
        if (list)
            nla_for_each_attr(val, static_cast<const netlink_attribute *>(nla_data(list)), nla_len(list), rem)
            {
                const auto *inner = static_cast<const netlink_attribute *>(nla_data(val));
                const netlink_attribute *cm = nla_find(inner, nla_len(val), DEVLINK_ATTR_PARAM_VALUE_CMODE);
                const netlink_attribute *data = nla_find(inner, nla_len(val), DEVLINK_ATTR_PARAM_VALUE_DATA);
                if (cm && data && nla_get_u8(cm) < 2)
                    got[nla_get_u8(cm)] = nla_get_u32(data);
                // Counts entries that were skipped above too, so an incomplete or unexpected one
                // still fails the check for exactly two.
                count++;
            }
        KT_EXPECT_EQ(count, 2);
        KT_EXPECT_EQ(got[0], 12u);
        KT_EXPECT_EQ(got[1], 34u);
    }

    // A mode the parameter does not support.
    r = make_req(DEVLINK_CMD_PARAM_SET);
    r.str(DEVLINK_ATTR_PARAM_NAME, "max_macs");
    r.u8v(DEVLINK_ATTR_PARAM_TYPE, NLA_TYPE_U32);
    r.u32v(DEVLINK_ATTR_PARAM_VALUE_DATA, 1);
    r.u8v(DEVLINK_ATTR_PARAM_VALUE_CMODE, 7);
    // No NLM_F_ACK is needed where a failure is expected, because errors are reported without it.
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EOPNOTSUPP);

    sock_release(so);
    kt_dl_down(&d);
}

KTEST(devlink, reload_and_information)
{
    kt_dl_driver d{};
    KT_EXPECT(kt_dl_up(&d));
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);
    kt_dl = {};

    // Reload is off until the driver enables it.
    kt_req r = make_req(DEVLINK_CMD_RELOAD);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EOPNOTSUPP);
    devlink_reload_enable(d.dl);
    r = make_req(DEVLINK_CMD_RELOAD);
    r.u8v(DEVLINK_ATTR_RELOAD_ACTION, 2);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EOPNOTSUPP); // the driver knows action 1 only
    r = make_req(DEVLINK_CMD_RELOAD);
    r.u8v(DEVLINK_ATTR_RELOAD_ACTION, 1);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_RELOAD);
    const netlink_attribute *done = in_attr(DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED);
    // The attribute is a value and selector pair of 4 bytes each, hence length 8; nla_get_u32
    // reads the value, the 0x2 set by kt_reload_up.
    KT_EXPECT(done && nla_len(done) == 8 && nla_get_u32(done) == 0x2);
    // The two refused requests before this one must not have reached the driver or the statistics,
    // so both counts are exactly 1.
    KT_EXPECT_EQ(kt_dl.reloads, 1);
    KT_EXPECT_EQ(d.dl->stats_local[1], 1u);
    // kt_dl_down does not turn reload off, so the test does so before teardown.
    devlink_reload_disable(d.dl);

    r = make_req(DEVLINK_CMD_INFO_GET);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_INFO_GET);
    const netlink_attribute *drvname = in_attr(DEVLINK_ATTR_INFO_DRIVER_NAME);
    KT_EXPECT(drvname && !strcmp(static_cast<const char *>(nla_data(drvname)), "ktdl"));
    KT_EXPECT(in_attr(DEVLINK_ATTR_INFO_VERSION_RUNNING) != nullptr);

    sock_release(so);
    kt_dl_down(&d);
}

namespace {

int kt_recovers;
// Returning 0 marks the recovery as successful, which is what raises the reporter's recover count
// to 1.
int kt_rep_recover(devlink_reporter_rec *, void *, netlink_ack_details *)
{
    kt_recovers++;
    return 0;
}
int kt_rep_dump(devlink_reporter_rec *, devlink_fmsg_buffer *f, void *, netlink_ack_details *)
{
    return devlink_fmsg_u32_pair_put(f, "errors", 1);
}
int kt_rep_diagnose(devlink_reporter_rec *, devlink_fmsg_buffer *f, netlink_ack_details *)
{
    return devlink_fmsg_string_pair_put(f, "state", "ok");
}
// The last slot is the test operation. Leaving it null is what makes the reporter test command
// answer -EOPNOTSUPP.
const devlink_reporter_kind kt_reporter = {"fw", kt_rep_recover, kt_rep_dump, kt_rep_diagnose, nullptr};

// Deliberately not a multiple of the 256-byte chunk: three full chunks cover 768 bytes and the
// last holds 1000 - 768 = 232.
constexpr u64 KT_REGION_SIZE = 1000;
void kt_region_free(const void *data) { kfree(const_cast<void *>(data)); }
// On success the buffer passes to the region, which releases it through kt_region_free. Byte i
// holds i modulo 256, so the pattern restarts at each 256-byte chunk.
int kt_region_snapshot(devlink_instance *, const devlink_region_kind *, netlink_ack_details *, u8 **data)
{
    u8 *d = static_cast<u8 *>(kmalloc(KT_REGION_SIZE, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    for (u64 i = 0; i < KT_REGION_SIZE; i++)
        d[i] = (u8)i;
    *data = d;
    return 0;
}
const devlink_region_kind kt_region = {"cr-space", kt_region_free, kt_region_snapshot, nullptr};

// Reads what is left of a dump up to its end-of-dump message.
void drain_dump(socket *so)
{
    // Messages left in the socket would be taken for the reply to the next request. The loop also
    // ends on an empty queue or an error, and after eight buffers at the latest.
    for (int i = 0; i < 8; i++) {
        kvec iv = {kt_in, sizeof kt_in};
        msg_header rm{};
        const long n = kernel_recvmsg(so, &rm, &iv, 1, sizeof kt_in, MSG_DONTWAIT_FLAG);
        if (n <= 0)
            return;
        for (long off = 0; off < n; off += nlmsg_align((int)in_hdr(off)->nlmsg_len))
            if (in_hdr(off)->nlmsg_type == NLMSG_DONE)
                return;
    }
}

// Looks one level inside nest, which must not be null; gives null when the type is absent.
const netlink_attribute *nest_find(const netlink_attribute *nest, int type)
{
    return nla_find(static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), type);
}

} // namespace

KTEST(devlink, health_regions_resources)
{
    kt_dl_driver d{};
    KT_EXPECT(kt_dl_up(&d));
    devlink_reporter_rec *rep = devlink_health_reporter_create(d.dl, &kt_reporter, 0, nullptr);
    devlink_region_rec *region = devlink_region_create(d.dl, &kt_region, 2, KT_REGION_SIZE);
    // A size may be at most 1000 and must be a multiple of 8. That admits 200 = 25 * 8 and rules
    // out 1004.
    const devlink_resource_limits limits = {0, 1000, 8, 0};
    KT_EXPECT(!IS_ERR(rep));
    KT_EXPECT(!IS_ERR(region));
    // Parent 0 puts "kvd" at the top level under id 1. "linear" names that id as its parent, so
    // "kvd" has to be registered first.
    KT_EXPECT_EQ(devlink_resource_register(d.dl, "kvd", 1000, 1, 0, &limits), 0);
    KT_EXPECT_EQ(devlink_resource_register(d.dl, "linear", 400, 2, 1, &limits), 0);
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);
    kt_recovers = 0;

    // A report recovers at once; the reporter shows one error and one
    // recovery with its stored dump.
    KT_EXPECT_EQ(devlink_health_report(rep, "test", nullptr), 0);
    KT_EXPECT_EQ(kt_recovers, 1);
    kt_req r = make_req(DEVLINK_CMD_HEALTH_REPORTER_GET);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fw");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_HEALTH_REPORTER_GET);
    const netlink_attribute *nest = in_attr(DEVLINK_ATTR_HEALTH_REPORTER);
    KT_EXPECT(nest != nullptr);
    if (nest) {
        const netlink_attribute *errs = nest_find(nest, DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT);
        const netlink_attribute *recs = nest_find(nest, DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT);
        KT_EXPECT(errs && nla_get_u64(errs) == 1);
        KT_EXPECT(recs && nla_get_u64(recs) == 1);
        KT_EXPECT(nest_find(nest, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS) != nullptr);
    }
    // Diagnose replies in parts; test has no operation.
    r = make_req(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fw");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
    KT_EXPECT(in_attr(DEVLINK_ATTR_FMSG) != nullptr);
    // Receives directly, without a new request, to take the closing message of the diagnose reply.
    // That also empties the queue for the next transact.
    kvec iv = {kt_in, sizeof kt_in};
    msg_header rm{};
    KT_EXPECT(kernel_recvmsg(so, &rm, &iv, 1, sizeof kt_in, MSG_DONTWAIT_FLAG) > 0);
    KT_EXPECT_EQ(in_hdr()->nlmsg_type, NLMSG_DONE);
    r = make_req(DEVLINK_CMD_HEALTH_REPORTER_TEST);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fw");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EOPNOTSUPP);

    // A snapshot on request tells its id; reading it gives 256, 256, 256
    // and 232 bytes in one message.
    r = make_req(DEVLINK_CMD_REGION_NEW);
    r.str(DEVLINK_ATTR_REGION_NAME, "cr-space");
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_REGION_NEW);
    const netlink_attribute *id = in_attr(DEVLINK_ATTR_REGION_SNAPSHOT_ID);
    KT_EXPECT(id != nullptr);
    // If the id is missing, 0 stands in so that the remaining checks still run.
    const u32 snap = id ? nla_get_u32(id) : 0;
    r = make_req(DEVLINK_CMD_REGION_READ);
    r.str(DEVLINK_ATTR_REGION_NAME, "cr-space");
    r.u32v(DEVLINK_ATTR_REGION_SNAPSHOT_ID, snap);
    KT_EXPECT(transact(so, r, NLM_F_DUMP) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_REGION_READ);
    const netlink_attribute *chunks = in_attr(DEVLINK_ATTR_REGION_CHUNKS);
    KT_EXPECT(chunks != nullptr);
    if (chunks) {
        const u32 want[] = {256, 256, 256, 232};
        int n = 0;
        bool ok = true;
        const netlink_attribute *c;
        int rem;
        nla_for_each_attr(c, static_cast<const netlink_attribute *>(nla_data(chunks)), nla_len(chunks), rem)
        {
            const netlink_attribute *data = nest_find(c, DEVLINK_ATTR_REGION_CHUNK_DATA);
            const netlink_attribute *addr = nest_find(c, DEVLINK_ATTR_REGION_CHUNK_ADDR);
            // n >= 4 is tested first so that want[n] is not read past its end. Chunk n must start
            // at 256 * n, and its byte 1 must be (u8)(256 * n + 1), which is 1 in each chunk.
            if (n >= 4 || !data || !addr || (u32)nla_len(data) != want[n] || nla_get_u64(addr) != 256u * n ||
                static_cast<const u8 *>(nla_data(data))[1] != (u8)(256 * n + 1))
                ok = false;
            n++;
        }
        KT_EXPECT(ok);
        KT_EXPECT_EQ(n, 4);
    }
    drain_dump(so);
    // Reading past the end is refused.
    r = make_req(DEVLINK_CMD_REGION_READ);
    r.str(DEVLINK_ATTR_REGION_NAME, "cr-space");
    r.u32v(DEVLINK_ATTR_REGION_SNAPSHOT_ID, snap);
    r.u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, 2000);
    r.u64v(DEVLINK_ATTR_REGION_CHUNK_LEN, 10);
    KT_EXPECT(transact(so, r, NLM_F_DUMP) > 0);
    // A dump may fail at once with an error message or end with a done message carrying the code.
    // Both put the code first in the payload, so in_error reads either.
    KT_EXPECT(in_hdr()->nlmsg_type == NLMSG_DONE || in_hdr()->nlmsg_type == NLMSG_ERROR);
    KT_EXPECT_EQ(in_error(), -EINVAL);

    // Resource sizes are checked against the granularity, and a child
    // larger than its parent stops a reload.
    r = make_req(DEVLINK_CMD_RESOURCE_SET);
    r.u64v(DEVLINK_ATTR_RESOURCE_ID, 2);
    r.u64v(DEVLINK_ATTR_RESOURCE_SIZE, 1004);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EINVAL);
    r = make_req(DEVLINK_CMD_RESOURCE_SET);
    r.u64v(DEVLINK_ATTR_RESOURCE_ID, 1);
    // The parent shrinks to 200 while its child stays at 400. The set itself succeeds; the
    // mismatch only makes the tree invalid, which the reload and the dump below then report.
    r.u64v(DEVLINK_ATTR_RESOURCE_SIZE, 200);
    KT_EXPECT(transact(so, r, NLM_F_ACK) > 0);
    KT_EXPECT_EQ(in_error(), 0);
    // With reload still off the request would fail with -EOPNOTSUPP and never show the -EINVAL
    // caused by the resource sizes.
    devlink_reload_enable(d.dl);
    r = make_req(DEVLINK_CMD_RELOAD);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(in_error(), -EINVAL);
    devlink_reload_disable(d.dl);
    r = make_req(DEVLINK_CMD_RESOURCE_DUMP);
    KT_EXPECT(transact(so, r, 0) > 0);
    KT_EXPECT_EQ(kt_in[16], DEVLINK_CMD_RESOURCE_DUMP);
    const netlink_attribute *list = in_attr(DEVLINK_ATTR_RESOURCE_LIST);
    KT_EXPECT(list != nullptr);
    if (list) {
        const netlink_attribute *kvd = nest_find(list, DEVLINK_ATTR_RESOURCE);
        const netlink_attribute *valid = kvd ? nest_find(kvd, DEVLINK_ATTR_RESOURCE_SIZE_VALID) : nullptr;
        KT_EXPECT(valid && nla_get_u8(valid) == 0);
    }

    sock_release(so);
    // The resources, region and reporter belong to the instance, so they go before kt_dl_down
    // frees it. Destroying the region also frees the snapshot taken above.
    devlink_resources_unregister(d.dl, nullptr);
    devlink_region_destroy(region);
    devlink_health_reporter_destroy(rep);
    kt_dl_down(&d);
}
