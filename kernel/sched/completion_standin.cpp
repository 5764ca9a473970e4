// Stand-in for completions until the sleeping primitives exist: nothing
// waits on one yet (vfork is the only user of task records).
struct completion_event;

void complete(completion_event *) {}
