// The list replies devlink sends as several messages inside a do request.
#pragma once
#include <net/devlink.h>

// A multi-message reply of a list (pipeline tables, headers, resources): each
// message starts with the generic header, the handle and the list nest;
// the end-of-dump message follows the last.
struct devlink_list_reply {
    genl_request_info *info;
    devlink_instance *devlink;
    u8 cmd;
    int list_attr;
    skbuff *msg = nullptr;
    void *hdr = nullptr;
    netlink_attribute *list = nullptr;

    int start()
    {
        int err = devlink_reply_chunk_send(&msg, info);
        if (err)
            return err;
        hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_family, NLM_F_MULTI, cmd);
        if (!hdr || devlink_msg_add_handle(msg, devlink) || !(list = devlink_nest_open(msg, list_attr))) {
            kfree_skb(msg);
            msg = nullptr;
            return -EMSGSIZE;
        }
        return 0;
    }
    void close()
    {
        nla_nest_end(msg, list);
        genlmsg_end(msg, hdr);
    }
    // Puts items until put() says there are none left (1); an item that
    // does not fit starts the next message, one that fits no empty
    // message fails the request.
    template <typename Put> int run(Put put)
    {
        int err = start();
        if (err)
            return err;
        int in_msg = 0;
        for (;;) {
            int r = put(msg);
            if (r == 1)
                break;
            if (!r) {
                in_msg++;
                continue;
            }
            if (!in_msg) {
                kfree_skb(msg);
                return -EMSGSIZE;
            }
            close();
            err = start();
            if (err)
                return err;
            in_msg = 0;
        }
        close();
        return devlink_reply_done(msg, info);
    }
};
