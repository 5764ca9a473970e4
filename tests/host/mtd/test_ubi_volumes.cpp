// Volumes of an attached UBI device: the open modes and LEB-call checks of
// the kernel interface, creation requests and their checks, removal,
// resizing, the rename list, and updates.
#include <array>
#include <gtest/gtest.h>
#include "mtd/ubi_device_fixture.h"

namespace {

using namespace ubitest;

// Attaches a flash with volume 0, "data", dynamic with 4 LEBs, and volume 1, "st", static with 3
// LEBs. Neither holds data yet, so each LEB starts out unmapped.
struct two_volumes : ubi_rig {
    two_volumes()
    {
        img.format({{0, image::record(4, "data")}, {1, image::record(3, "st", UBI_HDR_VOL_STATIC)}});
        EXPECT_EQ(up(), 0);
    }
};

// Opens a volume of device 0 that is expected to open. On failure it records the error and returns
// null instead of an error pointer.
ubi_volume_desc *open_ok(int vol_id, int mode)
{
    ubi_volume_desc *d = ubi_open_volume(0, vol_id, mode);
    EXPECT_FALSE(IS_ERR(d)) << "volume " << vol_id << " mode " << mode;
    return IS_ERR(d) ? nullptr : d;
}

TEST(ubi_kapi, open_modes_admit_what_they_may_coexist_with)
{
    two_volumes rig;
    // A meta-only holder shuts out a second one and an exclusive one, but lets readers and one
    // writer in. The four descriptors that did open make up the open_count of 4 below.
    ubi_volume_desc *meta = open_ok(0, UBI_OPEN_META_ONLY);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_OPEN_EXCLUSIVE)), -EBUSY) << "exclusive beside meta-only";
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_OPEN_META_ONLY)), -EBUSY) << "a second meta-only";
    ubi_volume_desc *r1 = open_ok(0, UBI_OPEN_READ);
    ubi_volume_desc *w = open_ok(0, UBI_OPEN_READ_WRITE);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_OPEN_READ_WRITE)), -EBUSY) << "a second writer";
    ubi_volume_desc *r2 = open_ok(0, UBI_OPEN_READ);
    EXPECT_EQ(rig.ubi->volume_slots[0]->open_count, 4);
    for (ubi_volume_desc *d : {meta, r1, w, r2})
        ubi_close_volume(d);
    ubi_volume_desc *ex = open_ok(0, UBI_OPEN_EXCLUSIVE);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_OPEN_READ)), -EBUSY) << "a reader beside exclusive";
    ubi_close_volume(ex);
    EXPECT_EQ(rig.ubi->volume_slots[0]->open_count, 0);
    // An open takes a device reference before it knows whether the mode is allowed, so the
    // refusals above must have dropped theirs.
    EXPECT_EQ(rig.ubi->device_refs, 0) << "every failed open gave its reference back";

    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, 5)), -EINVAL);
    // Device 32 is outside the range of device numbers and gives -EINVAL. Device 1 is a valid
    // number with nothing attached and gives -ENODEV. Volumes 128 and 5 below differ in the same
    // way.
    EXPECT_EQ(PTR_ERR(ubi_open_volume(32, 0, 1)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(1, 0, 1)), -ENODEV);
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 128, 1)), -EINVAL);
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 5, 1)), -ENODEV);
    EXPECT_TRUE(ubitest::log_has("cannot open device 0, volume 5, error -19"));
}

TEST(ubi_kapi, open_by_name_matches_whole_names_only)
{
    two_volumes rig;
    ubi_volume_desc *d = ubi_open_volume_nm(0, "st", UBI_OPEN_READ);
    ASSERT_FALSE(IS_ERR(d));
    ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    EXPECT_EQ(vi.vol_id, 1);
    EXPECT_EQ(vi.vol_type, UBI_VOL_STATIC);
    EXPECT_STREQ(vi.name, "st");
    // Minor 0 belongs to the UBI device itself, so volume 1 gets minor 2.
    EXPECT_EQ(vi.cdev_devt, MKDEV(MAJOR(rig.ubi->char_dev.dev), 2u));
    ubi_close_volume(d);
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, "dat", UBI_OPEN_READ)), -ENODEV) << "a prefix";
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, "data2", UBI_OPEN_READ)), -ENODEV);
    // 127 characters is the longest legal name, so that lookup runs and finds nothing, while 128
    // is refused as an argument.
    const std::string n127(127, 'n'), n128(128, 'n');
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, n127.c_str(), UBI_OPEN_READ)), -ENODEV);
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, n128.c_str(), UBI_OPEN_READ)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, nullptr, UBI_OPEN_READ)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, "data", 9)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubi_open_volume_path("", UBI_OPEN_READ)), -EINVAL);
    ubi_device_info di;
    EXPECT_EQ(ubi_get_device_info(0, &di), 0);
    EXPECT_EQ(di.leb_bytes, 129024);
    EXPECT_EQ(di.leb_data_offset, 2048);
    EXPECT_EQ(ubi_get_device_info(2, &di), -ENODEV);
    EXPECT_EQ(ubi_get_device_info(-1, &di), -EINVAL);
}

TEST(ubi_kapi, leb_calls_check_mode_range_alignment_and_marker_first)
{
    two_volumes rig;
    static u8 buf[4096];
    memset(buf, 0x3c, sizeof(buf));
    ubi_volume_desc *r = open_ok(0, UBI_OPEN_READ);
    ubi_volume_desc *w = open_ok(0, UBI_OPEN_READ_WRITE);
    // A static volume refuses the LEB calls below even from an exclusive holder; its contents
    // change through an update.
    ubi_volume_desc *st = open_ok(1, UBI_OPEN_EXCLUSIVE);

    EXPECT_EQ(ubi_leb_write(r, 0, buf, 0, 2048), -EROFS);
    for (ubi_volume_desc *d : {st}) {
        EXPECT_EQ(ubi_leb_write(d, 0, buf, 0, 2048), -EROFS);
        EXPECT_EQ(ubi_leb_change(d, 0, buf, 2048), -EROFS);
        EXPECT_EQ(ubi_leb_unmap(d, 0), -EROFS);
        EXPECT_EQ(ubi_leb_map(d, 0), -EROFS);
        EXPECT_EQ(ubi_leb_erase(d, 0), -EROFS);
    }
    // The volume has 4 LEBs, so 3 is the last valid number.
    EXPECT_EQ(ubi_leb_write(w, 4, buf, 0, 2048), -EINVAL);
    EXPECT_EQ(ubi_leb_write(w, -1, buf, 0, 2048), -EINVAL);
    EXPECT_EQ(ubi_leb_write(w, 0, buf, 512, 2048), -EINVAL) << "offset off the I/O unit";
    EXPECT_EQ(ubi_leb_write(w, 0, buf, 0, 100), -EINVAL) << "length off the I/O unit";
    // The offset works out to 129024, the size of the LEB. It is aligned, so the range check alone
    // has to refuse it.
    EXPECT_EQ(ubi_leb_write(w, 0, buf, 129024 - 2048 + 2048, 2048), -EINVAL) << "past the LEB";
    // The count is taken first so that the comparison can show that the flash was left alone. LEB
    // 0 must also stay unmapped.
    const int writes = rig.flash.writes;
    EXPECT_EQ(ubi_leb_write(w, 0, buf, 2048, 0), 0);
    EXPECT_EQ(rig.flash.writes, writes) << "a zero-length write touches nothing";
    EXPECT_EQ(ubi_is_mapped(r, 0), 0);

    EXPECT_EQ(ubi_leb_write(w, 1, buf, 0, 4096), 0);
    EXPECT_EQ(ubi_is_mapped(r, 1), 1);
    // Mapping would have to replace existing data, so a mapped LEB is an error. Unmapping an
    // unmapped one, below, counts as done.
    EXPECT_EQ(ubi_leb_map(w, 1), -EBADMSG) << "mapping a mapped LEB";
    EXPECT_EQ(ubi_leb_map(w, 2), 0);
    EXPECT_EQ(ubi_is_mapped(r, 2), 1);
    EXPECT_EQ(ubi_leb_unmap(w, 3), 0) << "unmapping an unmapped LEB";
    char back[4096];
    EXPECT_EQ(ubi_leb_read(r, 1, back, 0, 4096, 0), 0);
    EXPECT_EQ(memcmp(back, buf, 4096), 0);
    EXPECT_EQ(ubi_leb_read(r, 4, back, 0, 16, 0), -EINVAL);
    // 129020 + 16 = 129036 runs 12 bytes past the end of the LEB, although the offset itself is
    // valid.
    EXPECT_EQ(ubi_leb_read(r, 0, back, 129020, 16, 0), -EINVAL);
    EXPECT_EQ(ubi_leb_read(st, 0, back, 0, 16, 0), -EINVAL) << "a static volume without data";
    EXPECT_EQ(ubi_leb_change(w, 1, buf, 2048), 0);
    EXPECT_EQ(ubi_leb_erase(w, 1), 0);
    EXPECT_EQ(ubi_is_mapped(r, 1), 0);
    EXPECT_EQ(ubi_is_mapped(r, 4), -EINVAL);

    // Setting the marker by hand imitates an interrupted update, which makes the contents
    // undefined. Reads, writes and mapping queries are then refused alike, until it is cleared
    // again below.
    rig.ubi->volume_slots[0]->upd_marker = 1;
    EXPECT_EQ(ubi_leb_write(w, 0, buf, 0, 2048), -EBADF);
    EXPECT_EQ(ubi_leb_read(r, 0, back, 0, 16, 0), -EBADF);
    EXPECT_EQ(ubi_is_mapped(r, 0), -EBADF);
    rig.ubi->volume_slots[0]->upd_marker = 0;
    for (ubi_volume_desc *d : {r, w, st})
        ubi_close_volume(d);
}

// Records the events of one notifier. call() turns the notifier_entry pointer back into an
// event_log by a cast, so nb must stay the first member.
struct event_log {
    notifier_entry nb{};
    std::vector<std::pair<unsigned long, std::string>> seen;
    static int call(notifier_entry *n, unsigned long ev, void *data)
    {
        auto *self = reinterpret_cast<event_log *>(n);
        const auto *e = static_cast<ubi_volume_event *>(data);
        // The name is copied into a string, so the record does not depend on the event once the
        // call returns.
        self->seen.emplace_back(ev, e->vol_info.name);
        return 0;
    }
    event_log() { nb.notifier_call = call; }
};

TEST(ubi_kapi, notifiers_hear_of_existing_volumes_unless_they_ask_not_to)
{
    two_volumes rig;
    event_log a, b;
    // The last argument asks for existing volumes to be skipped: with 0 the two volumes are
    // replayed as additions at once, with 1 the list stays empty until a volume is created.
    ASSERT_EQ(ubi_register_volume_notifier(&a.nb, 0), 0);
    ASSERT_EQ(ubi_register_volume_notifier(&b.nb, 1), 0);
    using ev = std::vector<std::pair<unsigned long, std::string>>;
    EXPECT_EQ(a.seen, (ev{{UBI_EVT_VOL_ADD, "data"}, {UBI_EVT_VOL_ADD, "st"}}));
    EXPECT_TRUE(b.seen.empty());
    ubi_mkvol_request req = mkvol(-1, 1, "new");
    EXPECT_EQ(ubi_make_volume(rig.ubi, &req), 0);
    EXPECT_EQ(b.seen, (ev{{UBI_EVT_VOL_ADD, "new"}}));
    // Both entries are local objects, so they must leave the notifier chain before they go out of
    // scope. The rig is destroyed after them and could still raise events.
    EXPECT_EQ(ubi_unregister_volume_notifier(&a.nb), 0);
    EXPECT_EQ(ubi_unregister_volume_notifier(&b.nb), 0);
}

TEST(ubi_vmt, creation_picks_ids_reserves_whole_lebs_and_refuses_clashes)
{
    two_volumes rig;
    const int avail = rig.ubi->available_pebs;
    // ID -1 asks for any free one. Volumes 0 and 1 exist, so the request comes back with 2.
    ubi_mkvol_request req = mkvol(-1, 1, "one");
    ASSERT_EQ(ubi_make_volume(rig.ubi, &req), 0);
    EXPECT_EQ(req.vol_id, 2) << "the lowest free id is written back";
    EXPECT_EQ(rig.ubi->volume_slots[2]->reserved_pebs, 1) << "one byte takes a LEB";
    EXPECT_EQ(rig.ubi->available_pebs, avail - 1);
    EXPECT_EQ(rig.vol_attr(2, "name"), "one\n");
    EXPECT_EQ(rig.attr("volumes_count"), "3\n");
    EXPECT_EQ(rig.ubi->volume_table[2].name_len.value(), 3);

    seam_log_clear();
    // ID 7 is free, so only the name can cause this refusal. The next request has a new name and a
    // taken ID.
    req = mkvol(7, 10, "one");
    EXPECT_EQ(ubi_make_volume(rig.ubi, &req), -EEXIST);
    EXPECT_TRUE(ubitest::log_has("volume \"one\" exists (ID 2)"));
    req = mkvol(2, 10, "two");
    EXPECT_EQ(ubi_make_volume(rig.ubi, &req), -EEXIST);
    EXPECT_TRUE(ubitest::log_has("volume 2 already exists"));
    // One LEB more than is available. The cast comes before the multiplication, so the byte count
    // is worked out in 64 bits.
    req = mkvol(3, (s64)(rig.ubi->available_pebs + 1) * 129024, "big");
    EXPECT_EQ(ubi_make_volume(rig.ubi, &req), -ENOSPC);
    EXPECT_EQ(rig.ubi->available_pebs, avail - 1) << "refusals change no accounting";

    req = mkvol(3, (s64)rig.ubi->available_pebs * 129024, "all");
    ASSERT_EQ(ubi_make_volume(rig.ubi, &req), 0);
    EXPECT_EQ(rig.attr("avail_eraseblocks"), "0\n");

    // The table on flash holds the new volumes: a second attach sees them.
    ASSERT_EQ(ubi_detach_mtd_dev(0, 0), 0);
    ASSERT_EQ(rig.up(), 0);
    // volume_count includes the internal layout volume, so one is taken off: two volumes from the
    // image and two created here.
    EXPECT_EQ(rig.ubi->volume_count - 1, 4);
    EXPECT_STREQ(rig.ubi->volume_slots[3]->name, "all");
    EXPECT_EQ(rig.ubi->available_pebs, 0);
}

TEST(ubi_vmt, removal_and_resizing_need_the_only_holder)
{
    two_volumes rig;
    // Resizing and removal move PEBs between available and reserved, so this sum must stay the
    // same throughout.
    const int total = rig.ubi->available_pebs + rig.ubi->reserved_peb_total;
    ubi_volume_desc *ex = open_ok(0, UBI_OPEN_EXCLUSIVE);
    static u8 buf[2048];
    ASSERT_EQ(ubi_change_volume_size(ex, 8), 0);
    EXPECT_EQ(rig.ubi->volume_slots[0]->reserved_pebs, 8);
    EXPECT_EQ(rig.vol_attr(0, "data_bytes"), std::to_string(8 * 129024) + "\n");
    // LEB 7 is mapped so that the shrink from 8 to 2 LEBs has data to drop.
    ASSERT_EQ(ubi_leb_write(ex, 7, buf, 0, 2048), 0);
    ASSERT_EQ(ubi_change_volume_size(ex, 2), 0);
    EXPECT_EQ(ubi_is_mapped(ex, 1), 0);
    EXPECT_EQ(rig.ubi->available_pebs + rig.ubi->reserved_peb_total, total);
    // The volume already has 2 LEBs, so this size asks for one more than is available.
    EXPECT_EQ(ubi_change_volume_size(ex, rig.ubi->available_pebs + 3), -ENOSPC);
    // Refused before a table of that size is made.
    EXPECT_EQ(ubi_change_volume_size(ex, 0x7fffffff), -ENOSPC);
    EXPECT_EQ(rig.ubi->volume_slots[0]->reserved_pebs, 2);

    // The extra count stands for a second user. Removal needs the caller to be the only one, and
    // works once the count is back at 1.
    rig.ubi->volume_slots[0]->open_count++; // a sysfs read in flight
    EXPECT_EQ(ubi_remove_volume(ex, 0), -EBUSY);
    rig.ubi->volume_slots[0]->open_count--;
    ASSERT_EQ(ubi_remove_volume(ex, 0), 0);
    // Removal takes the volume out of the device but leaves the descriptor with the caller, who
    // still has to close it.
    ubi_close_volume(ex);
    EXPECT_EQ(rig.ubi->volume_slots[0], nullptr);
    EXPECT_EQ(rig.ubi->available_pebs + rig.ubi->reserved_peb_total, total);
    EXPECT_EQ(rig.attr("volumes_count"), "1\n");
    // A record with no reserved PEBs marks a free slot in the volume table.
    EXPECT_EQ(rig.ubi->volume_table[0].reserved_pebs.value(), 0u);

    // A static volume holding 3 LEBs cannot shrink below them.
    ubi_volume *st = rig.ubi->volume_slots[1];
    // The count is faked, since the volume holds no data, and set back at the end so that teardown
    // finds the real state.
    st->used_ebs = 3;
    ubi_volume_desc *sd = open_ok(1, UBI_OPEN_EXCLUSIVE);
    seam_log_clear();
    EXPECT_EQ(ubi_change_volume_size(sd, 2), -EINVAL);
    EXPECT_TRUE(ubitest::log_has("too small size 2, 3 LEBs contain data"));
    EXPECT_EQ(ubi_change_volume_size(sd, 3), 0);
    ubi_close_volume(sd);
    st->used_ebs = 0;
}

TEST(ubi_cdev, creation_requests_are_checked_field_by_field)
{
    two_volumes rig;
    struct {
        const char *what;
        void (*spoil)(ubi_mkvol_request &);
        int want;
    } cases[] = {
        {"negative bytes", [](ubi_mkvol_request &r) { r.bytes = -1; }, -EINVAL},
        {"negative alignment", [](ubi_mkvol_request &r) { r.alignment = -1; }, -EINVAL},
        {"negative name length", [](ubi_mkvol_request &r) { r.name_len = -1; }, -EINVAL},
        {"id -2", [](ubi_mkvol_request &r) { r.vol_id = -2; }, -EINVAL},
        {"id 128", [](ubi_mkvol_request &r) { r.vol_id = 128; }, -EINVAL},
        {"alignment 0", [](ubi_mkvol_request &r) { r.alignment = 0; }, -EINVAL},
        {"size 0", [](ubi_mkvol_request &r) { r.bytes = 0; }, -EINVAL},
        {"type 5", [](ubi_mkvol_request &r) { r.vol_type = 5; }, -EINVAL},
        {"unknown flag", [](ubi_mkvol_request &r) { r.flags = 2; }, -EINVAL},
        {"skip-check on dynamic", [](ubi_mkvol_request &r) { r.flags = 1; }, -EINVAL},
        {"alignment above the LEB", [](ubi_mkvol_request &r) { r.alignment = 129024 + 2048; }, -EINVAL},
        {"alignment off the I/O unit", [](ubi_mkvol_request &r) { r.alignment = 1000; }, -EINVAL},
        {"empty name", [](ubi_mkvol_request &r) { r.name[0] = 0; }, -EINVAL},
        {"name length 0", [](ubi_mkvol_request &r) { r.name_len = 0; }, -EINVAL},
        {"name length 128", [](ubi_mkvol_request &r) { r.name_len = 128; }, -ENAMETOOLONG},
        {"name shorter than its length", [](ubi_mkvol_request &r) { r.name_len = 5; }, -EINVAL},
        {"name longer than its length", [](ubi_mkvol_request &r) { r.name_len = 2; }, -EINVAL},
    };
    for (auto &c : cases) {
        // The unspoiled request is valid and uses free ID 5, so a refusal comes from the one field
        // that the case changes. The name "vol" has 3 characters, which makes lengths 5 and 2 both
        // wrong.
        ubi_mkvol_request r = mkvol(5, 4096, "vol");
        c.spoil(r);
        seam_log_clear();
        EXPECT_EQ(ubi_check_mkvol_request(rig.ubi, &r), c.want) << c.what;
        EXPECT_TRUE(ubitest::log_has("bad volume creation request")) << c.what;
        EXPECT_TRUE(ubitest::log_has("Volume creation request dump:")) << c.what;
    }
    ubi_mkvol_request ok = mkvol(-1, 4096, "vol", UBI_STATIC_VOLUME, 2048);
    // The flag is refused on a dynamic volume above; here it goes with a static one. The alignment
    // of 2048 is a whole I/O unit.
    ok.flags = UBI_MKVOL_SKIP_CHECK;
    EXPECT_EQ(ubi_check_mkvol_request(rig.ubi, &ok), 0);
    // ID 127 and a name of 127 characters are both the largest values allowed.
    ok = mkvol(127, 1, std::string(127, 'x').c_str());
    EXPECT_EQ(ubi_check_mkvol_request(rig.ubi, &ok), 0);
}

// A rename request as the user sends it.
struct rnvol {
    ubi_rnvol_request req{};
    // Returns the object itself so that calls can be chained. name_len leaves out the terminating
    // zero, which is there because the request starts zeroed and the copy stops one byte short of
    // the array.
    rnvol &add(int vol_id, const char *name)
    {
        ubi_rnvol_entry &e = req.ents[req.count++];
        e.vol_id = vol_id;
        e.name_len = (s16)strlen(name);
        strncpy(e.name, name, sizeof(e.name) - 1);
        return *this;
    }
};

// The list as (volume, new name or "-" for a removal), in order.
std::vector<std::pair<int, std::string>> entries(list_head *l)
{
    std::vector<std::pair<int, std::string>> out;
    ubi_list_each(re, l, ubi_rename_entry, link)
        out.emplace_back(re->desc->volume->vol_id, re->remove ? "-" : std::string(re->new_name));
    return out;
}

TEST(ubi_cdev, rename_lists_remove_a_volume_whose_name_is_taken_but_not_a_swap)
{
    two_volumes rig;
    using list = std::vector<std::pair<int, std::string>>;
    list_head l;
    INIT_LIST_HEAD(&l);
    rnvol take;
    take.add(0, "st");
    ASSERT_EQ(ubi_build_rename_list(rig.ubi, &take.req, &l), 0);
    // Volume 1 holds the name "st" and is not in the request, so it has to go. Its removal comes
    // first in the list, which frees the name before volume 0 takes it.
    EXPECT_EQ(entries(&l), (list{{1, "-"}, {0, "st"}}));
    // Freeing the list also closes the volumes its entries hold open. Without that the next
    // request could not open them.
    ubi_free_rename_list(&l);

    rnvol swap;
    // Both names are taken, but their holders are renamed in the same request, so neither volume
    // is removed.
    swap.add(0, "st").add(1, "data");
    ASSERT_EQ(ubi_build_rename_list(rig.ubi, &swap.req, &l), 0);
    EXPECT_EQ(entries(&l), (list{{0, "st"}, {1, "data"}}));
    ASSERT_EQ(ubi_apply_renames(rig.ubi, &l), 0);
    ubi_free_rename_list(&l);
    EXPECT_STREQ(rig.ubi->volume_slots[0]->name, "st");
    EXPECT_STREQ(rig.ubi->volume_slots[1]->name, "data");
    // The table stores the name's length in a separate field, so just the 2 characters of "st" are
    // compared.
    EXPECT_EQ(std::string(rig.ubi->volume_table[0].name, 2), "st");

    rnvol same;
    same.add(0, "st");
    ASSERT_EQ(ubi_build_rename_list(rig.ubi, &same.req, &l), 0);
    EXPECT_TRUE(list_empty(&l)) << "a volume that keeps its name drops out";

    // Volume 1 now holds "data": giving it to volume 0 removes volume 1,
    // which fails while somebody has it open.
    rnvol take2;
    take2.add(0, "data");
    ubi_volume_desc *holder = open_ok(1, UBI_OPEN_READ);
    seam_log_clear();
    // The removal needs volume 1 to itself, which the open reader prevents; -16 in the message is
    // -EBUSY.
    EXPECT_EQ(ubi_build_rename_list(rig.ubi, &take2.req, &l), -EBUSY);
    EXPECT_TRUE(ubitest::log_has("cannot open volume \"data\", error -16"));
    // A failed build may already have added entries, so the list is freed on this path too.
    ubi_free_rename_list(&l);
    ubi_close_volume(holder);
    ASSERT_EQ(ubi_build_rename_list(rig.ubi, &take2.req, &l), 0);
    ASSERT_EQ(ubi_apply_renames(rig.ubi, &l), 0);
    ubi_free_rename_list(&l);
    EXPECT_EQ(rig.ubi->volume_slots[1], nullptr);
    EXPECT_STREQ(rig.ubi->volume_slots[0]->name, "data");
    EXPECT_EQ(rig.ubi->volume_table[1].reserved_pebs.value(), 0u);
    EXPECT_EQ(rig.ubi->volume_count - 1, 1);
}

TEST(ubi_cdev, bad_rename_requests_change_nothing)
{
    two_volumes rig;
    struct {
        const char *what;
        rnvol r;
        int want;
        const char *message;
    } cases[] = {
        {"same id twice", rnvol{}.add(0, "a").add(0, "b"), -EINVAL, "duplicated volume id 0"},
        {"same name twice", rnvol{}.add(0, "a").add(1, "a"), -EINVAL, "duplicated volume name \"a\""},
        {"id out of range", rnvol{}.add(128, "a"), -EINVAL, nullptr},
        {"missing volume", rnvol{}.add(5, "a"), -ENODEV, "cannot open volume 5, error -19"},
    };
    for (auto &c : cases) {
        list_head l;
        INIT_LIST_HEAD(&l);
        seam_log_clear();
        EXPECT_EQ(ubi_build_rename_list(rig.ubi, &c.r.req, &l), c.want) << c.what;
        if (c.message) {
            EXPECT_TRUE(ubitest::log_has(c.message)) << c.what;
        }
        // The list is emptied after each refusal, so no case leaves a volume open; the open_count
        // of 0 at the end confirms it.
        ubi_free_rename_list(&l);
    }
    rnvol too_long;
    too_long.add(0, "a");
    // add() stored the true length 1, so the field is overwritten to get one past the limit of
    // 127.
    too_long.req.ents[0].name_len = 128;
    list_head l;
    INIT_LIST_HEAD(&l);
    EXPECT_EQ(ubi_build_rename_list(rig.ubi, &too_long.req, &l), -ENAMETOOLONG);
    rnvol count;
    // 33 entries is over the limit. A count of 0 is accepted and leads to no renames.
    count.req.count = 33;
    EXPECT_EQ(ubi_build_rename_list(rig.ubi, &count.req, &l), -EINVAL);
    count.req.count = 0;
    EXPECT_EQ(ubi_build_rename_list(rig.ubi, &count.req, &l), 0);
    EXPECT_STREQ(rig.ubi->volume_slots[0]->name, "data");
    EXPECT_STREQ(rig.ubi->volume_slots[1]->name, "st");
    EXPECT_EQ(rig.ubi->volume_slots[0]->open_count, 0);
}

TEST(ubi_upd, a_static_update_fills_lebs_once_each_and_sets_the_sizes)
{
    two_volumes rig;
    ubi_volume *vol = rig.ubi->volume_slots[1];
    // The update's data is user memory: a static buffer lies below the
    // user limit on every host, where a large heap block may not.
    static std::array<u8, 3 * 129024 - 100> data;
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 1);
    ASSERT_EQ(ubi_start_update(rig.ubi, vol, (s64)data.size()), 0);
    // The marker is set in memory and in the volume table before any data arrives, so an update
    // that stops halfway can be recognised after the next attach.
    EXPECT_EQ(vol->upd_marker, 1u);
    EXPECT_EQ(rig.ubi->volume_table[1].upd_marker, 1);
    const int programs_before = rig.flash.writes;
    // Chunks that straddle LEB ends.
    size_t at = 0;
    // The data is 386972 bytes. The first chunk part-fills LEB 0; the second completes it with
    // 128024 bytes and leaves 1000 for LEB 1. The third takes the remaining 256948.
    const size_t chunks[] = {1000, 129024, data.size() - 1000 - 129024};
    int last = 0;
    for (size_t c : chunks) {
        last = ubi_more_update_data(rig.ubi, vol, data.data() + at, (int)c);
        at += c;
        // A call returns 0 while more data is expected and the number of bytes it took once the
        // update is complete, so a non-zero result ends the loop.
        if (last)
            break;
    }
    EXPECT_EQ(last, (int)(data.size() - 1000 - 129024)) << "the last call reports the rest it took";
    EXPECT_EQ(vol->updating, 0u);
    EXPECT_EQ(vol->upd_marker, 0u);
    EXPECT_EQ(vol->used_ebs, 3);
    // Three LEBs hold 387072 bytes and the data is 100 short of that, so the last LEB ends at
    // 128924.
    EXPECT_EQ(vol->last_eb_bytes, 129024 - 100);
    EXPECT_EQ(vol->used_bytes, (s64)data.size());
    EXPECT_GT(rig.flash.writes, programs_before);
    std::vector<char> back(129024);
    ubi_volume_desc *d = open_ok(1, UBI_OPEN_READ);
    for (int l = 0; l < 3; l++) {
        const int n = l == 2 ? 129024 - 100 : 129024;
        ASSERT_EQ(ubi_leb_read(d, l, back.data(), 0, n, 1), 0) << l;
        EXPECT_EQ(memcmp(back.data(), data.data() + (size_t)l * 129024, (size_t)n), 0) << l;
    }
    // LEB 2 ends at last_eb_bytes, so a read of the full LEB size is refused even though the flash
    // has room for it.
    EXPECT_EQ(ubi_leb_read(d, 2, back.data(), 0, 129024, 0), -EINVAL) << "past last_eb_bytes";
    ubi_close_volume(d);
}

TEST(ubi_kapi, a_static_read_that_fails_its_crc_marks_the_volume_corrupted)
{
    two_volumes rig;
    ubi_volume *vol = rig.ubi->volume_slots[1];
    std::vector<u8> data(2000, 0x5e);
    ASSERT_EQ(ubi_start_update(rig.ubi, vol, (s64)data.size()), 0);
    ASSERT_EQ(ubi_more_update_data(rig.ubi, vol, data.data(), (int)data.size()), (int)data.size());
    const int pnum = vol->eba_tbl->entries[0].pnum;
    ASSERT_GE(pnum, 0);
    // Flips one bit of data byte 10 in the flash itself. The simulated read still succeeds, so
    // only the data CRC can notice the change.
    rig.flash.data[(size_t)pnum * rig.img.peb_bytes + (size_t)rig.img.data_off + 10] ^= 0x01;
    ubi_volume_desc *d = open_ok(1, UBI_OPEN_READ);
    std::vector<char> back(2000);
    EXPECT_EQ(ubi_leb_read(d, 0, back.data(), 0, 2000, 0), 0) << "no check: the bytes come back";
    seam_log_clear();
    // The last argument asks for the CRC check. The same read without it succeeds just above.
    EXPECT_EQ(ubi_leb_read(d, 0, back.data(), 0, 2000, 1), -EBADMSG);
    EXPECT_TRUE(ubitest::log_has("mark volume 1 as corrupted"));
    ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    EXPECT_EQ(vi.corrupted, 1);
    EXPECT_EQ(rig.vol_attr(1, "corrupted"), "1\n");
    ubi_close_volume(d);
}

TEST(ubi_upd, a_dynamic_update_leaves_erased_lebs_unmapped_and_size_zero_empties)
{
    two_volumes rig;
    ubi_volume *vol = rig.ubi->volume_slots[0];
    std::vector<u8> data(2 * 129024, 0xff);
    // The first LEB gets 5000 real bytes and the second stays all 0xff, which looks the same as
    // erased flash.
    memset(data.data(), 0x11, 5000);
    ASSERT_EQ(ubi_start_update(rig.ubi, vol, (s64)data.size()), 0);
    // The vector ends with the announced size, so the extra 999 bytes of the length must never be
    // read.
    EXPECT_EQ(ubi_more_update_data(rig.ubi, vol, data.data(), (int)data.size() + 999), (int)data.size())
        << "an over-long write takes only the announced rest";
    ubi_volume_desc *d = open_ok(0, UBI_OPEN_READ);
    EXPECT_EQ(ubi_is_mapped(d, 0), 1);
    EXPECT_EQ(ubi_is_mapped(d, 1), 0) << "an all-0xFF LEB is not written";
    ubi_close_volume(d);

    // An update of size 0 expects no data, so the start call itself finishes it: the old LEBs are
    // unmapped and the marker is cleared again.
    ASSERT_EQ(ubi_start_update(rig.ubi, vol, 0), 0);
    EXPECT_EQ(vol->updating, 0u);
    EXPECT_EQ(vol->upd_marker, 0u);
    d = open_ok(0, UBI_OPEN_READ);
    EXPECT_EQ(ubi_is_mapped(d, 0), 0);
    ubi_close_volume(d);
}

TEST(ubi_upd, an_abandoned_update_leaves_the_marker_across_an_attach)
{
    two_volumes rig;
    ubi_volume *vol = rig.ubi->volume_slots[0];
    std::vector<u8> data(129024, 0x22);
    // Three LEBs are announced and one is sent, so the call below returns 0 and the update stays
    // open.
    ASSERT_EQ(ubi_start_update(rig.ubi, vol, 3 * 129024), 0);
    ASSERT_EQ(ubi_more_update_data(rig.ubi, vol, data.data(), (int)data.size()), 0);
    vol->updating = 0; // the file was closed
    // Ending the update by hand skips the code that would free its buffer, so the test does that
    // and clears the pointer before the detach.
    kvfree(vol->update_buffer);
    vol->update_buffer = nullptr;
    ASSERT_EQ(ubi_detach_mtd_dev(0, 0), 0);
    ASSERT_EQ(rig.up(), 0);
    EXPECT_EQ(rig.vol_attr(0, "upd_marker"), "1\n");
    ubi_volume_desc *d = open_ok(0, UBI_OPEN_READ);
    char c;
    // The marker came back from the table on flash, so even one byte is refused until a new update
    // completes.
    EXPECT_EQ(ubi_leb_read(d, 0, &c, 0, 1, 0), -EBADF);
    ubi_close_volume(d);
}

TEST(ubi_upd, leb_changes_gather_the_whole_lebs_contents_first)
{
    two_volumes rig;
    ubi_volume *vol = rig.ubi->volume_slots[0];
    ubi_leb_change_request req{};
    req.lnum = 2;
    // 3000 is not a multiple of the 2048-byte I/O unit, so the final write needs padding.
    req.bytes = 3000;
    ASSERT_EQ(ubi_start_leb_change(rig.ubi, vol, &req), 0);
    std::vector<u8> data(3000, 0x44);
    const int writes = rig.flash.writes;
    EXPECT_EQ(ubi_more_leb_change_data(rig.ubi, vol, data.data(), 1000), 0);
    EXPECT_EQ(rig.flash.writes, writes) << "nothing reaches the flash before the last byte";
    // 2000 bytes are still missing after the first call, so that many of the 5000 offered are
    // taken, and the change is then written in one go.
    EXPECT_EQ(ubi_more_leb_change_data(rig.ubi, vol, data.data(), 5000), 2000);
    EXPECT_EQ(vol->changing_leb, 0u);
    ubi_volume_desc *d = open_ok(0, UBI_OPEN_READ);
    std::vector<char> back(4096);
    ASSERT_EQ(ubi_leb_read(d, 2, back.data(), 0, 4096, 0), 0);
    EXPECT_EQ(memcmp(back.data(), data.data(), 3000), 0);
    // The 3000 bytes were padded with 0xff to the next I/O unit, 4096, so the first byte after the
    // data reads as erased.
    EXPECT_EQ((u8)back[3000], 0xff);
    ubi_close_volume(d);
}

} // namespace
