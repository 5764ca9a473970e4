// The page dump of failed page assertions. The descriptor may be changing
// or corrupt: every pointer followed from it is read with a no-fault copy.
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/address_space.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/hex.h>
#include <morvu/maccess.h>
#include <morvu/printk.h>
#include <morvu/page-flags.h>


namespace {

// Follows mapping to its inode and on to the first dentry, and stops at the first link that is
// null or can't be read. Each exit prints what was learned up to there, so a broken link still
// leaves a useful line.
void dump_mapping_owner(const address_space *mapping, const char *type)
{
    inode *host;
    const address_space_operations *a_ops;
    if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
        copy_from_kernel_nofault(&a_ops, &mapping->a_ops, sizeof(a_ops))) {
        pr_warn("%sfailed to read mapping contents, not a valid kernel address?\n", type);
        return;
    }
    // A null host is a legal end here, not a read failure: the operations symbol is then the only
    // clue to the owner.
    if (!host) {
        pr_warn("%saops:%ps\n", type, a_ops);
        return;
    }
    hlist_node *first;
    unsigned long ino;
    if (copy_from_kernel_nofault(&first, &host->i_dentry.first, sizeof(first)) ||
        copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
        pr_warn("%saops:%ps with invalid host inode %px\n", type, a_ops, host);
        return;
    }
    if (!first) {
        pr_warn("%saops:%ps ino:%lx\n", type, a_ops, ino);
        return;
    }
    // The list node lies inside the dentry, so this only subtracts an offset; the memory is first
    // touched by the copy below.
    const dentry *d = hlist_entry(first, dentry, d_alias);
    // Static, so the whole record takes no stack space in a dump that may start deep in a call
    // chain.
    static dentry copy;
    if (copy_from_kernel_nofault(&copy, d, sizeof(copy))) {
        pr_warn("%saops:%ps ino:%lx with invalid dentry %px\n", type, a_ops, ino, d);
        return;
    }
    pr_warn("%saops:%ps ino:%lx dentry name:\"%pd\"\n", type, a_ops, ino, &copy);
}

} // namespace

// Prints the decoded fields first, then the raw words, then the reason if there is one. A poisoned
// page skips the decoding.
void dump_page_details(page *p, const char *reason)
{
    // All flag bits set is taken as a descriptor never initialized. Its other fields mean nothing
    // then, so neither the head link nor mem_cgroup is followed.
    const bool poisoned = p->flags == ~0ul;
    page *head = p;
    if (poisoned) {
        pr_warn("page:%px is uninitialized and poisoned", p);
    } else {
        head = compound_head(p);
        bool compound = PageCompound(p);
        address_space *mapping;
        // A tail whose head link is corrupt is shown as a page of its own.
        if (p < head || p - head >= 1024) {
            // With head set to the page itself and compound off, nothing below reads through the
            // bad link, not even head[1].
            head = p;
            compound = false;
            const unsigned long m = reinterpret_cast<unsigned long>(p->mapping);
            // The low two bits of the field are tags and must be cleared before it is a pointer.
            // An anonymous page has no address_space there, so it yields null.
            mapping = (m & PAGE_MAPPING_ANON) ? nullptr : reinterpret_cast<address_space *>(m & ~3ul);
        } else {
            mapping = page_mapping(p);
        }
        const int mapcount = PageSlab(head) ? 0 : atomic_read(&p->_mapcount);
        pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", p, page_ref_count(head),
                mapcount, mapping, p->index, page_to_pfn(p));
        if (compound) {
            // The order is stored in the first tail descriptor, which is there as soon as a page
            // is compound.
            const unsigned order = head[1].compound_order;
            const int cmap = (int)compound_mapcount_of(head) + 1;
            // An order 1 page has just two descriptors; the pin count is printed from order 2 up.
            if (order > 1)
                pr_warn("head:%p order:%u compound_mapcount:%d compound_pincount:%d\n", head, order, cmap,
                        (int)compound_pincount_of(head));
            else
                pr_warn("head:%p order:%u compound_mapcount:%d\n", head, order, cmap);
        }
        // Taken from the head, because the mapping field of a tail does not describe the owner.
        const char *type = (reinterpret_cast<unsigned long>(head->mapping) & PAGE_MAPPING_ANON) ? "anon " : "";
        if (mapping)
            dump_mapping_owner(mapping, type);
        pr_warn("%sflags: %#lx(%pGp)%s\n", type, head->flags, &head->flags, "");
    }
    print_hex_dump(KERN_WARNING, "raw: ", HEXDUMP_PREFIX_NONE, 32, 4, p, sizeof(*p), false);
    // For a tail the head is dumped too, since the shared state printed above came from there.
    if (head != p)
        print_hex_dump(KERN_WARNING, "head: ", HEXDUMP_PREFIX_NONE, 32, 4, head, sizeof(*head), false);
    if (reason)
        pr_warn("page dumped because: %s\n", reason);
    if (!poisoned && p->mem_cgroup)
        pr_warn("page->mem_cgroup:%px\n", p->mem_cgroup);
}

void dump_page(page *p, const char *reason) { dump_page_details(p, reason); }
