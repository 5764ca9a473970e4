/*
 * Checks the bounce buffer itself: its boot option, its reservation and release, the copying
 * between a buffer and its slots, and the search for free slots. Slots are 2 KB and grouped in
 * segments of 128; swiotlb_free_runs holds, for each free slot, how many free slots follow from it
 * up to the segment's end or the next reservation. Most tests boot memory with a chosen slot
 * count, map and unmap through the fixture's helpers, and then compare slot numbers, run counts
 * and bytes. Some set swiotlb_next to decide where the next search starts. The last test runs a
 * random sequence against its own record of who owns each slot.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "dma/dma_fixture.h"
#include "support/in_child.h"
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include "support/device_fixture.h"

namespace {

// slots_before is the count in place before parsing, so that a value which leaves the count alone
// can be told from one that sets it.
struct option_case {
    const char *value;
    unsigned long slots_before;
    unsigned long slots;
    int mode;
};

// The option's value grammar: [count][,][force|noforce].
class SwiotlbOption : public ::testing::TestWithParam<option_case> {};

// The count and mode are globals, so they are reset on both sides to keep one case from leaking
// into the next. The value is copied because the parser is handed a writable buffer.
TEST_P(SwiotlbOption, sets_count_and_mode)
{
    const option_case &c = GetParam();
    swiotlb_state_reset();
    io_tlb_nslabs = c.slots_before;
    char buf[64];
    strcpy(buf, c.value);
    EXPECT_EQ(swiotlb_early_option(buf), 0);
    EXPECT_EQ(io_tlb_nslabs, c.slots);
    EXPECT_EQ(swiotlb_mode, c.mode);
    swiotlb_state_reset();
}

TEST(SwiotlbOptionBare, without_value_changes_nothing)
{
    swiotlb_state_reset();
    EXPECT_EQ(swiotlb_early_option(nullptr), 0);
    EXPECT_EQ(io_tlb_nslabs, 0ul);
    EXPECT_EQ(swiotlb_mode, SWIOTLB_NORMAL);
}

// Counts round up to a whole segment of 128, so 1000 becomes 1024. The usual prefixes apply: 0x100
// is 256, and 010 is octal 8, which rounds to 128. A count too large for 32 bits stays at
// 0xffffffff. "noforce" replaces even a preset count with 1, "force" keeps it, and an unknown word
// such as "forced" changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Values, SwiotlbOption,
    ::testing::Values(option_case{"1000", 0, 1024, SWIOTLB_NORMAL}, option_case{"0", 5, 0, SWIOTLB_NORMAL},
                      option_case{"65536,force", 0, 65536, SWIOTLB_FORCE},
                      option_case{"noforce", 4096, 1, SWIOTLB_NO_FORCE},
                      option_case{"0x100", 0, 256, SWIOTLB_NORMAL}, option_case{"010", 0, 128, SWIOTLB_NORMAL},
                      option_case{"force", 777, 777, SWIOTLB_FORCE}, option_case{"256,bogus", 0, 256, SWIOTLB_NORMAL},
                      option_case{"forced", 3, 3, SWIOTLB_NORMAL},
                      option_case{"99999999999", 0, 0xffffffffu, SWIOTLB_NORMAL}));

// Memory is not booted here: each test that needs slots boots its own amount first. The device
// gets a 32-bit mask, so its reach does not interfere with the slot tests.
class Swiotlb : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_device_init(&dev, "nic0");
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = mask;
    }
    // Mapped and allocated size are the same here, and the direction copies both ways. A null
    // device stands for the fixture's own.
    phys_addr_t map(size_t size, phys_addr_t orig, device *d = nullptr, unsigned long attrs = 0)
    {
        return swiotlb_tbl_map_single(d ? d : &dev, orig, size, size, DMA_DIR_BIDIRECTIONAL, attrs);
    }
    // Size and device must be those of the map call, since the number of slots to free is worked
    // out from what is passed in.
    void unmap(phys_addr_t tlb, size_t size, device *d = nullptr)
    {
        swiotlb_tbl_unmap(d ? d : &dev, tlb, size, size, DMA_DIR_BIDIRECTIONAL, 0);
    }
    dma_memory mem;
    device dev{};
    u64 mask = 0xffffffffull;
};

// A slot count of 0 asks for the default, 32768 slots of 2 KB. Each segment starts with a run of
// 128 that counts down to 1 at its last slot, so slots 0 and 128 both read 128, and 127 and 32767
// both read 1.
TEST_F(Swiotlb, default_buffer_is_64mb_and_reported_only_when_kept)
{
    mem.boot(128, 0);
    EXPECT_EQ(io_tlb_nslabs, 32768ul);
    EXPECT_EQ(swiotlb_end - swiotlb_start, 64u << 20);
    EXPECT_EQ(swiotlb_start % PAGE_SIZE, 0u);
    EXPECT_EQ(swiotlb_max_segment(), 64u << 20);
    EXPECT_EQ(swiotlb_nr_tbl(), 32768ul);
    for (unsigned long i : {0ul, 1ul, 127ul, 128ul, 32767ul})
        EXPECT_EQ(swiotlb_free_runs[i], 128 - i % 128) << i;
    EXPECT_EQ(swiotlb_runs_check(), "");
    EXPECT_EQ(dma_boot_log, "");

    // This flag is what makes the boot check keep the buffer. The mapped range is logged at this
    // point, not at reservation.
    swiotlb_platform_enable = 1;
    EXPECT_EQ(swiotlb_boot_check(), 0);
    char line[96];
    snprintf(line, sizeof(line), "software IO TLB: mapped [mem 0x%08x-0x%08x] (64MB)", swiotlb_start, swiotlb_end);
    EXPECT_TRUE(log_has(line)) << seam_log();
    EXPECT_TRUE(swiotlb_active());
}

TEST_F(Swiotlb, release_gives_buffer_and_arrays_to_page_allocator_silently)
{
    mem.boot(32, 4096);
    long before = pa_pages_in_use();
    unsigned long ram = _totalram_pages;
    EXPECT_EQ(swiotlb_boot_check(), 0);
    // 8 MB of slots plus two 16 KB arrays.
    unsigned long pages = (8u << 20) / PAGE_SIZE + 2 * 4;
    // That is 2048 + 8 = 2056 pages. They join the RAM total, while the count of pages in use
    // stays the same, because they go straight to the free pages.
    EXPECT_EQ(_totalram_pages - ram, pages);
    EXPECT_EQ(pa_pages_in_use(), before);
    EXPECT_FALSE(swiotlb_active());
    EXPECT_EQ(io_tlb_nslabs, 0ul);
    EXPECT_EQ(swiotlb_max_segment(), 0u);
    EXPECT_EQ(seam_log(), std::string());
}

// Forced mode keeps the buffer without the platform asking for it. The reported segment is then 1
// instead of the 2 MB that 1024 slots occupy.
TEST_F(Swiotlb, force_keeps_buffer_and_reports_segment_of_one)
{
    mem.boot(32, 1024, SWIOTLB_FORCE);
    EXPECT_EQ(swiotlb_max_segment(), 1u);
    EXPECT_EQ(swiotlb_boot_check(), 0);
    EXPECT_TRUE(swiotlb_active());
    EXPECT_TRUE(log_has("software IO TLB: mapped"));
}

// A count of 0 means the 64 MB default. 0x200000 slots of 2048 bytes make exactly 4 GB, which is 0
// in 32 bits, and 0xffffffff slots wrap as well. A failed reservation leaves a slot count of 0 for
// later callers.
TEST_F(Swiotlb, buffer_that_cannot_be_reserved_is_reported)
{
    // 64 MB does not fit 32 MB of memory; a count whose size wraps 32 bits
    // is refused rather than reserved small.
    for (unsigned long slots : {0ul, 0x200000ul, 0xfffffffful}) {
        dma_memory small;
        small.boot(32, slots);
        EXPECT_NE(dma_boot_log.find("software IO TLB: Cannot allocate buffer"), std::string::npos) << slots;
        EXPECT_TRUE(swiotlb_no_memory);
        EXPECT_EQ(swiotlb_nr_tbl(), 0ul);
        EXPECT_EQ(swiotlb_max_segment(), 0u);
    }
}

// In both cases the room kept free is the mask plus one. A buffer may begin that far into its
// first slots, and the data behind it must still end within the 128 slots.
TEST_F(Swiotlb, max_map_size_leaves_room_for_alignment)
{
    EXPECT_EQ(swiotlb_max_map_size(&dev), 262144u);
    device_dma_parameters parms = {};
    dev.dma_parms = &parms;
    EXPECT_EQ(swiotlb_max_map_size(&dev), 262144u);
    parms.min_align_mask = 0xfff;
    EXPECT_EQ(swiotlb_max_map_size(&dev), 262144u - 4096);
    parms.min_align_mask = 0x7ff;
    EXPECT_EQ(swiotlb_max_map_size(&dev), 262144u - 2048);
}

// Walks one mapping through both sync targets and both one-way directions, changing one side each
// time so that a wrong copy shows up.
TEST_F(Swiotlb, copies_in_on_map_and_back_on_unmap_by_direction)
{
    mem.boot(32, 1024);
    const phys_addr_t src = 20u << 20;
    memset(va(src), 0x5a, 3000);
    // The copy in happens even for FROM_DEVICE, so bytes the device leaves untouched still hold
    // their old values when the whole range is copied back.
    phys_addr_t tlb = swiotlb_tbl_map_single(&dev, src, 3000, 3000, DMA_DIR_FROM_DEVICE, 0);
    ASSERT_NE(tlb, IO_TLB_INVALID_ADDR);
    EXPECT_TRUE(is_swiotlb_buffer(tlb));
    EXPECT_EQ(memcmp(va(tlb), va(src), 3000), 0); // copied whatever the direction
    memset(va(tlb), 0xa5, 3000);
    swiotlb_tbl_sync(&dev, tlb, 3000, DMA_DIR_TO_DEVICE, SWIOTLB_SYNC_CPU);
    EXPECT_EQ(va(src)[0], 0x5a);
    // A sync may start inside a mapping: the distance from its start carries over to the original,
    // so only bytes 100 to 109 change.
    swiotlb_tbl_sync(&dev, tlb + 100, 10, DMA_DIR_FROM_DEVICE, SWIOTLB_SYNC_CPU);
    EXPECT_EQ(va(src)[99], 0x5a);
    EXPECT_EQ(va(src)[100], 0xa5);
    EXPECT_EQ(va(src)[110], 0x5a);
    va(src)[5] = 0x11;
    // Handing back to the device copies only when the direction includes TO_DEVICE, so this call
    // moves nothing and the next one moves the 0x11.
    swiotlb_tbl_sync(&dev, tlb, 3000, DMA_DIR_FROM_DEVICE, SWIOTLB_SYNC_DEVICE);
    EXPECT_EQ(va(tlb)[5], 0xa5);
    swiotlb_tbl_sync(&dev, tlb, 3000, DMA_DIR_TO_DEVICE, SWIOTLB_SYNC_DEVICE);
    EXPECT_EQ(va(tlb)[5], 0x11);
    swiotlb_tbl_unmap(&dev, tlb, 3000, 3000, DMA_DIR_TO_DEVICE, 0);
    EXPECT_EQ(va(src)[200], 0x5a);

    tlb = swiotlb_tbl_map_single(&dev, src, 3000, 3000, DMA_DIR_FROM_DEVICE, 0);
    memset(va(tlb), 0x77, 3000);
    // The attribute skips the copy back, but the slots are still released.
    swiotlb_tbl_unmap(&dev, tlb, 3000, 3000, DMA_DIR_FROM_DEVICE, DMA_ATTR_NO_CPU_SYNC);
    EXPECT_EQ(va(src)[200], 0x5a);
    tlb = swiotlb_tbl_map_single(&dev, src, 3000, 3000, DMA_DIR_FROM_DEVICE, 0);
    memset(va(tlb), 0x77, 3000);
    swiotlb_tbl_unmap(&dev, tlb, 3000, 3000, DMA_DIR_FROM_DEVICE, 0);
    EXPECT_EQ(va(src)[2999], 0x77);
    // The mapping holds two slots, 4096 bytes, but only the 3000 mapped bytes may be copied back.
    EXPECT_EQ(va(src)[3000], 0x00);
    EXPECT_EQ(io_tlb_used, 0ul);
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// Two slots make a page, so a request of a page or more steps by two and starts page-aligned.
// After slot 0 is taken the search skips slot 1, which stays free as a run of one.
TEST_F(Swiotlb, page_sized_requests_start_on_even_slots)
{
    mem.boot(32, 256);
    phys_addr_t one = map(100, 0x100000);
    EXPECT_EQ(slot_of(one), 0ul);
    EXPECT_EQ(swiotlb_next, 1u);
    phys_addr_t page = map(4096, 0x101000);
    EXPECT_EQ(slot_of(page), 2ul);
    EXPECT_EQ((page - swiotlb_start) % 4096, 0u);
    EXPECT_EQ(swiotlb_free_runs[1], 1u); // the skipped slot's run ends at the reservation
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// Three segments: a takes slots 0 to 125, b takes 126 and 127, c takes 128, and the single maps
// fill the rest of the second segment. Freeing b and c leaves three neighbouring free slots with a
// segment end between them.
TEST_F(Swiotlb, run_never_crosses_a_segment)
{
    mem.boot(32, 384);
    std::vector<phys_addr_t> ones;
    phys_addr_t a = map(126 * 2048, 0x100000);
    phys_addr_t b = map(2 * 2048, 0x200000);
    phys_addr_t c = map(2048, 0x210000);
    ASSERT_EQ(slot_of(a), 0ul);
    ASSERT_EQ(slot_of(b), 126ul);
    ASSERT_EQ(slot_of(c), 128ul);
    for (int i = 0; i < 127; i++)
        ones.push_back(map(2048, 0x300000 + i * 2048));
    ASSERT_EQ(slot_of(ones.back()), 255ul);
    unmap(b, 2 * 2048);
    unmap(c, 2048);
    // Slots 126 and 127 join each other, not 128 beyond the segment end.
    EXPECT_EQ(swiotlb_free_runs[126], 2u);
    EXPECT_EQ(swiotlb_free_runs[128], 1u);
    // Starting the search right at the gap offers slots 126 to 128 first. A run of three there
    // would cross the segment end, so the request has to go to slot 256.
    swiotlb_next = 126;
    phys_addr_t three = map(3 * 2048, 0x400000);
    EXPECT_EQ(slot_of(three), 256ul);
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// Slots are 0-1 for a, 2-4 for b and 5 for c. Freeing c joins it to the free tail, 128 - 5 = 123.
// b goes last because it then has free slots on both sides, and the counts before it must grow
// too.
TEST_F(Swiotlb, freeing_merges_with_free_slots_on_both_sides)
{
    mem.boot(32, 128);
    phys_addr_t a = map(2 * 2048, 0x100000);
    phys_addr_t b = map(3 * 2048, 0x110000);
    phys_addr_t c = map(2048, 0x120000);
    unmap(a, 2 * 2048);
    EXPECT_EQ(swiotlb_free_runs[0], 2u);
    unmap(c, 2048);
    EXPECT_EQ(swiotlb_free_runs[5], 123u);
    unmap(b, 3 * 2048);
    for (unsigned long i = 0; i < 128; i++)
        EXPECT_EQ(swiotlb_free_runs[i], 128 - i) << i;
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// Every length of the free run between a reserved slot (or the segment's
// start) and a new reservation: the counts before it end where it begins,
// and freeing joins them again, in the second segment as in the first.
TEST_F(Swiotlb, runs_before_a_reservation_end_at_it_for_every_gap)
{
    mem.boot(32, 256);
    for (unsigned long seg : {0ul, 128ul}) {
        for (unsigned long wall : {seg + 0, seg + 3, seg + 64}) {
            for (unsigned long at = wall + 1; at < seg + 128; at++) {
                // Setting the search start places the wall, and below it the reservation, at a
                // chosen slot. 3000 bytes take two slots but are less than a page, so odd slots
                // are possible as well.
                swiotlb_next = (unsigned int)wall;
                phys_addr_t w = map(2048, 0x1000000);
                ASSERT_EQ(slot_of(w), wall);
                swiotlb_next = (unsigned int)at;
                phys_addr_t r = map(3000, 0x1010000);
                if (at + 2 > seg + 128) { // no room before the segment's end
                    ASSERT_NE(slot_of(r), at);
                } else {
                    ASSERT_EQ(slot_of(r), at);
                }
                ASSERT_EQ(swiotlb_runs_check(), "") << wall << " " << at;
                if (r != IO_TLB_INVALID_ADDR)
                    unmap(r, 3000);
                ASSERT_EQ(swiotlb_runs_check(), "") << wall << " " << at;
                unmap(w, 2048);
                for (unsigned long i = 0; i < 256; i++)
                    ASSERT_EQ(swiotlb_free_runs[i], 128 - i % 128) << wall << " " << at << " slot " << i;
            }
        }
    }
}

// The low twelve bits 0x923 are 0x800 + 0x123. The 0x800 calls for an odd slot and the 0x123 is
// the offset inside it, so the returned address need not be the start of a slot.
TEST_F(Swiotlb, keeps_low_bits_the_alignment_mask_covers)
{
    mem.boot(32, 256);
    device_dma_parameters parms = {};
    parms.min_align_mask = 0xfff;
    dev.dma_parms = &parms;
    map(2048, 0x100000); // next search starts at slot 1
    const phys_addr_t src = 0x501923; // bit 11 set, low bits 0x123
    memset(va(src), 0x3c, 64);
    phys_addr_t tlb = map(64, src);
    ASSERT_NE(tlb, IO_TLB_INVALID_ADDR);
    EXPECT_EQ(tlb & 0x7ff, 0x123u);
    EXPECT_EQ((tlb - swiotlb_start) & 0xfff, src & 0xfff);
    EXPECT_EQ(va(tlb)[63], 0x3c);
    // Sync and unmap take the same unaligned address and must still find its slot. The one slot in
    // use afterwards belongs to the first mapping.
    swiotlb_tbl_sync(&dev, tlb, 64, DMA_DIR_FROM_DEVICE, SWIOTLB_SYNC_CPU);
    unmap(tlb, 64);
    EXPECT_EQ(io_tlb_used, 1ul);
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// Only slot 64 is free, an even one, while 0x600800 has bit 11 set and needs an odd slot. The last
// check asks with that bit clear, which shows that the slot itself was usable.
TEST_F(Swiotlb, full_buffer_with_alignment_mask_fails_instead_of_spinning)
{
    // One free slot whose alignment never matches: the +1 steps leave the
    // stride grid, so only the candidate bound ends the search.
    mem.boot(32, 128);
    std::vector<phys_addr_t> held;
    for (int i = 0; i < 128; i++)
        held.push_back(map(2048, 0x100000 + i * 2048));
    unmap(held[64], 2048);
    device_dma_parameters parms = {};
    parms.min_align_mask = 0xfff;
    dev.dma_parms = &parms;
    swiotlb_next = 10;
    seam_log_clear();
    EXPECT_EQ(map(64, 0x600800), IO_TLB_INVALID_ADDR);
    EXPECT_TRUE(log_has("nic0: swiotlb buffer is full (sz: 64 bytes), total 128 (slots), used 127 (slots)"))
        << seam_log();
    EXPECT_NE(map(64, 0x600000), IO_TLB_INVALID_ADDR); // the matching parity fits
}

// 100 of 128 slots are taken, so 30 more, 61440 bytes, cannot fit in the 28 left. DMA_ATTR_QUIET
// changes the logging only: both calls fail alike.
TEST_F(Swiotlb, full_buffer_warns_unless_quiet)
{
    mem.boot(32, 128);
    ASSERT_NE(map(100 * 2048, 0x100000), IO_TLB_INVALID_ADDR);
    seam_log_clear();
    EXPECT_EQ(map(30 * 2048, 0x800000, nullptr, DMA_ATTR_QUIET), IO_TLB_INVALID_ADDR);
    EXPECT_EQ(seam_log(), std::string());
    EXPECT_EQ(map(30 * 2048, 0x800000), IO_TLB_INVALID_ADDR);
    EXPECT_TRUE(log_has("swiotlb buffer is full (sz: 61440 bytes), total 128 (slots), used 100 (slots)"));
    EXPECT_EQ(seam_log_last_level(), 4);
}

// 4096 bytes need two slots and must fail cleanly, while 2048 fit in the one there is.
TEST_F(Swiotlb, one_slot_buffer_maps_and_frees_within_bounds)
{
    // "noforce" leaves a single slot; its run and the free must not reach
    // past it.
    mem.boot(32, 1, SWIOTLB_NO_FORCE);
    EXPECT_EQ(swiotlb_free_runs[0], 1u);
    EXPECT_EQ(map(4096, 0x100000), IO_TLB_INVALID_ADDR);
    phys_addr_t tlb = map(2048, 0x100000);
    ASSERT_NE(tlb, IO_TLB_INVALID_ADDR);
    unmap(tlb, 2048);
    EXPECT_EQ(swiotlb_free_runs[0], 1u);
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// A mask of 0x3fff divides bus addresses into 16 KB windows. Three slots starting at the seventh
// slot of a window would end in the next one, so such a start must be skipped. The first and last
// byte of each run are compared with the low 14 bits cleared.
TEST_F(Swiotlb, boundary_mask_keeps_runs_inside_device_segments)
{
    mem.boot(32, 256);
    device_dma_parameters parms = {};
    parms.segment_boundary_mask = 0x3fff; // 8 slots
    dev.dma_parms = &parms;
    for (int i = 0; i < 40; i++) {
        phys_addr_t tlb = map(3 * 2048, 0x100000 + i * 0x2000);
        ASSERT_NE(tlb, IO_TLB_INVALID_ADDR);
        dma_addr_t bus = tlb + dev.dma_offset;
        EXPECT_EQ(bus & ~0x3fffu, (bus + 3 * 2048 - 1) & ~0x3fffu) << i;
    }
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// An allocation smaller than the mapping is refused before any slot is taken. The second call has
// different sizes, so finding a single "Invalid sizes" shows that the limit covers all calls, not
// each pair of sizes.
TEST_F(Swiotlb, wrong_sizes_warn_once_and_fail)
{
    mem.boot(32, 128);
    in_child([&]() -> const char * {
        if (swiotlb_tbl_map_single(&dev, 0x100000, 200, 100, DMA_DIR_TO_DEVICE, 0) != IO_TLB_INVALID_ADDR)
            return "mapped";
        swiotlb_tbl_map_single(&dev, 0x100000, 300, 100, DMA_DIR_TO_DEVICE, 0);
        if (log_count("nic0: Invalid sizes (mapping: 200 bytes, alloc: 100 bytes)") != 1 ||
            log_count("Invalid sizes") != 1)
            return seam_log();
        return io_tlb_used ? "slots taken" : nullptr;
    });
}

// The slot count wraps to a size of zero, so nothing was reserved. Mapping then ends the process
// instead of returning IO_TLB_INVALID_ADDR.
TEST_F(Swiotlb, unreserved_buffer_panics_on_bounce)
{
    mem.boot(32, 0x200000);
    EXPECT_DEATH(map(64, 0x100000), "");
}

// Random maps and unmaps of two devices, one with an alignment mask: the
// run bookkeeping stays exact, no two live runs share a slot, data goes in
// and comes back, and freeing everything restores the initial runs.
TEST_F(Swiotlb, random_maps_and_unmaps_keep_free_runs_exact)
{
    mem.boot(32, 512);
    device aligned{};
    test_device_init(&aligned, "aligned");
    aligned.dma_mask = &mask;
    device_dma_parameters parms = {};
    parms.min_align_mask = 0xfff;
    aligned.dma_parms = &parms;

    // What a live mapping needs for its unmap and check, with chunk naming the source area it
    // occupies.
    struct live {
        device *d;
        phys_addr_t tlb, src;
        size_t size;
        unsigned chunk;
    };
    std::vector<live> maps;
    std::vector<bool> chunk_used(512);
    // Holds the chunk that owns each slot, or -1 for a free one. It is kept apart from the code
    // under test, so two mappings on one slot are noticed.
    std::vector<int> owner(io_tlb_nslabs, -1);
    // 512 chunks of 16 KB fill 16 MB to 24 MB. The longest request, 8191 bytes starting at most
    // 4095 into its chunk, ends within it, so sources do not overlap.
    const phys_addr_t src_base = 16u << 20;
    // The fixed seed repeats the same sequence on every run, so a reported step can be reached
    // again.
    std::mt19937 rng(20240611);
    int failures = 0;
    for (int step = 0; step < 3000; step++) {
        // Maps are slightly favoured, at 55 in 100, so the buffer fills up over time.
        bool do_map = maps.empty() || (maps.size() < 300 && rng() % 100 < 55);
        if (do_map) {
            unsigned chunk;
            do
                chunk = rng() % 512;
            while (chunk_used[chunk]);
            device *d = rng() % 3 ? &dev : &aligned;
            size_t size = rng() % 4 == 0 ? 4096 + rng() % 4096 : 1 + rng() % 2500;
            phys_addr_t src = src_base + chunk * 0x4000 + (rng() % 0x1000);
            for (size_t i = 0; i < size; i++)
                va(src)[i] = (unsigned char)rng();
            phys_addr_t tlb = map(size, src, d);
            // A full buffer is an expected outcome. The chunk has not been marked yet, so there is
            // nothing to undo.
            if (tlb == IO_TLB_INVALID_ADDR) {
                failures++;
                continue;
            }
            ASSERT_EQ(memcmp(va(tlb), va(src), size), 0) << step;
            if (d == &aligned) {
                ASSERT_EQ((tlb - swiotlb_start) & 0xfff, src & 0xfff) << step;
            }
            // The offset inside the first slot counts towards the length: 2000 bytes at offset
            // 0x123 make 2291 and take two slots, though 2000 alone would fit in one.
            unsigned long first = slot_of(tlb), n = ((tlb & 0x7ff) + size + 2047) / 2048;
            ASSERT_EQ(first / 128, (first + n - 1) / 128) << step;
            for (unsigned long s = first; s < first + n; s++) {
                ASSERT_EQ(owner[s], -1) << "slot " << s << " step " << step;
                owner[s] = (int)chunk;
            }
            chunk_used[chunk] = true;
            maps.push_back({d, tlb, src, size, chunk});
        } else {
            size_t k = rng() % maps.size();
            live m = maps[k];
            maps.erase(maps.begin() + (long)k);
            // Flipping every byte makes the slots differ from the source throughout, so a missing
            // or short copy back cannot pass.
            for (size_t i = 0; i < m.size; i++)
                va(m.tlb)[i] ^= 0xff;
            // The expected bytes are saved before the unmap, since the slots no longer belong to
            // this mapping afterwards.
            std::vector<unsigned char> want(va(m.tlb), va(m.tlb) + m.size);
            unmap(m.tlb, m.size, m.d);
            ASSERT_EQ(memcmp(va(m.src), want.data(), m.size), 0) << step;
            // A chunk has at most one live mapping, so its number finds exactly the slots of this
            // one.
            for (int &o : owner)
                if (o == (int)m.chunk)
                    o = -1;
            chunk_used[m.chunk] = false;
        }
        std::string why = swiotlb_runs_check();
        ASSERT_EQ(why, "") << "step " << step;
    }
    EXPECT_GT(failures, 0); // the sequence reaches a full buffer too
    // Freeing what is left must restore the full countdown in each segment, as it was after boot.
    for (const live &m : maps)
        unmap(m.tlb, m.size, m.d);
    EXPECT_EQ(io_tlb_used, 0ul);
    for (unsigned long i = 0; i < io_tlb_nslabs; i++)
        ASSERT_EQ(swiotlb_free_runs[i], 128 - i % 128) << i;
}

} // namespace
