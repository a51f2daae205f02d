// httpapi_double.h — a scripted stand-in for the HTTP Server API, linked in
// place of the real engine. A test scripts what each operation returns and
// reads back every call in the order it was made.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "httpapi/http.h"

namespace httpapi_double {

// One result of HttpReceiveHttpRequest.
struct ReceiveStep {
  ServerStatus status = NO_ERROR;
  // status 0: the request written into the caller's buffer.
  HTTP_VERB verb = HttpVerbGET;
  std::u16string url = u"http://127.0.0.1:88/test/";
  ULONG flags = 0;
  HTTP_REQUEST_ID id = 1;
  // status 234: the size reported as needed (id above goes into the record).
  ULONG bytesNeeded = 0;
};

// One result of HttpReceiveRequestEntityBody: the bytes delivered with it.
struct BodyStep {
  ServerStatus status = NO_ERROR;
  std::string bytes;
  // Non-zero: the thread's last error is left at this, as any call may.
  ServerStatus leaveLastError = NO_ERROR;
};

struct Script {
  ServerStatus initialize = NO_ERROR;
  ServerStatus createHandle = NO_ERROR;
  std::deque<ServerStatus> addUrl;          // per call; 0 once used up
  std::deque<ReceiveStep> receives;         // used up: ERROR_OPERATION_ABORTED
  std::deque<BodyStep> bodies;              // used up: ERROR_GEN_FAILURE
  std::deque<ServerStatus> sendResponse;    // per call; 0 once used up
  std::deque<ServerStatus> sendBody;        // per call; 0 once used up
};

// What the script returns once the receives are used up: ends the loop.
constexpr ServerStatus kEndOfScript = ERROR_OPERATION_ABORTED;

enum class Op {
  Initialize, Terminate, CreateHandle, CloseQueue, AddUrl, RemoveUrl,
  ReceiveRequest, ReceiveBody, SendResponse, SendBody,
};

// One response chunk as it was at the moment of the send.
struct Chunk {
  HTTP_DATA_CHUNK_TYPE type = HttpDataChunkFromMemory;
  std::string content;          // memory bytes, or the file's whole content
  ULONGLONG offset = 0;         // file chunks
  ULONGLONG length = 0;
  std::string fileName;         // file chunks: base name of the open file
  bool fileExists = false;      // file chunks: still linked in a directory
};

struct Call {
  Op op = Op::Initialize;
  ServerStatus result = NO_ERROR;
  bool queueValid = false;      // the handle was the double's live queue
  bool plainArguments = true;   // reserved, overlapped, cache, log all null/0
  ULONG flags = 0;
  ULONG version = 0;            // Initialize: major << 16 | minor
  std::u16string prefix;        // AddUrl, RemoveUrl
  HTTP_REQUEST_ID id = 0;
  ULONG bufferLength = 0;       // receives
  bool bufferZeroed = false;    // ReceiveRequest: all zero on entry
  std::vector<std::string> workDirFiles;  // ReceiveRequest, SendResponse: names in "." then
  bool bytesSentGiven = false;  // sends: an out count was passed
  // SendResponse
  USHORT statusCode = 0;
  std::string reason;
  bool hasContentType = false;
  std::string contentType;
  bool hasContentLength = false;
  std::string contentLength;
  int otherHeaders = 0;         // known or unknown slots besides those two
  std::vector<Chunk> chunks;    // SendResponse and SendBody
};

// Bytes a status-0 receive of `step` fills: the record and the URL text.
ULONG RequestBytes(const ReceiveStep& step);

// Starts a test: empty script, no calls, no queue.
void Reset();
Script& script();
const std::vector<Call>& calls();
// Creates a live queue for tests that drive the loop or a handler directly;
// the creation is not recorded.
HANDLE OpenQueue();
// The handle the last successful HttpCreateHttpHandle gave out.
HANDLE queueHandle();
// The calls of one operation, in order.
std::vector<Call> callsOf(Op op);

}  // namespace httpapi_double
