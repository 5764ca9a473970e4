// Swap-out of one anonymous page in guest instructions: from the reclaim of
// a list holding the page (as a page-out request hands it over) to the
// arrival of its write at the disk of a swap area, here a test disk with a
// header written in place. Each round's page is a fresh one at an address
// of its own, and the last comes back intact from its slot.
#include <morvu/ktest.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/rmap.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/swap_count.h>
#include <morvu/swapfile.h>
#include <morvu/printk.h>
#include "ktest_block.h"
#include "ktest_mm.h"
#include "ktest_threads.h"
#include "ktfs.h"
#include "../../mm/memory_internal.h"

namespace {

constexpr unsigned long U = 0x20000000;
constexpr unsigned rounds = 6;

page *page_at(mm_struct *mm, unsigned long addr)
{
    const pte_t e = entry_of(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

} // namespace

KTEST(swap_bench, swap_out_of_one_page_to_its_write)
{
    static const char node[] = "/swbench0";
    ktd::disk *d = ktfs::make_disk(node, ktd::mode::memory, "swb0");
    KT_REQUIRE(d);
    // The area's header: version 1, the disk's last page, the signature.
    u8 *hdr = d->store;
    swap_header_word_set(hdr, SWAP_HEADER_VERSION_OFF, 1);
    swap_header_word_set(hdr, SWAP_HEADER_LAST_PAGE_OFF, (u32)(d->cfg.sectors / 8 - 1));
    swap_header_word_set(hdr, SWAP_HEADER_NR_BAD_OFF, 0);
    memcpy(hdr + SWAP_HEADER_MAGIC_OFF, "SWAPSPACE2", 10);
    {
        adopted_mm a;
        mm_struct *mm = a.get();
        KT_EXPECT(mm != nullptr);
        const unsigned long len = (rounds + 1) << 12;
        if (mm && (long)vm_mmap(nullptr, U, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) ==
                      (long)U) {
            KT_EXPECT_EQ(fault_at(mm, U, true), 0u);
            strcpy(reinterpret_cast<char *>(data_of(mm, U)), node);
            // Away and back once: the switch loads the space's tables, which
            // the path's copy from user memory walks.
            schedule_timeout_uninterruptible(1);
            const long on = swapon_syscall(reinterpret_cast<const char __user *>(U), 0);
            KT_EXPECT_EQ(on, 0l);
            unsigned long best = ~0ul, outs = 0;
            page *held = nullptr;
            const unsigned long out_before = vm_event_states[PSWPOUT];
            for (unsigned r = 0; on == 0 && r < rounds; r++) {
                const unsigned long at = U + ((r + 1) << 12);
                KT_EXPECT_EQ(fault_at(mm, at, true), 0u);
                memset(data_of(mm, at), 0x40 + (int)r, 4096);
                page *pg = page_at(mm, at);
                KT_EXPECT(pg != nullptr);
                if (!pg)
                    break;
                // The request's own walk has cleared the entry's accessed bit.
                unsigned long vm_flags;
                (void)page_count_references(pg, false, nullptr, &vm_flags);
                lru_drain_local();
                KT_EXPECT_EQ(isolate_lru_page(pg), 0);
                LIST_HEAD(list);
                list_add(&pg->lru, &list);
                d->stamp_next = true;
                const unsigned long t0 = ktest::tb();
                (void)reclaim_page_list(&list);
                const bool stamped = !d->stamp_next;
                d->stamp_next = false;
                KT_EXPECT(stamped);
                if (stamped && d->stamp_tb - t0 < best)
                    best = d->stamp_tb - t0;
                // Written to its slot: the entry names the slot now.
                KT_EXPECT(!pte_present(entry_of(mm, at)) && entry_of(mm, at) != 0);
                outs++;
            }
            KT_EXPECT_EQ(vm_event_states[PSWPOUT] - out_before, outs);
            if (outs == rounds) {
                // The last page back from its slot, intact.
                const unsigned long at = U + (rounds << 12);
                // A read from the slot (major) or a swap-cache hit.
                KT_EXPECT_EQ(fault_at(mm, at, false) & ~VM_FAULT_MAJOR, 0u);
                const u8 *data = data_of(mm, at);
                unsigned wrong = 0;
                for (unsigned i = 0; i < 4096; i++)
                    wrong += data[i] != 0x40 + rounds - 1;
                KT_EXPECT_EQ(wrong, 0u);
                printk("bench: swap-out of one page to bio submission %lu instructions\n", ktest::per_op(best, 1));
                // The round before it back too, ahead of it in the unmap's
                // gather: that page frees under the LRU lock, then the held
                // one loses its swap copy all the same.
                KT_EXPECT_EQ(fault_at(mm, at - 0x1000, false) & ~VM_FAULT_MAJOR, 0u);
                held = page_at(mm, at);
                KT_EXPECT(held && page_at(mm, at - 0x1000) && page_in_swap_cache(page_at(mm, at - 0x1000)));
                if (held) {
                    KT_EXPECT(page_in_swap_cache(held));
                    get_page(held);
                }
            }
            KT_EXPECT_EQ(vm_munmap(U + 0x1000, len - 0x1000), 0);
            if (held) {
                KT_EXPECT(!page_in_swap_cache(held));
                KT_EXPECT_EQ(page_ref_count(held), 1);
                put_page(held);
            }
            if (on == 0)
                KT_EXPECT_EQ(swapoff_syscall(reinterpret_cast<const char __user *>(U)), 0l);
        }
    }
    ktfs::drop_disk(d, node);
}
