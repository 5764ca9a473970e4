// BPDU bodies: the configuration message encoded and decoded, and the
// 1/256 s wire times converted. Multi-byte fields are big-endian.
#include <net/br_private.h>
#include <morvu/string.h>

namespace {

u16 get16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

} // namespace

u16 br_set_ticks(unsigned long j) { return (u16)((256ul * j) / BR_HZ); }

unsigned long br_get_ticks(u16 units) { return ((unsigned long)units * BR_HZ + 255) / 256; }

void br_bpdu_encode_config(u8 *buf, const config_bpdu_info *info)
{
    memset(buf, 0, 4);
    buf[3] = BPDU_TYPE_CONFIG;
    buf[4] = (info->topology_change ? 0x01 : 0) | (info->topology_change_ack ? 0x80 : 0);
    memcpy(buf + 5, &info->root, 8);
    buf[13] = (u8)(info->root_path_cost >> 24);
    buf[14] = (u8)(info->root_path_cost >> 16);
    buf[15] = (u8)(info->root_path_cost >> 8);
    buf[16] = (u8)info->root_path_cost;
    memcpy(buf + 17, &info->bridge_id_, 8);
    put16(buf + 25, info->port_id);
    put16(buf + 27, br_set_ticks(info->message_age));
    put16(buf + 29, br_set_ticks(info->max_age));
    put16(buf + 31, br_set_ticks(info->hello_time));
    put16(buf + 33, br_set_ticks(info->forward_delay));
}

bool br_bpdu_decode_config(const u8 *body, size_t len, config_bpdu_info *info)
{
    // Type through forward delay: 32 bytes.
    if (len < 32)
        return false;
    info->topology_change = body[1] & 0x01;
    info->topology_change_ack = body[1] & 0x80;
    memcpy(&info->root, body + 2, 8);
    info->root_path_cost = ((u32)body[10] << 24) | ((u32)body[11] << 16) | ((u32)body[12] << 8) | body[13];
    memcpy(&info->bridge_id_, body + 14, 8);
    info->port_id = get16(body + 22);
    info->message_age = br_get_ticks(get16(body + 24));
    info->max_age = br_get_ticks(get16(body + 26));
    info->hello_time = br_get_ticks(get16(body + 28));
    info->forward_delay = br_get_ticks(get16(body + 30));
    return true;
}
