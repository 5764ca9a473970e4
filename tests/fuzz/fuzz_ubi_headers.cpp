// 64-byte EC and VID headers from the input through the header reads and
// their validation, on a flash that may report bit flips or ECC errors:
// only the defined results come back, and a header read as good passes
// validation again.
#include "ubi_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ubifuzz;
    if (size < 1)
        return 0;
    ram_mtd flash(geometry(false));
    flash.mtd.ecc_strength = 4;
    flash.mtd.bitflip_threshold = 1;
    const int answer[4] = {0, 1, -EBADMSG, -EIO};
    flash.read_error = answer[data[0] & 3] < 0 ? answer[data[0] & 3] : 0;
    flash.read_bitflips = answer[data[0] & 3] > 0 ? 1 : 0;
    const int verbose = (data[0] >> 2) & 1;
    memcpy(flash.data.data(), data + 1, std::min<size_t>(size - 1, 64));
    if (size > 65)
        memcpy(flash.data.data() + 64, data + 65, std::min<size_t>(size - 65, 64));

    ubi_device *ubi = ubitest::new_device(&flash.mtd);
    ubi_ec_header ech;
    int r = ubi_io_read_ec_hdr(ubi, 0, &ech, verbose);
    check(r == -EINVAL || r == -EIO || r == -EBADMSG || (r >= 0 && r <= UBI_RD_FLIPS));
    if (r == 0 || r == UBI_RD_FLIPS)
        check(ubi_ec_header_validate(ubi, &ech) == 0 && ech.ec.value() <= UBI_EC_MAX);
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(ubi);
    r = ubi_io_read_vid_hdr(ubi, 0, vidb, verbose);
    check(r == -EINVAL || r == -EIO || r == -EBADMSG || (r >= 0 && r <= UBI_RD_FLIPS));
    if (r == 0 || r == UBI_RD_FLIPS) {
        const ubi_vid_header *v = vidb->hdr;
        check(ubi_vid_header_validate(ubi, v) == 0);
        check((int)v->data_size.value() <= ubi->leb_bytes && (int)v->data_pad.value() < ubi->leb_bytes / 2);
    }
    ubi_vid_buffer_free(vidb);
    kvfree(ubi->peb_buffer);
    kfree(ubi);
    return 0;
}
