// The UBI kernel interface over fake_ubi_volume.
#include <cstddef>
#include <algorithm>
#include "fake_ubi.h"
#include <morvu/err.h>
#include <morvu/errno.h>

// Steps back from the embedded desc member to the volume that holds it, so desc must be the one
// handle() returned. offsetof keeps this right wherever the member sits in the struct.
fake_ubi_volume *fake_ubi_of(ubi_volume_desc *desc)
{
    return reinterpret_cast<fake_ubi_volume *>(reinterpret_cast<char *>(desc) - offsetof(fake_ubi_volume, desc));
}

namespace {

// The constructor gives lebs and mapped the same length, so this one check bounds both vectors.
bool lnum_ok(const fake_ubi_volume *v, int lnum) { return lnum >= 0 && lnum < v->leb_cnt(); }

// A changing call that the test asked to fail, or one after a cut.
int injected(fake_ubi_volume *v)
{
    // The cut comes first, so calls refused after it do not use up the fail_after countdown.
    if (v->cut)
        return -EIO;
    // With fail_after at 2 the first call lowers it to 1 and proceeds; the second reaches 0 and
    // fails. Zero then means disarmed, so later calls go through.
    if (v->fail_after > 0 && --v->fail_after == 0)
        return v->fail_err;
    return 0;
}

// True when this program is the one the power dies in.
bool cut_now(fake_ubi_volume *v)
{
    if (v->cut || !v->cut_at)
        return false;
    // Programs are counted only while a cut is armed. With cut_at at 3, the first two return false
    // and the third true.
    return ++v->programs == v->cut_at;
}

} // namespace

// Nothing here empties the list, so entries add up across calls.
std::vector<fake_ubi_open> fake_ubi_opens;

// No volume opens by number, name or path; each try is recorded.
ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int)
{
    fake_ubi_opens.push_back({fake_ubi_open::by_number, ubi_num, vol_id, ""});
    return ERR_PTR<ubi_volume_desc>(-ENODEV);
}
ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int)
{
    // An identifier the caller did not give is recorded as -1.
    fake_ubi_opens.push_back({fake_ubi_open::by_name, ubi_num, -1, name});
    return ERR_PTR<ubi_volume_desc>(-ENODEV);
}
ubi_volume_desc *ubi_open_volume_path(const char *path, int)
{
    fake_ubi_opens.push_back({fake_ubi_open::by_path, -1, -1, path});
    return ERR_PTR<ubi_volume_desc>(-ENODEV);
}
void ubi_close_volume(ubi_volume_desc *) {}
int ubi_get_device_info(int, ubi_device_info *) { return -ENODEV; }

void ubi_get_volume_info(ubi_volume_desc *desc, ubi_volume_info *vi)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    *vi = {};
    vi->ubi_num = v->ubi_num;
    vi->vol_id = v->vol_id;
    vi->leb_count = v->leb_cnt();
    vi->usable_leb_size = v->leb_size;
    vi->vol_type = v->vol_type;
    vi->name = "fake";
    vi->name_len = 4;
}

int ubi_leb_read(ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum) || offset < 0 || len < 0 || offset + len > v->leb_size)
        return -EINVAL;
    // Counts each read that passes the range check, including empty ones and those that end in
    // -EBADMSG.
    v->reads++;
    if (len)
        std::memcpy(buf, v->lebs[lnum].data() + offset, len);
    // Checked after the copy, so the caller has the data in buf along with the error.
    for (int l : v->ebadmsg_lebs)
        if (l == lnum)
            return -EBADMSG;
    return 0;
}

int ubi_leb_write(ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum) || offset < 0 || len < 0 || offset + len > v->leb_size || offset % v->min_io_size ||
        len % v->min_io_size)
        return -EINVAL;
    // Logged before any injected failure or erased-byte check, so the log also holds refused
    // writes; only calls with bad arguments are missing.
    v->log.push_back({fake_ubi_op::write, lnum, offset, len});
    if (int err = injected(v))
        return err;
    // Flash is programmed once between erasures.
    for (int i = 0; i < len; i++)
        if (v->lebs[lnum][offset + i] != 0xFF)
            return -EINVAL;
    // Comes after the erased-byte check, so a write refused there does not count towards cut_at.
    if (cut_now(v)) {
        // The prefix is clamped to between 0 and len. With cut_prefix 100 and len 2048, 100 bytes
        // are new and the rest stay 0xFF, yet the LEB counts as mapped.
        std::memcpy(v->lebs[lnum].data() + offset, buf, std::min(len, std::max(0, v->cut_prefix)));
        v->mapped[lnum] = true;
        v->cut = true;
        return -EIO;
    }
    std::memcpy(v->lebs[lnum].data() + offset, buf, len);
    v->mapped[lnum] = true;
    return 0;
}

int ubi_leb_change(ubi_volume_desc *desc, int lnum, const void *buf, int len)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum) || len < 0 || len > v->leb_size || len % v->min_io_size)
        return -EINVAL;
    v->log.push_back({fake_ubi_op::change, lnum, 0, len});
    if (int err = injected(v))
        return err;
    // An atomic change cut short leaves the old contents.
    if (cut_now(v)) {
        // Returning before the fill keeps both the old bytes and the mapped flag.
        v->cut = true;
        return -EIO;
    }
    // The whole LEB is erased first, so bytes past len read as 0xFF instead of old data. A len of
    // 0 leaves an empty but mapped LEB.
    std::fill(v->lebs[lnum].begin(), v->lebs[lnum].end(), 0xFF);
    if (len)
        std::memcpy(v->lebs[lnum].data(), buf, len);
    v->mapped[lnum] = true;
    return 0;
}

int ubi_leb_unmap(ubi_volume_desc *desc, int lnum)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum))
        return -EINVAL;
    v->log.push_back({fake_ubi_op::unmap, lnum, 0, 0});
    if (int err = injected(v))
        return err;
    // Filling with 0xFF makes reads return erased bytes and lets ubi_leb_write program the LEB
    // again.
    std::fill(v->lebs[lnum].begin(), v->lebs[lnum].end(), 0xFF);
    v->mapped[lnum] = false;
    return 0;
}

int ubi_leb_map(ubi_volume_desc *desc, int lnum)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum))
        return -EINVAL;
    // Refused before logging, as nothing would change.
    if (v->mapped[lnum])
        return -EBADMSG;
    v->log.push_back({fake_ubi_op::map, lnum, 0, 0});
    if (int err = injected(v))
        return err;
    // No fill is needed: the constructor, load_image and ubi_leb_unmap leave an unmapped LEB all
    // 0xFF.
    v->mapped[lnum] = true;
    return 0;
}

int ubi_is_mapped(ubi_volume_desc *desc, int lnum)
{
    fake_ubi_volume *v = fake_ubi_of(desc);
    if (!lnum_ok(v, lnum))
        return -EINVAL;
    return v->mapped[lnum] ? 1 : 0;
}

// Writes land in the vectors at once, so there is nothing to flush.
int ubi_sync(int) { return 0; }
