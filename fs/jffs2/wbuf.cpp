// Flash access of JFFS2; for now the space-accounting sanity check that
// every list move runs.
#include "nodelist.h"

void jffs2_accounting_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size
                   != c->sector_size) {
        JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
                    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
                    c->sector_size);
        BUG();
    }
    if (c->free_size + c->dirty_size + c->used_size + c->erasing_size + c->bad_size + c->wasted_size
            + c->unchecked_size
        != c->flash_size) {
        JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + unchecked "
                    "%#08x != total %#08x.\n",
                    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
                    c->unchecked_size, c->flash_size);
        BUG();
    }
}
