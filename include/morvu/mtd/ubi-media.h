// The on-flash formats of UBI: the erase-counter header at the start of
// every PEB, the volume-identifier header of a PEB holding a LEB, and the
// volume-table record kept in the layout volume. Every multi-byte field is
// big-endian and is read and written only through the accessors below.
#pragma once
#include <morvu/types.h>
#include <morvu/byteorder.h>

constexpr u32 UBI_EC_HDR_MAGIC = 0x55424923;  // "UBI#"
constexpr u32 UBI_VID_HDR_MAGIC = 0x55424921; // "UBI!"
constexpr int UBI_VERSION = 1;
constexpr u64 UBI_EC_MAX = 0x7fffffff;
constexpr u32 UBI_CRC32_INIT = 0xffffffff;

constexpr int UBI_HDR_VOL_DYNAMIC = 1;
constexpr int UBI_HDR_VOL_STATIC = 2;

constexpr int UBI_HDR_COMPAT_DELETE = 1;
constexpr int UBI_HDR_COMPAT_RO = 2;
constexpr int UBI_HDR_COMPAT_PRESERVE = 4;
constexpr int UBI_HDR_COMPAT_REJECT = 5;

constexpr int UBI_MAX_USER_VOLUMES = 128;
constexpr int UBI_INT_VOL_BASE = 0x7fffefff;
constexpr int UBI_LAYOUT_VOL_ID = UBI_INT_VOL_BASE;
constexpr int UBI_FM_SB_VOL_ID = UBI_INT_VOL_BASE + 1;
constexpr int UBI_FM_DATA_VOL_ID = UBI_INT_VOL_BASE + 2;
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr const char UBI_LAYOUT_VOLUME_NAME[] = "layout volume";
constexpr int UBI_LAYOUT_VOLUME_COMPAT = UBI_HDR_COMPAT_REJECT;

constexpr int UBI_VOL_NAME_MAX = 127;
constexpr u8 UBI_VTBL_FLAG_AUTORESIZE = 0x01;
constexpr u8 UBI_VTBL_FLAG_SKIP_CHECK = 0x02;

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_EC_HDR_SIZE_CRC = UBI_EC_HDR_SIZE - 4;
constexpr int UBI_VID_HDR_SIZE_CRC = UBI_VID_HDR_SIZE - 4;
constexpr int UBI_VTBL_RECORD_SIZE = 172;
constexpr int UBI_VTBL_RECORD_SIZE_CRC = UBI_VTBL_RECORD_SIZE - 4;

// A big-endian field: the bytes as stored; value() and set() convert.
struct ubi_be32 {
    u32 raw;
    constexpr u32 value() const { return be32_to_cpu(raw); }
    constexpr void set(u32 v) { raw = cpu_to_be32(v); }
};
struct ubi_be64 {
    u32 raw_hi, raw_lo; // two words: the record keeps 4-byte alignment
    constexpr u64 value() const { return (u64)be32_to_cpu(raw_hi) << 32 | be32_to_cpu(raw_lo); }
    constexpr void set(u64 v)
    {
        raw_hi = cpu_to_be32((u32)(v >> 32));
        raw_lo = cpu_to_be32((u32)v);
    }
};
struct ubi_be16 {
    u16 raw;
    constexpr u16 value() const { return be16_to_cpu(raw); }
    constexpr void set(u16 v) { raw = cpu_to_be16(v); }
};

struct ubi_ec_header {
    ubi_be32 magic;
    u8 version;
    u8 padding1[3]; // "EOF" here marks the end of a written image
    ubi_be64 ec;
    ubi_be32 vid_hdr_offset;
    ubi_be32 data_offset;
    ubi_be32 image_seq;
    u8 padding2[32];
    ubi_be32 hdr_crc;
};

struct ubi_vid_header {
    ubi_be32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;
    u8 compat;
    ubi_be32 vol_id;
    ubi_be32 lnum;
    u8 padding1[4];
    ubi_be32 data_size;
    ubi_be32 used_ebs;
    ubi_be32 data_pad;
    ubi_be32 data_crc;
    u8 padding2[4];
    ubi_be64 sqnum;
    u8 padding3[12];
    ubi_be32 hdr_crc;
};

struct ubi_volume_table_record {
    ubi_be32 reserved_pebs;
    ubi_be32 alignment;
    ubi_be32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    ubi_be16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 record_flags;
    u8 padding[23];
    ubi_be32 crc;
};

static_assert(sizeof(ubi_ec_header) == 64);
static_assert(__builtin_offsetof(ubi_ec_header, version) == 4);
static_assert(__builtin_offsetof(ubi_ec_header, padding1) == 5);
static_assert(__builtin_offsetof(ubi_ec_header, ec) == 8);
static_assert(__builtin_offsetof(ubi_ec_header, vid_hdr_offset) == 16);
static_assert(__builtin_offsetof(ubi_ec_header, data_offset) == 20);
static_assert(__builtin_offsetof(ubi_ec_header, image_seq) == 24);
static_assert(__builtin_offsetof(ubi_ec_header, padding2) == 28);
static_assert(__builtin_offsetof(ubi_ec_header, hdr_crc) == 60);

static_assert(sizeof(ubi_vid_header) == 64);
static_assert(__builtin_offsetof(ubi_vid_header, version) == 4);
static_assert(__builtin_offsetof(ubi_vid_header, vol_type) == 5);
static_assert(__builtin_offsetof(ubi_vid_header, copy_flag) == 6);
static_assert(__builtin_offsetof(ubi_vid_header, compat) == 7);
static_assert(__builtin_offsetof(ubi_vid_header, vol_id) == 8);
static_assert(__builtin_offsetof(ubi_vid_header, lnum) == 12);
static_assert(__builtin_offsetof(ubi_vid_header, data_size) == 20);
static_assert(__builtin_offsetof(ubi_vid_header, used_ebs) == 24);
static_assert(__builtin_offsetof(ubi_vid_header, data_pad) == 28);
static_assert(__builtin_offsetof(ubi_vid_header, data_crc) == 32);
static_assert(__builtin_offsetof(ubi_vid_header, sqnum) == 40);
static_assert(__builtin_offsetof(ubi_vid_header, hdr_crc) == 60);

static_assert(sizeof(ubi_volume_table_record) == UBI_VTBL_RECORD_SIZE);
static_assert(__builtin_offsetof(ubi_volume_table_record, alignment) == 4);
static_assert(__builtin_offsetof(ubi_volume_table_record, data_pad) == 8);
static_assert(__builtin_offsetof(ubi_volume_table_record, vol_type) == 12);
static_assert(__builtin_offsetof(ubi_volume_table_record, upd_marker) == 13);
static_assert(__builtin_offsetof(ubi_volume_table_record, name_len) == 14);
static_assert(__builtin_offsetof(ubi_volume_table_record, name) == 16);
static_assert(__builtin_offsetof(ubi_volume_table_record, record_flags) == 144);
static_assert(__builtin_offsetof(ubi_volume_table_record, crc) == 168);

// The header checksum: reflected CRC-32 seeded with all ones and stored
// without the final inversion. This form runs at compile time; the code
// uses the library's crc32_le, which gives the same value.
constexpr u32 ubi_crc32_const(u32 crc, const u8 *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
    }
    return crc;
}

constexpr u32 ubi_empty_record_crc()
{
    u8 zeros[UBI_VTBL_RECORD_SIZE_CRC] = {};
    return ubi_crc32_const(UBI_CRC32_INIT, zeros, sizeof(zeros));
}
constexpr u32 UBI_EMPTY_VTBL_RECORD_CRC = ubi_empty_record_crc();
static_assert(UBI_EMPTY_VTBL_RECORD_CRC == 0xf116c36b);
