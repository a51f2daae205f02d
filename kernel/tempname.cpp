// tempname.cpp — unique temporary file names, created exclusively.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include "kernel/internal.h"

namespace {

constexpr UINT kLastNumber = 0xFFFF;
constexpr std::size_t kWidestName = 4 + 4 + 1;  // the most hex digits, ".TMP", the terminator

// Where the next search starts: seeded from the clock and the pid so that
// processes sharing a directory don't all walk the same numbers, then moved
// past each number handed out so a process rarely collides with itself.
std::atomic<UINT> g_nextNumber{0};

UINT NextAfter(UINT number) noexcept { return number % kLastNumber + 1; }

UINT StartingNumber() noexcept {
  UINT start = g_nextNumber.load(std::memory_order_relaxed);
  if (start != 0) return start;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto seed = static_cast<UINT>(now.tv_nsec) ^ static_cast<UINT>(now.tv_sec) ^
                    (static_cast<UINT>(::getpid()) * 2654435761u);
  return NextAfter(seed % kLastNumber);
}

void AppendHex(std::u16string& out, UINT number) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  char16_t digits[8];
  int count = 0;
  do {
    digits[count++] = kDigits[number & 0xF];
    number >>= 4;
  } while (number != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// "<dir>/<prefix><hex>.TMP" into `wide` and its open(2) form into `narrow`.
ServerStatus BuildName(std::u16string_view base, UINT number, std::u16string& wide,
                       std::string& narrow) noexcept {
  try {
    wide.assign(base);
    AppendHex(wide, number);
    wide.append(u".TMP");
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (wide.size() + 1 > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return kernel::NarrowFileName(wide, narrow);
}

// Creates the file if nobody has; EEXIST comes back as ERROR_FILE_EXISTS.
ServerStatus CreateExclusive(const std::string& name) noexcept {
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The name itself cannot be missing under exclusive creation, so ENOENT
    // means the directory is gone.
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : StatusFromErrno(errno);
  }
  ::close(fd);
  return NO_ERROR;
}

void CopyOut(const std::u16string& wide, PWSTR out) noexcept {
  wide.copy(out, wide.size());
  out[wide.size()] = 0;
}

// The first free number from the starting point on, creating its file.
UINT CreateUnique(std::u16string_view base, PWSTR out) noexcept {
  // Whether a name fits must not depend on the number it gets: the widest
  // one has to fit.
  if (base.size() + kWidestName > MAX_PATH) return kernel::Fail<UINT>(ERROR_FILENAME_EXCED_RANGE, 0);
  std::u16string wide;
  std::string narrow;
  UINT number = StartingNumber();
  for (UINT tries = 0; tries < kLastNumber; ++tries, number = NextAfter(number)) {
    ServerStatus status = BuildName(base, number, wide, narrow);
    if (status == NO_ERROR) status = CreateExclusive(narrow);
    if (status == ERROR_FILE_EXISTS) continue;
    if (status != NO_ERROR) return kernel::Fail<UINT>(status, 0);
    g_nextNumber.store(NextAfter(number), std::memory_order_relaxed);
    CopyOut(wide, out);
    return number;
  }
  return kernel::Fail<UINT>(ERROR_FILE_EXISTS, 0);
}

}  // namespace

UINT GetTempFileNameW(PCWSTR pathName, PCWSTR prefixString, UINT unique,
                      PWSTR tempFileName) noexcept {
  if (pathName == nullptr || prefixString == nullptr || tempFileName == nullptr) {
    return kernel::Fail<UINT>(ERROR_INVALID_PARAMETER, 0);
  }
  ServerStatus injected = NO_ERROR;
  if (kernel::FaultFires(KernelFault::GetTempFileName, &injected)) {
    return kernel::Fail<UINT>(injected, 0);
  }
  std::u16string base;
  try {
    base.assign(pathName, kernel::WideLength(pathName));
    // An empty directory means the current one: no separator, no root.
    if (!base.empty() && base.back() != u'/') base.push_back(u'/');
    const std::size_t prefixLength = kernel::WideLength(prefixString);
    base.append(prefixString, prefixLength < 3 ? prefixLength : 3);
  } catch (const std::exception&) {
    return kernel::Fail<UINT>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  if (unique == 0) return CreateUnique(base, tempFileName);
  // A caller-chosen number: only the name is made, as the platform does.
  std::u16string wide;
  std::string narrow;
  const ServerStatus status = BuildName(base, unique & kLastNumber, wide, narrow);
  if (status != NO_ERROR) return kernel::Fail<UINT>(status, 0);
  CopyOut(wide, tempFileName);
  return unique;
}

void SetTempNameStartForTesting(UINT number) noexcept {
  g_nextNumber.store(number >= 1 && number <= kLastNumber ? number : 1, std::memory_order_relaxed);
}
