// The calling task as the page allocator sees it: the reserve mode and the
// allocation scopes are the task's own flags.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "../../../mm/page_alloc_services.h"

namespace {

class PageAllocTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TearDown writes these flags into init_task, so init_task must be the current task when
        // SetUp runs.
        saved_flags = get_current()->flags;
        other = init_task;
        const char name[] = "other";
        for (unsigned i = 0; i < sizeof(name); i++)
            other.comm[i] = name[i];
        other.flags = 0;
    }
    void TearDown() override
    {
        // The pointer goes back before the fixture is destroyed, as other lives inside it.
        seam_current_task = &init_task;
        init_task.flags = saved_flags;
    }
    unsigned int saved_flags = 0;
    task_struct other{};
};

TEST_F(PageAllocTask, reserve_mode_and_scopes_follow_the_running_task)
{
    current_set_memalloc(true);
    EXPECT_TRUE(current_in_memalloc());
    EXPECT_TRUE(init_task.flags & PF_MEMALLOC);
    seam_current_task = &other;
    // The flag set above stays in init_task; other started with no flags, so the switch alone
    // changes the answers.
    EXPECT_FALSE(current_in_memalloc());
    EXPECT_FALSE(current_is_kthread());
    EXPECT_STREQ(current_comm(), "other");
    EXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_KERNEL);
    other.flags = PF_MEMALLOC_NOFS;
    EXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_KERNEL & ~__GFP_FS);
    other.flags = PF_MEMALLOC_NOIO;
    // A no-I/O scope also takes away __GFP_FS, while the no-FS scope above leaves __GFP_IO.
    EXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_KERNEL & ~(__GFP_IO | __GFP_FS));
    seam_current_task = &init_task;
    current_set_memalloc(false);
    EXPECT_FALSE(current_in_memalloc());
    EXPECT_TRUE(current_is_kthread());
}

} // namespace
