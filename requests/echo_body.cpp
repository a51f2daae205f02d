// echo_body.cpp — answers a POST by sending its body back, spooled through a
// temporary file so that a body of any size passes in constant memory.
#include <cstring>

#include "console/console.h"
#include "requests/requests.h"

namespace {

constexpr ULONG kBodyBufferLength = 2048;

// Appends one received piece to the spool file. A failed or short write is
// a failure of the whole echo: the client would otherwise get fewer bytes
// than the Content-Length promised.
ServerStatus AppendToSpoolFile(HANDLE file, const void* piece, ULONG bytes) {
  ULONG bytesWritten = 0;
  BOOL written = WriteFile(file, piece, bytes, &bytesWritten, nullptr);
  if (written && bytesWritten == bytes) {
    return NO_ERROR;
  }
  // A call that reports success has set no last error, so a count that
  // falls short is taken for what it nearly always is: no room left.
  ServerStatus status = written ? NO_ERROR : GetLastError();
  if (status == NO_ERROR) {
    status = ERROR_DISK_FULL;
  }
  ConsolePrint(u"WriteFile failed with %lu \n", status);
  return status;
}

// Receives the whole body into `file`, piece by piece; *total grows by the
// bytes received. *writeFailed tells a failed write from a failed receive.
ServerStatus SpoolRequestBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file,
                              PVOID bodyBuffer, ULONGLONG* total, bool* writeFailed) {
  ServerStatus status = NO_ERROR;
  ULONG bytesRead = 0;
  *writeFailed = false;
  for (;;) {
    bytesRead = 0;
    status = HttpReceiveRequestEntityBody(requestQueue, requestId, 0, bodyBuffer,
                                          kBodyBufferLength, &bytesRead, nullptr);
    if (status != NO_ERROR && status != ERROR_HANDLE_EOF) {
      ConsolePrint(u"HttpReceiveRequestEntityBody failed with %lu \n", status);
      return status;
    }
    // The receive that reports the end may still carry the last bytes.
    if (bytesRead != 0) {
      *total += bytesRead;
      ServerStatus written = AppendToSpoolFile(file, bodyBuffer, bytesRead);
      if (written != NO_ERROR) {
        *writeFailed = true;
        return written;
      }
    }
    if (status == ERROR_HANDLE_EOF) {
      return NO_ERROR;
    }
  }
}

// Sends the status line and headers announcing `total` bytes, then the
// spool file's whole content as the rest of the response.
ServerStatus SendSpooledBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                             PHTTP_RESPONSE response, HANDLE file, ULONGLONG total) {
  char contentLength[CONTENT_LENGTH_TEXT_SIZE];
  HTTP_DATA_CHUNK dataChunk;
  ULONG bytesSent = 0;
  ServerStatus status = NO_ERROR;

  response->Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
      FormatContentLength(total, contentLength);
  response->Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = contentLength;

  status = HttpSendHttpResponse(requestQueue, requestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                                response, nullptr, &bytesSent, nullptr, 0, nullptr, nullptr);
  if (status != NO_ERROR) {
    ConsolePrint(u"HttpSendHttpResponse failed with %lu \n", status);
    return status;
  }

  // The platform reads the file from its start whatever position the writes
  // left, and is done with it when the call returns.
  memset(&dataChunk, 0, sizeof(dataChunk));
  dataChunk.DataChunkType = HttpDataChunkFromFileHandle;
  dataChunk.FromFileHandle.ByteRange.StartingOffset = 0;
  dataChunk.FromFileHandle.ByteRange.Length = HTTP_BYTE_RANGE_TO_EOF;
  dataChunk.FromFileHandle.FileHandle = file;
  status = HttpSendResponseEntityBody(requestQueue, requestId, 0, 1, &dataChunk, nullptr,
                                      nullptr, 0, nullptr, nullptr);
  if (status != NO_ERROR) {
    ConsolePrint(u"HttpSendResponseEntityBody failed %lu\n", status);
  }
  return status;
}

// Spools the body through a new temporary file and sends it back from
// there; the file is closed and deleted before this returns.
// *bodyNotStored: the body did not fit, because the disk is full
// (ERROR_DISK_FULL) or the file passed the file size limit
// (ERROR_FILE_TOO_LARGE); the status says which.
ServerStatus SpoolAndEchoBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                              PHTTP_RESPONSE response, PVOID bodyBuffer, bool* bodyNotStored) {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool fileNamed = false;
  bool writeFailed = false;
  WCHAR fileName[MAX_PATH];
  ULONGLONG total = 0;
  ServerStatus status = NO_ERROR;

  *bodyNotStored = false;
  if (GetTempFileNameW(u".", u"New", 0, fileName) == 0) {
    status = GetLastError();
    ConsolePrint(u"GetTempFileName failed with %lu \n", status);
    goto Cleanup;
  }
  // Making the name also made the (empty) file: from here on it is ours to
  // delete, opened or not.
  fileNamed = true;

  file = CreateFileW(fileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    status = GetLastError();
    ConsolePrint(u"Cannot create temporary file. Error %lu \n", status);
    goto Cleanup;
  }

  status = SpoolRequestBody(requestQueue, requestId, file, bodyBuffer, &total, &writeFailed);
  if (status != NO_ERROR) {
    // Only this body is too big for what is left: the next one may fit.
    // Any other failure to write is the file system's, and ends serving.
    *bodyNotStored = writeFailed && (status == ERROR_DISK_FULL || status == ERROR_FILE_TOO_LARGE);
    goto Cleanup;
  }
  status = SendSpooledBody(requestQueue, requestId, response, file, total);

Cleanup:
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  if (fileNamed) {
    DeleteFileW(fileName);
  }
  return status;
}

// Tells the client whose body did not fit why (413 past the file size
// limit, 507 for a full disk), with no body, and closes its connection, so
// the rest of its upload is never taken for a next request. A failed send is
// printed; either way serving goes on.
void RefuseBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ServerStatus writeStatus) {
  HTTP_RESPONSE response;
  ULONG bytesSent = 0;
  ServerStatus status = NO_ERROR;

  memset(&response, 0, sizeof(response));
  if (writeStatus == ERROR_FILE_TOO_LARGE) {
    response.StatusCode = 413;
    response.pReason = "Content Too Large";
  } else {
    response.StatusCode = 507;
    response.pReason = "Insufficient Storage";
  }
  response.ReasonLength = static_cast<USHORT>(strlen(response.pReason));
  status = HttpSendHttpResponse(requestQueue, requestId, HTTP_SEND_RESPONSE_FLAG_DISCONNECT,
                                &response, nullptr, &bytesSent, nullptr, 0, nullptr, nullptr);
  if (status != NO_ERROR) {
    ConsolePrint(u"HttpSendHttpResponse failed with %lu \n", status);
  }
}

}  // namespace

ServerStatus EchoRequestBody(HANDLE requestQueue, PHTTP_REQUEST request) {
  PVOID bodyBuffer = nullptr;
  bool bodyNotStored = false;
  HTTP_RESPONSE response;
  ULONG bytesSent = 0;
  ServerStatus status = NO_ERROR;

  bodyBuffer = HeapAlloc(GetProcessHeap(), 0, kBodyBufferLength);
  if (bodyBuffer == nullptr) {
    status = ERROR_NOT_ENOUGH_MEMORY;
    ConsolePrint(u"Insufficient resources \n");
    goto Cleanup;
  }

  memset(&response, 0, sizeof(response));
  response.StatusCode = 200;
  response.pReason = "OK";
  response.ReasonLength = 2;

  if ((request->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) == 0) {
    status = HttpSendHttpResponse(requestQueue, request->RequestId, 0, &response, nullptr,
                                  &bytesSent, nullptr, 0, nullptr, nullptr);
    if (status != NO_ERROR) {
      ConsolePrint(u"HttpSendHttpResponse failed with %lu \n", status);
    }
    goto Cleanup;
  }

  status = SpoolAndEchoBody(requestQueue, request->RequestId, &response, bodyBuffer,
                            &bodyNotStored);
  if (bodyNotStored) {
    // The file is gone by now, so its room is free again when the client
    // hears why; one client's upload does not stop the server for everyone.
    RefuseBody(requestQueue, request->RequestId, status);
    status = NO_ERROR;
  }

Cleanup:
  if (bodyBuffer != nullptr) {
    HeapFree(GetProcessHeap(), 0, bodyBuffer);
  }
  return status;
}
