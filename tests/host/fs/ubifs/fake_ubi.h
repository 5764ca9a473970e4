// A UBI volume in host memory for the flash file system's tests: LEBs with
// mapped flags, the write rules of the flash (whole minimum I/O units, onto
// erased bytes only), atomic change, injected -EBADMSG reads and write
// failures, and a log of every call that changes the volume.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "../../seam/host_names.h"
#include <morvu/mtd/ubi.h>

struct fake_ubi_op {
    enum kind { write, change, unmap, map } op;
    int lnum;
    int offs;
    int len;
    bool operator==(const fake_ubi_op &o) const
    {
        return op == o.op && lnum == o.lnum && offs == o.offs && len == o.len;
    }
};

struct fake_ubi_volume {
    ubi_volume_desc desc{};
    int leb_size = 126976;
    int min_io_size = 2048;
    int max_write_size = 2048;
    int leb_start_offset = 4096;
    int ubi_num = 0;
    int vol_id = 0;
    int vol_type = UBI_VOL_DYNAMIC;
    std::vector<std::vector<u8>> lebs;
    std::vector<bool> mapped;
    std::vector<fake_ubi_op> log;
    // Reads of these LEBs return -EBADMSG (the data is still delivered).
    std::vector<int> ebadmsg_lebs;
    // The n-th changing call from now fails with fail_err (0: none); a
    // change that fails leaves the old contents.
    int fail_after = 0;
    int fail_err = -EIO;
    int reads = 0;
    // Power cut: the cut_at-th program (write or atomic change) from now
    // writes only cut_prefix bytes of its data (a change writes nothing),
    // and every later change is refused as if the power were gone.
    long programs = 0;
    long cut_at = 0;
    int cut_prefix = 0;
    bool cut = false;
    // The bytes of every LEB, as a new instance would read them.
    std::vector<u8> image() const
    {
        std::vector<u8> out;
        for (const auto &l : lebs)
            out.insert(out.end(), l.begin(), l.end());
        return out;
    }

    fake_ubi_volume(int leb_cnt, int leb_size_, int min_io, int max_write)
        : leb_size(leb_size_), min_io_size(min_io), max_write_size(max_write),
          lebs(leb_cnt, std::vector<u8>(leb_size_, 0xFF)), mapped(leb_cnt, false)
    {
    }

    // The LEBs of an image as mkfs.ubifs writes it: an all-0xFF LEB is
    // left unmapped.
    void load_image(const std::vector<u8> &img)
    {
        for (size_t l = 0; l < lebs.size() && l * leb_size < img.size(); l++) {
            size_t n = std::min<size_t>(leb_size, img.size() - l * leb_size);
            std::memcpy(lebs[l].data(), img.data() + l * leb_size, n);
            bool erased = true;
            for (u8 b : lebs[l])
                if (b != 0xFF) {
                    erased = false;
                    break;
                }
            mapped[l] = !erased;
        }
    }

    int leb_cnt() const { return static_cast<int>(lebs.size()); }
    ubi_volume_desc *handle() { return &desc; }
};

// A volume open by number, name or path that the fake refused.
struct fake_ubi_open {
    enum kind { by_number, by_name, by_path } how;
    int ubi_num;
    int vol_id;
    std::string text;
    bool operator==(const fake_ubi_open &o) const
    {
        return how == o.how && ubi_num == o.ubi_num && vol_id == o.vol_id && text == o.text;
    }
};
extern std::vector<fake_ubi_open> fake_ubi_opens;

// The volume behind a descriptor handed out by handle().
fake_ubi_volume *fake_ubi_of(ubi_volume_desc *desc);
