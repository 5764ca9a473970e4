// Stand-in for the pipe code's slot operations: both kinds of buffer drop
// their page reference when released.
#include <morvu/pipe_standin.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/bug.h>

namespace {
void pipe_buf_put(pipe_info *, pipe_buf *buf) { put_page(buf->page); }

bool pipe_buf_get(pipe_info *, pipe_buf *buf)
{
    if (WARN_ON_ONCE(page_ref_count(buf->page) <= 0))
        return false;
    get_page(buf->page);
    return true;
}
} // namespace

constinit const pipe_buf_ops pipe_buf_ops_default = {
    .confirm = nullptr,
    .release = pipe_buf_put,
    .try_steal = nullptr,
    .get = pipe_buf_get,
};

constinit const pipe_buf_ops pipe_buf_ops_pagecache = {
    .confirm = nullptr,
    .release = pipe_buf_put,
    .try_steal = nullptr,
    .get = pipe_buf_get,
};
