// The permission bytes: which byte judges a caller, and possession.
#include "keys_fixture.h"

namespace {

// Checks key_task_permission against a table of keys and callers built on the stack. The
// permission word has one byte per kind of caller: possessor on top, then user, group and other,
// and read is bit 0x02 in each. One byte is picked for the caller, and the possessor byte is added
// when the reference says the key is possessed.
TEST(KeyPermission, owner_group_other_and_possessor_bytes)
{
    // Only the row with in_groups set points at this list. Its fsgid 7 differs from the key's gid
    // 1000, so the list alone can make the match.
    group_list *groups = groups_alloc(1);
    ASSERT_NE(groups, nullptr);
    groups->gid[0] = 1000;
    struct perm_case {
        const char *what;
        kuid_t key_uid;
        kgid_t key_gid;
        key_perm_t perm;
        kuid_t fsuid;
        kgid_t fsgid;
        bool in_groups;
        bool possessed;
        key_need_perm need;
        int result;
    };
    // A group byte of zero falls through to the other byte, so 0x00000002 lets a group member
    // read. In 0x00000402 the group byte is 0x04, which is not zero and lacks read, so the member
    // is refused although the other byte would allow it.
    const perm_case cases[] = {
        {"owner judged by the user byte only", 1, 1, 0x0000003f, 1, 1, false, false, KEY_NEED_READ, -EACCES},
        {"owner with user read", 1, 1, 0x00020000, 1, 9, false, false, KEY_NEED_READ, 0},
        {"group member", 1, 5, 0x00000200, 2, 5, false, false, KEY_NEED_READ, 0},
        {"group by supplementary list", 1, 1000, 0x00000200, 2, 7, true, false, KEY_NEED_READ, 0},
        {"group member without group bit", 1, 5, 0x00000402, 2, 5, false, false, KEY_NEED_READ, -EACCES},
        {"invalid gid takes the other byte", 1, INVALID_GID, 0x00003f02, 2, INVALID_GID, false, false,
         KEY_NEED_READ, 0},
        {"zero group byte takes the other byte", 1, 5, 0x00000002, 2, 5, false, false, KEY_NEED_READ, 0},
        {"non-member takes the other byte", 1, 5, 0x00003f00, 2, 6, false, false, KEY_NEED_READ, -EACCES},
        {"possessor byte added", 1, 1, 0x02000000, 2, 2, false, true, KEY_NEED_READ, 0},
        {"possessor byte needs possession", 1, 1, 0x02000000, 2, 2, false, false, KEY_NEED_READ, -EACCES},
        {"set attribute", 1, 1, 0x00200000, 1, 1, false, false, KEY_NEED_SETATTR, 0},
        {"link", 1, 1, 0x00000010, 3, 3, false, false, KEY_NEED_LINK, 0},
        {"unlink passes", 1, 1, 0, 3, 3, false, false, KEY_NEED_UNLINK, 0},
        {"deferred passes", 1, 1, 0, 3, 3, false, false, KEY_DEFER_PERM_CHECK, 0},
        {"unknown refused", 1, 1, 0xffffffff, 1, 1, false, true, KEY_NEED_UNSPECIFIED, -EACCES},
    };
    for (const perm_case &c : cases) {
        key k = {};
        k.uid = c.key_uid;
        k.gid = c.key_gid;
        k.perm = c.perm;
        credentials cred = {};
        cred.fsuid = c.fsuid;
        cred.fsgid = c.fsgid;
        cred.groups = c.in_groups ? groups : nullptr;
        EXPECT_EQ(key_task_permission(make_key_ref(&k, c.possessed), &cred, c.need), c.result) << c.what;
    }
    groups_free(groups);
}

} // namespace
