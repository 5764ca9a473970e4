// Forced into the crypto API's sources when the host tests build them: the
// crypto manager's threads and the waits on larvals go to seam_crypto.cpp,
// which runs a thread in place when it is woken (or later, or never, as a
// test asks) and answers a wait from the completion's state.
#pragma once

#define kthread_create_on_node cryptoseam_kthread_create_on_node
#define wake_up_process cryptoseam_wake_up_process
#define __module_put_and_kthread_exit cryptoseam_thread_exit
#define wait_for_completion_killable_timeout cryptoseam_wait_killable_timeout
#define wait_for_completion_killable cryptoseam_wait_killable
