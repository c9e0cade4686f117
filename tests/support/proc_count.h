// SPDX-License-Identifier: MIT
// What this process holds right now, for tests that check nothing leaks.
#pragma once

// Open descriptors (not counting the one used to list them).
int count_fds();
// Threads of this process.
int count_threads();
