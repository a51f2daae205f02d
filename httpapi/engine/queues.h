// queues.h — creating request queues and bringing the engine up and down;
// used by the API's lifecycle calls only.
#pragma once

#include "kernel/kernel.h"

namespace httpapi {

// A new queue registered as a kernel handle; CloseHandle closes it.
ServerStatus CreateQueue(HANDLE* handle) noexcept;
// Counts an HttpInitialize.
void NoteInitialized() noexcept;
// Counts an HttpTerminate; true (and every queue shut down) for the last.
bool NoteTerminated() noexcept;

}  // namespace httpapi
