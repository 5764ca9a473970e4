// "security.capability" values on the host: the stored revisions and their
// sizes, the masking of the high word, and the root-uid conversions between
// a file system's user namespace and a reader's or setter's.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/capability_file.h>
#include <cstring>
#include <vector>

namespace {

// Bytes go out lowest first whatever the host's order, so 0x02000001 is stored as 01 00 00 02, the
// layout the decoder reads.
std::vector<u8> le_words(std::initializer_list<u32> words)
{
    std::vector<u8> v;
    for (u32 w : words)
        for (int i = 0; i < 4; i++)
            v.push_back((u8)(w >> (8 * i)));
    return v;
}

// A child namespace whose uids 0-999 are kernel uids base..base+999.
user_namespace child_ns(user_namespace *parent, u32 base)
{
    user_namespace ns{};
    // The child keeps a plain pointer to its parent, so the parent object must stay alive and in
    // place for as long as the child is used.
    ns.parent = parent;
    ns.level = parent->level + 1;
    // The extent reads first inner id, first kernel id, count. The base is a kernel uid even for a
    // nested namespace, so a lookup takes one step and not one for each level.
    ns.uid_map = {1, {{{0, base, 1000}}}};
    return ns;
}

u32 word_at(const u8 *p, unsigned i)
{
    // Each byte is widened to u32 before the shift; a byte of 0x80 or more, promoted to int and
    // shifted by 24, would run into the sign bit.
    return (u32)p[4 * i] | (u32)p[4 * i + 1] << 8 | (u32)p[4 * i + 2] << 16 | (u32)p[4 * i + 3] << 24;
}

TEST(FileCaps, decode_checks_revision_against_size_and_masks_the_high_word)
{
    // The words of a value are header, permitted low, inheritable low, permitted high, inheritable
    // high and, in revision 3, the root uid. Revision 1 ends after the low words, so its high
    // words decode to 0. In the high word only the low nine bits survive: 0xffffffff becomes
    // 0x1ff, and 0x200, the first bit above them, becomes 0.
    struct Case {
        const char *what;
        std::vector<u8> value;
        int ret;
        u32 perm0 = 0, inh0 = 0, perm1 = 0, inh1 = 0;
        bool effective = false;
    } cases[] = {
        {"rev 1, 12 bytes", le_words({0x01000001, 0x2000, 0x10}), 0, 0x2000, 0x10, 0, 0, true},
        {"rev 2, 20 bytes", le_words({0x02000000, 0x2000, 0x1, 0xffffffff, 0x3}), 0, 0x2000, 0x1, 0x1ff, 0x3,
         false},
        {"rev 3, 24 bytes", le_words({0x03000001, 0x2000, 0, 0, 0x200, 0}), 0, 0x2000, 0, 0, 0, true},
        {"rev 2 of 24 bytes", le_words({0x02000001, 0x2000, 0, 0, 0, 0}), -EINVAL},
        {"rev 1 of 20 bytes", le_words({0x01000001, 0x2000, 0, 0, 0}), -EINVAL},
        {"rev 3 of 20 bytes", le_words({0x03000001, 0x2000, 0, 0, 0}), -EINVAL},
        {"rev 4", le_words({0x04000001, 0x2000, 0, 0, 0, 0}), -EINVAL},
        {"3 bytes", {0, 0, 2}, -EINVAL},
        {"big-endian rev 2 header", {0x02, 0, 0, 0x01, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -EINVAL},
    };
    // The revision and the size have to agree. The big-endian header 02 00 00 01 reads as
    // 0x01000002, which is revision 1, and that does not go with 20 bytes.
    for (const Case &c : cases) {
        file_caps fc;
        EXPECT_EQ(file_caps_decode(c.value.data(), c.value.size(), &init_user_ns, &fc), c.ret) << c.what;
        // After a refusal nothing in fc is checked, and fc starts uninitialised, so its fields
        // mean something only when the return is 0.
        if (c.ret)
            continue;
        EXPECT_EQ(fc.permitted.word[0], c.perm0) << c.what;
        EXPECT_EQ(fc.inheritable.word[0], c.inh0) << c.what;
        EXPECT_EQ(fc.permitted.word[1], c.perm1) << c.what;
        EXPECT_EQ(fc.inheritable.word[1], c.inh1) << c.what;
        EXPECT_EQ((fc.magic_etc & VFS_CAP_FLAGS_EFFECTIVE) != 0, c.effective) << c.what;
        // Revisions 1 and 2 store no root uid and the revision 3 case stores 0; under the initial
        // namespace all of them come out as the global root.
        EXPECT_EQ(fc.rootid, GLOBAL_ROOT_UID) << c.what;
    }
}

TEST(FileCaps, a_stored_root_uid_maps_through_the_file_systems_namespace)
{
    user_namespace fs = child_ns(&init_user_ns, 100000);
    file_caps fc;
    // The sixth word is a uid as the file system's namespace numbers it: 5 becomes 100000 + 5.
    auto v3 = le_words({0x03000000, 0x2000, 0, 0, 0, 5});
    ASSERT_EQ(file_caps_decode(v3.data(), v3.size(), &fs, &fc), 0);
    EXPECT_EQ(fc.rootid, 100005u);
    // Without a stored root, uid 0 of the file system's namespace takes its place, which is kernel
    // uid 100000 and not the global root.
    auto v2 = le_words({0x02000000, 0x2000, 0, 0, 0});
    ASSERT_EQ(file_caps_decode(v2.data(), v2.size(), &fs, &fc), 0);
    EXPECT_EQ(fc.rootid, 100000u);
    // A root outside the map is kept invalid, and then owns no namespace.
    auto far = le_words({0x03000000, 0x2000, 0, 0, 0, 5000});
    // 5000 is past the last mapped uid, 999, yet the decode returns 0. A caller learns of it only
    // from rootid, which is why the ownership test has to follow.
    ASSERT_EQ(file_caps_decode(far.data(), far.size(), &fs, &fc), 0);
    EXPECT_EQ(fc.rootid, INVALID_UID);
    EXPECT_FALSE(file_caps_root_owns(&init_user_ns, fc.rootid));
}

TEST(FileCaps, root_owns_a_namespace_when_it_is_uid_zero_there_or_in_an_ancestor)
{
    user_namespace a = child_ns(&init_user_ns, 100000);
    user_namespace b = child_ns(&a, 100500); // b's 0 is a's 500
    // The roots are kernel uids, tried in the namespace and then in its parents. For b, 100000
    // lies below b's own range but is uid 0 in a, so it owns b. 100001 is unmapped in b, uid 1 in
    // a and 100001 in init, so it owns nothing here.
    struct Case {
        const user_namespace *ns;
        kuid_t root;
        bool owns;
    } cases[] = {
        {&init_user_ns, 0, true},      {&init_user_ns, 100000, false}, {&a, 100000, true},
        {&a, 0, true /* unmapped in a, but init's root */},
        {&b, 100500, true},            {&b, 100000, true},             {&b, 100001, false},
        {&a, INVALID_UID, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_caps_root_owns(c.ns, c.root), c.owns) << "level " << c.ns->level << " root " << c.root;
}

TEST(FileCaps, a_reader_sees_revision_2_when_its_root_owns_revision_3_with_its_own_id_else_overflow)
{
    user_namespace fs = child_ns(&init_user_ns, 100000);
    // The sibling maps kernel uids 200000 to 200999, so no uid of fs has a number in it.
    user_namespace other = child_ns(&init_user_ns, 200000);
    // The four capability words differ from one another, so a swapped or dropped word shows up in
    // the copy.
    const auto v3_root0 = le_words({0x03000001, 0x2000, 0x4, 0x1, 0x2, 0});
    const auto v2 = le_words({0x02000001, 0x2000, 0x4, 0x1, 0x2});
    const auto v3_root7 = le_words({0x03000000, 0x2000, 0x4, 0x1, 0x2, 7});
    // A result of 20 is a revision 2 value, 24 a revision 3 value with a root uid in the reader's
    // numbering. Root 7 on fs is kernel uid 100007: init reads it as 100007, fs reads 7, and the
    // sibling has neither a number for it nor an ancestor where it is 0, hence -EOVERFLOW. Init's
    // root is unmapped in fs but owns its parent, so that reader gets revision 2.
    struct Case {
        const char *what;
        const std::vector<u8> *value;
        const user_namespace *fs, *reader;
        int ret;
        u32 magic = 0, root = 0;
    } cases[] = {
        {"v3 root 0 read in init", &v3_root0, &init_user_ns, &init_user_ns, 20, 0x02000001, 0},
        {"v2 read in init", &v2, &init_user_ns, &init_user_ns, 20, 0x02000001, 0},
        {"v2 on a child fs read in init", &v2, &fs, &init_user_ns, 24, 0x03000001, 100000},
        {"v3 root 7 on a child fs read in init", &v3_root7, &fs, &init_user_ns, 24, 0x03000000, 100007},
        {"v3 root 7 on a child fs read in it", &v3_root7, &fs, &fs, 24, 0x03000000, 7},
        {"v2 on a child fs read in it", &v2, &fs, &fs, 20, 0x02000001, 0},
        {"child fs read from a sibling", &v3_root7, &fs, &other, -EOVERFLOW},
        {"init fs read from a child", &v2, &init_user_ns, &fs, 20, 0x02000001, 0},
    };
    for (const Case &c : cases) {
        u8 out[XATTR_CAPS_SZ_MAX] = {};
        ASSERT_EQ(file_caps_encode_for_reader(c.value->data(), c.value->size(), c.fs, c.reader, out), c.ret)
            << c.what;
        if (c.ret < 0)
            continue;
        EXPECT_EQ(word_at(out, 0), c.magic) << c.what;
        // Words 1 to 4 are copied unchanged; the conversion touches only the header and the root
        // uid.
        for (unsigned i = 1; i < 5; i++)
            EXPECT_EQ(word_at(out, i), word_at(c.value->data(), i)) << c.what << " word " << i;
        // A 20-byte result has no sixth word to compare.
        if (c.ret == 24) {
            EXPECT_EQ(word_at(out, 5), c.root) << c.what;
        }
    }
    u8 out[XATTR_CAPS_SZ_MAX];
    // Revision 1 is accepted by the decoder but not by this conversion.
    const auto v1 = le_words({0x01000001, 0x2000, 0});
    EXPECT_EQ(file_caps_encode_for_reader(v1.data(), v1.size(), &init_user_ns, &init_user_ns, out), -EINVAL);
}

TEST(FileCaps, a_setter_stores_its_root_in_the_file_systems_ids)
{
    user_namespace fs = child_ns(&init_user_ns, 100000);
    user_namespace caller = child_ns(&init_user_ns, 100200); // caller's 0 is fs's 200
    const auto v2 = le_words({0x02000001, 0x2000, 0, 0, 0});
    const auto v3_root3 = le_words({0x03000000, 0x2000, 0x8, 0, 0, 3});
    // Uid 999 of the caller is kernel uid 101199, past 100999, the last one that fs maps, so this
    // root cannot be written in the file system's ids.
    const auto v3_far = le_words({0x03000000, 0x2000, 0, 0, 0, 999});
    struct Case {
        const char *what;
        const std::vector<u8> *value;
        const user_namespace *caller, *fs;
        // With keep set, the 20-byte value is stored as it came. Without it, the header changes to
        // revision 3, its effective bit stays, and the caller's uid 0 is added: for the child
        // caller that is kernel uid 100200, stored as 200. A root given as 3 becomes 100203 and
        // then 203. From init, 3 is kernel uid 3, which fs does not map.
        bool keep;
        int ret;
        u32 magic = 0, root = 0;
    } cases[] = {
        {"v2 kept by a capable setter", &v2, &init_user_ns, &init_user_ns, true, 20, 0x02000001, 0},
        {"v2 without keep becomes v3 root 0", &v2, &init_user_ns, &init_user_ns, false, 24, 0x03000001, 0},
        {"v2 from a child caller", &v2, &caller, &fs, false, 24, 0x03000001, 200},
        {"v3 from a child caller", &v3_root3, &caller, &fs, false, 24, 0x03000000, 203},
        {"v3 root 3 in init onto a child fs: unmapped", &v3_root3, &init_user_ns, &fs, false, -EINVAL},
        {"v3 root beyond the caller's map", &v3_far, &caller, &fs, false, -EINVAL},
    };
    for (const Case &c : cases) {
        u8 out[XATTR_CAPS_SZ_MAX] = {};
        ASSERT_EQ(file_caps_encode_for_store(c.value->data(), c.value->size(), c.caller, c.fs, c.keep, out), c.ret)
            << c.what;
        if (c.ret < 0)
            continue;
        EXPECT_EQ(word_at(out, 0), c.magic) << c.what;
        for (unsigned i = 1; i < 5; i++)
            EXPECT_EQ(word_at(out, i), word_at(c.value->data(), i)) << c.what << " word " << i;
        if (c.ret == 24) {
            EXPECT_EQ(word_at(out, 5), c.root) << c.what;
        }
    }
    u8 out[XATTR_CAPS_SZ_MAX];
    // A null value is refused even when its size would suit revision 2.
    EXPECT_EQ(file_caps_encode_for_store(nullptr, 20, &init_user_ns, &init_user_ns, true, out), -EINVAL);
    // The header says revision 2 but the size is that of revision 3.
    const auto bad = le_words({0x02000001, 0x2000, 0, 0, 0, 0});
    EXPECT_EQ(file_caps_encode_for_store(bad.data(), bad.size(), &init_user_ns, &init_user_ns, true, out), -EINVAL);
}

} // namespace
