// Two volume-table copies from the input, checked alone and then as the
// layout volume of an image through the attach with its two-copy
// processing: a copy that checks out has valid records, and an attach
// that succeeds leaves two equal copies that check out.
#include "ubi_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ubifuzz;
    ram_mtd flash(geometry(false));
    ubitest::image img(flash);
    const size_t tb = (size_t)img.table_bytes();
    if (size < 1 || size > 2 * tb + 1)
        return 0;
    // The input's copies start from empty tables, so short inputs mostly
    // change a few records.
    std::vector<ubi_volume_table_record> t = img.table({});
    std::vector<u8> copies(2 * tb, 0);
    for (int c = 0; c < 2; c++)
        memcpy(copies.data() + c * tb, t.data(), t.size() * sizeof(t[0]));
    memcpy(copies.data(), data + 1, size - 1);
    if (data[0] & 1)
        memcpy(copies.data() + tb, copies.data(), tb);

    ubi_device *probe = ubitest::new_device(&flash.mtd);
    probe->table_slots = img.slots();
    probe->good_peb_count = PEBS;
    const int r = ubi_vtbl_check(probe, reinterpret_cast<const ubi_volume_table_record *>(copies.data()));
    check(r == 0 || r == 1 || r == -EINVAL);
    kvfree(probe->peb_buffer);
    kfree(probe);

    for (int p = 0; p < PEBS; p++)
        img.ec(p);
    for (int c = 0; c < 2; c++) {
        img.put_vid(c, img.vid_hdr(UBI_LAYOUT_VOL_ID, c));
        img.data(c, copies.data() + c * tb, tb);
    }
    int err;
    ubi_device *ubi = ubitest::attach(flash, &err, true);
    check(ubi ? err == 0 : err < 0);
    if (ubi) {
        check(ubi_vtbl_check(ubi, ubi->volume_table) == 0);
        std::vector<u8> a(tb), b(tb);
        ubi_volume *layout = ubi->volume_slots[ubi->table_slots];
        check(ubi_eba_read_leb(ubi, layout, 0, a.data(), 0, (int)tb, 0) == 0);
        check(ubi_eba_read_leb(ubi, layout, 1, b.data(), 0, (int)tb, 0) == 0);
        check(a == b && !memcmp(a.data(), ubi->volume_table, tb));
        check_unique(ubi);
        ubitest::free_device(ubi);
    }
    return 0;
}
