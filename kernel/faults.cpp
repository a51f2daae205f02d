// faults.cpp — armed failures for tests (kernel_testing.h).
#include <mutex>

#include "kernel/internal.h"

namespace kernel {

// Makes chosen kernel calls fail on demand. InjectKernelFault arms one slot per kind,
// FaultFiresSlow counts calls against it, and ClearKernelFaults resets the slots, all under one
// mutex. This flag is read first, without the mutex, so calls stay cheap while nothing is armed.
std::atomic<bool> g_anyFaultArmed{false};

namespace {

struct ArmedFault {
  bool armed = false;
  ULONG skip = 0;       // calls still to let through
  ULONG remaining = 0;  // failures still to give; 0 = without end
  ServerStatus status = NO_ERROR;
};

// Sizes g_faults, so no kind may be numbered above ReserveRoom.
constexpr int kFaultKinds = static_cast<int>(KernelFault::ReserveRoom) + 1;

std::mutex g_faultLock;
ArmedFault g_faults[kFaultKinds];

// Caller holds g_faultLock.
void UpdateAnyArmed() noexcept {
  bool any = false;
  for (const ArmedFault& fault : g_faults) any = any || fault.armed;
  g_anyFaultArmed.store(any, std::memory_order_relaxed);
}

}  // namespace

bool FaultFiresSlow(KernelFault kind, ServerStatus* status) noexcept {
  std::lock_guard<std::mutex> guard(g_faultLock);
  ArmedFault& fault = g_faults[static_cast<int>(kind)];
  if (!fault.armed) return false;
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  *status = fault.status;
  // With skip 2 and count 1, two calls pass, the third fails and disarms the kind. A count of 0
  // stops at the first test, so it never wraps and keeps firing.
  if (fault.remaining > 0 && --fault.remaining == 0) {
    fault.armed = false;
    UpdateAnyArmed();
  }
  return true;
}

}  // namespace kernel

void InjectKernelFault(KernelFault kind, ULONG skip, ServerStatus status,
                       ULONG count) noexcept {
  std::lock_guard<std::mutex> guard(kernel::g_faultLock);
  kernel::ArmedFault& fault = kernel::g_faults[static_cast<int>(kind)];
  // Replaces any earlier arming of this kind, counts included.
  fault.armed = true;
  fault.skip = skip;
  fault.remaining = count;
  fault.status = status;
  kernel::g_anyFaultArmed.store(true, std::memory_order_relaxed);
}

void ClearKernelFaults() noexcept {
  std::lock_guard<std::mutex> guard(kernel::g_faultLock);
  for (kernel::ArmedFault& fault : kernel::g_faults) fault = kernel::ArmedFault{};
  kernel::g_anyFaultArmed.store(false, std::memory_order_relaxed);
}
