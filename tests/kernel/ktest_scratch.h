// Buffers a case needs only while it runs. A static array in a case would
// hold its pages for the whole boot, beside every other suite: in a small
// memory the test image's buffers together outweigh what a suite has free.
// A scratch buffer is zeroed, as a static one starts, and freed when its
// scope ends; one that cannot be had fails the case with -ENOMEM rather
// than waking the killer.
#pragma once
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>

namespace ktest {

// Up to a page from the page or slab allocator (contiguous, in the linear
// map); larger from vmalloc, which needs no run of free pages.
void *scratch_alloc(unsigned long bytes);
// A physically contiguous block, for buffers handed to code that takes
// their pages (scatter lists, bio vectors, virt_to_page).
void *scratch_alloc_contig(unsigned long bytes);
void scratch_free(void *p, unsigned long bytes);

// Reports the failed allocation in the case's name and counts a failure.
void scratch_failed(ktest_ctx *kt, const char *file, int line, const char *what, unsigned long bytes);

// A file-scope buffer of the case that runs (helpers share it): *slot,
// when null, is allocated and is freed and nulled by the runner when the
// case ends. False when there is no memory.
bool case_buffer_get(void **slot, unsigned long bytes);
template <typename T>
inline bool case_buffer(T **slot, unsigned long bytes)
{
    return case_buffer_get(reinterpret_cast<void **>(slot), bytes);
}
// The runner's part, after each case.
void case_buffers_release();

// T is the buffer's type, an array type as the static one had, so sizeof
// and indexing read as before.
template <typename T>
class scratch {
public:
    scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch() { release(); }

    bool get(bool contig = false)
    {
        if (!p_)
            p_ = static_cast<T *>(contig ? scratch_alloc_contig(sizeof(T)) : scratch_alloc(sizeof(T)));
        return p_;
    }
    void release()
    {
        if (p_)
            scratch_free(p_, sizeof(T));
        p_ = nullptr;
    }
    T &operator*() const { return *p_; }
    T *ptr() const { return p_; }

private:
    T *p_ = nullptr;
};

} // namespace ktest

// In a case: declares NAME, of type TYPE DIMS (as "u8 buf[4096]" becomes
// KT_SCRATCH(u8, buf, [4096])), for the rest of the scope; the case ends
// with a failure when it cannot be had.
#define KT_SCRATCH_IMPL(type, name, dims, contig)                                           \
    ktest::scratch<type dims> ktest_scratch_##name##_;                                        \
    if (!ktest_scratch_##name##_.get(contig)) {                                               \
        ktest::scratch_failed(kt, __FILE__, __LINE__, #name, sizeof(type dims));              \
        return;                                                                               \
    }                                                                                         \
    auto &name = *ktest_scratch_##name##_

#define KT_SCRATCH(type, name, dims) KT_SCRATCH_IMPL(type, name, dims, false)
#define KT_SCRATCH_CONTIG(type, name, dims) KT_SCRATCH_IMPL(type, name, dims, true)

// Outside a case (a helper that reports failure through its result): on
// no memory the statement given runs instead, e.g. "return false".
#define KT_SCRATCH_ELSE(type, name, dims, ...)                                                 \
    ktest::scratch<type dims> ktest_scratch_##name##_;                                        \
    if (!ktest_scratch_##name##_.get()) {                                                     \
        printk("ktest: no memory for %s, %lu bytes\n", #name, (unsigned long)sizeof(type dims)); \
        __VA_ARGS__;                                                                          \
    }                                                                                         \
    auto &name = *ktest_scratch_##name##_
