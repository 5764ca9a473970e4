// A flash chip in host memory for the flash-stack tests: a master
// mtd_device with NOR-like (program clears bits) or NAND-like (whole pages,
// an OOB area, bad blocks) behaviour, a log of what its methods saw, and
// switches that make chosen calls fail. Header-only, so fuzz targets use it
// too. Tiers above MTD add geometries and switches here rather than writing
// their own device.
#pragma once
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "../seam/host_names.h"
#include <morvu/mtd/mtd.h>

struct ram_mtd_geometry {
    u8 type = mtd_type_nor;
    u64 size = 1 << 20;
    u32 erasesize = 64 << 10;
    u32 erasesize_minor = 0;
    u32 writesize = 1;
    u32 write_buffer_size = 64;
    u32 oobsize = 0;      // NAND-like only
    u32 oobavail = 0;
    u32 ecc_strength = 0; // 0: no ECC
    u32 ecc_step_size = 0;
    int subpage_shift = 0;
    u32 flags = mtd_flag_writable;
    // read_oob_fn/write_oob_fn instead of read_fn/write_fn.
    bool oob_methods = false;
    // A bad-block table: block_isbad_fn, block_markbad_fn, block_isreserved_fn.
    bool bad_block_methods = false;
    // point_fn/unpoint_fn: the whole array mapped directly.
    bool point = false;
    const mtd_oob_layout_ops *layout = nullptr;
};

struct ram_mtd {
    mtd_device mtd{};
    ram_mtd_geometry geo;
    std::string name;
    std::vector<u8> data, oob;
    std::set<u64> bad, reserved; // erase-block numbers

    // Switches: the n-th (1-based) write or erase fails with -EIO; reads
    // answer `read_bitflips` (or `read_error` when not 0) when they touch
    // block `error_block` (-1: every block).
    int fail_write_nth = 0, fail_erase_nth = 0;
    int fail_erase_error = -EIO; // what the failing erase returns
    s64 erase_stuck_at = -1;     // a byte an erase leaves at 0x00 (-1: none)
    u64 fail_erase_at = mtd_fail_addr_unknown; // failed_at reported, when known
    int read_bitflips = 0, read_error = 0;
    s64 error_block = -1;
    int markbad_error = 0;
    int get_device_error = 0;
    // Reads touching one of these blocks answer its value (corrected
    // flips, or -EUCLEAN / -EBADMSG), before the switches above.
    std::map<u64, int> block_answer;
    // Writes fail_write_nth .. fail_write_nth + fail_write_run - 1 fail;
    // erases likewise.
    int fail_write_run = 1;
    int fail_erase_run = 1;
    // Called before each program with its offset (a test's way in while an
    // operation runs).
    void (*on_program)(void *ctx, u64 to) = nullptr;
    void *on_program_ctx = nullptr;
    // A power cut: the cut_after-th program from now (1-based) is torn
    // half-way and every later program and erase is dropped.
    int cut_after = 0;
    int programs_since_arm = 0;
    bool power_cut = false;
    void arm_cut(int n)
    {
        cut_after = n;
        programs_since_arm = 0;
        power_cut = false;
    }
    // The torn program writes this many bytes of its range (-1: half).
    s64 torn_bytes = -1;
    // Returns the bytes a program may still write: len, a part, or 0.
    size_t cut_program(size_t len)
    {
        if (power_cut)
            return 0;
        if (!cut_after)
            return len;
        if (++programs_since_arm < cut_after)
            return len;
        power_cut = true;
        return torn_bytes >= 0 ? (size_t)torn_bytes : len / 2;
    }
    // Another power cut: programs land word by word (4 bytes); once
    // `cut_after_words` words landed (-1: never), the rest of that program
    // and every later program and erase is lost, and the calls still
    // report success.
    s64 cut_after_words = -1;
    u64 words_programmed = 0;
    bool power_off = false;

    // What the methods saw.
    int reads = 0, writes = 0, erases = 0, syncs = 0, gets = 0, puts = 0, markbads = 0;
    int locks = 0, unlocks = 0, points = 0, unpoints = 0;
    u64 last_read_from = 0, last_write_to = 0;
    size_t last_read_len = 0, last_write_len = 0;
    mtd_erase_request last_erase{};
    std::vector<mtd_erase_request> erase_log;

    static ram_mtd *of(mtd_device *m) { return static_cast<ram_mtd *>(m->driver_data); }

    explicit ram_mtd(const ram_mtd_geometry &g = {}, const char *n = "ram-flash") : geo(g), name(n)
    {
        data.assign(g.size, 0xff);
        if (g.oobsize)
            oob.assign(g.size / g.writesize * g.oobsize, 0xff);
        mtd.type = g.type;
        mtd.flags = g.flags;
        mtd.size = g.size;
        mtd.erasesize = g.erasesize;
        mtd.erasesize_minor = g.erasesize_minor;
        mtd.writesize = g.writesize;
        mtd.write_buffer_size = g.write_buffer_size;
        mtd.oobsize = g.oobsize;
        mtd.oobavail = g.oobavail;
        mtd.ecc_strength = g.ecc_strength;
        mtd.ecc_step_size = g.ecc_step_size;
        // As registration sets it: unregistered devices are read too.
        mtd.bitflip_threshold = g.ecc_strength;
        mtd.subpage_shift = g.subpage_shift;
        mtd.oob_layout = g.layout;
        mtd.name = name.c_str();
        mtd.driver_data = this;
        mtd.erase_fn = erase;
        if (g.oob_methods) {
            mtd.read_oob_fn = read_oob;
            mtd.write_oob_fn = write_oob;
        } else {
            mtd.read_fn = read;
            mtd.write_fn = write;
        }
        if (g.bad_block_methods) {
            mtd.block_isbad_fn = isbad;
            mtd.block_markbad_fn = markbad;
            mtd.block_isreserved_fn = isreserved;
        }
        if (g.point) {
            mtd.point_fn = point_fn;
            mtd.unpoint_fn = unpoint_fn;
        }
        mtd.sync_fn = sync;
        mtd.lock_fn = lock;
        mtd.unlock_fn = unlock;
        mtd.get_device_fn = get;
        mtd.put_device_fn = put;
    }
    ram_mtd(const ram_mtd &) = delete;
    ram_mtd &operator=(const ram_mtd &) = delete;

    u64 block_of(u64 ofs) const { return ofs / geo.erasesize; }

    // The answer of a read of [from, from + len).
    int read_answer(u64 from, size_t len)
    {
        reads++;
        last_read_from = from;
        last_read_len = len;
        if (!block_answer.empty()) {
            for (u64 b = block_of(from); b <= block_of(from + (len ? len - 1 : 0)); b++) {
                auto it = block_answer.find(b);
                if (it == block_answer.end())
                    continue;
                if (it->second == -EBADMSG)
                    mtd.ecc_counters.ecc_failures++;
                else if (it->second > 0)
                    mtd.ecc_counters.corrected_bits += (u32)it->second;
                return it->second;
            }
        }
        const bool hit = error_block < 0 || (block_of(from) <= (u64)error_block &&
                                             (u64)error_block <= block_of(from + (len ? len - 1 : 0)));
        if (!hit)
            return 0;
        if (read_error) {
            if (read_error == -EBADMSG)
                mtd.ecc_counters.ecc_failures++;
            else if (read_error == -EUCLEAN)
                mtd.ecc_counters.corrected_bits += (u32)read_bitflips;
            return read_error;
        }
        mtd.ecc_counters.corrected_bits += (u32)read_bitflips;
        return read_bitflips;
    }

    void program(u64 to, const u8 *buf, size_t len)
    {
        if (on_program)
            on_program(on_program_ctx, to);
        for (size_t i = 0; i < len; i++) {
            if (i % 4 == 0) {
                if (!power_off && cut_after_words >= 0 && words_programmed == (u64)cut_after_words)
                    power_off = true;
                if (power_off)
                    return;
                words_programmed++;
            }
            data[to + i] = geo.type == mtd_type_nand ? buf[i] : (u8)(data[to + i] & buf[i]);
        }
    }

    static int point_fn(mtd_device *m, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *)
    {
        ram_mtd *r = of(m);
        r->points++;
        *virt = r->data.data() + from;
        *retlen = len;
        return 0;
    }

    static int unpoint_fn(mtd_device *m, loff_t, u64)
    {
        of(m)->unpoints++;
        return 0;
    }

    static int read(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf)
    {
        ram_mtd *r = of(m);
        const int ret = r->read_answer((u64)from, len);
        if (ret < 0 && ret != -EUCLEAN && ret != -EBADMSG)
            return ret;
        memcpy(buf, r->data.data() + from, len);
        *retlen = len;
        return ret;
    }

    static int write(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf)
    {
        ram_mtd *r = of(m);
        r->writes++;
        r->last_write_to = (u64)to;
        r->last_write_len = len;
        if (r->fail_write_nth && r->writes >= r->fail_write_nth && r->writes < r->fail_write_nth + r->fail_write_run)
            return -EIO;
        r->program((u64)to, buf, r->cut_program(len));
        *retlen = len;
        return 0;
    }

    static int read_oob(mtd_device *m, loff_t from, mtd_oob_request *req)
    {
        ram_mtd *r = of(m);
        const int ret = r->read_answer((u64)from, req->data_len);
        if (ret < 0 && ret != -EUCLEAN && ret != -EBADMSG)
            return ret;
        if (req->data_buf) {
            memcpy(req->data_buf, r->data.data() + from, req->data_len);
            req->data_done = req->data_len;
        }
        if (req->oob_buf && req->oob_len) {
            const u64 first = (u64)from / r->geo.writesize * r->geo.oobsize + req->oob_offset;
            memcpy(req->oob_buf, r->oob.data() + first, req->oob_len);
            req->oob_done = req->oob_len;
        }
        return ret;
    }

    static int write_oob(mtd_device *m, loff_t to, mtd_oob_request *req)
    {
        ram_mtd *r = of(m);
        r->writes++;
        r->last_write_to = (u64)to;
        r->last_write_len = req->data_len;
        if (r->fail_write_nth && r->writes >= r->fail_write_nth && r->writes < r->fail_write_nth + r->fail_write_run)
            return -EIO;
        if (req->data_buf) {
            r->program((u64)to, req->data_buf, r->cut_program(req->data_len));
            req->data_done = req->data_len;
        }
        if (req->oob_buf && req->oob_len) {
            const u64 first = (u64)to / r->geo.writesize * r->geo.oobsize + req->oob_offset;
            memcpy(r->oob.data() + first, req->oob_buf, req->oob_len);
            req->oob_done = req->oob_len;
        }
        return 0;
    }

    // Refuses unaligned ranges, as a chip's erase does.
    static int erase(mtd_device *m, mtd_erase_request *req)
    {
        ram_mtd *r = of(m);
        r->erases++;
        r->last_erase = *req;
        r->erase_log.push_back(*req);
        if (req->start % r->geo.erasesize || req->length % r->geo.erasesize ||
            req->start + req->length > r->geo.size)
            return -EINVAL;
        if (r->fail_erase_nth && r->erases >= r->fail_erase_nth && r->erases < r->fail_erase_nth + r->fail_erase_run) {
            req->failed_at = r->fail_erase_at;
            return r->fail_erase_error;
        }
        if (r->cut_after_words >= 0 && r->words_programmed >= (u64)r->cut_after_words)
            r->power_off = true;
        if (r->power_cut || r->power_off)
            return 0;
        memset(r->data.data() + req->start, 0xff, req->length);
        if (r->erase_stuck_at >= 0 && (u64)r->erase_stuck_at >= req->start &&
            (u64)r->erase_stuck_at < req->start + req->length)
            r->data[(size_t)r->erase_stuck_at] = 0;
        if (!r->oob.empty()) {
            const u64 first = req->start / r->geo.writesize * r->geo.oobsize;
            memset(r->oob.data() + first, 0xff, req->length / r->geo.writesize * r->geo.oobsize);
        }
        return 0;
    }

    static int isbad(mtd_device *m, loff_t ofs) { return of(m)->bad.count(of(m)->block_of((u64)ofs)) ? 1 : 0; }
    static int isreserved(mtd_device *m, loff_t ofs)
    {
        return of(m)->reserved.count(of(m)->block_of((u64)ofs)) ? 1 : 0;
    }
    static int markbad(mtd_device *m, loff_t ofs)
    {
        ram_mtd *r = of(m);
        r->markbads++;
        if (r->markbad_error)
            return r->markbad_error;
        r->bad.insert(r->block_of((u64)ofs));
        return 0;
    }
    static void sync(mtd_device *m) { of(m)->syncs++; }
    static int lock(mtd_device *m, loff_t, u64)
    {
        of(m)->locks++;
        return 0;
    }
    static int unlock(mtd_device *m, loff_t, u64)
    {
        of(m)->unlocks++;
        return 0;
    }
    static int get(mtd_device *d)
    {
        ram_mtd *r = of(mtd_get_master(d));
        r->gets++;
        return r->get_device_error;
    }
    static void put(mtd_device *m) { of(m)->puts++; }
};
