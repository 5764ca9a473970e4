// A notification group's queue as inotify fills it: a record equal to the
// last one queued merges into it (an ignored record never takes others),
// the queue stops at its limit with one overflow record for the episode,
// and a stopped group takes nothing.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/dcache.h>
#include <morvu/fsnotify.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "../../../fs/notify/inotify/inotify.h"

namespace {

struct fsnotify_queue : ::testing::Test {
    notify_group *group = nullptr;
    inotify_inode_mark mark{};

    void SetUp() override
    {
        group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
        ASSERT_FALSE(IS_ERR(group));
        auto *oevent = static_cast<inotify_event_info *>(kmalloc(sizeof(inotify_event_info) + 1, GFP_KERNEL));
        fsnotify_init_event(&oevent->fse);
        oevent->mask = FS_Q_OVERFLOW;
        oevent->wd = -1;
        oevent->sync_cookie = 0;
        oevent->name_len = 0;
        oevent->name[0] = 0;
        group->overflow_event = &oevent->fse;
        auto *data = static_cast<inotify_group_data *>(kzalloc(sizeof(inotify_group_data), GFP_KERNEL));
        idr_init(&data->wds);
        spin_lock_init(&data->idr_lock);
        group->private_data = data;
        group->max_events = 16;
        mark.wd = 1;
        mark.fsn_mark.group = group;
    }
    void TearDown() override
    {
        fsnotify_queue_flush(group);
        fsnotify_group_destroy(group);
    }
    void event(u32 mask, const char *name = nullptr, int wd = 1)
    {
        mark.wd = wd;
        qstr q{};
        q.len = name ? (u32)strlen(name) : 0;
        q.name = reinterpret_cast<const unsigned char *>(name);
        ASSERT_EQ(inotify_handle_inode_event(&mark.fsn_mark, mask, nullptr, nullptr, name ? &q : nullptr, 0), 0);
    }
    // The queue as "mask/wd/name" strings, oldest first.
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        notify_event *e;
        list_for_each_entry(e, &group->notification_list, list) {
            auto *ie = container_of(e, inotify_event_info, fse);
            out.push_back(std::to_string(ie->mask) + "/" + std::to_string(ie->wd) + "/" + ie->name);
        }
        EXPECT_EQ(out.size(), group->q_len);
        return out;
    }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(fsnotify_queue, a_record_equal_to_the_last_merges)
{
    event(FS_MODIFY, "a");
    event(FS_MODIFY, "a");
    EXPECT_EQ(queued(), (strings{"2/1/a"}));
    event(FS_MODIFY, "b"); // another name
    event(FS_MODIFY, "a"); // equal to an older one, not the last
    event(FS_MODIFY, "a");
    event(FS_CREATE, "a"); // another mask
    event(FS_CREATE, "a", 2); // another watch
    event(FS_MODIFY); // no name
    event(FS_MODIFY);
    EXPECT_EQ(queued(), (strings{"2/1/a", "2/1/b", "2/1/a", "256/1/a", "256/2/a", "2/1/"}));
}

TEST_F(fsnotify_queue, ignored_records_stand_alone_and_self_events_lose_the_directory_bit)
{
    event(FS_IN_IGNORED);
    event(FS_IN_IGNORED);
    event(FS_DELETE_SELF | FS_ISDIR);
    event(FS_CREATE | FS_ISDIR, "d");
    EXPECT_EQ(queued(), (strings{"32768/1/", "32768/1/", "1024/1/", std::to_string(FS_CREATE | FS_ISDIR) + "/1/d"}));
}

TEST_F(fsnotify_queue, the_limit_gives_one_overflow_record_per_episode)
{
    group->max_events = 3;
    for (const char *n : {"1", "2", "3", "4", "5"})
        event(FS_MODIFY, n);
    EXPECT_EQ(queued(), (strings{"2/1/1", "2/1/2", "2/1/3", "16384/-1/"}));
    // Reading makes room, but the overflow record holds its place.
    fsnotify_event_free(group, fsnotify_queue_pop(group));
    event(FS_MODIFY, "6");
    EXPECT_EQ(queued(), (strings{"2/1/2", "2/1/3", "16384/-1/"}));
    // Once the overflow record is read a new episode may queue it again.
    fsnotify_queue_flush(group);
    for (const char *n : {"7", "8", "9", "10"})
        event(FS_MODIFY, n);
    EXPECT_EQ(queued(), (strings{"2/1/7", "2/1/8", "2/1/9", "16384/-1/"}));
}

TEST_F(fsnotify_queue, a_stopped_group_and_a_removed_watch_take_nothing)
{
    event(FS_MODIFY, "a");
    mark.wd = -1;
    ASSERT_EQ(inotify_handle_inode_event(&mark.fsn_mark, FS_MODIFY, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(queued(), (strings{"2/1/a"}));
    fsnotify_group_stop(group);
    event(FS_MODIFY, "b");
    EXPECT_EQ(queued(), (strings{"2/1/a"}));
}
