// The linear-map addresses of page records: every record of a table maps
// to its own page and back, and the folded multiply gives the page
// number's address for every page a 32-bit map can hold.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/mm.h>

namespace {

// A table of records with the linear map where the kernel puts it; no
// byte of the pages is touched.
struct map_of {
    explicit map_of(size_t n) : pages(n), saved(mem_map), saved_offset(seam_page_offset)
    {
        mem_map = pages.data();
        seam_page_offset = 0xc0000000ul;
    }
    ~map_of()
    {
        mem_map = saved;
        seam_page_offset = saved_offset;
    }
    std::vector<page> pages;
    page *saved;
    unsigned long saved_offset;
};

TEST(page_address, maps_every_record_of_a_table_to_its_page_and_back)
{
    map_of m(1u << 17);
    const unsigned long base = PAGE_OFFSET;
    for (size_t i = 0; i < m.pages.size(); i++) {
        page *p = &m.pages[i];
        const unsigned long want = base + ((unsigned long)i << PAGE_SHIFT);
        ASSERT_EQ(reinterpret_cast<unsigned long>(page_address(p)), want) << "page " << i;
        ASSERT_EQ(page_to_pfn(p), i);
        // Any byte of the page finds the record again.
        ASSERT_EQ(virt_to_page(reinterpret_cast<void *>(want + PAGE_SIZE - 1)), p) << "page " << i;
    }
}

// Beyond any table the host can hold: the byte offset of every page number
// of a 4 GB map, through the multiply and the one shift.
TEST(page_address, folded_multiply_is_exact_for_every_page_number)
{
    for (unsigned long pfn = 0; pfn < (1ul << 20); pfn++) {
        const unsigned long bytes = pfn * sizeof(page);
        ASSERT_EQ((bytes * page_size_odd_inverse) << (PAGE_SHIFT - page_size_twos), pfn << PAGE_SHIFT) << pfn;
    }
    // The top page numbers of a 64-bit host's map wrap the same way.
    const unsigned long top = ~0ul >> PAGE_SHIFT;
    for (unsigned long pfn = top - 4096; pfn != top + 1; pfn++)
        ASSERT_EQ(((pfn * sizeof(page)) * page_size_odd_inverse) << (PAGE_SHIFT - page_size_twos), pfn << PAGE_SHIFT)
            << pfn;
}

} // namespace
