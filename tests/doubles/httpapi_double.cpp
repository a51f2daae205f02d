// httpapi_double.cpp — the scripted HTTP Server API. Single-threaded, like
// the program it stands under.
#include "tests/doubles/httpapi_double.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace httpapi_double {
namespace {

// Functions here answer the program from gScript and log its calls in gCalls, with no network
// behind them. A call goes through Record first, then copies its arguments, then takes its result:
// a fixed field for initialization and queue creation, the next deque entry for the other
// operations a test can make fail. The queue is a registered kernel object, so closing its handle
// comes back through CloseQueueObject and is logged too. This state is global and outlives a test,
// so Reset has to run before a new script is filled in.
Script gScript;
std::vector<Call> gCalls;
HANDLE gQueue = nullptr;      // the live queue, null once closed
HANDLE gLastQueue = nullptr;  // the last one given out, for the console line
int gQueueObject;  // only its address matters

// Handed to RegisterKernelObject, so the close shows up in gCalls in its true place among the API
// calls. It clears gQueue, which keeps Reset from closing the same handle twice, but leaves
// gLastQueue for tests that still need the printed number.
void CloseQueueObject(void*) noexcept {
  Call call;
  call.op = Op::CloseQueue;
  call.queueValid = true;
  gCalls.push_back(call);
  gQueue = nullptr;
}

// The lookup passes the same function the queue was registered with, so a handle to another kind
// of object, or one already closed, does not count as the queue.
bool IsQueue(HANDLE handle) {
  return handle != nullptr && LookupKernelObject(handle, CloseQueueObject) != nullptr;
}

// Takes the next scripted value, or whenEmpty once the script is used up. The front is copied out
// before pop_front destroys it.
template <typename T>
T Pop(std::deque<T>& queue, T whenEmpty) {
  if (queue.empty()) return whenEmpty;
  T front = queue.front();
  queue.pop_front();
  return front;
}

// The caller's call record goes in before the operation runs, so that a
// crash or a wrong result still shows how far the program got.
Call& Record(Op op, HANDLE queue) {
  Call call;
  call.op = op;
  call.queueValid = IsQueue(queue);
  gCalls.push_back(call);
  // The reference points into gCalls and holds only until the vector next grows, so it must not be
  // used after something that records another call.
  return gCalls.back();
}

// Finds the name behind a descriptor through its /proc link, which works even after the file was
// unlinked. An unreadable link gives an empty name.
std::string FileBaseName(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) return "";
  // readlink writes no terminating null, so the string is built from the returned length.
  std::string name(target, static_cast<std::size_t>(length));
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Linux appends this text to the link of an unlinked file: "/tmp/a.tmp (deleted)" is first cut
  // to "a.tmp (deleted)" and then to "a.tmp", so a test sees the same name before and after the
  // unlink.
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.ends_with(deleted)) {
    name.resize(name.size() - deleted.size());
  }
  return name;
}

// Copies the chunk's bytes at once, because the caller may free its buffer or delete its file
// after the send. Chunk types other than memory and file handle keep only their type.
Chunk ReadChunk(const HTTP_DATA_CHUNK& source) {
  Chunk chunk;
  chunk.type = source.DataChunkType;
  if (source.DataChunkType == HttpDataChunkFromMemory) {
    chunk.content.assign(static_cast<const char*>(source.FromMemory.pBuffer),
                         source.FromMemory.BufferLength);
    return chunk;
  }
  if (source.DataChunkType != HttpDataChunkFromFileHandle) return chunk;
  // The byte range is recorded as given and does not limit the read below: content holds the whole
  // file, so a test can check range and bytes separately.
  chunk.offset = source.FromFileHandle.ByteRange.StartingOffset;
  chunk.length = source.FromFileHandle.ByteRange.Length;
  int fd = GetHandleDescriptor(source.FromFileHandle.FileHandle);
  if (fd < 0) return chunk;
  struct stat info;
  // An open file whose last name was removed still passes fstat but has a link count of 0, so it
  // is reported as not existing.
  chunk.fileExists = fstat(fd, &info) == 0 && info.st_nlink > 0;
  chunk.fileName = FileBaseName(fd);
  char piece[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file position alone, so recording a chunk does not disturb a program that
    // goes on using the same handle. End of file and a read error both end the loop with what was
    // gathered so far.
    ssize_t got = pread(fd, piece, sizeof(piece), at);
    if (got <= 0) break;
    chunk.content.append(piece, static_cast<std::size_t>(got));
    at += got;
  }
  return chunk;
}

void RecordChunks(Call& call, USHORT count, const HTTP_DATA_CHUNK* chunks) {
  for (USHORT i = 0; i < count; i++) call.chunks.push_back(ReadChunk(chunks[i]));
}

// Flattens the response into plain copies while the caller's pointers are still valid. The reason
// and header values are taken by length, so they need no terminating null.
void RecordResponse(Call& call, const HTTP_RESPONSE& response) {
  call.statusCode = response.StatusCode;
  if (response.pReason != nullptr) call.reason.assign(response.pReason, response.ReasonLength);
  // Starts from the unknown headers and grows by one for each known slot other than the two named
  // below: 2 unknown headers plus one such slot give 3.
  call.otherHeaders = response.Headers.UnknownHeaderCount;
  for (int slot = 0; slot < HttpHeaderResponseMaximum; slot++) {
    const HTTP_KNOWN_HEADER& header = response.Headers.KnownHeaders[slot];
    // A slot counts as unset only when both pointer and length are empty. A non-null pointer with
    // length 0 is a header that was sent with an empty value, and a null pointer with a length is
    // recorded as present but empty.
    if (header.pRawValue == nullptr && header.RawValueLength == 0) continue;
    std::string value = header.pRawValue == nullptr
                            ? std::string()
                            : std::string(header.pRawValue, header.RawValueLength);
    if (slot == HttpHeaderContentType) {
      call.hasContentType = true;
      call.contentType = value;
    } else if (slot == HttpHeaderContentLength) {
      call.hasContentLength = true;
      call.contentLength = value;
    } else {
      call.otherHeaders++;
    }
  }
  RecordChunks(call, response.EntityChunkCount, response.pEntityChunks);
}

// Lists the process's current directory, in whatever order readdir gives, so a test can see which
// temporary files exist at the moment of a call.
std::vector<std::string> WorkDirFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool AllZero(const void* buffer, ULONG length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  for (ULONG i = 0; i < length; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Lays the request out as the real API does: the record first, the URL
// text right behind it.
ServerStatus WriteRequest(const ReceiveStep& step, PHTTP_REQUEST buffer, ULONG length,
                          PULONG bytesReturned) {
  // The terminating null counts as text here: the default URL has 25 characters, so it takes 26 *
  // 2 = 52 bytes, while FullUrlLength below leaves the null out and becomes 50.
  std::size_t urlBytes = (step.url.size() + 1) * sizeof(WCHAR);
  std::size_t needed = RequestBytes(step);
  // Checked before the first write, so a buffer that is too small stays untouched.
  if (length < needed) return ERROR_INSUFFICIENT_BUFFER;
  WCHAR* url = reinterpret_cast<WCHAR*>(reinterpret_cast<char*>(buffer) + sizeof(HTTP_REQUEST));
  memcpy(url, step.url.c_str(), urlBytes);
  HTTP_REQUEST record;
  // Fields the script does not set reach the program as zero or null instead of stack contents.
  memset(&record, 0, sizeof(record));
  record.Flags = step.flags;
  record.RequestId = step.id;
  record.Verb = step.verb;
  record.CookedUrl.FullUrlLength = static_cast<USHORT>(urlBytes - sizeof(WCHAR));
  // Points into the caller's own buffer, so the URL lives as long as that buffer does and the
  // record can't be moved elsewhere without adjusting the pointer.
  record.CookedUrl.pFullUrl = url;
  memcpy(buffer, &record, sizeof(record));
  *bytesReturned = static_cast<ULONG>(needed);
  return NO_ERROR;
}

}  // namespace

ULONG RequestBytes(const ReceiveStep& step) {
  return static_cast<ULONG>(sizeof(HTTP_REQUEST) + (step.url.size() + 1) * sizeof(WCHAR));
}

void Reset() {
  // Closing logs a CloseQueue call, so it comes before gCalls is cleared; otherwise the next test
  // would start with a stray record.
  if (gQueue != nullptr) CloseHandle(gQueue);
  gScript = Script{};
  gCalls.clear();
  gQueue = nullptr;
  gLastQueue = nullptr;
}

HANDLE OpenQueue() {
  HANDLE handle = nullptr;
  // Creation is forced to succeed even if the test has scripted a failure, and the scripted value
  // is put back for the program's own call. The record this leaves is popped afterwards.
  ServerStatus saved = gScript.createHandle;
  gScript.createHandle = NO_ERROR;
  HttpCreateHttpHandle(&handle, 0);
  gScript.createHandle = saved;
  gCalls.pop_back();
  return handle;
}

Script& script() { return gScript; }
const std::vector<Call>& calls() { return gCalls; }
HANDLE queueHandle() { return gLastQueue; }

// Returns copies, so the result stays valid when later calls make gCalls grow.
std::vector<Call> callsOf(Op op) {
  std::vector<Call> found;
  for (const Call& call : gCalls) {
    if (call.op == op) found.push_back(call);
  }
  return found;
}

}  // namespace httpapi_double

using namespace httpapi_double;

ServerStatus HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved) noexcept {
  Call& call = Record(Op::Initialize, nullptr);
  // Packs both halves into one number: version 1.0 becomes 0x10000.
  call.version = ULONG{version.HttpApiMajorVersion} << 16 | version.HttpApiMinorVersion;
  call.flags = flags;
  call.plainArguments = reserved == nullptr;
  call.result = gScript.initialize;
  return call.result;
}

ServerStatus HttpTerminate(ULONG flags, PVOID reserved) noexcept {
  Call& call = Record(Op::Terminate, nullptr);
  call.flags = flags;
  call.plainArguments = reserved == nullptr;
  return NO_ERROR;
}

ServerStatus HttpCreateHttpHandle(PHANDLE requestQueue, ULONG reserved) noexcept {
  Call& call = Record(Op::CreateHandle, nullptr);
  call.plainArguments = reserved == 0;
  call.result = gScript.createHandle;
  // A scripted failure returns before anything is registered, so the caller's handle variable is
  // left as it was and no CloseQueue follows.
  if (call.result != NO_ERROR) return call.result;
  HANDLE handle = RegisterKernelObject(&gQueueObject, CloseQueueObject);
  if (handle == nullptr) {
    gCalls.back().result = GetLastError();
    return gCalls.back().result;
  }
  gQueue = handle;
  gLastQueue = handle;
  *requestQueue = handle;
  return NO_ERROR;
}

ServerStatus HttpAddUrl(HANDLE requestQueue, PCWSTR url, PVOID reserved) noexcept {
  Call& call = Record(Op::AddUrl, requestQueue);
  // The text is copied before the result is chosen, so a refused prefix can be checked as well.
  call.prefix = url;
  call.plainArguments = reserved == nullptr;
  call.result = Pop(gScript.addUrl, NO_ERROR);
  return call.result;
}

ServerStatus HttpRemoveUrl(HANDLE requestQueue, PCWSTR url) noexcept {
  Call& call = Record(Op::RemoveUrl, requestQueue);
  call.prefix = url;
  return NO_ERROR;
}

ServerStatus HttpReceiveHttpRequest(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                    PHTTP_REQUEST requestBuffer, ULONG requestBufferLength,
                                    PULONG bytesReturned, OVERLAPPED* overlapped) noexcept {
  Call& call = Record(Op::ReceiveRequest, requestQueue);
  call.id = requestId;
  call.flags = flags;
  call.bufferLength = requestBufferLength;
  // Has to look at the buffer before WriteRequest fills it.
  call.bufferZeroed = AllZero(requestBuffer, requestBufferLength);
  call.workDirFiles = WorkDirFiles();
  call.plainArguments = overlapped == nullptr;
  // An empty script yields a failing step, which ends a receive loop that would otherwise never
  // stop.
  ReceiveStep end;
  end.status = kEndOfScript;
  ReceiveStep step = Pop(gScript.receives, end);
  call.result = step.status;
  if (step.status == NO_ERROR) {
    call.result = WriteRequest(step, requestBuffer, requestBufferLength, bytesReturned);
  } else if (step.status == ERROR_MORE_DATA) {
    if (requestBufferLength < sizeof(HTTP_REQUEST)) {
      call.result = ERROR_INSUFFICIENT_BUFFER;
    } else {
      // Only the id and the needed size are delivered, which is what a caller needs to allocate a
      // larger buffer and ask for the same request again. The rest of the record is left alone.
      requestBuffer->RequestId = step.id;
      *bytesReturned = step.bytesNeeded;
    }
  }
  return call.result;
}

ServerStatus HttpReceiveRequestEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                          ULONG flags, PVOID entityBuffer,
                                          ULONG entityBufferLength, PULONG bytesReturned,
                                          OVERLAPPED* overlapped) noexcept {
  Call& call = Record(Op::ReceiveBody, requestQueue);
  call.id = requestId;
  call.flags = flags;
  call.bufferLength = entityBufferLength;
  call.plainArguments = overlapped == nullptr;
  BodyStep step = Pop(gScript.bodies, BodyStep{ERROR_GEN_FAILURE, "", NO_ERROR});
  // Set independently of the returned status, so a test can tell whether the program uses the
  // return value or wrongly consults the last error.
  if (step.leaveLastError != NO_ERROR) SetLastError(step.leaveLastError);
  if (step.bytes.size() > entityBufferLength) {
    call.result = ERROR_INSUFFICIENT_BUFFER;
    return call.result;
  }
  // Bytes are delivered before the status is looked at, so a step may hand over data together with
  // a failure.
  memcpy(entityBuffer, step.bytes.data(), step.bytes.size());
  *bytesReturned = static_cast<ULONG>(step.bytes.size());
  call.result = step.status;
  return call.result;
}

ServerStatus HttpSendHttpResponse(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                  PHTTP_RESPONSE response, HTTP_CACHE_POLICY* cachePolicy,
                                  PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                  OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  Call& call = Record(Op::SendResponse, requestQueue);
  call.id = requestId;
  call.flags = flags;
  call.bytesSentGiven = bytesSent != nullptr;
  call.plainArguments = cachePolicy == nullptr && reserved1 == nullptr && reserved2 == 0 &&
                        overlapped == nullptr && logData == nullptr;
  call.workDirFiles = WorkDirFiles();
  // Everything the response points to is read during the call, before the program gets control
  // back and can clean up.
  RecordResponse(call, *response);
  call.result = Pop(gScript.sendResponse, NO_ERROR);
  return call.result;
}

ServerStatus HttpSendResponseEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                        ULONG flags, USHORT entityChunkCount,
                                        PHTTP_DATA_CHUNK entityChunks, PULONG bytesSent,
                                        PVOID reserved1, ULONG reserved2, OVERLAPPED* overlapped,
                                        HTTP_LOG_DATA* logData) noexcept {
  Call& call = Record(Op::SendBody, requestQueue);
  call.id = requestId;
  call.flags = flags;
  call.bytesSentGiven = bytesSent != nullptr;
  call.plainArguments = reserved1 == nullptr && reserved2 == 0 && overlapped == nullptr &&
                        logData == nullptr;
  // A count of 0 reads nothing, so the chunk pointer may then be null.
  RecordChunks(call, entityChunkCount, entityChunks);
  call.result = Pop(gScript.sendBody, NO_ERROR);
  return call.result;
}
