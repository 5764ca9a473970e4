// The commit state requests: which states each request moves, and that a
// background request wakes nobody unless it moved the state.
#include "ubifs_test.h"

TEST(UbifsCommit, state_requests_follow_the_transition_table)
{
    struct step {
        int from;
        int bg, require, gc; // the state after each request
        int gc_says;
    };
    constexpr step table[] = {
        {COMMIT_IDLE, COMMIT_BG_REQUESTED, COMMIT_NEEDED, COMMIT_IDLE, 0},
        {COMMIT_BG_REQUESTED, COMMIT_BG_REQUESTED, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {COMMIT_NEEDED, COMMIT_NEEDED, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {COMMIT_RUNNING_BG, COMMIT_RUNNING_BG, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_BG, 0},
        {COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, 0},
        {COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, 0},
    };
    ubifs_test_fs fs(8, 126976, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    for (const auto &t : table) {
        SCOPED_TRACE(t.from);
        c->cmt_state = t.from;
        c->bgt_wakeup_pending = 0;
        ubifs_commit_request_bg(c);
        EXPECT_EQ(c->cmt_state, t.bg);
        // No thread exists: nothing is marked for it.
        EXPECT_EQ(c->bgt_wakeup_pending, 0u);
        c->cmt_state = t.from;
        ubifs_commit_require(c);
        EXPECT_EQ(c->cmt_state, t.require);
        c->cmt_state = t.from;
        EXPECT_EQ(ubifs_commit_gc_should(c), t.gc_says);
        EXPECT_EQ(c->cmt_state, t.gc);
    }
}
