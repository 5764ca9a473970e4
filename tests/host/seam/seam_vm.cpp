// Host stand-ins for what the region code takes from the process core and
// the file layer: region records on the host heap and no backing device
// that writes back.
#include <morvu/task_mm.h>
#include <morvu/file_table.h>
#include <morvu/list.h>

extern "C" void *malloc(size_t);
extern "C" void *calloc(size_t, size_t);
extern "C" void free(void *);

vm_area_struct *vma_create_zeroed(mm_struct *mm)
{
    auto *vma = static_cast<vm_area_struct *>(calloc(1, sizeof(vm_area_struct)));
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    return vma;
}

vm_area_struct *vma_clone(vm_area_struct *orig)
{
    auto *vma = static_cast<vm_area_struct *>(malloc(sizeof(vm_area_struct)));
    if (!vma)
        return nullptr;
    *vma = *orig;
    vma->vm_next = vma->vm_prev = nullptr;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    return vma;
}

void vma_release(vm_area_struct *vma) { free(vma); }

