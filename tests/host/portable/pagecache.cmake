# VM counters, shrinkers and object LRU lists build on the host over the
# host slab seam and the memory-cgroup stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/vmstat*.cpp
    ${ROOT}/mm/shrinker.cpp
    ${ROOT}/mm/list_lru.cpp
    ${ROOT}/mm/memcontrol_standin.cpp
    ${ROOT}/mm/writeback_standin.cpp
    ${ROOT}/mm/swap.cpp
    ${ROOT}/mm/vmscan.cpp
    ${ROOT}/mm/workingset_standin.cpp)
