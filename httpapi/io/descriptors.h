// descriptors.h — the process's descriptor table as the engine sees it.
#pragma once

namespace httpapi {

// Raises the open-file soft limit to the hard limit: descriptors are the
// limit on connections, and the hard limit is ours to take.
void RaiseDescriptorLimit() noexcept;

// True when `fd`, just made by the engine, lies in the caller's reserve at
// the top of the descriptor table (see kReservedDescriptors): the engine
// keeps no connection or file there, so however many clients come, the
// caller keeps room for its own files and its serving goes on.
bool InCallerReserve(int fd) noexcept;

}  // namespace httpapi
