// Dumps of nodes, LEBs, znodes, LEB properties, totals, budgets and the
// LPT geometry for error paths; they never change state. Every line is
// printed at error level.
#include "ubifs.h"
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/hex.h>
#include <morvu/sched.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/stat.h>

namespace {

// The pid goes into the first and last line of longer dumps, so that dumps by different tasks can
// be told apart in the log.
int dump_pid() { return task_pid_nr(get_current()); }

// The number comes from a node that may be corrupt, so any other value gets a name too instead of
// being an error. The other name functions here work the same way.
const char *group_type_name(int type)
{
    switch (type) {
    case UBIFS_NO_NODE_GROUP: return "no node group";
    case UBIFS_IN_NODE_GROUP: return "in node group";
    case UBIFS_LAST_OF_NODE_GROUP: return "last of node group";
    default: return "unknown";
    }
}

const char *key_hash_name(int h)
{
    switch (h) {
    case UBIFS_KEY_HASH_R5: return "R5";
    case UBIFS_KEY_HASH_TEST: return "test";
    default: return "unknown/invalid name hash";
    }
}

const char *key_fmt_name(int f) { return f == UBIFS_SIMPLE_KEY_FMT ? "simple" : "unknown/invalid format"; }

// The smallest number of bytes a node of the type must have before its
// own fields can be read.
int fixed_size(int type)
{
    // Types not listed, among them UBIFS_CS_NODE, need just the common header, since
    // ubifs_node_dump_bounded reads nothing beyond it for them.
    switch (type) {
    case UBIFS_PAD_NODE: return UBIFS_PAD_NODE_SZ;
    case UBIFS_SB_NODE: return UBIFS_SB_NODE_SZ;
    case UBIFS_MST_NODE: return UBIFS_MST_NODE_SZ;
    case UBIFS_REF_NODE: return UBIFS_REF_NODE_SZ;
    case UBIFS_INO_NODE: return UBIFS_INO_NODE_SZ;
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: return UBIFS_DENT_NODE_SZ;
    case UBIFS_DATA_NODE: return UBIFS_DATA_NODE_SZ;
    case UBIFS_TRUN_NODE: return UBIFS_TRUN_NODE_SZ;
    case UBIFS_IDX_NODE: return UBIFS_IDX_NODE_SZ;
    case UBIFS_ORPH_NODE: return UBIFS_ORPH_NODE_SZ;
    default: return UBIFS_CH_SZ;
    }
}

// Reads the fields without a length check; ubifs_node_dump_bounded has already made sure that a
// whole superblock node is there. The same holds for dump_mst and dump_ino.
void dump_sb(const ubifs_sb_node *sup)
{
    u32 flags = le32_to_cpu(sup->flags);
    pr_err("\tkey_hash       %d (%s)\n", sup->key_hash, key_hash_name(sup->key_hash));
    pr_err("\tkey_fmt        %d (%s)\n", sup->key_fmt, key_fmt_name(sup->key_fmt));
    pr_err("\tflags          %#x\n", flags);
    // The double negation turns the masked bit into 0 or 1, whatever its position in the word.
    pr_err("\tbig_lpt        %u\n", !!(flags & UBIFS_FLG_BIGLPT));
    pr_err("\tspace_fixup    %u\n", !!(flags & UBIFS_FLG_SPACE_FIXUP));
    pr_err("\tmin_io_size    %u\n", le32_to_cpu(sup->min_io_size));
    pr_err("\tleb_size       %u\n", le32_to_cpu(sup->leb_size));
    pr_err("\tleb_cnt        %u\n", le32_to_cpu(sup->leb_cnt));
    pr_err("\tmax_leb_cnt    %u\n", le32_to_cpu(sup->max_leb_cnt));
    pr_err("\tmax_bud_bytes  %llu\n", (unsigned long long)le64_to_cpu(sup->max_bud_bytes));
    pr_err("\tlog_lebs       %u\n", le32_to_cpu(sup->log_lebs));
    pr_err("\tlpt_lebs       %u\n", le32_to_cpu(sup->lpt_lebs));
    pr_err("\torph_lebs      %u\n", le32_to_cpu(sup->orph_lebs));
    pr_err("\tjhead_cnt      %u\n", le32_to_cpu(sup->jhead_cnt));
    pr_err("\tfanout         %u\n", le32_to_cpu(sup->fanout));
    pr_err("\tlsave_cnt      %u\n", le32_to_cpu(sup->lsave_cnt));
    pr_err("\tdefault_compr  %u\n", (unsigned)le16_to_cpu(sup->default_compr));
    pr_err("\trp_size        %llu\n", (unsigned long long)le64_to_cpu(sup->rp_size));
    pr_err("\trp_uid         %u\n", le32_to_cpu(sup->rp_uid));
    pr_err("\trp_gid         %u\n", le32_to_cpu(sup->rp_gid));
    pr_err("\tfmt_version    %u\n", le32_to_cpu(sup->fmt_version));
    pr_err("\ttime_gran      %u\n", le32_to_cpu(sup->time_gran));
    pr_err("\tUUID           %pUB\n", sup->uuid);
}

// Shows the fields that master_fill sets during a commit, and also some it leaves alone, such as
// highest_inum, gc_lnum and leb_cnt.
void dump_mst(const ubifs_mst_node *mst)
{
    pr_err("\thighest_inum   %llu\n", (unsigned long long)le64_to_cpu(mst->highest_inum));
    pr_err("\tcommit number  %llu\n", (unsigned long long)le64_to_cpu(mst->cmt_no));
    pr_err("\tflags          %#x\n", le32_to_cpu(mst->flags));
    pr_err("\tlog_lnum       %u\n", le32_to_cpu(mst->log_lnum));
    pr_err("\troot_lnum      %u\n", le32_to_cpu(mst->root_lnum));
    pr_err("\troot_offs      %u\n", le32_to_cpu(mst->root_offs));
    pr_err("\troot_len       %u\n", le32_to_cpu(mst->root_len));
    pr_err("\tgc_lnum        %u\n", le32_to_cpu(mst->gc_lnum));
    pr_err("\tihead_lnum     %u\n", le32_to_cpu(mst->ihead_lnum));
    pr_err("\tihead_offs     %u\n", le32_to_cpu(mst->ihead_offs));
    pr_err("\tindex_size     %llu\n", (unsigned long long)le64_to_cpu(mst->index_size));
    pr_err("\tlpt_lnum       %u\n", le32_to_cpu(mst->lpt_lnum));
    pr_err("\tlpt_offs       %u\n", le32_to_cpu(mst->lpt_offs));
    pr_err("\tnhead_lnum     %u\n", le32_to_cpu(mst->nhead_lnum));
    pr_err("\tnhead_offs     %u\n", le32_to_cpu(mst->nhead_offs));
    pr_err("\tltab_lnum      %u\n", le32_to_cpu(mst->ltab_lnum));
    pr_err("\tltab_offs      %u\n", le32_to_cpu(mst->ltab_offs));
    pr_err("\tlsave_lnum     %u\n", le32_to_cpu(mst->lsave_lnum));
    pr_err("\tlsave_offs     %u\n", le32_to_cpu(mst->lsave_offs));
    pr_err("\tlscan_lnum     %u\n", le32_to_cpu(mst->lscan_lnum));
    pr_err("\tleb_cnt        %u\n", le32_to_cpu(mst->leb_cnt));
    pr_err("\tempty_lebs     %u\n", le32_to_cpu(mst->empty_lebs));
    pr_err("\tidx_lebs       %u\n", le32_to_cpu(mst->idx_lebs));
    pr_err("\ttotal_free     %llu\n", (unsigned long long)le64_to_cpu(mst->total_free));
    pr_err("\ttotal_dirty    %llu\n", (unsigned long long)le64_to_cpu(mst->total_dirty));
    pr_err("\ttotal_used     %llu\n", (unsigned long long)le64_to_cpu(mst->total_used));
    pr_err("\ttotal_dead     %llu\n", (unsigned long long)le64_to_cpu(mst->total_dead));
    pr_err("\ttotal_dark     %llu\n", (unsigned long long)le64_to_cpu(mst->total_dark));
}

// Prints the fixed part of the inode node; of the data that may follow, just the length is shown.
void dump_ino(const ubifs_fs_info *c, const ubifs_ino_node *ino)
{
    char kbuf[48];
    ubifs_key key;
    key_read(ino->key, &key);
    pr_err("\tkey            %s\n", ubifs_format_key(c, &key, kbuf, sizeof(kbuf)));
    pr_err("\tcreat_sqnum    %llu\n", (unsigned long long)le64_to_cpu(ino->creat_sqnum));
    pr_err("\tsize           %llu\n", (unsigned long long)le64_to_cpu(ino->size));
    pr_err("\tnlink          %u\n", le32_to_cpu(ino->nlink));
    pr_err("\tatime          %lld.%u\n", (long long)le64_to_cpu(ino->atime_sec), le32_to_cpu(ino->atime_nsec));
    pr_err("\tmtime          %lld.%u\n", (long long)le64_to_cpu(ino->mtime_sec), le32_to_cpu(ino->mtime_nsec));
    pr_err("\tctime          %lld.%u\n", (long long)le64_to_cpu(ino->ctime_sec), le32_to_cpu(ino->ctime_nsec));
    pr_err("\tuid            %u\n", le32_to_cpu(ino->uid));
    pr_err("\tgid            %u\n", le32_to_cpu(ino->gid));
    // Printed in decimal, so a regular file with octal mode 100644 appears as 33188.
    pr_err("\tmode           %u\n", le32_to_cpu(ino->mode));
    pr_err("\tflags          %#x\n", le32_to_cpu(ino->flags));
    pr_err("\txattr_cnt      %u\n", le32_to_cpu(ino->xattr_cnt));
    pr_err("\txattr_size     %u\n", le32_to_cpu(ino->xattr_size));
    pr_err("\txattr_names    %u\n", le32_to_cpu(ino->xattr_names));
    pr_err("\tcompr_type     %#x\n", (unsigned)le16_to_cpu(ino->compr_type));
    pr_err("\tdata len       %u\n", le32_to_cpu(ino->data_len));
}

// Here limit is the number of bytes at hand, not the smaller of that and the node's length as in
// the other dump functions.
void dump_dent(const ubifs_fs_info *c, const ubifs_dent_node *dent, int limit)
{
    char kbuf[48];
    ubifs_key key;
    key_read(dent->key, &key);
    int nlen = le16_to_cpu(dent->nlen);
    pr_err("\tkey            %s\n", ubifs_format_key(c, &key, kbuf, sizeof(kbuf)));
    pr_err("\tinum           %llu\n", (unsigned long long)le64_to_cpu(dent->inum));
    pr_err("\ttype           %d\n", dent->type);
    pr_err("\tnlen           %d\n", nlen);
    // Tested before the copy because the name goes into a stack buffer of UBIFS_MAX_NLEN + 1
    // bytes. With nlen within the limit, the closing zero still fits.
    if (nlen > UBIFS_MAX_NLEN) {
        pr_err("\tname           (bad name length, not printing, bad or corrupted node)\n");
        return;
    }
    char name[UBIFS_MAX_NLEN + 1];
    int room = limit - UBIFS_DENT_NODE_SZ;
    int n = 0;
    // Stops at the recorded length, at the end of the bytes at hand or at a zero byte, whichever
    // comes first.
    for (; n < nlen && n < room && dent->name[n]; n++) {
        char ch = static_cast<char>(dent->name[n]);
        // Bytes outside printable ASCII become a question mark so they cannot upset the log. A
        // byte of 0x80 or more fails one of the two tests whether char is signed (it is negative)
        // or unsigned (it is above 0x7F).
        name[n] = ch >= 0x20 && ch < 0x7F ? ch : '?';
    }
    name[n] = 0;
    pr_err("\tname           %s\n", name);
}

void dump_data(const ubifs_fs_info *c, const ubifs_data_node *dn, int len, int limit)
{
    char kbuf[48];
    ubifs_key key;
    key_read(dn->key, &key);
    // Derived from the length in the header, so it can be negative in a corrupt node; then the
    // number is printed but no bytes are.
    int dlen = len - UBIFS_DATA_NODE_SZ;
    pr_err("\tkey            %s\n", ubifs_format_key(c, &key, kbuf, sizeof(kbuf)));
    pr_err("\tsize           %u\n", le32_to_cpu(dn->size));
    pr_err("\tcompr_typ      %d\n", (int)le16_to_cpu(dn->compr_type));
    pr_err("\tdata size      %d\n", dlen);
    pr_err("\tdata:\n");
    // If the header promises 4000 data bytes and just 100 are at hand, the size line says 4000 and
    // 100 bytes are dumped.
    int shown = min(dlen, limit - UBIFS_DATA_NODE_SZ);
    if (shown > 0)
        print_hex_dump(KERN_ERR, "\t", HEXDUMP_PREFIX_OFFSET, 32, 1, dn->data, shown, false);
}

void dump_idx(const ubifs_fs_info *c, const ubifs_idx_node *idx, int limit)
{
    char kbuf[48];
    int child_cnt = le16_to_cpu(idx->child_cnt);
    // key_len may still be 0 when a node is dumped; the length of a simple key then stands in, as
    // the branch size would otherwise be too small.
    int klen = c->key_len ? c->key_len : UBIFS_SK_LEN;
    int bsz = UBIFS_BRANCH_SZ + klen + c->hash_len;
    pr_err("\tchild_cnt      %d\n", child_cnt);
    pr_err("\tlevel          %d\n", (int)le16_to_cpu(idx->level));
    pr_err("\tBranches:\n");
    for (int i = 0; i < child_cnt; i++) {
        // Stops at the first branch that would not fit whole. If limit is one byte short of three
        // branches, two are printed, whatever child_cnt says.
        if (UBIFS_IDX_NODE_SZ + (i + 1) * bsz > limit)
            break;
        const ubifs_branch *br = reinterpret_cast<const ubifs_branch *>(idx->branches + i * bsz);
        ubifs_key key;
        key_read(br->key, &key);
        pr_err("\t%d: LEB %d:%d len %d key %s\n", i, (int)le32_to_cpu(br->lnum), (int)le32_to_cpu(br->offs),
               (int)le32_to_cpu(br->len), ubifs_format_key(c, &key, kbuf, sizeof(kbuf)));
    }
}

// cmt_no carries two values: the commit number and, in its top bit, the mark of the last node.
// They are separated before printing.
void dump_orph(const ubifs_orph_node *orph, int len, int limit)
{
    unsigned long long cmt = le64_to_cpu(orph->cmt_no);
    pr_err("\tcommit number  %llu\n", cmt & ~UBIFS_LAST_ORPH_FLAG);
    pr_err("\tlast node flag %llu\n", cmt >> 63);
    // The node has no count field; the number follows from its length. With 24 bytes after the
    // fixed part there are 24 / 8 = 3 inode numbers. The loop below also stops where the bytes at
    // hand end.
    int n = (len - UBIFS_ORPH_NODE_SZ) / 8;
    pr_err("\t%d orphan inode numbers:\n", n);
    for (int i = 0; i < n && UBIFS_ORPH_NODE_SZ + (i + 1) * 8 <= limit; i++)
        pr_err("\t  ino %llu\n", (unsigned long long)le64_to_cpu(orph->inos[i]));
}

} // namespace

const char *ubifs_get_key_name(int type)
{
    switch (type) {
    case UBIFS_INO_KEY: return "inode";
    case UBIFS_DATA_KEY: return "data";
    case UBIFS_DENT_KEY: return "direntry";
    case UBIFS_XENT_KEY: return "xentry";
    case UBIFS_TRUN_KEY: return "truncate";
    default: return "unknown/invalid key";
    }
}

// Takes the type of a directory entry; ubifs_inode_dump uses it for its listing.
const char *ubifs_get_type_name(int type)
{
    switch (type) {
    case UBIFS_ITYPE_REG: return "file";
    case UBIFS_ITYPE_DIR: return "dir";
    case UBIFS_ITYPE_LNK: return "symlink";
    case UBIFS_ITYPE_BLK: return "blkdev";
    case UBIFS_ITYPE_CHR: return "char dev";
    case UBIFS_ITYPE_FIFO: return "fifo";
    case UBIFS_ITYPE_SOCK: return "socket";
    default: return "unknown/invalid type";
    }
}

const char *ubifs_dbg_ntype(int type)
{
    // The node type is the index, so the order of the names matters. The assertion below catches a
    // changed count but not two swapped names, and the bound in the return statement has to change
    // along with it.
    static constexpr const char *names[] = {
        "inode node",      "data node",      "direntry node",  "xentry node", "truncate node",
        "padding node",    "superblock node", "master node",   "reference node", "indexing node",
        "commit start node", "orphan node",  "auth node",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == 13);
    return type >= 0 && type < 13 ? names[type] : "unknown node";
}

const char *ubifs_dbg_jhead(int jhead)
{
    switch (jhead) {
    case UBIFS_GC_HEAD: return "0 (GC)";
    case UBIFS_BASE_HEAD: return "1 (base)";
    case UBIFS_DATA_HEAD: return "2 (data)";
    default: return "unknown journal head";
    }
}

// Writes the key as text into the caller's buffer and returns that buffer, so the call can stand
// directly among the arguments of a print. Two keys in one print need two buffers.
const char *ubifs_format_key(const ubifs_fs_info *c, const ubifs_key *key, char *buffer, int len)
{
    int n;
    // With an unknown format the key's bits cannot be interpreted, so none of the key accessors is
    // called.
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        n = snprintf(buffer, len, "bad key format %d", c->key_fmt);
    } else {
        int type = key_type(key);
        unsigned long inum = key_inum(key);
        switch (type) {
        case UBIFS_INO_KEY:
        case UBIFS_TRUN_KEY:
            n = snprintf(buffer, len, "(%lu, %s)", inum, ubifs_get_key_name(type));
            break;
        case UBIFS_DATA_KEY:
            n = snprintf(buffer, len, "(%lu, %s, %u)", inum, ubifs_get_key_name(type), key_block(key));
            break;
        case UBIFS_DENT_KEY:
        case UBIFS_XENT_KEY:
            n = snprintf(buffer, len, "(%lu, %s, %#08x)", inum, ubifs_get_key_name(type), key_hash(key));
            break;
        default:
            // The type is not one of the known ones, so the two raw words are shown instead of
            // fields taken from them.
            n = snprintf(buffer, len, "(bad key type: %#08x, %#08x)", key->u32s[0], key->u32s[1]);
            break;
        }
    }
    // snprintf returns the length the full text would need. With a 48-byte buffer a result of 50
    // means the text was cut, and the assertion reports it.
    ubifs_assert(const_cast<ubifs_fs_info *>(c), n > 0 && n < len);
    return buffer;
}

// For callers that have a whole node in memory but no separate size: the size is taken from the
// node's header. The memory must reach at least that far, and at least over the fixed part of its
// type. If the size of the buffer is known, ubifs_node_dump_bounded is the one to call.
void ubifs_node_dump(const ubifs_fs_info *c, const void *node)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(node);
    // Capped before the cast, because a length such as 0xFFFFFFFF would turn into a negative int.
    int len = static_cast<int>(min<u32>(le32_to_cpu(ch->len), 0x7FFFFFFF));
    // Without the magic number the length means nothing, so just the common header is offered for
    // dumping.
    ubifs_node_dump_bounded(c, node, le32_to_cpu(ch->magic) == UBIFS_MAGIC_WORD ? max(len, fixed_size(ch->node_type))
                                                                                 : UBIFS_CH_SZ);
}

// Prints the common header, then the fields of the type, reading no further than avail bytes.
// avail must not exceed what the buffer really holds.
void ubifs_node_dump_bounded(const ubifs_fs_info *c, const void *node, int avail)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(node);
    // The size is tested first because reading the magic already needs the bytes of the header.
    if (avail < UBIFS_CH_SZ || le32_to_cpu(ch->magic) != UBIFS_MAGIC_WORD) {
        pr_err("Not a node, first %zu bytes:", (size_t)UBIFS_CH_SZ);
        print_hex_dump(KERN_ERR, "", HEXDUMP_PREFIX_OFFSET, 32, 1, node, min(avail, UBIFS_CH_SZ), true);
        return;
    }
    int type = ch->node_type;
    int len = static_cast<int>(min<u32>(le32_to_cpu(ch->len), 0x7FFFFFFF));
    pr_err("\tmagic          %#x\n", le32_to_cpu(ch->magic));
    pr_err("\tcrc            %#x\n", le32_to_cpu(ch->crc));
    pr_err("\tnode_type      %d (%s)\n", type, ubifs_dbg_ntype(type));
    pr_err("\tgroup_type     %d (%s)\n", ch->group_type, group_type_name(ch->group_type));
    pr_err("\tsqnum          %llu\n", (unsigned long long)le64_to_cpu(ch->sqnum));
    pr_err("\tlen            %u\n", le32_to_cpu(ch->len));
    // The fields of the type only as far as the bytes at hand reach.
    if (fixed_size(type) > avail)
        return;
    // A node may claim more than is at hand, or the buffer may go on after the node. With len 200
    // and avail 120 the limit is 120; with len 80 and avail 120 it is 80.
    int limit = min(len, avail);
    switch (type) {
    case UBIFS_PAD_NODE:
        pr_err("\tpad_len        %u\n", le32_to_cpu(static_cast<const ubifs_pad_node *>(node)->pad_len));
        break;
    case UBIFS_SB_NODE: dump_sb(static_cast<const ubifs_sb_node *>(node)); break;
    case UBIFS_MST_NODE: dump_mst(static_cast<const ubifs_mst_node *>(node)); break;
    case UBIFS_REF_NODE: {
        const ubifs_ref_node *ref = static_cast<const ubifs_ref_node *>(node);
        pr_err("\tlnum           %u\n", le32_to_cpu(ref->lnum));
        pr_err("\toffs           %u\n", le32_to_cpu(ref->offs));
        pr_err("\tjhead          %u\n", le32_to_cpu(ref->jhead));
        break;
    }
    case UBIFS_INO_NODE: dump_ino(c, static_cast<const ubifs_ino_node *>(node)); break;
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: dump_dent(c, static_cast<const ubifs_dent_node *>(node), avail); break;
    case UBIFS_DATA_NODE: dump_data(c, static_cast<const ubifs_data_node *>(node), len, limit); break;
    case UBIFS_TRUN_NODE: {
        const ubifs_trun_node *trun = static_cast<const ubifs_trun_node *>(node);
        pr_err("\tinum           %u\n", le32_to_cpu(trun->inum));
        pr_err("\told_size       %llu\n", (unsigned long long)le64_to_cpu(trun->old_size));
        pr_err("\tnew_size       %llu\n", (unsigned long long)le64_to_cpu(trun->new_size));
        break;
    }
    case UBIFS_IDX_NODE: dump_idx(c, static_cast<const ubifs_idx_node *>(node), limit); break;
    // Has no fields besides the common header, so it gets its own case to keep it from being
    // reported as not recognized.
    case UBIFS_CS_NODE: break;
    case UBIFS_ORPH_NODE: dump_orph(static_cast<const ubifs_orph_node *>(node), len, limit); break;
    default: pr_err("node type %d was not recognized\n", type); break;
    }
}

// Scans the LEB from offset 0 and dumps each node found. It allocates memory and may sleep, so it
// cannot be called from atomic context.
void ubifs_leb_dump(const ubifs_fs_info *c, int lnum)
{
    pr_err("(pid %d) start dumping LEB %d\n", dump_pid(), lnum);
    // A LEB can be too large for one physically contiguous allocation; kvzalloc can fall back to
    // virtually mapped memory, which is why kvfree has to release it.
    void *buf = kvzalloc(c->leb_size, GFP_KERNEL);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
        return;
    }
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        ubifs_err(c, "scan error %d", (int)PTR_ERR(sleb));
        goto out;
    }
    pr_err("LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
    {
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            // A LEB can hold many nodes and printing is slow, so other tasks get a chance to run
            // between nodes.
            cond_resched();
            pr_err("Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
            ubifs_node_dump(c, snod->node);
        }
    }
    pr_err("(pid %d) finish dumping LEB %d\n", dump_pid(), lnum);
    // The scan result was built on buf, so it is released before the buffer.
    ubifs_scan_free(sleb);
out:
    kvfree(buf);
}

// A znode does not know its own place on flash; that is stored in the parent's branch pointing to
// it, or in c->zroot for the root. The first line therefore combines data of both.
void ubifs_znode_dump(const ubifs_fs_info *c, const znode *zn)
{
    char kbuf[48];
    // A corrupt slot number names no branch of the parent: no position.
    static const zbranch nowhere = {{}, {nullptr}, -1, -1, -1};
    const zbranch *zbr = &c->zroot;
    if (zn->parent) {
        // Uses the smaller of child count and fanout, so that a corrupt child count in the parent
        // does not widen the range accepted for iip.
        int slots = zn->parent->child_cnt < c->fanout ? zn->parent->child_cnt : c->fanout;
        zbr = zn->iip >= 0 && zn->iip < slots ? &zn->parent->zbranch[zn->iip] : &nowhere;
    }
    pr_err("znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n", zn, zbr->lnum, zbr->offs,
           zbr->len, zn->parent, zn->iip, zn->level, zn->child_cnt, zn->flags);
    // With an impossible count the branch array cannot be walked; the line above has already shown
    // the bad value.
    if (zn->child_cnt <= 0 || zn->child_cnt > c->fanout)
        return;
    pr_err("zbranches:\n");
    for (int n = 0; n < zn->child_cnt; n++) {
        const zbranch *b = &zn->zbranch[n];
        ubifs_format_key(c, &b->key, kbuf, sizeof(kbuf));
        // Above level 0 a branch leads to another znode; at level 0 it leads to a leaf node, whose
        // cached copy is shown instead.
        if (zn->level > 0)
            pr_err("\t%d: znode %p LEB %d:%d len %d key %s\n", n, b->znode, b->lnum, b->offs, b->len, kbuf);
        else
            pr_err("\t%d: LNC %p LEB %d:%d len %d key %s\n", n, b->leaf, b->lnum, b->offs, b->len, kbuf);
    }
}

// Prints one line per LEB, put together from several pieces: sizes and flags first, then in
// brackets the category and the part the LEB plays at the moment. It takes no lock, so the bud
// tree must not change meanwhile.
void ubifs_dump_leb_props(const ubifs_fs_info *c, const ubifs_leb_props *lp)
{
    static constexpr const char *cat_names[] = {"not categorized", "dirty", "dirty index", "free",
                                               "empty", "freeable", "freeable index"};
    int spc = lp->free + lp->dirty, dark = 0, dead = 0;
    // Space below the dead watermark counts wholly as dead. With dead_wm 2048, free 500 and dirty
    // 700, the sum is 1200, so dead is 1200 and dark stays 0. From the watermark on, dead is 0 and
    // the dark part is calculated.
    if (spc < c->dead_wm)
        dead = spc;
    else
        dark = ubifs_calc_dark_space(c, spc);
    // The category number is the index into cat_names; the mask may let through more values than
    // there are names, hence the test on the next line.
    int cat = lp->flags & LPROPS_CAT_MASK;
    const char *cname = cat < 7 ? cat_names[cat] : "unknown";
    // Index LEBs leave out dark, dead and the count of nodes that fit. Taken overrides the
    // category name; dirty index and freeable index keep theirs, and other categories show as
    // plain index.
    if (lp->flags & LPROPS_INDEX) {
        pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum, lp->free, lp->dirty,
               c->leb_size - spc, spc, lp->flags);
        if (lp->flags & LPROPS_TAKEN)
            cname = "index, taken";
        else if (cat != LPROPS_DIRTY_IDX && cat != LPROPS_FRDI_IDX)
            cname = "index";
    } else {
        // The count of nodes that fit is free plus dirty space divided by the largest node size,
        // rounded down, so it is the number of largest nodes.
        pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d flags "
               "%#-4x (",
               lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ,
               lp->flags);
        if (lp->flags & LPROPS_TAKEN)
            cname = "taken";
    }
    pr_cont("%s", cname);
    // The journal heads may not be allocated yet; then neither they nor the buds are looked at.
    if (c->journal_heads) {
        bool head = false;
        for (int i = 0; i < c->jhead_cnt; i++) {
            if (c->journal_heads[i].wbuf.lnum == lp->lnum) {
                pr_cont(", jhead %s", ubifs_dbg_jhead(i));
                head = true;
            }
        }
        // The buds are searched only if no head is writing to this LEB, so that a LEB in use by a
        // head is not named twice.
        if (!head) {
            rb_node *rb = c->buds.rb_node;
            while (rb) {
                ubifs_bud_record *bud = rb_entry(rb, ubifs_bud_record, rb);
                if (lp->lnum == bud->lnum) {
                    pr_cont(", bud of jhead %s", ubifs_dbg_jhead(bud->jhead));
                    break;
                }
                // The tree is ordered by LEB number, so one path from the root is enough.
                rb = lp->lnum < bud->lnum ? rb->rb_left : rb->rb_right;
            }
        }
    }
    if (lp->lnum == c->gc_lnum)
        pr_cont(", GC LEB");
    pr_cont(")\n");
}

void ubifs_dump_lprops_totals(const ubifs_lprops_stats *lst)
{
    pr_err("(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", dump_pid(), lst->empty_lebs, lst->idx_lebs);
    pr_err("\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs, lst->total_free,
           lst->total_dirty);
    pr_err("\ttotal_used %lld, total_dark %lld, total_dead %lld\n", lst->total_used, lst->total_dark,
           lst->total_dead);
}

// Prints the numbers in bi, which may be a copy. The details of the whole file system follow only
// when bi is the live budget inside c, because they would not belong to the moment of a copy.
void ubifs_dump_budget_info(const ubifs_fs_info *c, const ubifs_budget_info *bi)
{
    // The data sum leaves out index growth and the total includes it: with data 100, dd 20 and
    // index 30 the line shows 120 and 150.
    pr_err("(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", dump_pid(),
           bi->data_growth + bi->dd_growth, bi->data_growth + bi->dd_growth + bi->idx_growth);
    pr_err("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", bi->data_growth, bi->dd_growth,
           bi->idx_growth);
    pr_err("\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs, bi->old_idx_sz,
           bi->uncommitted_idx);
    pr_err("\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget, bi->dent_budget);
    pr_err("\tnospace %u, nospace_rp %u\n", bi->nospace, bi->nospace_rp);
    pr_err("\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
    if (bi != &c->bi)
        return;
    // The parameter is const, but ubifs_free_space_nolock takes a pointer that is not.
    auto *fs = const_cast<ubifs_fs_info *>(c);
    pr_err("\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt, c->calc_idx_sz, c->idx_gc_cnt);
    pr_err("\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", static_cast<long>(atomic_read(&c->dirty_pg_cnt)),
           static_cast<long>(atomic_read(&c->dirty_zn_cnt)), static_cast<long>(atomic_read(&c->clean_zn_cnt)));
    pr_err("\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
    if (c->journal_heads)
        for (int i = 0; i < c->jhead_cnt; i++)
            pr_err("\tjhead %s\t LEB %d\n", ubifs_dbg_jhead(i), c->journal_heads[i].wbuf.lnum);
    for (rb_node *rb = rb_first(&c->buds); rb; rb = rb_next(rb))
        pr_err("\tbud LEB %d\n", rb_entry(rb, ubifs_bud_record, rb)->lnum);
    // A list head that was not set up yet has a null next pointer, and walking it would follow
    // that null. The same test protects the idx_gc list below.
    if (c->old_buds.next) {
        ubifs_bud_record *bud;
        list_for_each_entry(bud, &c->old_buds, list)
            pr_err("\told bud LEB %d\n", bud->lnum);
    }
    if (c->idx_gc.next) {
        ubifs_gc_idx_record *idx;
        list_for_each_entry(idx, &c->idx_gc, list)
            pr_err("\tGC'ed idx LEB %d unmap %d\n", idx->lnum, idx->unmap);
    }
    pr_err("\tcommit state %d\n", c->cmt_state);
    pr_err("Budgeting predictions:\n");
    // Recalculated from the live state at the time of the dump, so these values show what
    // budgeting would work with now.
    pr_err("\tavailable: %lld, outstanding %lld, free %lld\n", ubifs_calc_available_space(c, c->bi.min_idx_lebs),
           c->bi.data_growth + c->bi.dd_growth, ubifs_free_space_nolock(fs));
}

// Sizes, counts and bit widths come first, then the places on flash, then the table of LPT LEBs.
// The place of lsave is printed for the big LPT model only.
void ubifs_dump_lpt_geometry(const ubifs_fs_info *c)
{
    pr_err("(pid %d) dumping LPT information\n", dump_pid());
    pr_err("\tlpt_sz:        %lld\n", c->lpt_sz);
    pr_err("\tpnode_sz:      %d\n", c->pnode_sz);
    pr_err("\tnnode_sz:      %d\n", c->nnode_sz);
    pr_err("\tltab_sz:       %d\n", c->ltab_sz);
    pr_err("\tlsave_sz:      %d\n", c->lsave_sz);
    pr_err("\tbig_lpt:       %d\n", c->big_lpt);
    pr_err("\tlpt_hght:      %d\n", c->lpt_hght);
    pr_err("\tpnode_cnt:     %d\n", c->pnode_cnt);
    pr_err("\tnnode_cnt:     %d\n", c->nnode_cnt);
    pr_err("\tdirty_pn_cnt:  %d\n", c->dirty_pn_cnt);
    pr_err("\tdirty_nn_cnt:  %d\n", c->dirty_nn_cnt);
    pr_err("\tlsave_cnt:     %d\n", c->lsave_cnt);
    pr_err("\tspace_bits:    %d\n", c->space_bits);
    pr_err("\tlpt_lnum_bits: %d\n", c->lpt_lnum_bits);
    pr_err("\tlpt_offs_bits: %d\n", c->lpt_offs_bits);
    pr_err("\tlpt_spc_bits:  %d\n", c->lpt_spc_bits);
    pr_err("\tpcnt_bits:     %d\n", c->pcnt_bits);
    pr_err("\tlnum_bits:     %d\n", c->lnum_bits);
    pr_err("\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
    pr_err("\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
    pr_err("\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
    if (c->big_lpt)
        pr_err("\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
    // The table may not be loaded yet. It is indexed from 0, so lpt_first is added: with lpt_first
    // 7, entry 2 describes LEB 9.
    if (c->ltab)
        for (int i = 0; i < c->lpt_lebs; i++)
            pr_err("\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
                   c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
}

// Parent and slot come from the caller and are printed as given, not checked against the pnode, so
// a mismatch can be seen in the output.
void ubifs_dump_lpt_pnode(const ubifs_fs_info *, const ubifs_lpt_pnode *pnode, const ubifs_lpt_nnode *parent, int iip)
{
    pr_err("(pid %d) dumping pnode:\n", dump_pid());
    pr_err("\taddress %zx parent %zx cnext %zx\n", reinterpret_cast<size_t>(pnode), reinterpret_cast<size_t>(parent),
           reinterpret_cast<size_t>(pnode->cnext));
    pr_err("\tflags %lu iip %d level %d num %d\n", pnode->flags, iip, pnode->level, pnode->num);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        const ubifs_leb_props *lp = &pnode->lprops[i];
        pr_err("\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
    }
}

// Covers the main area, from main_first up to but not including leb_cnt: with 10 and 100, LEBs 10
// to 99. The totals come first so they can be compared with the single lines.
void ubifs_dump_all_leb_props(ubifs_fs_info *c)
{
    pr_err("(pid %d) start dumping LEB properties\n", dump_pid());
    ubifs_dump_lprops_totals(&c->lst);
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        ubifs_leb_props lp;
        // One unreadable entry is reported and skipped, because the remaining LEBs are still
        // useful in a dump.
        if (ubifs_lprops_read_one(c, lnum, &lp)) {
            ubifs_err(c, "cannot read lprops for LEB %d", lnum);
            continue;
        }
        ubifs_dump_leb_props(c, &lp);
    }
    pr_err("(pid %d) finish dumping LEB properties\n", dump_pid());
}

// Prints the heap in array order. The index and the stored hpos stand side by side, so an entry
// whose recorded position disagrees with its slot stands out.
void ubifs_dump_lprops_heap(const ubifs_fs_info *, const ubifs_lprops_heap *heap, int cat)
{
    pr_err("(pid %d) start dumping heap cat %d (%d elements)\n", dump_pid(), cat, heap->cnt);
    for (int i = 0; i < heap->cnt; i++) {
        const ubifs_leb_props *lp = heap->arr[i];
        pr_err("\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lp->lnum, lp->hpos, lp->free, lp->dirty,
               lp->flags);
    }
    pr_err("(pid %d) finish dumping heap\n", dump_pid());
}

// Prints the znodes in memory level by level; branches whose child is not loaded appear just as
// lines of their parent. Without a root znode, only the start and end lines are printed.
void ubifs_tnc_dump(const ubifs_fs_info *c)
{
    auto *fs = const_cast<ubifs_fs_info *>(c);
    pr_err("\n");
    pr_err("(pid %d) start dumping TNC tree\n", dump_pid());
    if (c->zroot.znode) {
        // No znode has level -1, so the first one prints a heading; after that a heading appears
        // each time the walk reaches another level.
        int level = -1;
        for (znode *zn = ubifs_znode_levelorder_next(fs, c->zroot.znode, nullptr); zn;
             zn = ubifs_znode_levelorder_next(fs, c->zroot.znode, zn)) {
            if (zn->level != level) {
                level = zn->level;
                pr_err("== Level %d ==\n", level);
            }
            ubifs_znode_dump(c, zn);
        }
    }
    pr_err("(pid %d) finish dumping TNC tree\n", dump_pid());
}

// Prints the VFS fields, then the UBIFS ones, and for a directory also its entries. The listing
// looks entries up in the TNC, so it may read from flash and sleep.
void ubifs_inode_dump(ubifs_fs_info *c, const inode *in)
{
    const struct ubifs_inode *ui = ubifs_inode(const_cast<inode *>(in));
    pr_err("Dump in-memory inode:");
    pr_err("\tinode          %lu\n", in->i_ino);
    pr_err("\tsize           %llu\n", static_cast<unsigned long long>(in->i_size));
    pr_err("\tnlink          %u\n", in->i_nlink);
    // Owner and group are shown as the initial user namespace sees them, whatever namespace the
    // current task is in.
    pr_err("\tuid            %u\n", from_kuid(&init_user_ns, in->i_uid));
    pr_err("\tgid            %u\n", from_kgid(&init_user_ns, in->i_gid));
    pr_err("\tatime          %u.%u\n", static_cast<unsigned>(in->i_atime.tv_sec),
           static_cast<unsigned>(in->i_atime.tv_nsec));
    pr_err("\tmtime          %u.%u\n", static_cast<unsigned>(in->i_mtime.tv_sec),
           static_cast<unsigned>(in->i_mtime.tv_nsec));
    pr_err("\tctime          %u.%u\n", static_cast<unsigned>(in->i_ctime.tv_sec),
           static_cast<unsigned>(in->i_ctime.tv_nsec));
    pr_err("\tcreat_sqnum    %llu\n", ui->creat_sqnum);
    pr_err("\txattr_size     %u\n", ui->xattr_size);
    pr_err("\txattr_cnt      %u\n", ui->xattr_cnt);
    pr_err("\txattr_names    %u\n", ui->xattr_names);
    pr_err("\tdirty          %u\n", ui->dirty);
    pr_err("\txattr          %u\n", ui->xattr);
    pr_err("\tbulk_read      %u\n", ui->bulk_read);
    pr_err("\tsynced_i_size  %llu\n", static_cast<unsigned long long>(ui->synced_i_size));
    pr_err("\tui_size        %llu\n", static_cast<unsigned long long>(ui->ui_size));
    pr_err("\tflags          %d\n", ui->flags);
    pr_err("\tcompr_type     %d\n", ui->compr_type);
    pr_err("\tlast_page_read %lu\n", static_cast<unsigned long>(ui->last_page_read));
    pr_err("\tread_in_a_row  %lu\n", static_cast<unsigned long>(ui->read_in_a_row));
    pr_err("\tdata_len       %d\n", ui->data_len);
    if (!S_ISDIR(in->i_mode))
        return;
    pr_err("List of directory entries:\n");
    // The caller must not hold tnc_mutex when the directory listing starts.
    ubifs_assert(c, !mutex_is_locked(&c->tnc_mutex));
    ubifs_key key;
    lowest_dent_key(&key, static_cast<u32>(in->i_ino));
    ubifs_dent_node *prev = nullptr;
    // Starts at 2 because the entries for the directory itself and its parent are not stored on
    // flash and are not listed here.
    for (int count = 2;; count++) {
        // Key and name together mark the position, since two names in a directory can have the
        // same hash. The first call passes an empty name and the lowest entry key of this inode.
        ubifs_dent_node *dent = ubifs_tnc_entry_after(c, &key, prev ? reinterpret_cast<const char *>(prev->name) : "",
                                                      prev ? le16_to_cpu(prev->nlen) : 0);
        if (IS_ERR(dent)) {
            // -ENOENT is the normal end of the directory. Other errors are printed, and they end
            // the listing too.
            if (PTR_ERR(dent) != -ENOENT)
                pr_err("\terror %ld\n", PTR_ERR(dent));
            break;
        }
        pr_err("\t%d: inode %llu, type %s, len %d\n", count, static_cast<unsigned long long>(le64_to_cpu(dent->inum)),
               ubifs_get_type_name(dent->type), le16_to_cpu(dent->nlen));
        // The previous entry can be freed only now, because its name was an argument of the lookup
        // just done. The new entry takes its place and is kept for the next round.
        kfree(prev);
        prev = dent;
        key_read(dent->key, &key);
    }
    // Frees the last entry found; for an empty directory prev is null and kfree does nothing.
    kfree(prev);
}
