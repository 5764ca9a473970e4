// The records and command words user programs send to the UBI control
// device "ubi_ctrl", the UBI device nodes "ubiN" and the volume nodes
// "ubiN_M". Fields are in the processor's byte order (big-endian here).
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>

constexpr int UBI_VOL_NUM_AUTO = -1;
constexpr int UBI_DEV_NUM_AUTO = -1;
constexpr int UBI_MAX_VOLUME_NAME = 127;

constexpr unsigned UBI_IOC_MAGIC = 'o';
constexpr unsigned UBI_CTRL_IOC_MAGIC = 'o';
constexpr unsigned UBI_VOL_IOC_MAGIC = 'O';

// Device commands (on "ubiN").
constexpr unsigned UBI_DEV_IOC_MAKE_VOLUME = 0x80986f00;
constexpr unsigned UBI_DEV_IOC_REMOVE_VOLUME = 0x80046f01;
constexpr unsigned UBI_DEV_IOC_RESIZE_VOLUME = 0x800c6f02;
constexpr unsigned UBI_DEV_IOC_RENAME_VOLUMES = 0x91106f03;
constexpr unsigned UBI_DEV_IOC_CHECK_PEB = 0x80046f04;
constexpr unsigned UBI_DEV_IOC_SCRUB_PEB = 0x80046f05;

// Control commands (on "ubi_ctrl").
constexpr unsigned UBI_CTRL_IOC_ATTACH = 0x80186f40;
constexpr unsigned UBI_CTRL_IOC_DETACH = 0x80046f41;

// Volume commands (on "ubiN_M").
constexpr unsigned UBI_VOL_IOC_UPDATE = 0x80084f00;
constexpr unsigned UBI_VOL_IOC_ERASE_LEB = 0x80044f01;
// The word carries size 4, but the 16-byte request is read.
constexpr unsigned UBI_VOL_IOC_CHANGE_LEB = 0x80044f02;
constexpr unsigned UBI_VOL_IOC_MAP_LEB = 0x80084f03;
constexpr unsigned UBI_VOL_IOC_UNMAP_LEB = 0x80044f04;
constexpr unsigned UBI_VOL_IOC_IS_MAPPED = 0x40044f05;
constexpr unsigned UBI_VOL_IOC_SET_PROPERTY = 0x80104f06;
constexpr unsigned UBI_VOL_IOC_MAKE_BLOCK = 0x80804f07;
constexpr unsigned UBI_VOL_IOC_REMOVE_BLOCK = 0x20004f08;

constexpr int UBI_DYNAMIC_VOLUME = 3;
constexpr int UBI_STATIC_VOLUME = 4;
constexpr u8 UBI_VOL_PROP_DIRECT_WRITE = 1;
constexpr u8 UBI_MKVOL_SKIP_CHECK = 1;

struct [[gnu::packed]] ubi_attach_request {
    s32 ubi_num;
    s32 mtd_num;
    s32 vid_hdr_offset;
    s16 max_beb_per1024;
    s8 padding[10];
};
static_assert(sizeof(ubi_attach_request) == 24);
static_assert(offsetof(ubi_attach_request, max_beb_per1024) == 12);

struct [[gnu::packed]] ubi_mkvol_request {
    s32 vol_id;
    s32 alignment;
    s64 bytes;
    s8 vol_type;
    u8 flags;
    s16 name_len;
    s8 padding2[4];
    char name[UBI_MAX_VOLUME_NAME + 1];
};
static_assert(sizeof(ubi_mkvol_request) == 152);
static_assert(offsetof(ubi_mkvol_request, bytes) == 8 && offsetof(ubi_mkvol_request, vol_type) == 16);
static_assert(offsetof(ubi_mkvol_request, name_len) == 18 && offsetof(ubi_mkvol_request, name) == 24);

struct [[gnu::packed]] ubi_rsvol_request {
    s64 bytes;
    s32 vol_id;
};
static_assert(sizeof(ubi_rsvol_request) == 12);

constexpr int UBI_MAX_RNVOL = 32;

struct [[gnu::packed]] ubi_rnvol_entry {
    s32 vol_id;
    s16 name_len;
    s8 padding2[2];
    char name[UBI_MAX_VOLUME_NAME + 1];
};
static_assert(sizeof(ubi_rnvol_entry) == 136);

struct [[gnu::packed]] ubi_rnvol_request {
    s32 count;
    s8 padding1[12];
    ubi_rnvol_entry ents[UBI_MAX_RNVOL];
};
static_assert(sizeof(ubi_rnvol_request) == 4368);
static_assert(offsetof(ubi_rnvol_request, ents) == 16);

struct [[gnu::packed]] ubi_leb_change_request {
    s32 lnum;
    s32 bytes;
    s8 dtype;
    s8 padding[7];
};
static_assert(sizeof(ubi_leb_change_request) == 16);

struct [[gnu::packed]] ubi_map_request {
    s32 lnum;
    s8 dtype;
    s8 padding[3];
};
static_assert(sizeof(ubi_map_request) == 8);

struct [[gnu::packed]] ubi_set_prop_request {
    u8 property;
    u8 padding[7];
    u64 value;
};
static_assert(sizeof(ubi_set_prop_request) == 16);
static_assert(offsetof(ubi_set_prop_request, value) == 8);
