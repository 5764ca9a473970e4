// Stand-ins for the self-checks and the power-cut emulation: every switch
// clear (tests may set them), the emulation passing straight to UBI.
#include "ubifs.h"

constinit ubifs_debug_info ubifs_dbg_global = {};

int ubifs_debug_state_alloc(ubifs_fs_info *c)
{
    c->dbg = &ubifs_dbg_global;
    return 0;
}

void ubifs_debug_state_free(ubifs_fs_info *c) { c->dbg = nullptr; }

bool ubifs_dbg_is_tst_rcvry(const ubifs_fs_info *) { return ubifs_dbg_global.tst_rcvry; }
bool ubifs_dbg_is_chk_lprops(const ubifs_fs_info *) { return ubifs_dbg_global.chk_lprops; }

int ubifs_emul_leb_write(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len)
{
    return ubi_leb_write(c->ubi_volume, lnum, buf, offs, len);
}

int ubifs_emul_leb_change(ubifs_fs_info *c, int lnum, const void *buf, int len)
{
    return ubi_leb_change(c->ubi_volume, lnum, buf, len);
}

int ubifs_emul_leb_unmap(ubifs_fs_info *c, int lnum) { return ubi_leb_unmap(c->ubi_volume, lnum); }

int ubifs_emul_leb_map(ubifs_fs_info *c, int lnum) { return ubi_leb_map(c->ubi_volume, lnum); }

bool ubifs_dbg_is_chk_gen(const ubifs_fs_info *) { return ubifs_dbg_global.chk_gen; }

int ubifs_check_tnc(ubifs_fs_info *, int) { return 0; }

bool ubifs_dbg_is_chk_index(const ubifs_fs_info *) { return ubifs_dbg_global.chk_index; }
