// A test that runs as a task of its own under a copy of the boot task's
// credentials, released again when the test ends.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_sched.h"
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/sched.h>

class CredTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        task = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
        task->cred = task->real_cred = &init_credentials;
        atomic_add(2, &init_credentials.usage);
        task->thread_pid = &init_struct_pid;
        seam_current_task = task;
    }
    void TearDown() override
    {
        task_creds_release(task);
        seam_current_task = &init_task;
        seam_capable = true;
        seam_rcu_quiescent();
        free(task);
    }
    task_struct *task = nullptr;
};
