// Aggregate components: an aggregate driver (the master) binds once every
// part it matches has registered, and each part's binding runs inside
// managed-resource groups so a failure or removal rolls back what it took.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct device;
struct seq_file;

struct component_ops {
    int (*bind)(device *comp, device *master, void *master_data);
    void (*unbind)(device *comp, device *master, void *master_data);
};

struct component_master_ops {
    int (*bind)(device *master);
    void (*unbind)(device *master);
};

struct component_match;

// The match pointer starts null; errors are stored in it as error pointers.
void component_match_add_release(device *master, component_match **matchptr,
                                 void (*release)(device *master, void *data),
                                 int (*compare)(device *dev, void *data), void *compare_data);
void component_match_add_typed(device *master, component_match **matchptr,
                               int (*compare_typed)(device *dev, int subcomponent, void *data), void *compare_data);
[[nodiscard]] int component_master_add_with_match(device *master, const component_master_ops *ops,
                                                  component_match *match);
void component_master_del(device *master, const component_master_ops *ops);
[[nodiscard]] int component_add(device *dev, const component_ops *ops);
[[nodiscard]] int component_add_typed(device *dev, const component_ops *ops, int subcomponent);
void component_del(device *dev, const component_ops *ops);
// From the master's own bind and unbind: component_lock is held.
[[nodiscard]] int component_bind_all(device *master, void *master_data);
void component_unbind_all(device *master, void *master_data);

// The "device_component/<master>" file; private data is the master.
int component_debug_show(seq_file *s, void *data);
// Shows the master of that device without the file (host tests).
int component_debug_show_for(seq_file *s, device *master);
