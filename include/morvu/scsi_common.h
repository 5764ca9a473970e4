// Conversions and sense-data helpers shared by drivers that speak SCSI.
#pragma once
#include <morvu/types.h>

struct scsi_lun {
    u8 scsi_lun[8];
};

struct scsi_sense_header {
    u8 response_code;
    u8 sense_key;
    u8 asc;
    u8 ascq;
    u8 byte4;
    u8 byte5;
    u8 byte6;
    u8 additional_length;
};
static_assert(sizeof(scsi_sense_header) == 8);

// The 17-character name of a peripheral device type.
const char *scsi_device_type(unsigned type);
u64 scsilun_to_int(const scsi_lun *lun);
void int_to_scsilun(u64 value, scsi_lun *lun);
// The first descriptor of desc_type in descriptor-format sense data, or null.
const u8 *scsi_sense_desc_find(const u8 *sense, int sb_len, int desc_type);
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq);
// Reads sense data of either format into sshdr; false when it is none.
bool scsi_normalize_sense(const u8 *sense, int sb_len, scsi_sense_header *sshdr);
[[nodiscard]] int scsi_set_sense_information(u8 *buf, int buf_len, u64 info);
[[nodiscard]] int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd);
