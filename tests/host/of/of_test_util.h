// Blobs compiled by dtc for the device-tree tests, and a loaded tree.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <cerrno>
#include <unistd.h>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include "../../../drivers/of/of_private.h"

namespace oftest {

inline std::string build_dir()
{
    std::string d = std::string(MORVU_BUILD_DIR) + "/of-fixtures";
    std::string cmd = "mkdir -p '" + d + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot create " << d;
    return d;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A name in dir that no other running copy of the program writes to: the
// fixtures are shared by every test program run at once.
inline std::string private_name(const std::string &path)
{
    return path + "." + std::to_string(getpid()) + ".tmp";
}

// Moves a finished private file to its shared name, so a reader of the
// shared name sees a whole file.
inline void publish(const std::string &tmp, const std::string &path)
{
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "cannot rename " << tmp << " to " << path;
}

// Compiles a .dts file with dtc; include_dir for /include/ lines.
inline std::vector<uint8_t> dtb_from_file(const std::string &dts, const std::string &name,
                                          const std::string &include_dir = "")
{
    std::string out = build_dir() + "/" + name + ".dtb";
    std::string tmp = private_name(out);
    std::string cmd = "dtc -q -I dts -O dtb ";
    if (!include_dir.empty())
        cmd += "-i '" + include_dir + "' ";
    cmd += "-o '" + tmp + "' '" + dts + "'";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "dtc failed: " << cmd;
        std::remove(tmp.c_str());
        return {};
    }
    std::vector<uint8_t> blob = read_file(tmp);
    publish(tmp, out);
    return blob;
}

inline std::vector<uint8_t> dtb_from_text(const std::string &name, const std::string &text)
{
    std::string src = build_dir() + "/" + name + ".dts";
    std::string tmp = private_name(src);
    std::ofstream(tmp) << text;
    std::vector<uint8_t> blob = dtb_from_file(tmp, name);
    publish(tmp, src);
    return blob;
}

inline std::vector<uint8_t> fixture(const char *name)
{
    return dtb_from_file(std::string(MORVU_ROOT) + "/tests/host/of/fixtures/" + name + ".dts",
                         name);
}

inline void *test_alloc(u64 size, u64) { return std::calloc(1, size); }

inline uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 |
           b[off + 3];
}

inline void put_be32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    b[off] = (uint8_t)(v >> 24);
    b[off + 1] = (uint8_t)(v >> 16);
    b[off + 2] = (uint8_t)(v >> 8);
    b[off + 3] = (uint8_t)v;
}

// Resets the boot tree state and loads blob as the boot tree. The tree and
// blob live until the next load; the phandle cache and alias list are
// cleared so nothing points into an old tree.
struct loaded_tree {
    std::vector<uint8_t> blob;
    void *mem = nullptr;

    explicit loaded_tree(std::vector<uint8_t> b) : blob(std::move(b))
    {
        reset_globals();
        boot_fdt = blob.data();
        mem = of_unflatten_blob(blob.data(), nullptr, &of_root, test_alloc, false);
        of_alias_scan(alias_alloc);
    }
    ~loaded_tree()
    {
        reset_globals();
        std::free(mem);
    }
    loaded_tree(const loaded_tree &) = delete;
    loaded_tree &operator=(const loaded_tree &) = delete;

    static std::vector<void *> &alias_blocks()
    {
        static std::vector<void *> v;
        return v;
    }
    static void *alias_alloc(u64 size, u64)
    {
        void *p = std::calloc(1, size);
        alias_blocks().push_back(p);
        return p;
    }
    static void reset_globals()
    {
        std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
        INIT_LIST_HEAD(&of_alias_list);
        for (void *p : alias_blocks())
            std::free(p);
        alias_blocks().clear();
        of_root = nullptr;
        of_aliases_node = of_chosen_node = of_stdout_node = nullptr;
        of_stdout_opts = nullptr;
        boot_fdt = nullptr;
    }
};

} // namespace oftest
