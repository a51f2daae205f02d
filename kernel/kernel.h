// kernel.h — the kernel services the server is written against: base types,
// status values, the process heap, handles, files, temporary names and the
// per-thread last error, implemented on Linux system calls.
//
// Every operation is noexcept. Operations that return BOOL, HANDLE or a
// number report failure in their result and set the calling thread's last
// error (GetLastError); the others return a ServerStatus directly.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Base types -----------------------------------------------------------

using ServerStatus = std::uint32_t;     // platform error number; 0 is success
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using UINT = std::uint32_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using WCHAR = char16_t;                 // one UTF-16 code unit; literals u"..."
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PVOID = void*;
using HANDLE = void*;                   // a small number from the handle table
using PHANDLE = HANDLE*;
using PULONG = ULONG*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr ULONG MAX_PATH = 260;         // longest file name, in WCHARs, terminator included

// ---- Status values --------------------------------------------------------

constexpr ServerStatus NO_ERROR = 0;
constexpr ServerStatus ERROR_SUCCESS = 0;
constexpr ServerStatus ERROR_FILE_NOT_FOUND = 2;
constexpr ServerStatus ERROR_PATH_NOT_FOUND = 3;
constexpr ServerStatus ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr ServerStatus ERROR_ACCESS_DENIED = 5;
constexpr ServerStatus ERROR_INVALID_HANDLE = 6;
constexpr ServerStatus ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr ServerStatus ERROR_WRITE_FAULT = 29;
constexpr ServerStatus ERROR_READ_FAULT = 30;
constexpr ServerStatus ERROR_GEN_FAILURE = 31;      // errno with no closer match
constexpr ServerStatus ERROR_SHARING_VIOLATION = 32;
constexpr ServerStatus ERROR_HANDLE_EOF = 38;
constexpr ServerStatus ERROR_NOT_SUPPORTED = 50;
constexpr ServerStatus ERROR_FILE_EXISTS = 80;
constexpr ServerStatus ERROR_INVALID_PARAMETER = 87;
constexpr ServerStatus ERROR_DISK_FULL = 112;
constexpr ServerStatus ERROR_INSUFFICIENT_BUFFER = 122;
constexpr ServerStatus ERROR_INVALID_NAME = 123;
constexpr ServerStatus ERROR_DIR_NOT_EMPTY = 145;
constexpr ServerStatus ERROR_ALREADY_EXISTS = 183;
constexpr ServerStatus ERROR_FILENAME_EXCED_RANGE = 206;
constexpr ServerStatus ERROR_FILE_TOO_LARGE = 223;     // past the file size limit (EFBIG)
constexpr ServerStatus ERROR_MORE_DATA = 234;
constexpr ServerStatus ERROR_OPERATION_ABORTED = 995;
constexpr ServerStatus ERROR_IO_PENDING = 997;
constexpr ServerStatus ERROR_DLL_INIT_FAILED = 1114;
constexpr ServerStatus ERROR_CONNECTION_INVALID = 1229;
constexpr ServerStatus ERROR_CONNECTION_ABORTED = 1236;
constexpr ServerStatus ERROR_TIMEOUT = 1460;

// The one errno -> status table. An errno it does not list maps to
// ERROR_GEN_FAILURE, never to 0.
ServerStatus StatusFromErrno(int error) noexcept;

// ---- Last error (per thread) ----------------------------------------------

ServerStatus GetLastError() noexcept;
void SetLastError(ServerStatus status) noexcept;

// ---- Process heap ---------------------------------------------------------

HANDLE GetProcessHeap() noexcept;                       // never null
// flags is 0, or 0x8 for a zeroed block. Returns null with
// ERROR_NOT_ENOUGH_MEMORY on failure (bytes 0 gives a unique non-null block);
// a heap other than GetProcessHeap's gives ERROR_INVALID_HANDLE.
PVOID HeapAlloc(HANDLE heap, ULONG flags, std::size_t bytes) noexcept;
BOOL HeapFree(HANDLE heap, ULONG flags, PVOID block) noexcept;  // null block: TRUE

// ---- Handles --------------------------------------------------------------
// One table owns every open file descriptor and every kernel object that
// another layer registers. Handle values are small numbers; a closed value
// may be given out again later.

// Closes whatever the handle is. Unknown or already closed: FALSE with
// ERROR_INVALID_HANDLE. A file's gathered writes are written out first; if
// that fails the handle is closed all the same and FALSE reports why.
BOOL CloseHandle(HANDLE handle) noexcept;

// Kernel objects of other layers (the HTTP request queue): the object is
// owned by the table from registration on, and `close` runs exactly once,
// from CloseHandle. Returns null with the last error set on failure.
using KernelObjectClose = void (*)(void* object) noexcept;
HANDLE RegisterKernelObject(void* object, KernelObjectClose close) noexcept;
// The object behind `handle` if it was registered with this same close
// routine; null otherwise (so a file handle is never taken for a queue).
void* LookupKernelObject(HANDLE handle, KernelObjectClose close) noexcept;
// The file descriptor behind a file handle, or -1 (any other handle).
// The descriptor stays owned by the table. Writes the handle gathered are
// written out first, so the descriptor shows every byte written so far; if
// that fails, -1 with the last error set.
int GetHandleDescriptor(HANDLE handle) noexcept;

// ---- Files ----------------------------------------------------------------

constexpr ULONG GENERIC_READ = 0x80000000u;
constexpr ULONG GENERIC_WRITE = 0x40000000u;
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;
constexpr ULONG CREATE_NEW = 1;
constexpr ULONG CREATE_ALWAYS = 2;
constexpr ULONG OPEN_EXISTING = 3;
constexpr ULONG OPEN_ALWAYS = 4;
constexpr ULONG TRUNCATE_EXISTING = 5;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;

struct SECURITY_ATTRIBUTES;             // not supported: pass null
struct OVERLAPPED;                      // not supported: pass null

// Opens or creates a file. Files are created with mode 0600 and opened with
// O_NOFOLLOW | O_CLOEXEC: a symbolic link at the name is never followed.
// Share mode is not enforced (Linux has no mandatory sharing); the handle
// takes it as a promise: without FILE_SHARE_WRITE nobody else writes the
// file while it is open (see WriteFile).
// Returns INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateFileW(PCWSTR fileName, ULONG desiredAccess, ULONG shareMode,
                   SECURITY_ATTRIBUTES* security, ULONG creationDisposition,
                   ULONG flagsAndAttributes, HANDLE templateFile) noexcept;

// Writes all `bytes` (looping over partial writes and EINTR). *written gets
// the count actually written, also on failure (e.g. a full disk).
//
// Writes smaller than 64 KiB (256 KiB past the first MiB of the file) are
// gathered per handle and written out together when the buffer fills, by
// the first write that comes once the oldest of them is 100 ms old (there
// is no timer), and before anything else uses the file: ReadFile,
// GetHandleDescriptor, CloseHandle (which then reports a failure to write
// them). A handle whose open created or emptied the file (CREATE_NEW,
// CREATE_ALWAYS, TRUNCATE_EXISTING) with a share mode that lets nobody else
// write it allocates the file's blocks ahead of its writes past the first
// MiB, at the end of the file (its size unchanged), in steps as large as the
// file so far, at most 64 MiB; CloseHandle gives back the room left unused
// past the end by cutting the file to its size.
// Gathering happens only where the buffer lands in such room, or while the
// file system has 64 MiB free beyond it, and only below the file size
// limit; otherwise every write goes straight through, so a full disk fails
// the WriteFile that finds no room. Another handle on the same file sees
// gathered bytes only once they are written out. A handle is used by one
// thread at a time.
BOOL WriteFile(HANDLE file, const void* buffer, ULONG bytes, ULONG* written,
               OVERLAPPED* overlapped) noexcept;

// Reads up to `bytes`; *read gets the count (0 at end of file).
BOOL ReadFile(HANDLE file, void* buffer, ULONG bytes, ULONG* read,
              OVERLAPPED* overlapped) noexcept;

BOOL DeleteFileW(PCWSTR fileName) noexcept;

// Makes "<dir>/<first three characters of prefix><hex>.TMP" with a unique
// number chosen here (unique must be 0), creates it empty with exclusive
// creation (retrying on collision) and writes the name (MAX_PATH WCHARs of
// room) into tempFileName. Returns the unique number, 0 on failure with the
// last error set: ERROR_FILENAME_EXCED_RANGE when the name, with the four
// hex digits of the widest number, would not fit MAX_PATH.
UINT GetTempFileNameW(PCWSTR pathName, PCWSTR prefixString, UINT unique,
                      PWSTR tempFileName) noexcept;

// ---- Output gathered for a turn ---------------------------------------------
// A thread that serves in turns (the HTTP layer: a turn is what it does
// between two waits for input) lets other layers gather the output made
// during a turn and write it out together when the turn ends, before the
// thread waits again. The console is such a layer: its messages of a turn
// go out in one write instead of one each.
//
// OpenOutputTurn: output may be gathered from now on. EndOutputTurn: the
// gatherer writes out what it gathered, and output goes straight out again
// until the next OpenOutputTurn (the HTTP layer ends a turn before it waits,
// before it reports a failure, and at every call that isn't serving).
// OutputTurnOpen: whether output may be gathered now. SetOutputTurnEnd: the
// routine EndOutputTurn runs (one gatherer; null: none). Called from the
// serving thread only.
void OpenOutputTurn() noexcept;
void EndOutputTurn() noexcept;
bool OutputTurnOpen() noexcept;
using OutputTurnEnd = void (*)() noexcept;
void SetOutputTurnEnd(OutputTurnEnd routine) noexcept;

// ---- Process start ---------------------------------------------------------

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where closed), so
// no socket or file the server opens later can land on standard output.
void ReserveStandardDescriptors() noexcept;

// Converts main's UTF-8 arguments into wide texts: *wideArgv gets one heap
// block (free it with HeapFree) holding argc pointers, a null pointer and the
// texts. Invalid UTF-8 becomes U+FFFD. Returns 0 or ERROR_NOT_ENOUGH_MEMORY
// (ERROR_INVALID_PARAMETER for a negative argc or null pointers).
ServerStatus ConvertArgumentsToWide(int argc, char** argv, PWSTR** wideArgv) noexcept;
