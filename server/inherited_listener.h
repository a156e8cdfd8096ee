// The listening socket a service manager opened for this process and handed
// over when it started it: LISTEN_PID holds this process's id and LISTEN_FDS
// the number of descriptors passed, from descriptor 3 on. With a listener
// held by the manager, a restart refuses no client: connections wait in its
// backlog while one process ends and the next starts. Without the two
// variables (the service started by hand) nothing is handed over and the
// server opens its own listener. Not thread-safe: take it once, at the start
// of main, before any thread runs (it clears the variables).
#pragma once

#include <sys/types.h>

#include "base/status.h"
#include "base/unique_fd.h"

namespace notesd::server {

// The first descriptor a service manager passes.
inline constexpr int kFirstHandedFd = 3;

// How many descriptors were handed to the process `self`, from the values
// of LISTEN_PID and LISTEN_FDS (null when unset): 0 when they are unset or
// name another process (variables meant for a parent), else the count. A
// malformed value, or a count above one, fails with the text of why, as
// the failure to open the port would read.
base::Result<int> handedDescriptors(const char* listen_pid, const char* listen_fds, pid_t self);

// Takes `fd` as the service's listener when it is one listening TCP socket
// (IPv4 or IPv6): it is made close-on-exec and blocking, as the server's own
// listener is. Otherwise fails with the text of why; `fd` stays open either
// way unless taken.
base::Result<base::UniqueFd> takeListener(int fd);

// The above for this process: reads and clears LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES, then takes descriptor 3 when one was handed over. A
// listener not valid: nothing was handed over.
base::Result<base::UniqueFd> takeInheritedListener();

}  // namespace notesd::server
