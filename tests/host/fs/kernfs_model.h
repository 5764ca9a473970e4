// A reference model of a kernfs tree: operations chosen by numbers are run
// on the real tree and on a map of paths, and after each one the tree must
// agree with the map (paths, id lookups, sibling order, subdirectory
// counts). Shared by the fixed-seed host test and the tree fuzzer.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/string.h>

// Each step() turns its numbers into one operation, runs it on the real tree, compares the result
// with what the path map predicts, and mirrors a success in the map. It then ends in check(),
// which compares every live node with the tree, unless a wrong result has already stopped it.
// nodes and is_dir are kept with the same keys, and a path is present only while its parent is, so
// losing or moving a directory must take everything below it along. The first false return leaves
// its reason in why, and the caller should stop there, since map and tree may no longer match.
struct kernfs_model {
    kernfs_hierarchy *root;
    std::map<std::string, kernfs_node *> nodes;
    std::map<std::string, bool> is_dir;
    // Ids rather than pointers, because a removed node may already be freed. The list only grows,
    // so check() expects that no id is given to a new node during the run.
    std::vector<u64> dead_ids;
    // Link targets, each with a reference of the model's own: a target and
    // its ancestors (every node holds its parent) stay findable by id
    // after removal.
    std::vector<kernfs_node *> held;
    // These count successful operations, not nodes: removing a directory with five entries adds
    // one to removed, and a refused rename or one onto itself adds nothing to renamed.
    int made = 0, removed = 0, renamed = 0, linked = 0;
    std::string why;

    // With only eight names, clashes are frequent, so the -EEXIST branches get exercised too. The
    // modulo 8 in step() must follow the size of this array.
    static constexpr const char *names[8] = {"a", "b", "cc", "ddd", "e1", "f_2", "long-name-x", "z"};
    static constexpr kernfs_file_ops no_ops = {};

    explicit kernfs_model(kernfs_hierarchy *r) : root(r)
    {
        nodes["/"] = r->root_node;
        is_dir["/"] = true;
    }

    // Gives back one reference per entry. A node linked to twice is in held twice, and each entry
    // has its own kernfs_get().
    ~kernfs_model()
    {
        for (kernfs_node *kn : held)
            kernfs_put(kn);
    }
    // A copy would put the same held references a second time.
    kernfs_model(const kernfs_model &) = delete;
    kernfs_model &operator=(const kernfs_model &) = delete;

    bool fail(const std::string &what)
    {
        why = what;
        return false;
    }

    // An error becomes the text "error", which can't equal a model path because those all start
    // with "/".
    std::string path(kernfs_node *kn)
    {
        char buf[512];
        int n = kernfs_path_from_node(kn, nullptr, buf, sizeof(buf));
        return n < 0 ? "error" : std::string(buf);
    }

    // Directories are gathered in the map's sorted order, so the same numbers pick the same place
    // in every run: with "/", "/a" and "/b", r = 5 gives index 2, "/b". The list is never empty,
    // as the root entry is never dropped or renamed.
    std::string pick_dir(u32 r)
    {
        std::vector<std::string> dirs;
        for (auto &[p, d] : is_dir)
            if (d && nodes.count(p))
                dirs.push_back(p);
        return dirs[r % dirs.size()];
    }

    static std::string child_path(const std::string &parent, const char *name)
    {
        return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
    }

    void drop_below(const std::string &top)
    {
        for (auto it = nodes.begin(); it != nodes.end();) {
            // The added "/" keeps the match to whole names: dropping "/a" takes "/a/z" but would
            // leave "/ab".
            if (it->first == top || it->first.rfind(top + "/", 0) == 0) {
                dead_ids.push_back(it->second->id);
                is_dir.erase(it->first);
                it = nodes.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One operation: op % 10 < 4 creates (a directory below 2), < 6
    // removes, < 8 renames, else links; r1..r4 choose places and names.
    bool step(u32 op, u32 r1, u32 r2, u32 r3, u32 r4)
    {
        op %= 10;
        std::string parent = pick_dir(r1);
        kernfs_node *pkn = nodes[parent];
        const char *name = names[r2 % 8];
        std::string cp = child_path(parent, name);
        if (op < 4) {
            bool taken = nodes.count(cp);
            kernfs_node *kn = op < 2 ? kernfs_dir_create(pkn, name, 0755, 0, 0, nullptr, nullptr)
                                     : kernfs_file_create(pkn, name, 0644, 0, 0, 0, &no_ops, nullptr, nullptr);
            // The model decides beforehand whether the name is free. A refused create must leave
            // the tree as it was, so the maps stay untouched and check() confirms it.
            if (taken) {
                if (PTR_ERR(kn) != -EEXIST)
                    return fail("create over " + cp + " did not give -EEXIST");
            } else {
                if (IS_ERR(kn))
                    return fail("create " + cp + " failed");
                nodes[cp] = kn;
                is_dir[cp] = op < 2;
                made++;
            }
        } else if (op < 6) {
            if (cp == "/" || !nodes.count(cp))
                return check();
            kernfs_node *gone = nodes[cp];
            drop_below(cp); // reads the ids before the nodes are freed
            kernfs_node_remove(gone);
            removed++;
        } else if (op < 8) {
            // To another name under some directory not below itself.
            if (!nodes.count(cp))
                return check();
            std::string np = pick_dir(r3);
            // Moving a directory to itself or below itself would cut it off from the root, so such
            // picks only run the check.
            if (np == cp || np.rfind(cp + "/", 0) == 0)
                return check();
            const char *nn = names[r4 % 8];
            std::string dest = child_path(np, nn);
            int err = kernfs_node_rename(nodes[cp], nodes[np], nn, nullptr);
            // Tested before the lookup of dest, because cp is itself in nodes and a rename onto
            // itself would otherwise be expected to give -EEXIST.
            if (dest == cp) {
                if (err)
                    return fail("rename onto itself " + cp + " failed");
            } else if (nodes.count(dest)) {
                if (err != -EEXIST)
                    return fail("rename " + cp + " -> " + dest + " did not give -EEXIST");
            } else {
                if (err)
                    return fail("rename " + cp + " -> " + dest + " failed");
                renamed++;
                // Moved entries are collected apart and inserted after the old ones are gone. For
                // "/a" to "/b/cc", the entry "/a/z" keeps its tail "/z" and becomes "/b/cc/z". The
                // insert can't meet an existing key: dest was free, so nothing lay below it
                // either.
                std::map<std::string, kernfs_node *> moved;
                for (auto it = nodes.begin(); it != nodes.end();) {
                    if (it->first == cp || it->first.rfind(cp + "/", 0) == 0) {
                        std::string to = dest + it->first.substr(cp.size());
                        moved[to] = it->second;
                        is_dir[to] = is_dir[it->first];
                        is_dir.erase(it->first);
                        it = nodes.erase(it);
                    } else {
                        ++it;
                    }
                }
                nodes.insert(moved.begin(), moved.end());
            }
        } else {
            if (nodes.count(cp) || parent == "/")
                return check();
            // A link to some live node other than the root.
            auto it = nodes.begin();
            std::advance(it, r3 % nodes.size());
            if (it->first == "/")
                return check();
            // The reference is taken before the link is made and recorded at once, so the
            // destructor gives it back even when the link fails.
            kernfs_get(it->second);
            held.push_back(it->second);
            kernfs_node *kn = kernfs_link_create(pkn, name, it->second);
            if (IS_ERR(kn))
                return fail("link " + cp + " failed");
            nodes[cp] = kn;
            is_dir[cp] = false;
            linked++;
        }
        return check();
    }

    bool check()
    {
        for (auto &[p, kn] : nodes) {
            if (path(kn) != p)
                return fail("path of " + p + " reads " + path(kn));
            // The lookup takes a reference, which is dropped at once; after that the pointer is
            // only compared.
            kernfs_node *byid = kernfs_node_by_id_get(root, kn->id);
            kernfs_put(byid);
            if (byid != kn)
                return fail("id of " + p + " finds another node");
            if (!is_dir[p])
                continue;
            unsigned long subdirs = 0;
            const kernfs_node *prev = nullptr;
            for (rb_node *n = rb_first(&kn->dir.children); n; n = rb_next(n)) {
                const kernfs_node *c = container_of(n, kernfs_node, rb);
                if (c->parent != kn)
                    return fail("a child of " + p + " names another parent");
                // The hash is computed again from the present name and namespace, which catches a
                // rename that changed the name but kept the old hash.
                if (c->hash != kernfs_sibling_hash(c->name, c->ns))
                    return fail("stale hash below " + p);
                // Order is by hash, then by name within one hash. The comparison is strict, so two
                // siblings with equal hash and name fail as well.
                if (prev && !(prev->hash < c->hash || (prev->hash == c->hash && strcmp(prev->name, c->name) < 0)))
                    return fail("siblings out of order below " + p);
                prev = c;
                subdirs += kernfs_type(c) == KNODE_DIR;
            }
            if (kn->dir.subdirs != subdirs)
                return fail("subdirectory count of " + p);
        }
        // Removed nodes that a held target keeps alive are excused: the ids of each target and of
        // its whole parent chain are gathered, and any other dead id must find nothing.
        std::vector<u64> kept;
        for (kernfs_node *kn : held)
            for (; kn; kn = kn->parent)
                kept.push_back(kn->id);
        for (u64 id : dead_ids)
            if (std::find(kept.begin(), kept.end(), id) == kept.end() && kernfs_node_by_id_get(root, id) != nullptr)
                return fail("a removed id still finds a node");
        return true;
    }
};
