// SCSI pass-through on the SCSI-mode test disk ktd0: SG_IO with INQUIRY,
// WRITE(10) and READ(10) through buffers mapped in place and copied, vector
// buffers, sense data of a refused opcode, the header checks, the legacy and
// CD packet requests, what a uid-1000 child may send and change, and transport
// requests through the test image's bsg-lib queue. Without
// such a disk (the product image) the program passes as skipped.
#include "lib/user.h"

namespace {

constexpr unsigned sg_io = 0x2285, sg_set_timeout = 0x2201, sg_get_timeout = 0x2202, sg_emulated_host = 0x2203,
                   sg_get_reserved = 0x2272, sg_set_reserved = 0x2275, sg_get_version = 0x2282,
                   scsi_send_command = 1, cd_eject = 0x5309, cd_send_packet = 0x5393;

// The SG_IO version-3 record with 32-bit addresses: dxferp, cmdp, sbp and usr_ptr are plain
// unsigned, which gives the 64 bytes asserted below. The fields from status on are answers, apart
// from the two lengths and addresses above them that the caller sets.
struct sg_hdr {
    int interface_id, dxfer_direction;
    unsigned char cmd_len, mx_sb_len;
    unsigned short iovec_count;
    unsigned dxfer_len, dxferp, cmdp, sbp, timeout, flags;
    int pack_id;
    unsigned usr_ptr;
    unsigned char status, masked_status, msg_status, sb_len_wr;
    unsigned short host_status, driver_status;
    int resid;
    unsigned duration, info;
};
static_assert(sizeof(sg_hdr) == 64);

// The record of a CD packet request. buflen works both ways: the caller sets the buffer size and
// finds the residual there after a successful call.
struct cd_packet {
    unsigned char cmd[12];
    unsigned buffer, buflen;
    int stat;
    unsigned sense;
    unsigned char data_direction, pad[3];
    int quiet, timeout;
    unsigned reserved;
};
static_assert(sizeof(cd_packet) == 44);

// The version-4 record. Its addresses are 64 bits wide even for a 32-bit program, and it has
// separate lengths, addresses and residuals for data going out and coming in.
struct bsg_hdr {
    int guard;
    unsigned protocol, subprotocol, request_len;
    unsigned long long request, request_tag;
    unsigned request_attr, request_priority, request_extra, max_response_len;
    unsigned long long response;
    unsigned dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
    unsigned long long dout_xferp, din_xferp;
    unsigned timeout, flags;
    unsigned long long usr_ptr;
    unsigned spare_in, driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
    int din_resid, dout_resid;
    unsigned long long generated_tag;
    unsigned spare_out, padding;
};
static_assert(sizeof(bsg_hdr) == 160);
constexpr unsigned sg_get_command_q = 0x2270, sg_set_command_q = 0x2271;

// One element of a vector list in the 32-bit layout, 8 bytes; sg() gets an array of these as its
// data when nvecs is not 0.
struct uvec {
    unsigned base, len;
};

// Three aligned pages leave room for an 8192-byte transfer at an offset, with bytes behind it to
// check for overruns. buf mostly holds what is sent, buf2 what comes back.
alignas(4096) unsigned char buf[3 * 4096];
alignas(4096) unsigned char buf2[3 * 4096];
// Both sg() and v4() point their headers here and neither clears it, so a test that must tell
// fresh bytes from old ones zeroes it first.
unsigned char sense[32];
// Opened by main as root and inherited by the uid-1000 child, which can therefore test what each
// open mode permits without opening the node itself.
long rw_fd, ro_fd;

// Narrows an address to the 32-bit fields of the records; this holds only where user addresses fit
// in 32 bits.
unsigned ptr(const void *p) { return (unsigned)(unsigned long)p; }

// Builds a complete header and sends it. dir is -1 for no data, -2 to the device, -3 from the
// device and -5 for unspecified. The result tells only whether the request was carried out: a
// command the disk refuses still gives 0, with the refusal in h->status. The header stays filled,
// so a caller can alter one field and send it again.
long sg(long fd, sg_hdr *h, const unsigned char *cdb, unsigned cdb_len, int dir, void *data, unsigned len,
        unsigned short nvecs = 0)
{
    memset(h, 0, sizeof(*h));
    h->interface_id = 'S';
    h->dxfer_direction = dir;
    h->cmd_len = (unsigned char)cdb_len;
    h->cmdp = ptr(cdb);
    h->dxferp = ptr(data);
    h->dxfer_len = len;
    h->iovec_count = nvecs;
    h->sbp = ptr(sense);
    h->mx_sb_len = sizeof(sense);
    return sys(__NR_ioctl, fd, sg_io, h);
}

// Fills a ten-byte read or write command. Address and count are stored high byte first whatever
// the CPU's order: lba 0x100000 becomes 00 10 00 00 in bytes 2 to 5, and 16 blocks become 00 10 in
// bytes 7 and 8.
void rw10(unsigned char *cdb, unsigned char op, unsigned lba, unsigned blocks)
{
    memset(cdb, 0, 10);
    cdb[0] = op;
    cdb[2] = (unsigned char)(lba >> 24);
    cdb[3] = (unsigned char)(lba >> 16);
    cdb[4] = (unsigned char)(lba >> 8);
    cdb[5] = (unsigned char)lba;
    cdb[7] = (unsigned char)(blocks >> 8);
    cdb[8] = (unsigned char)blocks;
}

void inquiry_and_data()
{
    int v = 0;
    CHECK_EQ("SG_GET_VERSION_NUM", sys(__NR_ioctl, rw_fd, sg_get_version, &v), 0);
    CHECK_EQ("version 30527", v, 30527);
    CHECK_EQ("SG_EMULATED_HOST", sys(__NR_ioctl, rw_fd, sg_emulated_host, &v), 0);
    CHECK_EQ("an emulated host", v, 1);

    sg_hdr h;
    // Byte 4 asks the disk for at most 36 bytes while the buffer below offers 64, which is where
    // the residual of 64 - 36 = 28 comes from.
    const unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
    // The fill makes three zones distinguishable afterwards: the answer in bytes 0 to 35, zeros up
    // to 63, and 0xEE untouched from 64 on.
    memset(buf, 0xEE, 128);
    CHECK_EQ("INQUIRY", sg(rw_fd, &h, inq, 6, -3, buf, 64), 0);
    CHECK("status good, no check", h.status == 0 && h.info == 0 && h.sb_len_wr == 0);
    // INQUIRY data has the vendor in bytes 8 to 15, padded with spaces, and the product from byte
    // 16: 8 + 9 = 17 characters compared.
    CHECK("the vendor and product reach the buffer", !memcmp(buf + 8, "MORVU   TEST DISK", 17));
    CHECK_EQ("28 of 64 bytes left over", h.resid, 28);
    // A 64-byte buffer goes through zeroed pages: the rest reads as zero.
    CHECK("no stale bytes after the answer", buf[36] == 0 && buf[63] == 0 && buf[64] == 0xEE);

    // Written from an aligned buffer (mapped in place), read back into one
    // at offset 3 (copied), then through two vectors.
    for (unsigned i = 0; i < 8192; i++)
        buf[i] = (unsigned char)(i * 7 + 1);
    unsigned char cdb[10];
    // 16 blocks of 512 bytes are the 8192 bytes filled above, written from block 16 on. The reads
    // below depend on this write.
    rw10(cdb, 0x2A, 16, 16);
    CHECK_EQ("WRITE(10) of 16 blocks", sg(rw_fd, &h, cdb, 10, -2, buf, 8192), 0);
    CHECK("written without a check", h.status == 0 && h.resid == 0);
    memset(buf2, 0, sizeof(buf2));
    rw10(cdb, 0x28, 16, 16);
    CHECK_EQ("READ(10) into an unaligned buffer", sg(rw_fd, &h, cdb, 10, -3, buf2 + 3, 8192), 0);
    CHECK("the data comes back", h.status == 0 && !memcmp(buf2 + 3, buf, 8192));
    // The data occupies bytes 3 to 8194, so bytes 2 and 8195 are its neighbours on either side and
    // must keep the zeros of the memset.
    CHECK("nothing past the buffer", buf2[8192 + 3] == 0 && buf2[2] == 0);
    memset(buf2, 0, sizeof(buf2));
    CHECK_EQ("READ(10) into an aligned buffer", sg(rw_fd, &h, cdb, 10, -3, buf2, 8192), 0);
    CHECK("the data lands in place", h.status == 0 && !memcmp(buf2, buf, 8192) && buf2[8192] == 0);

    memset(buf2, 0, sizeof(buf2));
    // The vectors hold 1000 + 4096 = 5096 bytes, while the command reads 10 blocks, 5120 bytes.
    // The second one starts on the next page, leaving a gap from byte 1000 to 4095 that must stay
    // zero.
    uvec vec[2] = {{ptr(buf2), 1000}, {ptr(buf2 + 4096), 4096}};
    rw10(cdb, 0x28, 16, 10);
    CHECK_EQ("READ(10) into two vectors", sg(rw_fd, &h, cdb, 10, -3, vec, 5120, 2), 0);
    CHECK("each vector has its part", !memcmp(buf2, buf, 1000) && !memcmp(buf2 + 4096, buf + 1000, 4096));
    CHECK("the first vector ends at its length", buf2[1000] == 0);

    // The block device sees what the command wrote.
    memset(buf2, 0, 512);
    // The 64-bit file offset takes two argument words after a filler: high half 0, low half 16 *
    // 512 = 8192.
    CHECK_EQ("pread of block 16", sys(__NR_pread64, rw_fd, buf2, 512, 0, 0, 16 * 512), 512);
    CHECK("same bytes", !memcmp(buf2, buf, 512));
}

void checks_and_sense()
{
    sg_hdr h;
    // Six zero bytes are TEST UNIT READY, a command that moves no data, so a refusal here comes
    // from the header and not from the command.
    const unsigned char tur[6] = {};
    CHECK_EQ("unspecified direction with data", sg(rw_fd, &h, tur, 6, -5, buf, 512), -EINVAL);
    CHECK_EQ("unspecified direction without data", sg(rw_fd, &h, tur, 6, -5, nullptr, 0), 0);
    CHECK_EQ("a data-less command is answered good", h.status, 0);
    CHECK_EQ("no direction with data", sg(rw_fd, &h, tur, 6, -1, buf, 512), -EINVAL);
    // This call serves to fill a valid header; only the interface id is then wrong, so the -EINVAL
    // can have no other cause.
    sg(rw_fd, &h, tur, 6, -1, nullptr, 0);
    h.interface_id = 'Q';
    CHECK_EQ("interface id not 'S'", sys(__NR_ioctl, rw_fd, sg_io, &h), -EINVAL);
    // The length is 1 GiB although buf has 12 KiB: -EIO instead of -EFAULT shows that the size is
    // refused before the memory is looked at.
    CHECK_EQ("data beyond the queue's limit", sg(rw_fd, &h, tur, 6, -3, buf, 1u << 30), -EIO);
    // Address 16 lies in the first page, which is expected to be unmapped; the same address stands
    // for a bad pointer in the later tests.
    CHECK_EQ("a command at a bad address", sg(rw_fd, &h, reinterpret_cast<const unsigned char *>(16), 6, -1,
                                              nullptr, 0), -EFAULT);
    unsigned char cdb[10];
    rw10(cdb, 0x28, 0, 8);
    CHECK_EQ("a read into a bad address", sg(rw_fd, &h, cdb, 10, -3, reinterpret_cast<void *>(16), 4096), -EFAULT);

    // An opcode the disk does not know: CHECK CONDITION with sense.
    const unsigned char odd[10] = {0x5A};
    memset(sense, 0, sizeof(sense));
    CHECK_EQ("an unknown opcode is still a completed command", sg(rw_fd, &h, odd, 10, -1, nullptr, 0), 0);
    // The masked status is the status shifted right by one, 2 >> 1 = 1. Bit 0 of info says that
    // there is something to check.
    CHECK("status 2, masked 1, info set", h.status == 2 && h.masked_status == 1 && h.info == 1);
    CHECK_EQ("18 sense bytes written", h.sb_len_wr, 18);
    // In fixed-format sense data byte 0 is 0x70 for a current error and the low four bits of byte
    // 2 are the sense key, 5 here.
    CHECK("sense key ILLEGAL REQUEST", sense[0] == 0x70 && (sense[2] & 0xf) == 5);
    sg(rw_fd, &h, odd, 10, -1, nullptr, 0);
    // The call above has already filled sense, so it is cleared after that call and before the
    // capped one. Byte 7 would hold the additional length, 10 for an 18-byte record; finding 0
    // there proves that the copy stopped after 4 bytes.
    h.mx_sb_len = 4;
    memset(sense, 0, sizeof(sense));
    CHECK_EQ("sense capped by the header", sys(__NR_ioctl, rw_fd, sg_io, &h), 0);
    CHECK("4 bytes only", h.sb_len_wr == 4 && sense[2] == 5 && sense[7] == 0);
    // Block 1 << 20 starts 512 MiB into the disk, so the test needs a disk no larger than that.
    rw10(cdb, 0x28, 1u << 20, 1);
    CHECK_EQ("a read past the end", sg(rw_fd, &h, cdb, 10, -3, buf, 512), 0);
    CHECK_EQ("is refused by the disk", h.status, 2);

    int t = 0;
    t = 3000;
    CHECK_EQ("SG_SET_TIMEOUT", sys(__NR_ioctl, rw_fd, sg_set_timeout, &t), 0);
    // The timeout comes back as the result of the call, not through a pointer, hence the 0 as
    // argument.
    CHECK_EQ("SG_GET_TIMEOUT answers it", sys(__NR_ioctl, rw_fd, sg_get_timeout, 0), 3000);
    // The reset matters later: unprivileged() expects to read 0 through ro_fd.
    t = 0;
    CHECK_EQ("back to the default", sys(__NR_ioctl, rw_fd, sg_set_timeout, &t), 0);
    t = -1;
    CHECK_EQ("a negative reserved size", sys(__NR_ioctl, rw_fd, sg_set_reserved, &t), -EINVAL);
    t = 1 << 30;
    // An oversized value is accepted and cut down rather than refused; the read-back must be a
    // whole number of 512-byte sectors below 1 << 30.
    CHECK_EQ("a huge reserved size", sys(__NR_ioctl, rw_fd, sg_set_reserved, &t), 0);
    CHECK_EQ("SG_GET_RESERVED_SIZE", sys(__NR_ioctl, rw_fd, sg_get_reserved, &t), 0);
    CHECK("capped by the queue's sectors", t > 0 && t < (1 << 30) && t % 512 == 0);
}

void legacy_requests()
{
    // The legacy record is two lengths, data in and data out as the device sees it, followed by
    // the command at offset 8. The answer or the sense is written over the command from that same
    // offset.
    static unsigned char block[8 + 4097];
    unsigned *lens = reinterpret_cast<unsigned *>(block);
    // One byte more than a 4096-byte page is already too long.
    lens[0] = 4097;
    lens[1] = 0;
    CHECK_EQ("legacy in length 4097", sys(__NR_ioctl, rw_fd, scsi_send_command, block), -EINVAL);
    lens[0] = 0;
    lens[1] = 36;
    const unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
    memcpy(block + 8, inq, 6);
    CHECK_EQ("legacy INQUIRY", sys(__NR_ioctl, rw_fd, scsi_send_command, block), 0);
    // The answer starts at offset 8 and the vendor stands at its byte 8, so the name is found at 8
    // + 8 = 16.
    CHECK("its answer at offset 8", !memcmp(block + 16, "MORVU", 5));
    lens[1] = 64;
    // Only the opcode is replaced; what follows is left from the previous answer. The status 2 is
    // returned as a positive result, and block[10] is byte 2 of the sense, the key.
    block[8] = 0x5A;
    CHECK_EQ("legacy unknown opcode gives the status", sys(__NR_ioctl, rw_fd, scsi_send_command, block), 2);
    CHECK("and the sense at offset 8", block[8] == 0x70 && block[10] == 5);
    CHECK_EQ("legacy without a block", sys(__NR_ioctl, rw_fd, scsi_send_command, 0), -EINVAL);

    cd_packet p;
    memset(&p, 0, sizeof(p));
    p.cmd[0] = 0x5A;
    p.data_direction = 3;
    // 77 is a marker: the comparison with saved fails if the refused packet writes a status, or
    // anything else, into the record.
    p.stat = 77;
    p.timeout = 5;
    cd_packet saved = p;
    CHECK_EQ("a packet the device refuses", sys(__NR_ioctl, rw_fd, cd_send_packet, &p), -EIO);
    CHECK("leaves the record as it was", !memcmp(&p, &saved, sizeof(p)));
    p.cmd[0] = 0x12;
    p.cmd[4] = 36;
    p.buffer = ptr(buf2);
    p.buflen = 64;
    // Direction 2 reads from the device and 3 above means no data. Of the 64 bytes offered 36 are
    // used, so buflen comes back as 28.
    p.data_direction = 2;
    memset(buf2, 0, 64);
    CHECK_EQ("a packet INQUIRY", sys(__NR_ioctl, rw_fd, cd_send_packet, &p), 0);
    CHECK("answered, residual in the length", p.stat == 0 && p.buflen == 28 && !memcmp(buf2 + 8, "MORVU", 5));
    p.data_direction = 9;
    CHECK_EQ("an unknown packet direction", sys(__NR_ioctl, rw_fd, cd_send_packet, &p), -EINVAL);
    CHECK_EQ("eject sends START STOP UNIT", sys(__NR_ioctl, rw_fd, cd_eject, 0), 0);
}

// -1 means not opened: unprivileged() skips its bsg part on it and main closes only descriptors
// that are not negative.
long bsg_rw_fd = -1, bsg_ro_fd = -1, bsg_second_fd = -1;

// The counterpart of sg() for bsg nodes, sent with the same ioctl number; the guard 'Q' marks the
// record as version 4. The zeroed subprotocol means a SCSI command, which transport() changes
// afterwards. At most one of out and in may have a length on a SCSI queue. Sense or reply bytes go
// to the shared sense buffer.
long v4(long fd, bsg_hdr *h, const unsigned char *cdb, unsigned cdb_len, void *out, unsigned out_len, void *in,
        unsigned in_len)
{
    memset(h, 0, sizeof(*h));
    h->guard = 'Q';
    h->request_len = cdb_len;
    h->request = ptr(cdb);
    h->dout_xfer_len = out_len;
    h->dout_xferp = ptr(out);
    h->din_xfer_len = in_len;
    h->din_xferp = ptr(in);
    h->response = ptr(sense);
    h->max_response_len = sizeof(sense);
    return sys(__NR_ioctl, fd, sg_io, h);
}

void bsg_requests()
{
    bsg_hdr h;
    int v = 0;
    CHECK_EQ("the default depth", sys(__NR_ioctl, bsg_rw_fd, sg_get_command_q, &v), 0);
    CHECK_EQ("is 64", v, 64);
    // This depth has to last: the second descriptor reads it below and unprivileged() expects 5
    // again. The refused depth 0 must not disturb it.
    v = 5;
    CHECK_EQ("a new depth", sys(__NR_ioctl, bsg_rw_fd, sg_set_command_q, &v), 0);
    v = 0;
    CHECK_EQ("a second open shares the handle", sys(__NR_ioctl, bsg_second_fd, sg_get_command_q, &v), 0);
    CHECK_EQ("and its depth", v, 5);
    v = 0;
    CHECK_EQ("depth 0", sys(__NR_ioctl, bsg_rw_fd, sg_set_command_q, &v), -EINVAL);
    CHECK_EQ("the version through bsg", sys(__NR_ioctl, bsg_rw_fd, sg_get_version, &v), 0);
    CHECK_EQ("is the SG one", v, 30527);

    const unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
    memset(buf2, 0, 64);
    CHECK_EQ("a version-4 INQUIRY", v4(bsg_rw_fd, &h, inq, 6, nullptr, 0, buf2, 64), 0);
    CHECK("answered good", h.device_status == 0 && h.info == 0 && h.response_len == 0);
    CHECK("the product reaches the buffer", !memcmp(buf2 + 8, "MORVU   TEST DISK", 17));
    CHECK_EQ("28 bytes left over", h.din_resid, 28);

    unsigned char cdb[10];
    // A different pattern and a different place, blocks 48 to 55, keep this round trip from
    // passing on data left by the first one at blocks 16 to 31.
    for (unsigned i = 0; i < 4096; i++)
        buf[i] = (unsigned char)(i * 7 + 3);
    rw10(cdb, 0x2A, 48, 8);
    CHECK_EQ("a version-4 WRITE(10)", v4(bsg_rw_fd, &h, cdb, 10, buf, 4096, nullptr, 0), 0);
    CHECK("written", h.device_status == 0 && h.dout_resid == 0);
    rw10(cdb, 0x28, 48, 8);
    memset(buf2, 0, 4096);
    CHECK_EQ("a version-4 READ(10)", v4(bsg_rw_fd, &h, cdb, 10, nullptr, 0, buf2, 4096), 0);
    CHECK("the data comes back", h.device_status == 0 && !memcmp(buf2, buf, 4096));
    // A command longer than the request's own room.
    unsigned char long_inq[20] = {0x12, 0, 0, 0, 36};
    // The command is an INQUIRY padded with zeros to 20 bytes, so the disk can answer it like the
    // short one once all of it has been carried over.
    CHECK_EQ("a 20-byte command", v4(bsg_rw_fd, &h, long_inq, 20, nullptr, 0, buf2, 36), 0);
    CHECK_EQ("is answered", h.device_status, 0u);
    CHECK_EQ("a long command at a bad address",
             v4(bsg_rw_fd, &h, reinterpret_cast<const unsigned char *>(16), 20, nullptr, 0, buf2, 36), -EFAULT);

    const unsigned char odd[10] = {0xC1};
    CHECK_EQ("an unknown opcode", v4(bsg_rw_fd, &h, odd, 10, nullptr, 0, nullptr, 0), 0);
    CHECK("status 2 with info", h.device_status == 2 && h.info == 1);
    CHECK("18 sense bytes, key ILLEGAL REQUEST", h.response_len == 18 && (sense[2] & 0xf) == 5);

    // The first call sends a valid request and leaves its header behind; the guard alone is then
    // spoiled. The subprotocol test below works the same way.
    v4(bsg_rw_fd, &h, inq, 6, nullptr, 0, buf2, 36);
    h.guard = 'S';
    CHECK_EQ("guard 'S'", sys(__NR_ioctl, bsg_rw_fd, sg_io, &h), -EINVAL);
    v4(bsg_rw_fd, &h, inq, 6, nullptr, 0, buf2, 36);
    h.subprotocol = 2;
    CHECK_EQ("a transport request on a SCSI queue", sys(__NR_ioctl, bsg_rw_fd, sg_io, &h), -EINVAL);
    CHECK_EQ("both directions", v4(bsg_rw_fd, &h, cdb, 10, buf, 512, buf2, 512), -EOPNOTSUPP);
    // The repeat must meet the same answer, so the first refusal may leave nothing behind that
    // alters the next request.
    CHECK_EQ("both directions again", v4(bsg_rw_fd, &h, cdb, 10, buf, 512, buf2, 512), -EOPNOTSUPP);
    CHECK_EQ("the legacy send-command", sys(__NR_ioctl, bsg_rw_fd, scsi_send_command, buf), -EINVAL);
    CHECK_EQ("an unknown ioctl", sys(__NR_ioctl, bsg_rw_fd, 0x1234, buf), -ENOTTY);
}

// The test image's bsg transport ktbsg0 (a bsg-lib queue): its job answers
// "RQ", the request length and its first bytes, and returns the data-out
// bytes reversed into the data-in buffer, 12 short.
long tr_fd = -1;

// v4() fills the header but also sends it, as a SCSI command that this queue refuses with -EINVAL;
// that result is dropped. The request proper is the second ioctl, with subprotocol 2 for a
// transport request. Each call therefore enters the kernel twice, and the job's reply lands in
// sense.
long transport(bsg_hdr *h, const char *req, unsigned req_len, void *out, unsigned out_len, void *in, unsigned in_len)
{
    v4(tr_fd, h, reinterpret_cast<const unsigned char *>(req), req_len, out, out_len, in, in_len);
    h->subprotocol = 2;
    return sys(__NR_ioctl, tr_fd, sg_io, h);
}

// Runs in a forked child, since the change of uid is final. tr_fd was opened by root, so the
// -EPERM comes from the check at the request and not from the open.
int transport_unprivileged()
{
    if (sys(__NR_setuid, 1000))
        return 1;
    bsg_hdr h;
    return transport(&h, "hello", 5, nullptr, 0, nullptr, 0) == -EPERM ? 0 : 2;
}

void transport_requests()
{
    bsg_hdr h;
    memset(sense, 0, sizeof(sense));
    CHECK_EQ("a request without data", transport(&h, "hello, transport", 16, nullptr, 0, nullptr, 0), 0);
    // The reply is 2 bytes of "RQ", the length 16 as 00 10 and the first 8 request bytes, 12 in
    // all. The escape \x10 ends before the h, which is no hex digit.
    CHECK("the job saw the request bytes", h.response_len == 12 && !memcmp(sense, "RQ\0\x10hello, t", 12));
    CHECK("no status", h.info == 0 && h.device_status == 0 && h.din_resid == 0 && h.dout_resid == 0);

    for (unsigned i = 0; i < 512; i++)
        buf[i] = (unsigned char)i;
    memset(buf2, 0, 512);
    CHECK_EQ("both directions", transport(&h, "xfer", 4, buf, 512, buf2, 512), 0);
    bool reversed = true;
    // Byte i of the reply is byte 511 - i of buf, cut to 8 bits: buf2[0] is 255. Only 512 - 12 =
    // 500 bytes arrive; a full reply would have put 11 into buf2[500], so the 0 there marks the
    // end.
    for (unsigned i = 0; i < 500; i++)
        reversed = reversed && buf2[i] == (unsigned char)(511 - i);
    CHECK("the data-in buffer has the reply payload", reversed && buf2[500] == 0);
    CHECK("the residual is what was not received", h.din_resid == 12 && h.dout_resid == 0);

    v4(tr_fd, &h, reinterpret_cast<const unsigned char *>("hello"), 5, nullptr, 0, nullptr, 0);
    CHECK_EQ("a SCSI command on a transport queue", sys(__NR_ioctl, tr_fd, sg_io, &h), -EINVAL);
    // The one-letter requests pick the job's outcome: N and E make the ioctl itself fail, while S
    // completes it and reports through the status fields.
    CHECK_EQ("a failing job", transport(&h, "N", 1, nullptr, 0, nullptr, 0), -ENODEV);
    CHECK_EQ("a refused job", transport(&h, "E", 1, nullptr, 0, nullptr, 0), -EIO);
    CHECK_EQ("a job with status", transport(&h, "S", 1, nullptr, 0, nullptr, 0), 0);
    CHECK("the status fields", h.device_status == 1 && h.transport_status == 2 && h.driver_status == 0 &&
                                   h.info == 1 && h.response_len == 0);
    v4(tr_fd, &h, reinterpret_cast<const unsigned char *>("hello"), 5, nullptr, 0, nullptr, 0);
    h.subprotocol = 2;
    // Request and data are valid here; only the place for the reply is not, so the failure comes
    // from copying the reply out.
    h.response = 16;
    CHECK_EQ("a bad response pointer", sys(__NR_ioctl, tr_fd, sg_io, &h), -EFAULT);
    CHECK_EQ("a uid-1000 child without raw I/O", run_in_child(transport_unprivileged), 0);
}

// In a uid-1000 child, through the descriptors the parent opened.
int unprivileged()
{
    // The uid is dropped for good, hence the child. From here the mode of each inherited
    // descriptor decides what is allowed, and each return value names the step that failed.
    if (sys(__NR_setuid, 1000))
        return 1;
    sg_hdr h;
    const unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
    if (sg(ro_fd, &h, inq, 6, -3, buf2, 36) || h.status)
        return 2;
    const unsigned char both[12] = {0xA3};
    // Status 2 is the disk's own refusal: the command passed the permission check even on the
    // read-only descriptor.
    if (sg(ro_fd, &h, both, 12, -1, nullptr, 0) || h.status != 2)
        return 3;
    unsigned char cdb[10];
    // Block 40 lies outside the ranges the other tests write, 16 to 31 and 48 to 55. The same
    // command is refused through ro_fd and carried out through rw_fd.
    rw10(cdb, 0x2A, 40, 1);
    if (sg(ro_fd, &h, cdb, 10, -2, buf, 512) != -EPERM)
        return 4;
    if (sg(rw_fd, &h, cdb, 10, -2, buf, 512) || h.status)
        return 5;
    const unsigned char diag[6] = {0x1D};
    // A writable descriptor is not enough for every command: this one is refused to uid 1000 even
    // through rw_fd.
    if (sg(rw_fd, &h, diag, 6, -1, nullptr, 0) != -EPERM)
        return 6;
    int t = 100;
    if (sys(__NR_ioctl, ro_fd, sg_set_timeout, &t) != -EPERM)
        return 7;
    if (sys(__NR_ioctl, ro_fd, sg_set_reserved, &t) != -EPERM)
        return 8;
    if (sys(__NR_ioctl, ro_fd, sg_get_timeout, 0) != 0)
        return 9;
    // t is still 100, since the refused calls above only read it.
    if (sys(__NR_ioctl, rw_fd, sg_set_timeout, &t) || sys(__NR_ioctl, rw_fd, sg_get_timeout, 0) != 100)
        return 10;
    t = 0;
    if (sys(__NR_ioctl, rw_fd, sg_set_timeout, &t))
        return 11;
    if (bsg_ro_fd >= 0) {
        int depth = 8;
        // The depth is shared: a read-only opener leaves it alone.
        if (sys(__NR_ioctl, bsg_ro_fd, sg_set_command_q, &depth) != -EPERM)
            return 12;
        // 5 was set by bsg_requests(), which main has to run before this child; the 8 just refused
        // must not have replaced it.
        if (sys(__NR_ioctl, bsg_ro_fd, sg_get_command_q, &depth) || depth != 5)
            return 13;
        // These hide the outer names, because the bsg calls take the version-4 record.
        bsg_hdr h;
        unsigned char cdb[10];
        rw10(cdb, 0x2A, 40, 1);
        if (v4(bsg_ro_fd, &h, cdb, 10, buf, 512, nullptr, 0) != -EPERM)
            return 14;
        const unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
        if (v4(bsg_ro_fd, &h, inq, 6, nullptr, 0, buf2, 36) || h.device_status)
            return 15;
    }
    return 0;
}

// Reads "major:minor" from a sysfs file and packs it as mknod expects: the low 8 bits of the
// minor, the major from bit 8, the rest of the minor from bit 20. 8:300 gives 0x2c | 0x800 |
// 0x100000 = 0x10082c. A missing file or other text gives -1, which main takes as no such device.
long dev_of(const char *path)
{
    char text[32] = {};
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    // One byte less than the buffer keeps a terminating zero, so the digit loops stop even when
    // the read fails; n is checked after the first of them.
    long n = sys_read((int)fd, text, sizeof(text) - 1);
    sys_close((int)fd);
    unsigned long major = 0, minor = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (unsigned long)(*p++ - '0');
    if (n <= 0 || *p++ != ':')
        return -1;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (unsigned long)(*p++ - '0');
    return (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12));
}

} // namespace

int main(int, char **, char **)
{
    // m is kept for the end: only a mount made here, with result 0, is undone there.
    long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long dev = dev_of("/sys/block/ktd0/dev");
    int v = 0;
    if (dev < 0) {
        printf("sg_io: skipped, no test disk\n");
    } else {
        // 060600 is a block device with mode 0600; the bsg nodes below use 020600, a character
        // device. An existing node from an earlier run is accepted.
        long r = sys(__NR_mknod, "/dev/ktd0", 060600, dev);
        CHECK("a node for ktd0", r == 0 || r == -EEXIST);
        rw_fd = sys_open("/dev/ktd0", O_RDWR);
        ro_fd = sys_open("/dev/ktd0", O_RDONLY);
        CHECK("both open", rw_fd >= 0 && ro_fd >= 0);
        if (rw_fd >= 0 && sys(__NR_ioctl, rw_fd, sg_get_version, &v) == -ENOTTY) {
            printf("sg_io: skipped, ktd0 has no SCSI mode\n");
        } else if (rw_fd >= 0 && ro_fd >= 0) {
            inquiry_and_data();
            checks_and_sense();
            legacy_requests();
            const long bdev = dev_of("/sys/class/bsg/ktd0/dev");
            CHECK("ktd0 has a bsg node", bdev >= 0);
            if (bdev >= 0) {
                // The result is ignored because the directory may already exist; a real failure
                // shows at the mknod that follows.
                sys(__NR_mkdir, "/dev/bsg", 0755);
                r = sys(__NR_mknod, "/dev/bsg/ktd0", 020600, bdev);
                CHECK("a node for bsg/ktd0", r == 0 || r == -EEXIST);
                bsg_rw_fd = sys_open("/dev/bsg/ktd0", O_RDWR);
                bsg_second_fd = sys_open("/dev/bsg/ktd0", O_RDWR);
                bsg_ro_fd = sys_open("/dev/bsg/ktd0", O_RDONLY);
                CHECK("the bsg node opens", bsg_rw_fd >= 0 && bsg_second_fd >= 0 && bsg_ro_fd >= 0);
                if (bsg_rw_fd >= 0 && bsg_second_fd >= 0 && bsg_ro_fd >= 0)
                    bsg_requests();
            }
            // Runs after the groups above because it relies on what they leave: timeout 0 and,
            // with a bsg node, depth 5.
            CHECK_EQ("a uid-1000 child", run_in_child(unprivileged), 0);
            const long tdev = dev_of("/sys/class/bsg/ktbsg0/dev");
            CHECK("the test transport has a bsg node", tdev >= 0);
            if (tdev >= 0) {
                r = sys(__NR_mknod, "/dev/bsg/ktbsg0", 020600, tdev);
                CHECK("a node for bsg/ktbsg0", r == 0 || r == -EEXIST);
                tr_fd = sys_open("/dev/bsg/ktbsg0", O_RDWR);
                CHECK("the transport node opens", tr_fd >= 0);
                if (tr_fd >= 0) {
                    transport_requests();
                    sys_close((int)tr_fd);
                }
            }
            const long bsg_fds[3] = {bsg_rw_fd, bsg_second_fd, bsg_ro_fd};
            for (long fd : bsg_fds)
                if (fd >= 0)
                    sys_close((int)fd);
        }
        if (ro_fd >= 0)
            sys_close((int)ro_fd);
        if (rw_fd >= 0)
            sys_close((int)rw_fd);
    }
    if (!m)
        sys(__NR_umount2, "/sys", 0);
    return check_failures ? 1 : 0;
}
