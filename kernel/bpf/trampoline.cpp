// Executable pages and the symbols that name them, for the dispatcher's
// image. Nothing is ever generated into them on this processor.
#include <morvu/bpf_dispatcher.h>
#include <morvu/list.h>
#include <morvu/mm.h>
#include <morvu/vmalloc.h>

void *bpf_exec_page_alloc() { return vzalloc(PAGE_SIZE); }

void bpf_exec_page_free(void *page) { vfree(page); }

void bpf_image_symbol_set(void *page, bpf_image_sym *sym)
{
    sym->first_addr = (unsigned long)page;
    sym->last_addr = (unsigned long)page + PAGE_SIZE - 1;
    INIT_LIST_HEAD(&sym->list_node);
    bpf_image_sym_add(sym);
}
