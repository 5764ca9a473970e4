// Conversions and sense-data helpers shared by drivers that speak SCSI:
// device type names, LUN words, and building and reading fixed- and
// descriptor-format sense data in the caller's buffers.
#include <morvu/scsi_common.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Converts between raw SCSI bytes and values a driver can use; apart from constant tables, its
// state lives in buffers the caller passes in. scsi_build_sense_buffer starts a sense buffer and
// has to run before the two setters, which read byte 0 to learn the format and, for descriptors,
// byte 7 to learn how much is in use. The setters place descriptors through sense_desc_slot, which
// relies on scsi_sense_desc_find to reuse an existing one. scsi_normalize_sense goes the other way
// and reduces either format to one header.
constexpr const char *device_types[] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
    "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
    "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
    "Direct-Access-ZBC",
};

constexpr u8 SENSE_FIXED = 0x70;
constexpr u8 SENSE_DESC = 0x72;
constexpr int SENSE_HEADER_LEN = 8;

} // namespace

const char *scsi_device_type(unsigned type)
{
    // The two codes tested first lie beyond the end of the table, so the bounds test would
    // otherwise report them as unknown.
    if (type == 0x1e)
        return "Well-known LUN   ";
    if (type == 0x1f)
        return "No Device        ";
    if (type >= sizeof(device_types) / sizeof(device_types[0]))
        return "Unknown          ";
    return device_types[type];
}

u64 scsilun_to_int(const scsi_lun *lun)
{
    u64 v = 0;
    // Each byte pair is big-endian, but the first pair lands in the lowest 16 bits: bytes 00 01 00
    // 02 and four zeros give 0x20001.
    for (int i = 0; i < 8; i += 2)
        v |= (u64)(((unsigned)lun->scsi_lun[i] << 8) | lun->scsi_lun[i + 1]) << (i * 8);
    return v;
}

void int_to_scsilun(u64 value, scsi_lun *lun)
{
    memset(lun->scsi_lun, 0, sizeof(lun->scsi_lun));
    for (int i = 0; i < 8; i += 2) {
        lun->scsi_lun[i] = (u8)(value >> 8);
        lun->scsi_lun[i + 1] = (u8)value;
        value >>= 16;
    }
}

// A match is made on the type byte alone, so the descriptor returned may be cut off by the end of
// the data.
const u8 *scsi_sense_desc_find(const u8 *sense, int sb_len, int desc_type)
{
    if (!sense || sb_len < SENSE_HEADER_LEN || !sense[7])
        return nullptr;
    const u8 code = sense[0] & 0x7f;
    if (code != 0x72 && code != 0x73)
        return nullptr;
    int add_sen_len = sense[7] < sb_len - SENSE_HEADER_LEN ? sense[7] : sb_len - SENSE_HEADER_LEN;
    const u8 *descp = sense + SENSE_HEADER_LEN;
    for (int desc_len = 0, k = 0; k < add_sen_len; k += desc_len) {
        descp += desc_len;
        // A descriptor starting at the last byte has no length byte.
        const int add_dlen = k < add_sen_len - 1 ? descp[1] : -1;
        // The length byte leaves out the type and length bytes themselves: 0x0a means a step of
        // 12.
        desc_len = add_dlen + 2;
        if (descp[0] == desc_type)
            return descp;
        if (add_dlen < 0)
            break;
    }
    return nullptr;
}

// Bytes not assigned here keep their old contents. The buffer needs 8 bytes for descriptor format
// and 14 for fixed.
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq)
{
    if (desc) {
        buf[0] = SENSE_DESC;
        buf[1] = key;
        buf[2] = asc;
        buf[3] = ascq;
        buf[7] = 0;
    } else {
        buf[0] = SENSE_FIXED;
        buf[2] = key;
        buf[7] = 0x0a;
        buf[12] = asc;
        buf[13] = ascq;
    }
}

bool scsi_normalize_sense(const u8 *sense, int sb_len, scsi_sense_header *sshdr)
{
    // Clearing first means that fields a short buffer does not reach read as zero, while the
    // result is still true.
    memset(sshdr, 0, sizeof(*sshdr));
    if (!sense || sb_len <= 0)
        return false;
    sshdr->response_code = sense[0] & 0x7f;
    if ((sshdr->response_code & 0x70) != 0x70)
        return false;
    if (sshdr->response_code >= 0x72) {
        if (sb_len > 1)
            sshdr->sense_key = sense[1] & 0xf;
        if (sb_len > 2)
            sshdr->asc = sense[2];
        if (sb_len > 3)
            sshdr->ascq = sense[3];
        if (sb_len > 7)
            sshdr->additional_length = sense[7];
    } else {
        if (sb_len > 2)
            sshdr->sense_key = sense[2] & 0xf;
        if (sb_len > 7) {
            // Stale bytes past the stated length are ignored: with sense[7] = 4, sb_len drops to
            // 12 and asc stays zero.
            if (sb_len > sense[7] + 8)
                sb_len = sense[7] + 8;
            if (sb_len > 12)
                sshdr->asc = sense[12];
            if (sb_len > 13)
                sshdr->ascq = sense[13];
        }
    }
    return true;
}

namespace {

// Where a descriptor of type and size goes in descriptor-format data: the
// one already there, else appended after the others (byte 7 raised). Null,
// with the buffer unchanged, when it would not fit in buf_len bytes.
u8 *sense_desc_slot(u8 *buf, int buf_len, int type, int size)
{
    const int len = buf[7];
    u8 *d = const_cast<u8 *>(scsi_sense_desc_find(buf, len + SENSE_HEADER_LEN, type));
    if (d)
        return d - buf + size <= buf_len ? d : nullptr;
    // After a fresh build, a 12-byte descriptor goes at offset 8, sets byte 7 to 12 and needs
    // buf_len of at least 20.
    if (SENSE_HEADER_LEN + len + size > buf_len || len + size > 0xff)
        return nullptr;
    buf[7] = (u8)(len + size);
    return buf + SENSE_HEADER_LEN + len;
}

// A bp of 8 or more means no bit position. With cd set and bp 3 the result is 0xcb.
u8 field_pointer_flags(u8 bp, bool cd)
{
    u8 f = 0x80;
    if (cd)
        f |= 0x40;
    if (bp < 8)
        f |= 0x08 | bp;
    return f;
}

} // namespace

int scsi_set_sense_information(u8 *buf, int buf_len, u64 info)
{
    const u8 code = buf[0] & 0x7f;
    if (code == SENSE_DESC) {
        u8 *d = sense_desc_slot(buf, buf_len, 0, 12);
        if (!d)
            return -EINVAL;
        d[0] = 0;
        d[1] = 0x0a;
        d[2] = 0x80;
        d[3] = 0;
        put_unaligned_be64(info, d + 4);
    } else if (code == SENSE_FIXED) {
        // The fixed field holds 32 bits, so a wider value clears the top bit of byte 0 to mark the
        // field as not valid.
        if (info >> 32)
            buf[0] &= 0x7f;
        else
            buf[0] |= 0x80;
        put_unaligned_be32((u32)info, buf + 3);
    }
    return 0;
}

int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd)
{
    const u8 code = buf[0] & 0x7f;
    if (code == SENSE_DESC) {
        u8 *d = sense_desc_slot(buf, buf_len, 2, 8);
        if (!d)
            return -EINVAL;
        d[0] = 2;
        d[1] = 6;
        d[4] = field_pointer_flags(bp, cd);
        put_unaligned_be16(fp, d + 5);
    } else if (code == SENSE_FIXED) {
        if (buf[7] < 18)
            buf[7] = 18;
        buf[15] = field_pointer_flags(bp, cd);
        put_unaligned_be16(fp, buf + 16);
    }
    return 0;
}
