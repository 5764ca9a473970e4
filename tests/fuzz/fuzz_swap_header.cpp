// Arbitrary first pages of a swap area through the header checks: a page
// that passes describes an area that fits the page-table form, the device
// and the bad-page list, and a second check of the (now native) page agrees.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/swap_count.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    alignas(4) u8 page[4096] = {};
    u64 dev_pages;
    std::memcpy(&dev_pages, data, 8);
    dev_pages &= 0x3ffffff;
    const bool regular = data[8] & 1;
    std::memcpy(page, data + 9, size - 9 < sizeof(page) ? size - 9 : sizeof(page));
    // Most inputs should reach the checks past the signature.
    if (data[8] & 2)
        std::memcpy(page + SWAP_HEADER_MAGIC_OFF, "SWAPSPACE2", 10);
    swap_header_info info;
    const swap_header_fault f = swap_header_check(page, dev_pages, regular, &info);
    if (f != swap_header_fault::none)
        return 0;
    if (info.version != 1 || !info.last_page || !info.maxpages || info.maxpages > SWAP_AREA_MAX_PAGES)
        abort();
    if (info.maxpages != (info.last_page >= SWAP_AREA_MAX_PAGES ? SWAP_AREA_MAX_PAGES : info.last_page + 1) ||
        info.truncated != (info.last_page > SWAP_AREA_MAX_PAGES))
        abort();
    if (dev_pages && dev_pages < info.maxpages)
        abort();
    if (info.nr_badpages > SWAP_HEADER_BADPAGES_MAX || (regular && info.nr_badpages))
        abort();
    swap_header_info again;
    if (swap_header_check(page, dev_pages, regular, &again) != swap_header_fault::none ||
        again.maxpages != info.maxpages || again.last_page != info.last_page ||
        again.nr_badpages != info.nr_badpages || again.truncated != info.truncated)
        abort();
    return 0;
}
