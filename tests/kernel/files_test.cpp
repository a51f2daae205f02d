/*
 * Drives the Windows-style file calls against real files in a per-test temporary directory and
 * compares two things: what the caller is told (handle, last-error code, byte count) and what is
 * left on disk. Most tests open through the fixture's Open; a few call CreateFileW directly to
 * control an argument or name that Open fixes. The last-error code and injected faults outlive a
 * single call, so tests preset the code where a stale one could pass, and teardown clears the
 * faults. Expected content is checked after failures too, since a refused call must leave files as
 * they were.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel/internal.h"
#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"
#include "temp_dir.h"

namespace {

class FileTest : public TempDirTest {
 protected:
  // An injected fault is not part of the fixture object, so one left armed by a test that stopped
  // early would strike a later test's call.
  void TearDown() override {
    ClearKernelFaults();
    TempDirTest::TearDown();
  }
  // The temporary wide string lives until the full expression ends, so the pointer stays valid for
  // the whole call. Failure comes back as INVALID_HANDLE_VALUE, not null.
  HANDLE Open(const std::string& name, ULONG disposition,
              ULONG access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(WidePath(name).c_str(), access, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

// A row names just what departs from the defaults, which describe a successful open of an absent
// name.
struct DispositionCase {
  const char* name = "";
  ULONG disposition = 0;
  bool existsBefore = false;      // a file with "old" in it
  ServerStatus error = 0;         // 0: the open succeeds
  const char* contentAfter = "";  // null: no file afterwards
};

TEST_F(FileTest, DispositionsCreateOpenAndTruncate) {
  // The five valid dispositions, 1 to 5, are each tried with the name absent and present. 0 and 6
  // sit just outside that range and must be refused without touching or creating a file.
  const DispositionCase cases[] = {
      {.name = "new/absent", .disposition = CREATE_NEW, .contentAfter = ""},
      {.name = "new/present",
       .disposition = CREATE_NEW,
       .existsBefore = true,
       .error = ERROR_FILE_EXISTS,
       .contentAfter = "old"},
      {.name = "always/absent", .disposition = CREATE_ALWAYS, .contentAfter = ""},
      {.name = "always/present", .disposition = CREATE_ALWAYS, .existsBefore = true, .contentAfter = ""},
      {.name = "existing/absent", .disposition = OPEN_EXISTING, .error = ERROR_FILE_NOT_FOUND, .contentAfter = nullptr},
      {.name = "existing/present", .disposition = OPEN_EXISTING, .existsBefore = true, .contentAfter = "old"},
      {.name = "openalways/absent", .disposition = OPEN_ALWAYS, .contentAfter = ""},
      {.name = "openalways/present", .disposition = OPEN_ALWAYS, .existsBefore = true, .contentAfter = "old"},
      {.name = "truncate/absent",
       .disposition = TRUNCATE_EXISTING,
       .error = ERROR_FILE_NOT_FOUND,
       .contentAfter = nullptr},
      {.name = "truncate/present", .disposition = TRUNCATE_EXISTING, .existsBefore = true, .contentAfter = ""},
      {.name = "zero/present",
       .disposition = 0,
       .existsBefore = true,
       .error = ERROR_INVALID_PARAMETER,
       .contentAfter = "old"},
      {.name = "six/absent", .disposition = 6, .error = ERROR_INVALID_PARAMETER, .contentAfter = nullptr},
  };
  int index = 0;
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per row (file0, file1, ...) keeps one row's leftover file from making the next
    // row's name present.
    const std::string name = "file" + std::to_string(index++);
    if (c.existsBefore) WriteWhole(Path(name), "old");
    // No row expects this value, so a failing open that forgets to set its code cannot pass on one
    // left by an earlier row.
    SetLastError(12345);
    HANDLE file = Open(name, c.disposition);
    if (c.error == 0) {
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      EXPECT_NE(file, nullptr);
      EXPECT_EQ(CloseHandle(file), TRUE);
    } else {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Runs for refused opens as well: "new/present" must still hold "old", and "six/absent" must
    // leave no file.
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(Exists(Path(name)));
    } else {
      EXPECT_EQ(ReadWhole(Path(name)), c.contentAfter);
    }
  }
}

TEST_F(FileTest, CreatedFilesAreOwnerOnly) {
  // With the mask at zero the mode comes from the open alone. Under a 077 mask, a request for 0666
  // would also end up as 0600 and pass.
  UmaskScope noMask(0);
  HANDLE file = Open("private", CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  struct stat info {};
  ASSERT_EQ(::stat(Path("private").c_str(), &info), 0);
  // The 07777 mask drops the file type but keeps setuid, setgid and sticky, so those must be clear
  // too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(FileTest, DescriptorIsCloseOnExecAndBlocking) {
  HANDLE file = Open("flags", CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const int fd = GetHandleDescriptor(file);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  CloseHandle(file);
}

// Both checks are needed: following the link with CREATE_ALWAYS or TRUNCATE_EXISTING would empty
// the victim, while OPEN_EXISTING would leave it intact and show up just as a valid handle.
TEST_F(FileTest, SymlinkAtTheNameIsNeverFollowed) {
  WriteWhole(Path("victim"), "precious");
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  for (ULONG disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS,
                            TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    HANDLE file = Open("link", disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), NO_ERROR);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  EXPECT_EQ(ReadWhole(Path("victim")), "precious");
}

TEST_F(FileTest, DanglingSymlinkCreatesNothingAtItsTarget) {
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
  // These are the dispositions that may create a file; a plain creating open would follow the
  // dangling link and make its target.
  for (ULONG disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
    HANDLE file = Open("dangling", disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  EXPECT_FALSE(Exists(Path("target")));
}

// A plain read-only open of a FIFO waits for a writer, and none exists here, so a regression can
// show up as a hang rather than a failed check.
TEST_F(FileTest, FifoOrDirectoryAtTheNameIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "dir"}) {
    for (ULONG access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE}) {
      for (ULONG disposition : {CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS}) {
        // This pair is refused for its arguments with ERROR_INVALID_PARAMETER, whatever lies at
        // the name, so it cannot show ERROR_ACCESS_DENIED. That leaves eight combinations per
        // name, sixteen opens in all.
        if (disposition == CREATE_ALWAYS && access == GENERIC_READ) continue;
        SCOPED_TRACE(std::string(name) + " " + std::to_string(access) + " " +
                     std::to_string(disposition));
        HANDLE file = Open(name, disposition, access);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      }
    }
  }
}

TEST_F(FileTest, BadArgumentsAreRefused) {
  // Any non-null pointer will do, because the call is expected to refuse the argument for being
  // present.
  auto* security = reinterpret_cast<SECURITY_ATTRIBUTES*>(this);
  // The rows keep raw pointers into these strings, so they must be named locals that outlive the
  // loop.
  const std::u16string name = WidePath("x");
  // A high surrogate with no low one after it has no valid UTF-8 form, so the name cannot be
  // converted.
  const std::u16string loneSurrogate = name + u"\xD800";
  const std::u16string missingDir = WidePath("no/such");
  // Each row spoils one argument of an otherwise valid call.
  struct Case {
    const char* what = "";
    PCWSTR fileName = nullptr;
    ULONG access = GENERIC_WRITE;
    ULONG disposition = CREATE_ALWAYS;
    SECURITY_ATTRIBUTES* security = nullptr;
    HANDLE templateFile = nullptr;
    ServerStatus error = NO_ERROR;
  };
  // "truncate read-only" changes just the access: the default CREATE_ALWAYS may empty a file,
  // which this call refuses without write access.
  const Case cases[] = {
      {.what = "security", .fileName = name.c_str(), .security = security, .error = ERROR_INVALID_PARAMETER},
      {.what = "template", .fileName = name.c_str(), .templateFile = this, .error = ERROR_INVALID_PARAMETER},
      {.what = "null name", .fileName = nullptr, .error = ERROR_INVALID_PARAMETER},
      {.what = "odd access", .fileName = name.c_str(), .access = 0x10000000u, .error = ERROR_INVALID_PARAMETER},
      {.what = "truncate read-only",
       .fileName = name.c_str(),
       .access = GENERIC_READ,
       .error = ERROR_INVALID_PARAMETER},
      {.what = "lone surrogate", .fileName = loneSurrogate.c_str(), .error = ERROR_INVALID_NAME},
      {.what = "missing directory", .fileName = missingDir.c_str(), .error = ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(NO_ERROR);
    HANDLE file = CreateFileW(c.fileName, c.access, 0, c.security, c.disposition, 0,
                              c.templateFile);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Four rows use this otherwise valid name, so its absence shows they were refused before
  // anything was created.
  EXPECT_FALSE(Exists(Path("x")));
}

TEST_F(FileTest, NonAsciiNamesAreUtf8OnDisk) {
  HANDLE file = CreateFileW((Wide(dir_) + u"/caf\u00E9\U0001F600").c_str(), GENERIC_WRITE, 0,
                            nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // U+00E9 becomes C3 A9. U+1F600 is two UTF-16 units but must become the single four-byte
  // sequence F0 9F 98 80, not two encoded surrogates.
  EXPECT_TRUE(Exists(Path("caf\xC3\xA9\xF0\x9F\x98\x80")));
}

TEST_F(FileTest, InjectedCreateFailureOpensNothing) {
  // The 0 lets no call through first, so the very next create fails. The fault is then spent,
  // which is why "later" opens.
  InjectKernelFault(KernelFault::CreateFile, 0, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(Open("never", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_FALSE(Exists(Path("never")));
  HANDLE file = Open("later", CREATE_ALWAYS);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(FileTest, WrittenBytesReadBack) {
  HANDLE file = Open("data", CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string payload(100000, '\0');
  // The step of 7 runs through all 256 byte values before repeating, so zeros and high bytes are
  // covered and neighbours always differ.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ULONG written = 0;
  ASSERT_EQ(WriteFile(file, payload.data(), static_cast<ULONG>(payload.size()), &written,
                      nullptr),
            TRUE);
  EXPECT_EQ(written, payload.size());
  // A zero-length write succeeds and must still overwrite the count, which holds 100000 from the
  // call before.
  EXPECT_EQ(WriteFile(file, "", 0, &written, nullptr), TRUE);
  EXPECT_EQ(written, 0u);
  // Writing left the file offset at the end, so without this rewind the first read would report
  // end of file.
  ASSERT_EQ(::lseek(GetHandleDescriptor(file), 0, SEEK_SET), 0);
  // The ten spare bytes keep the last request non-empty. With an exact fit it would ask for zero
  // bytes, and a count of 0 would no longer prove end of file.
  std::string back(payload.size() + 10, 'x');
  std::size_t total = 0;
  for (;;) {
    ULONG got = 0;
    ASSERT_EQ(ReadFile(file, back.data() + total, static_cast<ULONG>(back.size() - total), &got,
                       nullptr),
              TRUE);
    if (got == 0) break;  // end of file
    total += got;
  }
  back.resize(total);
  EXPECT_EQ(back, payload);
  CloseHandle(file);
  EXPECT_EQ(ReadWhole(Path("data")), payload);
}

TEST_F(FileTest, InjectedWriteFailureWritesNothing) {
  HANDLE file = Open("full", CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  InjectKernelFault(KernelFault::WriteFile, 0, ERROR_DISK_FULL);
  // Starts non-zero so the failing call has to clear it.
  ULONG written = 99;
  EXPECT_EQ(WriteFile(file, "abcdef", 6, &written, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(WriteFile(file, "xyz", 3, &written, nullptr), TRUE);
  EXPECT_EQ(written, 3u);
  CloseHandle(file);
  EXPECT_EQ(ReadWhole(Path("full")), "xyz");
}

TEST_F(FileTest, ShortWriteReportsWhatWentOut) {
  HANDLE file = Open("short", CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The 1 lets the first write pass and cuts the second: five of its ten bytes go out, so the file
  // ends with 4 + 5 = 9 bytes. The call returns FALSE yet reports 5, telling the caller how much
  // was written.
  InjectKernelFault(KernelFault::ShortWrite, 1, ERROR_DISK_FULL);
  ULONG written = 0;
  EXPECT_EQ(WriteFile(file, "0123", 4, &written, nullptr), TRUE);
  EXPECT_EQ(WriteFile(file, "abcdefghij", 10, &written, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 5u);
  CloseHandle(file);
  EXPECT_EQ(ReadWhole(Path("short")), "0123abcde");
}

// Writes to /dev/full fail with a real ENOSPC, so this covers the translation of a system error,
// which the injected faults supply ready-made.
TEST_F(FileTest, RealFullDeviceReportsDiskFull) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  HANDLE full = kernel::InsertDescriptor(fd);
  ASSERT_NE(full, nullptr);
  ULONG written = 99;
  EXPECT_EQ(WriteFile(full, "abc", 3, &written, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  CloseHandle(full);
}

TEST_F(FileTest, ReadAndWriteNeedAFileHandle) {
  int object = 0;
  // A live handle of another kind, to show that being valid is not enough for file calls. The
  // release callback does nothing because the object is on the stack.
  HANDLE queue = RegisterKernelObject(&object, [](void*) noexcept {});
  ASSERT_NE(queue, nullptr);
  char buffer[4];
  ULONG count = 7;
  for (HANDLE handle : {queue, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(WriteFile(handle, "ab", 2, &count, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &count, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(queue);
  HANDLE readOnly = nullptr;
  WriteWhole(Path("ro"), "data");
  readOnly = Open("ro", OPEN_EXISTING, GENERIC_READ);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteFile(readOnly, "ab", 2, &count, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);  // EBADF: not open for writing
  CloseHandle(readOnly);
  EXPECT_EQ(ReadWhole(Path("ro")), "data");
}

TEST_F(FileTest, DeleteRemovesFilesAndLinksOnly) {
  WriteWhole(Path("gone"), "x");
  WriteWhole(Path("target"), "kept");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  EXPECT_EQ(DeleteFileW(WidePath("gone").c_str()), TRUE);
  EXPECT_FALSE(Exists(Path("gone")));
  // Deleting acts on the link itself, so the target must keep its content.
  EXPECT_EQ(DeleteFileW(WidePath("link").c_str()), TRUE);
  EXPECT_FALSE(Exists(Path("link")));
  EXPECT_EQ(ReadWhole(Path("target")), "kept");
  EXPECT_EQ(DeleteFileW(WidePath("gone").c_str()), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteFileW(WidePath("dir").c_str()), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteFileW(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A low surrogate on its own, the counterpart of the unpaired high one used for opening.
  EXPECT_EQ(DeleteFileW(u"\xDC00"), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
