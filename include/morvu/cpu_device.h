// CPU devices of the "cpu" system subsystem, and container devices.
#pragma once
#include <morvu/device.h>

struct of_node;

struct cpu_record {
    int node_id;
    int hotpluggable;
    device dev;
};

struct container_dev {
    device dev;
    int (*offline)(container_dev *cdev);
};
inline container_dev *to_container_dev(device *dev) { return container_of(dev, container_dev, dev); }

extern bus_type cpu_subsys;
extern bus_type container_subsys;

[[nodiscard]] int register_cpu(cpu_record *cpu, int num);
device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);
// The first possible CPU whose device has this node, or -ENODEV.
int of_cpu_node_to_id(of_node *np);
// The "cpu" nodes under /cpus: the firmware's CPU total.
int of_firmware_cpu_count();

// Files of the processor's own on CPU device 0, under one mutex.
int cpu_add_dev_attr(dev_attribute *attr);
int cpu_add_dev_attr_group(attribute_group *group);
void cpu_remove_dev_attr(dev_attribute *attr);
void cpu_remove_dev_attr_group(attribute_group *group);
