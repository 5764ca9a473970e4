// Crypto tests that need real pages: the fixture memory map for work areas
// and scatterlists, and scatterlists of any layout over it.
#pragma once
#include "crypto_fixture.h"
#include <morvu/page_alloc.h>

// Instances built by lookups go at the end of each test, users first.
inline void crypto_drop_instances()
{
    for (;;) {
        crypto_alg *victim = nullptr, *q;
        down_read(&crypto_alg_sem);
        list_for_each_entry(q, &crypto_alg_list, list) {
            if ((q->flags & CRYPTO_ALG_INSTANCE) && list_empty(&q->users)) {
                victim = q;
                break;
            }
        }
        up_read(&crypto_alg_sem);
        if (!victim)
            break;
        crypto_unregister_instance(crypto_alg_instance(victim));
        crypto_drain_work();
    }
}

class CryptoPages : public CryptoTest {
protected:
    void SetUp() override
    {
        mem.setup(64);
        CryptoTest::SetUp();
        pages_ = pa_pages_in_use();
    }
    void TearDown() override
    {
        CryptoTest::TearDown();
        EXPECT_EQ(pa_pages_in_use(), pages_);
    }
    pa_memory mem;
    long pages_ = 0;
};

// A scatterlist whose entries sit at chosen offsets in page blocks of their
// own, so entries never touch and may cross pages.
struct sg_buf {
    struct piece {
        unsigned int offset, len;
    };
    std::vector<sg_entry> ents;
    std::vector<page *> blocks;
    std::vector<unsigned int> orders;
    std::vector<piece> pieces;
    size_t total = 0;

    explicit sg_buf(const std::vector<piece> &layout) : ents(layout.size() ? layout.size() : 1), pieces(layout)
    {
        sg_init_table(ents.data(), (unsigned int)ents.size());
        for (size_t i = 0; i < layout.size(); i++) {
            unsigned int order = get_order(layout[i].offset + layout[i].len);
            page *p = alloc_pages(GFP_KERNEL, order);
            EXPECT_NE(p, nullptr);
            blocks.push_back(p);
            orders.push_back(order);
            memset(page_address(p), 0xee, PAGE_SIZE << order);
            sg_set_page(&ents[i], p, layout[i].len, layout[i].offset);
            total += layout[i].len;
        }
    }
    ~sg_buf()
    {
        for (size_t i = 0; i < blocks.size(); i++)
            __free_pages(blocks[i], orders[i]);
    }
    sg_buf(const sg_buf &) = delete;
    sg_buf &operator=(const sg_buf &) = delete;

    sg_entry *sg() { return ents.data(); }
    u8 *at(size_t i) { return static_cast<u8 *>(page_address(blocks[i])) + pieces[i].offset; }
    void fill(const u8 *data)
    {
        for (size_t i = 0, pos = 0; i < pieces.size(); pos += pieces[i].len, i++)
            memcpy(at(i), data + pos, pieces[i].len);
    }
    std::vector<u8> read()
    {
        std::vector<u8> out;
        for (size_t i = 0; i < pieces.size(); i++)
            out.insert(out.end(), at(i), at(i) + pieces[i].len);
        return out;
    }
};

// One entry over len bytes at offset in a block of its own.
inline std::vector<sg_buf::piece> one_piece(unsigned int len, unsigned int offset = 0) { return {{offset, len}}; }
