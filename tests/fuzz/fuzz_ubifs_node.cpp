// Bytes as one node at the end of a LEB: the node check (with the length
// table of every type), the bounded dump, and, for data nodes that check,
// decompression by the node's compressor. Nothing is read past the LEB and
// only the checks' own errors come back.
#include "fuzz_crypto.h"
#include "fuzz_ubifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        fuzz_crypto_setup();
        if (ubifs_compressors_setup())
            abort();
        ready = true;
    }
    if (size < 2 || size > FUZZ_UBIFS_LEB)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    c->fanout = 8;
    (void)ubifs_test_sb_geometry(c);
    u8 flags = data[0];
    // The node is the last thing in the LEB: its bytes end where the LEB does.
    int avail = ALIGN(static_cast<int>(size - 1), 8);
    std::vector<u8> leb_tail(avail, 0xFF);
    memcpy(leb_tail.data(), data + 1, size - 1);
    if (flags & 1)
        fuzz_ubifs_fix_crc(leb_tail.data(), leb_tail.size());
    int offs = FUZZ_UBIFS_LEB - avail;
    if (avail < UBIFS_CH_SZ)
        return 0;
    int err = ubifs_node_check(c, leb_tail.data(), 5, offs, (flags & 2) ? 1 : 0, (flags & 4) ? 1 : 0);
    if (err && err != -EUCLEAN && err != -EINVAL)
        abort();
    ubifs_node_dump_bounded(c, leb_tail.data(), avail);
    auto *ch = reinterpret_cast<ubifs_ch *>(leb_tail.data());
    if (!err) {
        ubifs_node_dump(c, leb_tail.data());
        if (ch->node_type == UBIFS_DATA_NODE) {
            auto *dn = reinterpret_cast<ubifs_data_node *>(leb_tail.data());
            std::vector<u8> out(UBIFS_BLOCK_SIZE + 64, 0xA5);
            int out_len = UBIFS_BLOCK_SIZE;
            int dlen = static_cast<int>(le32_to_cpu(ch->len)) - UBIFS_DATA_NODE_SZ;
            (void)ubifs_data_decompress(c, dn->data, dlen, out.data(), &out_len, le16_to_cpu(dn->compr_type));
            for (int i = UBIFS_BLOCK_SIZE; i < UBIFS_BLOCK_SIZE + 64; i++)
                if (out[i] != 0xA5)
                    abort();
            if (out_len > UBIFS_BLOCK_SIZE)
                abort();
        }
    }
    return 0;
}
