#pragma once

// Sets SIGPIPE to be ignored process-wide, so that a write to a connection the
// peer has closed fails with EPIPE instead of ending the process. Called by
// the start functions on their way to opening sockets; never undone.
void ignore_sigpipe();
