// Arbitrary geometry and bytes through every LPT node unpacker: only
// -EINVAL comes back, nothing is read past the node, and an unpacked node
// packs back to the same fields. Then the bytes as the LPT area of a small
// volume through the read side, a scan of every LEB and the LPT self-checks
// and dump.
#include "fuzz_ubifs.h"
#include "seam/seam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    // Geometry from the first bytes: LEB size, LPT LEBs, LEB counts, model.
    c->leb_size = 15360 + (data[0] | (data[1] << 8)) * 8 % (262144 - 15360);
    c->lpt_lebs = 2 + data[2] % 30;
    c->leb_cnt = 17 + data[3] * 4;
    c->max_leb_cnt = c->leb_cnt + (data[4] & 0x7F) * 100;
    c->big_lpt = data[5] & 1;
    c->lsave_cnt = 1 + (data[5] >> 1) * 2;
    c->lpt_first = 5;
    c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
    c->main_first = c->lpt_last + 2;
    c->main_lebs = c->leb_cnt - c->main_first;
    if (c->main_lebs < 1)
        return 0;
    ubifs_lpt_geometry_calc(c);
    data += 6;
    size -= 6;
    auto node = [&](int sz) {
        std::vector<u8> b(sz, 0xFF);
        memcpy(b.data(), data, std::min<size_t>(size, sz));
        return b;
    };
    auto check = [](int err) {
        if (err && err != -EINVAL)
            abort();
    };
    {
        auto b = node(c->pnode_sz);
        ubifs_lpt_pnode p = {};
        int err = ubifs_lpt_unpack_pnode(c, b.data(), &p);
        check(err);
        if (!err) {
            std::vector<u8> again(c->pnode_sz);
            ubifs_lpt_pnode q = {};
            ubifs_lpt_pack_pnode(c, again.data(), &p);
            if (ubifs_lpt_unpack_pnode(c, again.data(), &q))
                abort();
            for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
                if (p.lprops[i].free != q.lprops[i].free || p.lprops[i].dirty != q.lprops[i].dirty)
                    abort();
        }
    }
    {
        // The node test of LPT garbage collection on the raw bytes.
        std::vector<u8> raw(data, data + size);
        if (ubifs_lpt_is_node(c, raw.data(), static_cast<int>(raw.size())) < 0)
            abort();
    }
    {
        auto b = node(c->nnode_sz);
        ubifs_lpt_nnode nn = {};
        check(ubifs_lpt_unpack_nnode(c, b.data(), &nn));
    }
    {
        auto b = node(c->ltab_sz);
        std::vector<ubifs_ltab_entry> ltab(c->lpt_lebs);
        int err = ubifs_lpt_unpack_ltab(c, b.data(), ltab.data());
        check(err);
        if (!err)
            for (auto &e : ltab)
                if (e.free < 0 || e.dirty < 0 || e.free + e.dirty > c->leb_size)
                    abort();
    }
    {
        auto b = node(c->lsave_sz);
        std::vector<int> lsave(c->lsave_cnt);
        int err = ubifs_lpt_unpack_lsave(c, b.data(), lsave.data());
        check(err);
        if (!err)
            for (int l : lsave)
                if (l < c->main_first || l >= c->max_leb_cnt)
                    abort();
    }
    // The tree walk over the same bytes as LPT LEBs.
    {
        fuzz_ubifs_fs t;
        ubifs_fs_info *tc = t.c;
        t.layout(false);
        for (int l = tc->lpt_first; l <= tc->lpt_last; l++) {
            size_t at = static_cast<size_t>(l - tc->lpt_first) * 4096;
            if (at < size)
                memcpy(t.vol.lebs[l].data(), data + at, std::min<size_t>(size - at, 4096));
            t.vol.mapped[l] = true;
        }
        tc->lpt_lnum = tc->lpt_first + (size & 1);
        tc->lpt_offs = static_cast<int>(size % 64);
        tc->ltab_lnum = tc->lpt_first;
        tc->ltab_offs = static_cast<int>(size % 128);
        int err = ubifs_lpt_setup(tc, 1, 0);
        check(err);
        if (!err) {
            err = ubifs_lpt_scan(
                tc, -1, tc->leb_cnt - 1,
                [](ubifs_fs_info *, const ubifs_leb_props *lp, int, void *) {
                    return lp->lnum & 1 ? LPT_SCAN_KEEP : LPT_SCAN_CONTINUE;
                },
                nullptr);
            if (err && err != -EINVAL && err != -ENOSPC)
                abort();
            if (ubifs_lprops_check_categories(tc))
                abort();
            // The self-checks over the same bytes: what was loaded is always
            // consistent, the walk of every LPT LEB stops inside it, and a
            // heap that stays sound never reports.
            seam_log_clear();
            tc->dbg->chk_lprops = 1;
            if (ubifs_lpt_check_cnodes(tc, reinterpret_cast<ubifs_lpt_cnode *>(tc->lpt_root), 0, 0))
                abort();
            err = ubifs_lpt_check_ltab(tc);
            if (err && err != -EINVAL)
                abort();
            if (strstr(seam_log(), "failed cat") || strstr(seam_log(), "not found in cat"))
                abort();
            ubifs_lpt_dump_lebs(tc);
            tc->dbg->chk_lprops = 0;
        }
        if (!t.vol.log.empty())
            abort();
    }
    return 0;
}
