// Flash images made by the real tools, once per test binary, in the build
// directory: a squashfs image from mksquashfs and firmware images around it
// from tools/mkfw.py.
#pragma once
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>

namespace mtdimg {

// One directory per process: copies of the program run at once rebuild
// the same images under the same names. It goes when the program ends.
inline std::string dir()
{
    struct scratch {
        pid_t owner = getpid();
        std::string path = std::string(MORVU_BUILD_DIR) + "/mtd-fixtures/" + std::to_string(owner);
        bool made = std::system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str()) == 0;
        ~scratch()
        {
            if (getpid() == owner)
                (void)!std::system(("rm -rf '" + path + "'").c_str());
        }
    };
    static scratch d;
    if (!d.made)
        ADD_FAILURE() << "cannot create " << d.path;
    return d.path;
}

inline std::vector<u8> read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

inline bool run(const std::string &cmd)
{
    const bool ok = std::system(cmd.c_str()) == 0;
    if (!ok)
        ADD_FAILURE() << "failed: " << cmd;
    return ok;
}

// A squashfs image of a few files with `bytes` of incompressible data, so
// its length is not a whole number of 64 KiB blocks.
inline const std::vector<u8> &squashfs(size_t bytes = 100000)
{
    static std::vector<u8> img;
    static size_t made_for;
    if (!img.empty() && made_for == bytes)
        return img;
    const std::string d = dir(), src = d + "/root-" + std::to_string(bytes), out = src + ".squashfs";
    run("rm -rf '" + src + "' && mkdir -p '" + src + "/etc' && echo router > '" + src + "/etc/hostname' && "
        "head -c " + std::to_string(bytes) + " /dev/urandom > '" + src + "/blob' && "
        "rm -f '" + out + "' && mksquashfs '" + src + "' '" + out + "' -noappend -quiet -no-progress -comp xz >/dev/null");
    img = read(out);
    made_for = bytes;
    return img;
}

// A firmware image: extra arguments go to tools/mkfw.py.
inline std::vector<u8> firmware(const std::vector<u8> &rootfs, const std::string &args, size_t kernel_bytes = 70000)
{
    const std::string d = dir(), kernel = d + "/kernel.bin", root = d + "/fw-root.bin", out = d + "/fw.bin";
    {
        std::ofstream k(kernel, std::ios::binary);
        for (size_t i = 0; i < kernel_bytes; i++)
            k.put((char)(i * 7));
        std::ofstream r(root, std::ios::binary);
        r.write(reinterpret_cast<const char *>(rootfs.data()), (std::streamsize)rootfs.size());
    }
    run("python3 '" MORVU_ROOT "/tools/mkfw.py' --kernel '" + kernel + "' --rootfs '" + root + "' --out '" + out +
        "' " + args);
    return read(out);
}

} // namespace mtdimg
