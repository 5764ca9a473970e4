// Stand-in for the change-notification core until it is built: nothing is
// ever watched, so no event is delivered and no mark exists.
#pragma once
#include <morvu/types.h>

struct inode;
struct dentry;
struct qstr;
struct super_block;

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_ISDIR = 0x40000000;
constexpr int FSNOTIFY_EVENT_NONE = 0;
constexpr int FSNOTIFY_EVENT_PATH = 1;
constexpr int FSNOTIFY_EVENT_INODE = 2;

int fsnotify(u32 mask, const void *data, int data_type, inode *dir, const qstr *name, inode *in, u32 cookie);
int __fsnotify_parent(dentry *d, u32 mask, const void *data, int data_type);
void __fsnotify_inode_delete(inode *in);
void fsnotify_sb_teardown(super_block *sb);
