// SPDX-License-Identifier: MIT
// What this process holds right now, for tests that check nothing leaks.
#pragma once

// Open descriptors (not counting the one used to list them).
int count_fds();
// Threads of this process.
int count_threads();
// CPU time, in seconds, that the threads of this process named `name`
// (pthread_setname_np) have used so far; -1 when no thread has that name.
double named_threads_cpu_seconds(const char *name);
