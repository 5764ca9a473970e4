// The SPE unit's state of a task: live in the registers while the task owns
// the unit, in its thread record otherwise.
#pragma once

struct task_struct;

// Saves the task's live SPE state (SPEFSCR included) to its record; the
// task must be the current one.
void spe_flush_state_to_thread(task_struct *t);
// Saves the registers and takes the unit away from the task.
void giveup_spe(task_struct *t);
