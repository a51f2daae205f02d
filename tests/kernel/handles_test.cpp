/*
 * Exercises the handle table through its public calls: CreateFileW and RegisterKernelObject add
 * entries, GetHandleDescriptor and LookupKernelObject read them, CloseHandle removes them. A close
 * routine gets only the object pointer, so the counting one reports through two globals that the
 * fixture resets before each test. Files are made in the fixture's temporary directory and vanish
 * with it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "temp_dir.h"

namespace {

// Changed without a lock, so CountingClose suits only tests that close on a single thread.
int g_closeCalls = 0;
void* g_closedObject = nullptr;

void CountingClose(void* object) noexcept {
  ++g_closeCalls;
  g_closedObject = object;
}

// Serves as a second routine address to compare with CountingClose. It touches no shared state, so
// several threads may close with it at once.
void OtherClose(void*) noexcept {}

class HandleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_closeCalls = 0;
    g_closedObject = nullptr;
  }
  // CREATE_NEW fails on an existing name, so each call within a test needs its own. Failure is
  // INVALID_HANDLE_VALUE, not null.
  HANDLE OpenNewFile(const std::string& name) {
    return CreateFileW(WidePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(HandleTest, ClosingAFileClosesItsDescriptorOnce) {
  HANDLE file = OpenNewFile("a");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const int fd = GetHandleDescriptor(file);
  ASSERT_GE(fd, 0);
  // F_GETFD succeeds only on an open descriptor, so it probes the number without changing
  // anything.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(CloseHandle(file), TRUE);
  // Cleared so that EBADF must come from the next fcntl. The probe has to precede any further
  // open, which could take the same number again.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(GetHandleDescriptor(file), -1);
  SetLastError(NO_ERROR);
  EXPECT_EQ(CloseHandle(file), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HandleTest, HandlesThatWereNeverGivenOutAreInvalid) {
  // Null, the failure value of CreateFileW, a number far above those the table gives out here, and
  // the heap handle, which HeapAlloc accepts but CloseHandle must not.
  for (HANDLE bogus : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                       reinterpret_cast<HANDLE>(std::uintptr_t{100000}), GetProcessHeap()}) {
    SetLastError(NO_ERROR);
    EXPECT_EQ(CloseHandle(bogus), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetHandleDescriptor(bogus), -1);
    EXPECT_EQ(LookupKernelObject(bogus, CountingClose), nullptr);
  }
}

TEST_F(HandleTest, RegisteredObjectIsClosedExactlyOnce) {
  int object = 0;
  HANDLE handle = RegisterKernelObject(&object, CountingClose);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LookupKernelObject(handle, CountingClose), &object);
  // The handle is valid, as the lookup above shows; -1 here means that the object has no
  // descriptor.
  EXPECT_EQ(GetHandleDescriptor(handle), -1);
  EXPECT_EQ(g_closeCalls, 0);
  EXPECT_EQ(CloseHandle(handle), TRUE);
  EXPECT_EQ(g_closeCalls, 1);
  EXPECT_EQ(g_closedObject, &object);
  EXPECT_EQ(CloseHandle(handle), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(g_closeCalls, 1);
  EXPECT_EQ(LookupKernelObject(handle, CountingClose), nullptr);
}

TEST_F(HandleTest, LookupNeedsTheSameCloseRoutine) {
  int object = 0;
  HANDLE handle = RegisterKernelObject(&object, CountingClose);
  ASSERT_NE(handle, nullptr);
  // The routine doubles as a type check: a caller naming another one gets null instead of a
  // pointer it would cast to the wrong type.
  EXPECT_EQ(LookupKernelObject(handle, OtherClose), nullptr);
  EXPECT_EQ(LookupKernelObject(handle, nullptr), nullptr);
  HANDLE file = OpenNewFile("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A file's entry matches no routine, not even null, so files can't be reached through the object
  // lookup.
  EXPECT_EQ(LookupKernelObject(file, CountingClose), nullptr);
  EXPECT_EQ(LookupKernelObject(file, nullptr), nullptr);
  CloseHandle(file);
  CloseHandle(handle);
}

TEST_F(HandleTest, RegistrationNeedsObjectAndRoutine) {
  int object = 0;
  EXPECT_EQ(RegisterKernelObject(nullptr, CountingClose), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterKernelObject(&object, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(HandleTest, ValuesAreSmallAndReused) {
  int objects[3] = {};
  HANDLE handles[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = RegisterKernelObject(&objects[i], OtherClose);
    ASSERT_NE(handles[i], nullptr);
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(handles[i]), 1000u);
  }
  EXPECT_EQ(std::set<HANDLE>(handles, handles + 3).size(), 3u);
  // The middle one goes first, so reuse means filling a gap between live entries, not just taking
  // back the last value.
  ASSERT_EQ(CloseHandle(handles[1]), TRUE);
  // Same object and, as expected below, same value: only the different routine tells the new entry
  // from the old one.
  HANDLE again = RegisterKernelObject(&objects[1], CountingClose);
  EXPECT_EQ(again, handles[1]);
  // The reused value names the new object only.
  EXPECT_EQ(LookupKernelObject(again, OtherClose), nullptr);
  EXPECT_EQ(LookupKernelObject(again, CountingClose), &objects[1]);
  CloseHandle(again);
  CloseHandle(handles[0]);
  CloseHandle(handles[2]);
}

// A queue-like object owning a file handle of its own: its close routine
// closes that handle, which must not deadlock on the table.
struct Owner {
  HANDLE file;
  BOOL closedFile;
};

// Runs inside the owner's CloseHandle and calls CloseHandle again. The result is kept in the
// object because a close routine returns nothing.
void CloseOwner(void* object) noexcept {
  auto* owner = static_cast<Owner*>(object);
  owner->closedFile = CloseHandle(owner->file);
}

TEST_F(HandleTest, CloseRoutineMayCloseOtherHandles) {
  // The table gets a pointer to this local, so its handle must be closed before the test returns.
  Owner owner{OpenNewFile("owned"), FALSE};
  ASSERT_NE(owner.file, INVALID_HANDLE_VALUE);
  HANDLE handle = RegisterKernelObject(&owner, CloseOwner);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CloseHandle(handle), TRUE);
  EXPECT_EQ(owner.closedFile, TRUE);
  EXPECT_EQ(GetHandleDescriptor(owner.file), -1);
}

TEST_F(HandleTest, ConcurrentRegistrationsGetDistinctHandles) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::mutex seenLock;
  std::vector<HANDLE> live;
  int failures = 0;
  std::vector<std::thread> threads;
  // One address per thread, so a lookup that returns another thread's object is noticed.
  static int objects[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        HANDLE handle = RegisterKernelObject(&objects[t], OtherClose);
        const bool ok = handle != nullptr && LookupKernelObject(handle, OtherClose) == &objects[t];
        // Even rounds keep the handle, odd rounds close it at once, so values are freed and taken
        // again while others stay live. Each thread keeps 100 of its 200, which makes 8 * 100 =
        // 800 in the end.
        if (round % 2 == 0 && handle != nullptr) {
          std::lock_guard<std::mutex> guard(seenLock);
          live.push_back(handle);
        } else if (handle != nullptr && CloseHandle(handle) != TRUE) {
          std::lock_guard<std::mutex> guard(seenLock);
          ++failures;
        }
        if (!ok) {
          std::lock_guard<std::mutex> guard(seenLock);
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(live.size(), static_cast<std::size_t>(kThreads * kRounds / 2));
  // The set drops duplicates, so equal sizes mean that no two live handles shared a value.
  EXPECT_EQ(std::set<HANDLE>(live.begin(), live.end()).size(), live.size());
  for (HANDLE handle : live) EXPECT_EQ(CloseHandle(handle), TRUE);
}

}  // namespace
