// Erase-block summaries: the collector of a block's records and the
// reader that builds a block's references from its summary at mount.
#pragma once
#include "nodelist.h"

constexpr u32 SUMMARY_DISABLED_SIZE = 0xffffffff;
constexpr u32 JFFS2_SUMMARY_FRAME_SIZE = sizeof(jffs2_raw_summary) + sizeof(jffs2_sum_marker);
constexpr u32 JFFS2_SUMMARY_INODE_SIZE = sizeof(jffs2_sum_inode_flash);
constexpr u32 JFFS2_SUMMARY_DIRENT_SIZE = sizeof(jffs2_sum_dirent_flash);
constexpr u32 JFFS2_SUMMARY_XATTR_SIZE = sizeof(jffs2_sum_xattr_flash);
constexpr u32 JFFS2_SUMMARY_XREF_SIZE = sizeof(jffs2_sum_xref_flash);

// A collected record: the link, then the on-flash record.
struct jffs2_sum_record {
    jffs2_sum_record *next;
    union {
        u16 nodetype;
        jffs2_sum_inode_flash i;
        jffs2_sum_dirent_flash d;
        jffs2_sum_xattr_flash x;
        jffs2_sum_xref_flash r;
    };
};

struct jffs2_summary_collector {
    u32 sum_size;
    u32 sum_num;
    u32 sum_padded;
    jffs2_sum_record *sum_list_head;
    jffs2_sum_record *sum_list_tail;
    u8 *sum_buf;
};

[[nodiscard]] int jffs2_sum_init(jffs2_mount_info *c);
void jffs2_sum_free(jffs2_mount_info *c);
void jffs2_sum_clear(jffs2_summary_collector *s);
void jffs2_sum_stop(jffs2_summary_collector *s);
bool jffs2_sum_stopped(const jffs2_summary_collector *s);
int jffs2_sum_record_padding(jffs2_summary_collector *s, u32 size);
[[nodiscard]] int jffs2_sum_record_inode(jffs2_summary_collector *s, const jffs2_raw_inode *ri, u32 ofs);
[[nodiscard]] int jffs2_sum_record_dirent(jffs2_summary_collector *s, const jffs2_raw_dirent *rd, u32 ofs);
[[nodiscard]] int jffs2_sum_record_xattr(jffs2_summary_collector *s, const jffs2_raw_xattr *rx, u32 ofs);
[[nodiscard]] int jffs2_sum_record_xref(jffs2_summary_collector *s, u32 ofs);
struct kvec;
// Records a node just written at flash offset ofs.
[[nodiscard]] int jffs2_sum_add_kvec(jffs2_mount_info *c, const kvec *invecs, unsigned long count, u32 ofs);
// Writes the summary of nextblock into its remaining room; 0 also when
// the block gets none (the collector is then stopped).
[[nodiscard]] int jffs2_sum_write_sumnode(jffs2_mount_info *c);
void jffs2_sum_take_collected(jffs2_mount_info *c, jffs2_summary_collector *s);
[[nodiscard]] int jffs2_sum_scan_sumnode(jffs2_mount_info *c, jffs2_erase_block_info *jeb,
                                         const jffs2_raw_summary *summary, u32 sumsize, u32 *pseudo_random);
