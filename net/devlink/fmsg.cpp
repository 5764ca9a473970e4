// Devlink formatted messages: a list of named values that a driver builds
// for a health report, and its encoding into attributes, resumable at any
// entry so that a long message spreads over several netlink messages.
#include <net/devlink.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Turns a message into a flat list of entries and later writes that list out as netlink
// attributes. The put and nest calls append entries in order, and nesting exists only as start and
// end markers, so the caller must pair them. The binary flag in the buffer decides what may be
// added: while it is set, only binary chunks and the binary end call are accepted. Encoding starts
// from a resume count, and the reply path repeats it with fresh buffers until the list is done.
struct devlink_fmsg_entry {
    list_head list;
    int attrtype;
    u8 nla_type;
    u16 len;
    u8 value[];
};

namespace {

// The value is copied behind the header in the same allocation, so the caller's memory may go away
// afterwards. The length is kept in 16 bits, so a new caller must bound it before the call.
int devlink_fmsg_append(devlink_fmsg_buffer *fmsg, int attrtype, u8 nla_type, const void *value, size_t len)
{
    auto *e = static_cast<devlink_fmsg_entry *>(kzalloc(sizeof(devlink_fmsg_entry) + len, GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->attrtype = attrtype;
    e->nla_type = nla_type;
    e->len = (u16)len;
    if (len)
        memcpy(e->value, value, len);
    list_add_tail(&e->list, &fmsg->entries);
    return 0;
}

// Markers are refused in binary mode. That is why the binary start call sets the flag after
// queueing its markers and the binary end call clears it before queueing its own.
int devlink_fmsg_mark(devlink_fmsg_buffer *fmsg, int attrtype)
{
    if (fmsg->binary)
        return -EINVAL;
    return devlink_fmsg_append(fmsg, attrtype, 0, nullptr, 0);
}

int devlink_fmsg_name_put(devlink_fmsg_buffer *fmsg, const char *name)
{
    const size_t len = strlen(name) + 1;
    if (len > DEVLINK_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    return devlink_fmsg_append(fmsg, DEVLINK_ATTR_FMSG_OBJ_NAME, NLA_TYPE_NUL_STRING, name, len);
}

int devlink_fmsg_value_put(devlink_fmsg_buffer *fmsg, u8 type, const void *value, size_t len)
{
    if (fmsg->binary)
        return -EINVAL;
    return devlink_fmsg_append(fmsg, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA, type, value, len);
}

// A marker becomes a flag, a name one string, and a value two attributes, its type followed by its
// data. A failed put is reported as -EMSGSIZE, which callers read as a full buffer, while an
// unknown kind gives -EINVAL.
int devlink_fmsg_entry_put(skbuff *msg, const devlink_fmsg_entry *e)
{
    switch (e->attrtype) {
    case DEVLINK_ATTR_FMSG_OBJ_NEST_START:
    case DEVLINK_ATTR_FMSG_PAIR_NEST_START:
    case DEVLINK_ATTR_FMSG_ARR_NEST_START:
    case DEVLINK_ATTR_FMSG_NEST_END:
        return nla_put_flag(msg, e->attrtype) ? -EMSGSIZE : 0;
    case DEVLINK_ATTR_FMSG_OBJ_NAME:
        return nla_put(msg, e->attrtype, e->len, e->value) ? -EMSGSIZE : 0;
    case DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA:
        break;
    default:
        return -EINVAL;
    }
    switch (e->nla_type) {
    case NLA_TYPE_U8:
    case NLA_TYPE_U32:
    case NLA_TYPE_U64:
    case NLA_TYPE_FLAG:
    case NLA_TYPE_NUL_STRING:
    case NLA_TYPE_BINARY:
        break;
    default:
        return -EINVAL;
    }
    if (nla_put_u8(msg, DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE, e->nla_type))
        return -EMSGSIZE;
    int err;
    switch (e->nla_type) {
    case NLA_TYPE_U64: {
        u64 v;
        memcpy(&v, e->value, sizeof(v));
        err = nla_put_u64_64bit(msg, e->attrtype, v, DEVLINK_ATTR_PAD);
        break;
    }
    case NLA_TYPE_FLAG:
        // A bool travels as one byte of data, because a flag attribute has no payload and could
        // not carry false.
        err = nla_put_u8(msg, e->attrtype, e->value[0]);
        break;
    default:
        err = nla_put(msg, e->attrtype, e->len, e->value);
        break;
    }
    return err ? -EMSGSIZE : 0;
}

} // namespace

devlink_fmsg_buffer *devlink_fmsg_alloc()
{
    auto *fmsg = static_cast<devlink_fmsg_buffer *>(kzalloc(sizeof(devlink_fmsg_buffer), GFP_KERNEL));
    if (fmsg)
        INIT_LIST_HEAD(&fmsg->entries);
    return fmsg;
}

void devlink_fmsg_free(devlink_fmsg_buffer *fmsg)
{
    if (!fmsg)
        return;
    devlink_fmsg_entry *e, *n;
    list_for_each_entry_safe(e, n, &fmsg->entries, list)
    {
        list_del(&e->list);
        kfree(e);
    }
    kfree(fmsg);
}

int devlink_fmsg_obj_nest_start(devlink_fmsg_buffer *fmsg)
{
    return devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_OBJ_NEST_START);
}
int devlink_fmsg_obj_nest_end(devlink_fmsg_buffer *fmsg) { return devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_NEST_END); }

int devlink_fmsg_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name)
{
    if (fmsg->binary)
        return -EINVAL;
    int err = devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_PAIR_NEST_START);
    return err ? err : devlink_fmsg_name_put(fmsg, name);
}
int devlink_fmsg_pair_nest_end(devlink_fmsg_buffer *fmsg) { return devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_NEST_END); }

int devlink_fmsg_arr_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name)
{
    int err = devlink_fmsg_pair_nest_start(fmsg, name);
    return err ? err : devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_ARR_NEST_START);
}
// Two end markers are needed, one for the array and one for the pair around it, since a marker
// closes a single level.
int devlink_fmsg_arr_pair_nest_end(devlink_fmsg_buffer *fmsg)
{
    int err = devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
    return err ? err : devlink_fmsg_mark(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
}

int devlink_fmsg_binary_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name)
{
    int err = devlink_fmsg_arr_pair_nest_start(fmsg, name);
    if (err)
        return err;
    fmsg->binary = true;
    return 0;
}
int devlink_fmsg_binary_pair_nest_end(devlink_fmsg_buffer *fmsg)
{
    if (!fmsg->binary)
        return -EINVAL;
    fmsg->binary = false;
    return devlink_fmsg_arr_pair_nest_end(fmsg);
}

int devlink_fmsg_bool_put(devlink_fmsg_buffer *fmsg, bool value)
{
    const u8 v = value ? 1 : 0;
    return devlink_fmsg_value_put(fmsg, NLA_TYPE_FLAG, &v, 1);
}
int devlink_fmsg_u8_put(devlink_fmsg_buffer *fmsg, u8 value) { return devlink_fmsg_value_put(fmsg, NLA_TYPE_U8, &value, 1); }
int devlink_fmsg_u32_put(devlink_fmsg_buffer *fmsg, u32 value)
{
    return devlink_fmsg_value_put(fmsg, NLA_TYPE_U32, &value, 4);
}
int devlink_fmsg_u64_put(devlink_fmsg_buffer *fmsg, u64 value)
{
    return devlink_fmsg_value_put(fmsg, NLA_TYPE_U64, &value, 8);
}
int devlink_fmsg_string_put(devlink_fmsg_buffer *fmsg, const char *value)
{
    if (fmsg->binary)
        return -EINVAL;
    const size_t len = strlen(value) + 1;
    if (len > DEVLINK_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    return devlink_fmsg_value_put(fmsg, NLA_TYPE_NUL_STRING, value, len);
}
int devlink_fmsg_binary_put(devlink_fmsg_buffer *fmsg, const void *value, u16 len)
{
    if (!fmsg->binary)
        return -EINVAL;
    if (len > DEVLINK_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    return devlink_fmsg_append(fmsg, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA, NLA_TYPE_BINARY, value, len);
}

// Generates a whole named pair: start with name, value, end. The first error stops the sequence
// and is returned, so a failed value leaves the pair open.
#define DEVLINK_FMSG_PAIR_PUT(fn, type, put)                                                  \
    int fn(devlink_fmsg_buffer *fmsg, const char *name, type value)                          \
    {                                                                                        \
        int err = devlink_fmsg_pair_nest_start(fmsg, name);                                  \
        if (!err)                                                                            \
            err = put(fmsg, value);                                                          \
        return err ? err : devlink_fmsg_pair_nest_end(fmsg);                                 \
    }
DEVLINK_FMSG_PAIR_PUT(devlink_fmsg_bool_pair_put, bool, devlink_fmsg_bool_put)
DEVLINK_FMSG_PAIR_PUT(devlink_fmsg_u8_pair_put, u8, devlink_fmsg_u8_put)
DEVLINK_FMSG_PAIR_PUT(devlink_fmsg_u32_pair_put, u32, devlink_fmsg_u32_put)
DEVLINK_FMSG_PAIR_PUT(devlink_fmsg_u64_pair_put, u64, devlink_fmsg_u64_put)
DEVLINK_FMSG_PAIR_PUT(devlink_fmsg_string_pair_put, const char *, devlink_fmsg_string_put)
#undef DEVLINK_FMSG_PAIR_PUT

int devlink_fmsg_binary_pair_put(devlink_fmsg_buffer *fmsg, const char *name, const void *value, u32 len)
{
    // The data is split into chunks no longer than the limit, each its own entry, so that a
    // message can break between them. With a limit of 1000, 2500 bytes give chunks of 1000, 1000
    // and 500; length 0 gives an empty array.
    int err = devlink_fmsg_binary_pair_nest_start(fmsg, name);
    if (err)
        return err;
    const u8 *p = static_cast<const u8 *>(value);
    for (u32 off = 0; off < len;) {
        const u32 chunk = len - off < DEVLINK_FMSG_MAX_SIZE ? len - off : DEVLINK_FMSG_MAX_SIZE;
        err = devlink_fmsg_binary_put(fmsg, p + off, (u16)chunk);
        if (err)
            break;
        off += chunk;
    }
    // Runs after a failed chunk too, so that the binary flag is cleared and the buffer accepts
    // other values again; the chunk's error takes precedence.
    const int end = devlink_fmsg_binary_pair_nest_end(fmsg);
    return err ? err : end;
}

// *resume counts the entries already written and advances only after an entry fits. With 2 on
// entry, entries 0 and 1 are skipped; if entry 2 fits and entry 3 does not, it ends at 3 and
// -EMSGSIZE is returned.
int devlink_fmsg_encode(devlink_fmsg_buffer *fmsg, skbuff *msg, int *resume)
{
    // The next put places its header at the tail, so the position is remembered here for the nest
    // end to fill in the length.
    netlink_attribute *nest = reinterpret_cast<netlink_attribute *>(msg->tail);
    if (nla_put(msg, DEVLINK_ATTR_FMSG, 0, nullptr))
        return -EMSGSIZE;
    int err = 0;
    int i = 0;
    devlink_fmsg_entry *e;
    list_for_each_entry(e, &fmsg->entries, list)
    {
        if (i++ < *resume)
            continue;
        err = devlink_fmsg_entry_put(msg, e);
        if (err)
            break;
        *resume = i;
    }
    nla_nest_end(msg, nest);
    return err;
}

// Sends one multipart message per filled buffer and then NLMSG_DONE. Encoding without error marks
// the last part; -EMSGSIZE with progress means this part is sent and another round follows.
int devlink_fmsg_reply(devlink_fmsg_buffer *fmsg, genl_request_info *info, u8 cmd)
{
    int resume = 0;
    bool last = false;
    while (!last) {
        skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_family, NLM_F_MULTI, cmd);
        if (!hdr) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
        // If the count has not moved after encoding, even an empty buffer cannot hold the next
        // entry, and another round would loop forever.
        const int before = resume;
        int err = devlink_fmsg_encode(fmsg, msg, &resume);
        if (!err) {
            last = true;
        } else if (err != -EMSGSIZE || resume == before) {
            kfree_skb(msg);
            return err;
        }
        genlmsg_end(msg, hdr);
        err = genlmsg_reply(msg, info);
        if (err)
            return err;
    }
    skbuff *done = nlmsg_new(sizeof(s32), GFP_KERNEL);
    if (!done)
        return -ENOMEM;
    nlmsg_header *nlh = nlmsg_put(done, info->snd_portid, info->snd_seq, NLMSG_DONE, sizeof(s32), NLM_F_MULTI);
    if (!nlh) {
        kfree_skb(done);
        return -EMSGSIZE;
    }
    memset(nlmsg_data(nlh), 0, sizeof(s32));
    return genlmsg_reply(done, info);
}
