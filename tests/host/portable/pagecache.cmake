# VM counters, shrinkers, object LRU lists, the page cache and backing
# devices build on the host over the
# host slab seam and the memory-cgroup stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/vmstat*.cpp
    ${ROOT}/mm/shrinker.cpp
    ${ROOT}/mm/list_lru.cpp
    ${ROOT}/mm/memcontrol*.cpp
    ${ROOT}/mm/vmpressure.cpp
    ${ROOT}/mm/swap.cpp
    ${ROOT}/mm/vmscan.cpp
    ${ROOT}/mm/workingset.cpp
    ${ROOT}/mm/compaction.cpp
    ${ROOT}/mm/migrate.cpp
    ${ROOT}/mm/filemap*.cpp
    ${ROOT}/mm/backing-dev*.cpp
    ${ROOT}/mm/page-writeback*.cpp
    ${ROOT}/mm/readahead.cpp
    ${ROOT}/mm/truncate.cpp
    ${ROOT}/mm/shmem*.cpp)
