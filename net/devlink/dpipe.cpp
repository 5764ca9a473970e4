// Devlink pipeline tables: the match/action tables of a driver's forwarding
// pipeline, the header formats their matches and actions refer to, and
// their entries, read by user space in multi-message replies to do requests.
#include <net/devlink.h>
#include "list_reply.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Describes a driver's forwarding pipeline to user space: its tables, the header formats they
// refer to and the entries they hold. Drivers register tables and headers on an instance, and the
// request handlers turn them into nested attributes, calling back into the driver for sizes,
// matches, actions and entries. The handlers run with the instance lock already held, and the
// register calls take that same lock. For entries the driver leads: it calls prepare, append and
// close on a context, and the handler then ends the reply. Helpers that open a nest cancel it on
// failure, so a message keeps only whole elements.
constexpr devlink_dpipe_field_desc ethernet_fields[] = {{"destination mac", 0, 48, 0}};
// The third number is the field width in bits: 48 for a MAC address, 32 for IPv4 and 128 for IPv6.
constexpr devlink_dpipe_field_desc ipv4_fields[] = {{"destination ip", 0, 32, 0}};
constexpr devlink_dpipe_field_desc ipv6_fields[] = {{"destination ip", 0, 128, 0}};

// The length includes the closing zero byte, which string attributes are expected to carry.
int put_str(skbuff *msg, int type, const char *s) { return nla_put(msg, type, (int)strlen(s) + 1, s); }

// The caller holds the instance lock or is inside an RCU read section; the result is valid only as
// long as that lasts.
devlink_dpipe_table_record *table_find(devlink_instance *devlink, const char *name)
{
    devlink_dpipe_table_record *table;
    list_for_each_entry(table, &devlink->dpipe_table_list, list)
        if (!strcmp(table->name, name))
            return table;
    return nullptr;
}

// The same search for a name that comes from a request. nla_strcmp compares within the attribute's
// length, so the name need not end in a zero byte.
devlink_dpipe_table_record *table_find_attr(devlink_instance *devlink, const netlink_attribute *name)
{
    devlink_dpipe_table_record *table;
    list_for_each_entry(table, &devlink->dpipe_table_list, list)
        if (!nla_strcmp(name, table->name))
            return table;
    return nullptr;
}

// Runs after the RCU grace period and frees only the record; the name, callbacks and priv are the
// driver's.
void table_free_rcu(rcu_callback_node *head) { kfree(container_of(head, devlink_dpipe_table_record, rcu)); }

// The head, the handle and the header or match of one element of a match
// or action: the fields both share.
int element_put(skbuff *skb, int type_attr, u32 type, u32 header_index, const devlink_dpipe_header_desc *header,
                u32 field_id)
{
    // Header id, global flag and field id together let user space find the field in the headers
    // reply. No nest is opened here, so a failure half way is undone by the caller's cancel.
    if (nla_put_u32(skb, type_attr, type) || nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_INDEX, header_index) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, field_id) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global))
        return -EMSGSIZE;
    return 0;
}

// Writes one table whole or leaves the message as it was. The matches and actions come from the
// driver's callbacks, which write straight into the open nest; a failure in either is reported as
// -EMSGSIZE as well.
int table_nest_put(skbuff *skb, devlink_dpipe_table_record *table)
{
    // Called without a null test, which is why registration insists on size_get.
    const u64 size = table->table_ops->size_get(table->priv);
    netlink_attribute *nest = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_TABLE);
    if (!nest)
        return -EMSGSIZE;
    if (put_str(skb, DEVLINK_ATTR_DPIPE_TABLE_NAME, table->name) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_SIZE, size, DEVLINK_ATTR_PAD) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, table->counters_enabled))
        goto fail;
    // A separate flag says whether a resource was set, since the id and units have no value
    // reserved for "none".
    if (table->resource_valid &&
        (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID, table->resource_id, DEVLINK_ATTR_PAD) ||
         nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS, table->resource_units, DEVLINK_ATTR_PAD)))
        goto fail;
    {
        netlink_attribute *matches = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_TABLE_MATCHES);
        if (!matches || table->table_ops->matches_dump(table->priv, skb))
            goto fail;
        nla_nest_end(skb, matches);
        netlink_attribute *actions = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_TABLE_ACTIONS);
        if (!actions || table->table_ops->actions_dump(table->priv, skb))
            goto fail;
        nla_nest_end(skb, actions);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

// Like table_nest_put, adds the header with its full field list or nothing at all. A header with
// no fields still gets an empty field list.
int header_put(skbuff *skb, const devlink_dpipe_header_desc *header)
{
    netlink_attribute *nest = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_HEADER);
    if (!nest)
        return -EMSGSIZE;
    if (put_str(skb, DEVLINK_ATTR_DPIPE_HEADER_NAME, header->name) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global))
        goto fail;
    {
        netlink_attribute *fields = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_HEADER_FIELDS);
        if (!fields)
            goto fail;
        // A field that fails half way leaves its own nest open; cancelling the outermost one below
        // removes it too.
        for (u32 i = 0; i < header->fields_count; i++) {
            const devlink_dpipe_field_desc *f = &header->fields[i];
            netlink_attribute *field = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_FIELD);
            if (!field || put_str(skb, DEVLINK_ATTR_DPIPE_FIELD_NAME, f->name) ||
                nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, f->id) ||
                nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH, f->bitwidth) ||
                nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE, f->mapping_type))
                goto fail;
            nla_nest_end(skb, field);
        }
        nla_nest_end(skb, fields);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

int value_put(skbuff *skb, const devlink_dpipe_value_desc *value)
{
    // Value and mask share one length, so a driver must give a mask as long as the value.
    if (nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE, (int)value->value_size, value->value))
        return -EMSGSIZE;
    // No mask pointer means no mask attribute is sent, which differs from sending a mask of zeros.
    if (value->mask && nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE_MASK, (int)value->value_size, value->mask))
        return -EMSGSIZE;
    if (value->mapping_valid && nla_put_u32(skb, DEVLINK_ATTR_DPIPE_VALUE_MAPPING, value->mapping_value))
        return -EMSGSIZE;
    return 0;
}

// One match or action value: its match or action, then the value.
int value_nest_put(skbuff *skb, int attr, const devlink_dpipe_value_desc *value, bool is_match)
{
    // The value must point to the match or action it belongs to. Its absence is a driver error and
    // gives -EINVAL, so it is not mistaken for a full buffer, which gives -EMSGSIZE.
    if (is_match ? !value->match : !value->action)
        return -EINVAL;
    netlink_attribute *nest = devlink_nest_open(skb, attr);
    if (!nest)
        return -EMSGSIZE;
    int err = is_match ? devlink_dpipe_match_put(skb, value->match) : devlink_dpipe_action_put(skb, value->action);
    if (!err)
        err = value_put(skb, value);
    if (err) {
        nla_nest_cancel(skb, nest);
        return err;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Puts a list of values under one nest and passes on the first error unchanged. A count of 0 gives
// an empty list. is_match selects which pointer of each value is used, so it must agree with the
// two attribute numbers.
int values_put(skbuff *skb, int list_attr, int item_attr, const devlink_dpipe_value_desc *values, u32 count,
               bool is_match)
{
    netlink_attribute *nest = devlink_nest_open(skb, list_attr);
    if (!nest)
        return -EMSGSIZE;
    for (u32 i = 0; i < count; i++) {
        int err = value_nest_put(skb, item_attr, &values[i], is_match);
        if (err) {
            nla_nest_cancel(skb, nest);
            return err;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}


} // namespace

// Shared descriptions that drivers can point to instead of defining their own. The flag marks them
// as global, and the ids 0, 1 and 2 have to stay distinct because element_put sends only the id
// and not the name. The count of 1 must follow the length of the field arrays.
constinit const devlink_dpipe_header_desc devlink_dpipe_header_ethernet = {"ethernet", 0, ethernet_fields, 1, true};
constinit const devlink_dpipe_header_desc devlink_dpipe_header_ipv4 = {"ipv4", 1, ipv4_fields, 1, true};
constinit const devlink_dpipe_header_desc devlink_dpipe_header_ipv6 = {"ipv6", 2, ipv6_fields, 1, true};

// Keeps only the pointer, so the set must stay in place until it is unregistered. A second call
// replaces the first set.
int devlink_dpipe_headers_register(devlink_instance *devlink, devlink_dpipe_header_set *dpipe_headers)
{
    mutex_lock(&devlink->lock);
    devlink->dpipe_headers = dpipe_headers;
    mutex_unlock(&devlink->lock);
    return 0;
}

void devlink_dpipe_headers_unregister(devlink_instance *devlink)
{
    // Taking the lock waits for a headers request in progress, so once this returns no handler
    // still reads the set and the driver may free it.
    mutex_lock(&devlink->lock);
    devlink->dpipe_headers = nullptr;
    mutex_unlock(&devlink->lock);
}

// Adds a table under a name that must be unique within the instance. Name, callbacks and priv are
// stored as pointers and not copied, so they must outlive the table.
int devlink_dpipe_table_register(devlink_instance *devlink, const char *table_name,
                                 const devlink_dpipe_table_callbacks *table_ops, void *priv,
                                 bool counter_control_extern)
{
    if (WARN_ON(!table_ops->size_get))
        return -EINVAL;
    mutex_lock(&devlink->lock);
    // Errors are collected here instead of returned at once, so the lock has a single release
    // point.
    int err = 0;
    if (table_find(devlink, table_name)) {
        err = -EEXIST;
    } else {
        auto *table = static_cast<devlink_dpipe_table_record *>(kzalloc(sizeof(devlink_dpipe_table_record), GFP_KERNEL));
        if (!table) {
            err = -ENOMEM;
        } else {
            table->name = table_name;
            table->table_ops = table_ops;
            table->priv = priv;
            table->counter_control_extern = counter_control_extern;
            // Readers walk the list without the lock; on one processor with
            // no preemption a plain append is seen whole.
            list_add_tail(&table->list, &devlink->dpipe_table_list);
        }
    }
    mutex_unlock(&devlink->lock);
    return err;
}

// An unknown name is ignored. The record leaves the list under the lock but is freed through RCU,
// since devlink_dpipe_table_counter_enabled may be reading it without the lock.
void devlink_dpipe_table_unregister(devlink_instance *devlink, const char *table_name)
{
    mutex_lock(&devlink->lock);
    devlink_dpipe_table_record *table = table_find(devlink, table_name);
    if (table)
        list_del(&table->list);
    mutex_unlock(&devlink->lock);
    if (table)
        call_rcu(&table->rcu, table_free_rcu);
}

// Uses RCU and not the instance lock, so a driver can call it from a table callback, where the
// lock is already held and taking it again would deadlock. An unknown table counts as disabled.
bool devlink_dpipe_table_counter_enabled(devlink_instance *devlink, const char *table_name)
{
    rcu_read_lock();
    devlink_dpipe_table_record *table = table_find(devlink, table_name);
    const bool enabled = table && table->counters_enabled;
    rcu_read_unlock();
    return enabled;
}

// Links a registered table to the resource it uses up. The table must already exist, otherwise
// -EINVAL; a later call overwrites the earlier link.
int devlink_dpipe_table_resource_set(devlink_instance *devlink, const char *table_name, u64 resource_id,
                                     u64 resource_units)
{
    mutex_lock(&devlink->lock);
    devlink_dpipe_table_record *table = table_find(devlink, table_name);
    if (table) {
        table->resource_id = resource_id;
        table->resource_units = resource_units;
        table->resource_valid = true;
    }
    mutex_unlock(&devlink->lock);
    // Only tests the pointer for null after the unlock and does not read through it, as the table
    // could be gone by then.
    return table ? 0 : -EINVAL;
}

// Used by value_nest_put, and open to drivers for writing from their matches_dump callback.
// -EMSGSIZE means nothing was added.
int devlink_dpipe_match_put(skbuff *skb, const devlink_dpipe_match_desc *match)
{
    netlink_attribute *nest = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_MATCH);
    if (!nest)
        return -EMSGSIZE;
    if (element_put(skb, DEVLINK_ATTR_DPIPE_MATCH_TYPE, match->type, match->header_index, match->header,
                    match->field_id)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// The counterpart for actions: the same layout under a different nest and type attribute.
int devlink_dpipe_action_put(skbuff *skb, const devlink_dpipe_action_desc *action)
{
    netlink_attribute *nest = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_ACTION);
    if (!nest)
        return -EMSGSIZE;
    if (element_put(skb, DEVLINK_ATTR_DPIPE_ACTION_TYPE, action->type, action->header_index, action->header,
                    action->field_id)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Starts the next message of an entries reply. The first call finds no buffer and just allocates
// one; later calls send the previous message first, so the driver must have closed it. When append
// reports -EMSGSIZE, a driver can close, prepare again and append the same entry.
int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_entry_context *dump_ctx)
{
    genl_request_info *info = dump_ctx->info;
    int err = devlink_reply_chunk_send(&dump_ctx->skb, info);
    if (err)
        return err;
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    dump_ctx->hdr = genlmsg_put(dump_ctx->skb, info->snd_portid, info->snd_seq, &devlink_family, NLM_F_MULTI,
                                (u8)dump_ctx->cmd);
    if (!dump_ctx->hdr || devlink_msg_add_handle(dump_ctx->skb, devlink) ||
        !(dump_ctx->nest = devlink_nest_open(dump_ctx->skb, DEVLINK_ATTR_DPIPE_ENTRIES))) {
        kfree_skb(dump_ctx->skb);
        // Cleared because devlink_dpipe_entries_get_doit frees ctx.skb on error; a stale pointer
        // would be freed twice.
        dump_ctx->skb = nullptr;
        return -EMSGSIZE;
    }
    return 0;
}

// Adds one entry to the open list. On failure the entry is removed again while the earlier ones
// stay, so the message can still be closed and sent. The entry's memory remains the caller's.
int devlink_dpipe_entry_ctx_append(devlink_dpipe_entry_context *dump_ctx, devlink_dpipe_entry_desc *entry)
{
    skbuff *skb = dump_ctx->skb;
    netlink_attribute *nest = devlink_nest_open(skb, DEVLINK_ATTR_DPIPE_ENTRY);
    if (!nest)
        return -EMSGSIZE;
    // The first two steps can fail only for lack of room; after them err holds what values_put
    // returned, which may be -EINVAL for a value without its match or action.
    int err = -EMSGSIZE;
    if (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_INDEX, entry->index, DEVLINK_ATTR_PAD))
        goto fail;
    if (entry->counter_valid &&
        nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_COUNTER, entry->counter, DEVLINK_ATTR_PAD))
        goto fail;
    err = values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES, DEVLINK_ATTR_DPIPE_MATCH_VALUE, entry->match_values,
                     entry->match_values_count, true);
    if (err)
        goto fail;
    err = values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES, DEVLINK_ATTR_DPIPE_ACTION_VALUE,
                     entry->action_values, entry->action_values_count, false);
    if (err)
        goto fail;
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return err;
}

int devlink_dpipe_entry_ctx_close(devlink_dpipe_entry_context *dump_ctx)
{
    // Fills in the final lengths of the entry list and of the message. This must come before the
    // next prepare sends the buffer or devlink_reply_done adds the end marker behind it.
    nla_nest_end(dump_ctx->skb, dump_ctx->nest);
    genlmsg_end(dump_ctx->skb, dump_ctx->hdr);
    return 0;
}

// Frees the value and mask buffers but neither the arrays nor the entry. Buffers must come from
// kmalloc or be null, and the pointers are not reset, so they need refilling before another call.
void devlink_dpipe_entry_clear(devlink_dpipe_entry_desc *entry)
{
    for (u32 i = 0; i < entry->match_values_count; i++) {
        kfree(entry->match_values[i].value);
        kfree(entry->match_values[i].mask);
    }
    for (u32 i = 0; i < entry->action_values_count; i++) {
        kfree(entry->action_values[i].value);
        kfree(entry->action_values[i].mask);
    }
}

int devlink_dpipe_tables_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const netlink_attribute *name = info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME];
    devlink_list_reply reply{info, devlink, DEVLINK_CMD_DPIPE_TABLE_GET, DEVLINK_ATTR_DPIPE_TABLES};
    // The position is kept outside the function below and lasts across its calls; the instance
    // lock, held for the whole request, keeps the table it points to on the list.
    list_head *pos = devlink->dpipe_table_list.next;
    return reply.run([&](skbuff *msg) {
        for (; pos != &devlink->dpipe_table_list; pos = pos->next) {
            devlink_dpipe_table_record *table = list_entry(pos, devlink_dpipe_table_record, list);
            // With a name in the request, only that table is written; if none matches, the list is
            // simply empty and no error is raised.
            if (name && nla_strcmp(name, table->name))
                continue;
            // The position has not moved yet, so a call after -EMSGSIZE tries the same table
            // again.
            if (table_nest_put(msg, table))
                return -EMSGSIZE;
            // Stepped by hand because the return below skips the loop's own step. Each call thus
            // writes one table and returns 0; 1 means the end of the list.
            pos = pos->next;
            return 0;
        }
        return 1;
    });
}

int devlink_dpipe_entries_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const netlink_attribute *name = info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME];
    if (!name)
        return -EINVAL;
    devlink_dpipe_table_record *table = table_find_attr(devlink, name);
    // entries_dump is optional, unlike size_get. A table without it gets the same -EINVAL as an
    // unknown name.
    if (!table || !table->table_ops->entries_dump)
        return -EINVAL;
    devlink_dpipe_entry_context ctx = {};
    ctx.info = info;
    ctx.cmd = DEVLINK_CMD_DPIPE_ENTRIES_GET;
    // The driver fills the context by itself and may send several messages on the way; ctx.skb
    // then holds the last one, closed but not sent.
    int err = table->table_ops->entries_dump(table->priv, table->counters_enabled, &ctx);
    if (!err && !ctx.skb)
        err = -EINVAL; // the driver never prepared a message
    if (err) {
        // On error the unsent buffer is dropped; it is null if the failure came before or inside
        // prepare, which kfree_skb accepts.
        kfree_skb(ctx.skb);
        return err;
    }
    return devlink_reply_done(ctx.skb, info);
}

int devlink_dpipe_headers_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    // Read once; it cannot change during the request, as registering and unregistering headers
    // need the lock held here.
    const devlink_dpipe_header_set *set = devlink->dpipe_headers;
    if (!set)
        return -EOPNOTSUPP;
    devlink_list_reply reply{info, devlink, DEVLINK_CMD_DPIPE_HEADERS_GET, DEVLINK_ATTR_DPIPE_HEADERS};
    u32 i = 0;
    return reply.run([&](skbuff *msg) {
        // Tested first, so an empty set ends at once without reading headers[0].
        if (i == set->headers_count)
            return 1;
        if (header_put(msg, set->headers[i]))
            return -EMSGSIZE;
        // Counted only after the header went in, so one that did not fit is written by the next
        // call.
        i++;
        return 0;
    });
}

int devlink_dpipe_counters_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const netlink_attribute *name = info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME];
    const netlink_attribute *enable = info->attrs[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED];
    if (!name || !enable)
        return -EINVAL;
    devlink_dpipe_table_record *table = table_find_attr(devlink, name);
    if (!table)
        return -EINVAL;
    // Counters controlled from outside devlink cannot be switched by a request.
    if (table->counter_control_extern)
        return -EOPNOTSUPP;
    // Any nonzero byte means on: 1 and 2 both become true, so they compare equal to an enabled
    // table below.
    const bool on = nla_get_u8(enable);
    // Asking for the current state succeeds without calling the driver, which therefore hears only
    // of real changes.
    if (table->counters_enabled == on)
        return 0;
    // Set before the callback, so a driver that asks devlink_dpipe_table_counter_enabled from
    // inside it gets the new state. The callback is optional; without it only the flag changes.
    table->counters_enabled = on;
    if (table->table_ops->counters_set_update)
        table->table_ops->counters_set_update(table->priv, on);
    return 0;
}
