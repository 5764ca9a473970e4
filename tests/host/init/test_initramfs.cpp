// The initial RAM file system unpacker over the in-memory start-up file
// routines: archives made by cpio at test time, hand-made entries for the
// malformed cases, and the built-in archive.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/initramfs.h>
#include "seam/seam_boot_files.h"

namespace {

// Runs a command and returns its standard output. A non-zero exit status fails the test, but the
// output read so far is still returned.
std::string shell_output(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Appended by count, because archives contain zero bytes.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// One newc entry; name_size < 0 means the name and its terminator.
std::string newc(const std::string &name, unsigned mode, const std::string &body = "", long name_size = -1,
                 unsigned nlink = 1, unsigned ino = 1, unsigned mtime = 0)
{
    // A given name_size leaves out the terminator and goes into the header as it is, even if it
    // does not match the name. The malformed entries are built this way.
    std::string name_bytes = name_size < 0 ? name + std::string(1, '\0') : name;
    unsigned ns = name_size < 0 ? (unsigned)name_bytes.size() : (unsigned)name_size;
    std::string out = "070701";
    // Thirteen fields of eight hex digits follow the six-character magic, so the header is 6 + 13
    // * 8 = 110 bytes long.
    for (unsigned f : {ino, mode, 0u, 0u, nlink, mtime, (unsigned)body.size(), 0u, 0u, 0u, 0u, ns, 0u})
        for (int shift = 28; shift >= 0; shift -= 4)
            out += "0123456789ABCDEF"[(f >> shift) & 0xf];
    out += name_bytes;
    // Pads so that the body starts on a 4-byte boundary. With ns = 2 this gives 110 + 0 + 2 = 112,
    // with ns = 3 it gives 110 + 4 + 2 = 116.
    out.resize(110 + (((ns + 1) & ~3u) + 2), '\0');
    out += body;
    // The body is padded as well, so entries can simply be joined and each header stays aligned.
    out.resize((out.size() + 3) & ~size_t(3), '\0');
    return out;
}

// The name that marks the end of a cpio archive.
std::string trailer() { return newc("TRAILER!!!", 0); }

// Each test gets an empty in-memory root and a real scratch directory. Files made with sh() are
// packed by cpio(), unpacked into the in-memory root by unpack(), and read back with get(),
// exists() and data().
class Initramfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_root_reset();
        // A fixed clock, so a time taken from the archive can be told from the current one.
        fake_root_now = 4242;
        seam_log_clear();
        char tmpl[] = "/tmp/morvu-initramfs-XXXXXX";
        // mkdtemp writes the chosen name into tmpl, so dir can be set only after this call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // Checked after each test, so an unpack that ends in an error must have closed its file
        // too.
        EXPECT_EQ(fake_root_open_files(), 0u) << "a file was left open";
        EXPECT_EQ(fake_root_bad_names, 0u);
        fake_root_reset();
        shell_output("rm -rf '" + dir + "'");
    }
    void sh(const std::string &cmd) { shell_output("cd '" + dir + "' && " + cmd); }
    // The tree under the fixture directory as cpio writes it.
    std::string cpio(const char *format = "newc")
    {
        // Sorting fixes the order of the entries, a directory before its contents. The names start
        // with "./", and "-mindepth 1" leaves out the scratch directory itself.
        return shell_output("cd '" + dir + "' && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H " + format +
                            " --quiet");
    }
    // Returns null on success, otherwise the error message.
    static const char *unpack(const std::string &a) { return initramfs_unpack(a.data(), a.size()); }
    // A missing name fails the test but does not stop it; the caller then gets a zeroed entry.
    static fake_root_entry get(const char *name)
    {
        fake_root_entry e{};
        EXPECT_TRUE(fake_root_lookup(name, &e)) << name;
        return e;
    }
    // Does not fail the test, so it can also be used to check that a name is absent.
    static bool exists(const char *name)
    {
        fake_root_entry e;
        return fake_root_lookup(name, &e);
    }
    static std::string data(const char *name)
    {
        fake_root_entry e = get(name);
        return e.data ? std::string(e.data, e.size) : std::string();
    }
    std::string dir;
};

TEST_F(Initramfs, unpacks_files_links_and_dated_directories_from_cpio)
{
    // The directory times are set last, because making d/e changes the time of d.
    sh("mkdir d && printf hello > d/f && chmod 640 d/f && ln -s d/f l && printf shared > h1 && ln h1 h2 && "
       "mkdir d/e && touch -h -d @1000000000 d/f && touch -d @978307200 d/e d");
    std::string a = cpio();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(unpack(a), nullptr);

    // The entry is found with or without the leading "./".
    fake_root_entry d = get("./d");
    EXPECT_EQ(d.mode, 040755u);
    EXPECT_EQ(d.mtime, 978307200) << "the directory keeps its archived time after its children are made";
    EXPECT_EQ(get("d/e").mtime, 978307200);
    fake_root_entry f = get("d/f");
    EXPECT_EQ(f.mode, 0100640u);
    EXPECT_EQ(f.mtime, 1000000000);
    EXPECT_EQ(data("d/f"), "hello");
    // Masks out the permission bits to compare the file type alone, here a symbolic link.
    EXPECT_EQ(get("l").mode & 0170000, 0120000u);
    EXPECT_EQ(data("l"), "d/f");
    // cpio sends the data with the last name of a hard-linked file.
    fake_root_entry h1 = get("h1"), h2 = get("h2");
    EXPECT_EQ(h1.inode, h2.inode);
    EXPECT_EQ(h1.nlink, 2u);
    EXPECT_EQ(data("h1"), "shared");
}

TEST_F(Initramfs, two_archives_separated_by_zero_padding_both_unpack)
{
    sh("printf one > a");
    std::string first = cpio();
    sh("rm a && printf two > b");
    std::string second = cpio();
    // Zero bytes are skipped both between the archives and after the last one, where three bytes
    // do not fill an aligned word.
    EXPECT_EQ(unpack(first + std::string(512, '\0') + second + std::string(3, '\0')), nullptr);
    EXPECT_EQ(data("a"), "one");
    EXPECT_EQ(data("b"), "two");
}

TEST_F(Initramfs, bad_archives_report_their_message_and_keep_what_was_unpacked)
{
    sh("printf one > a");
    std::string newc_archive = cpio();
    std::string odc = cpio("odc");
    std::string gz = shell_output("cd '" + dir + "' && find . -mindepth 1 | cpio -o -H newc --quiet | gzip -c");
    std::string xz = shell_output("cd '" + dir + "' && find . -mindepth 1 | cpio -o -H newc --quiet | xz -c");
    struct bad_case {
        std::string archive;
        const char *message;
        bool first_unpacked;
    };
    // Each row gives the archive, the message, and whether "a" exists afterwards. One zero byte
    // before a second archive puts its header off the 4-byte boundary, which is the broken
    // padding. The cuts at 60 and 111 bytes fall inside the 110-byte header and one byte into the
    // name, before any file is made. The last cut leaves two bytes of the body.
    const bad_case cases[] = {
        {odc, "incorrect cpio method used: use -H newc option", false},
        {gz, "compression method gzip not configured", false},
        {xz, "compression method xz not configured", false},
        {newc_archive + "XYZ", "invalid magic at start of compressed archive", true},
        {newc_archive + std::string(1, '\0') + newc_archive, "broken padding", true},
        {"070702" + newc_archive.substr(6), "no cpio magic", false},
        {newc_archive.substr(0, 60), "truncated archive", false},           // inside a header
        {newc_archive.substr(0, 111), "truncated archive", false},          // inside a name
        {newc_archive.substr(0, newc_archive.find("one") + 2), "truncated archive", true}, // a body
    };
    for (const bad_case &c : cases) {
        fake_root_reset();
        const char *m = unpack(c.archive);
        // Stops here on null, since the string comparison needs a message.
        ASSERT_NE(m, nullptr) << c.message;
        EXPECT_STREQ(m, c.message);
        EXPECT_EQ(exists("a"), c.first_unpacked) << c.message;
        EXPECT_EQ(fake_root_open_files(), 0u) << c.message;
    }
    // A body cut short keeps the bytes that came.
    fake_root_reset();
    EXPECT_STREQ(unpack(newc_archive.substr(0, newc_archive.find("one") + 2)), "truncated archive");
    // The file has its full size of 3 from the header although just "on" arrived, so the last byte
    // is zero. The explicit length keeps that byte in the expected string.
    EXPECT_EQ(data("a"), std::string("on\0", 3));
}

TEST_F(Initramfs, missing_trailer_padding_or_skipped_bytes_stay_silent)
{
    std::string skipped = newc("dir-with-body", 040755, std::string(100, 'x'));
    std::string a = newc("f", 0100644, "abc");
    // Takes away the single padding byte after "abc". The body itself is complete, so this is no
    // error.
    EXPECT_EQ(unpack(a.substr(0, a.size() - 1)), nullptr);
    fake_root_reset();
    // The header and name of the second entry take 124 bytes, so the cut at 150 falls inside a
    // body that would be skipped anyway. Unlike a cut in a file's body, this is silent.
    EXPECT_EQ(unpack(newc("f", 0100644, "abc") + skipped.substr(0, 150)), nullptr);
    EXPECT_EQ(data("f"), "abc");
    EXPECT_FALSE(exists("dir-with-body"));
}

TEST_F(Initramfs, entries_with_bad_names_are_skipped_and_the_next_still_unpacks)
{
    const std::string next = newc("next", 0100644, "ok");
    // In the two unterminated entries the size equals the number of letters, so no terminator lies
    // within it. In the 4097 case the terminator comes from the padding, so just the size is
    // wrong.
    const std::vector<std::string> bad = {
        newc("", 0100644, "body0", 0),                      // name size 0
        newc(std::string(4096, 'n'), 0100644, "big", 4097),  // name size above 4096
        newc("unterminated", 0100644, "x", 12),             // the name does not end within its size
        newc("unterm-link", 0120777, "target", 11),
        newc("long-target", 0120777, std::string(4097, 't')),
    };
    for (const std::string &b : bad) {
        fake_root_reset();
        EXPECT_EQ(unpack(b + next + trailer()), nullptr);
        EXPECT_EQ(data("next"), "ok");
        // The only entry is "next": the bad one left nothing behind, and its body was skipped by
        // the right number of bytes.
        EXPECT_EQ(fake_root_count(), 1u);
    }
    // The longest name and the longest target are accepted.
    fake_root_reset();
    // 4095 characters and the terminator make exactly the accepted 4096.
    std::string longest_name(4095, 'n');
    EXPECT_EQ(unpack(newc(longest_name, 0100644, "L") + newc("lnk", 0120777, std::string(4096, 't')) + trailer()),
              nullptr);
    EXPECT_EQ(data(longest_name.c_str()), "L");
    EXPECT_EQ(data("lnk"), std::string(4096, 't'));
}

TEST_F(Initramfs, existing_paths_of_another_type_are_replaced)
{
    // Each name appears twice with different types: directory then file, file then directory, file
    // then link. The later entry has to win.
    std::string a = newc("x", 040755) + newc("x", 0100644, "file now") + newc("y", 0100644, "was a file") +
                    newc("y", 040700) + newc("z", 0100644, "zz") + newc("z", 0120777, "x") + trailer();
    EXPECT_EQ(unpack(a), nullptr);
    EXPECT_EQ(data("x"), "file now");
    EXPECT_EQ(get("y").mode, 040700u);
    // For a link, the data is its target.
    EXPECT_EQ(data("z"), "x");
}

TEST_F(Initramfs, device_nodes_from_the_writer_and_hard_linked_nodes)
{
    std::string list = dir + "/list";
    // One line per node: type, name, mode, owner and group, and for a device its kind, major and
    // minor.
    sh("printf 'dir dev 0755 0 0\\nnod dev/ttyS0 0620 0 5 c 4 64\\nnod dev/mtdblock0 0600 0 0 b 31 0\\n' > list");
    std::string a = shell_output("python3 " MORVU_ROOT "/tools/gen_initramfs.py '" + list + "' -o /dev/stdout");
    EXPECT_EQ(a.size() % 512, 0u);
    EXPECT_EQ(unpack(a), nullptr);
    fake_root_entry tty = get("dev/ttyS0");
    EXPECT_EQ(tty.mode, 020620u);
    EXPECT_EQ(tty.gid, 5u);
    // A device number holds the major above 20 bits of minor, so 4:64 is (4 << 20) | 64.
    EXPECT_EQ(tty.rdev, (4u << 20) | 64u);
    EXPECT_EQ(get("dev/mtdblock0").rdev, 31u << 20);

    fake_root_reset();
    // Two FIFO entries with link count 2 and the same inode number, 77, must become two names of
    // one node, not two nodes.
    std::string fifo = newc("p1", 010644, "", -1, 2, 77) + newc("p2", 010644, "", -1, 2, 77) + trailer();
    EXPECT_EQ(unpack(fifo), nullptr);
    EXPECT_EQ(get("p1").inode, get("p2").inode);
}

TEST_F(Initramfs, writes_retry_after_interruption_and_a_short_write_is_an_error)
{
    std::string a = newc("f", 0100644, "0123456789") + newc("g", 0100644, "after") + trailer();
    // An interrupted write (-4) is tried again and the file comes out whole, while -5 below ends
    // the unpacking.
    fake_root_write_error = -4;
    EXPECT_EQ(unpack(a), nullptr);
    EXPECT_EQ(data("f"), "0123456789");
    fake_root_reset();
    fake_root_write_error = -5;
    EXPECT_STREQ(unpack(a), "write error");
    // Unpacking stops at the failed write, so the entry after it is never made.
    EXPECT_FALSE(exists("g"));
    fake_root_reset();
    // Room for 7 of the 10 bytes, so the write comes up short.
    fake_root_write_room = 7;
    EXPECT_STREQ(unpack(a), "write error");
    EXPECT_EQ(data("f"), std::string("0123456") + std::string(3, '\0')) << "the file keeps its size and what was written";
}

TEST_F(Initramfs, the_builtin_archive_holds_the_console_and_roots_home)
{
    EXPECT_EQ(initramfs_builtin_size, 512u);
    EXPECT_EQ(initramfs_unpack(initramfs_builtin, initramfs_builtin_size), nullptr);
    // Exactly three entries, so anything added to the built-in archive has to be added here too.
    ASSERT_EQ(fake_root_count(), 3u);
    fake_root_entry dev = get("dev"), console = get("dev/console"), root = get("root");
    EXPECT_EQ(dev.mode, 040755u);
    EXPECT_EQ(console.mode, 020600u);
    // The console is character device 5:1.
    EXPECT_EQ(console.rdev, (5u << 20) | 1u);
    EXPECT_EQ(root.mode, 040700u);
    for (const fake_root_entry &e : {dev, console, root}) {
        EXPECT_EQ(e.uid, 0u);
        EXPECT_EQ(e.gid, 0u);
        // The three entries must share one time stamp; its value is left open apart from being
        // above zero.
        EXPECT_EQ(e.mtime, dev.mtime);
    }
    EXPECT_GT(dev.mtime, 0);
}

} // namespace
