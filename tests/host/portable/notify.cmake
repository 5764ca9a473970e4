# File-change notification: the dispatch core, groups, marks and event
# queues, and inotify's event side and mask helpers.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/notify/fsnotify.cpp
    ${ROOT}/fs/notify/group.cpp
    ${ROOT}/fs/notify/mark.cpp
    ${ROOT}/fs/notify/notification.cpp
    ${ROOT}/fs/notify/inotify/inotify_fsnotify.cpp
    ${ROOT}/fs/notify/inotify/inotify_mask.cpp)
