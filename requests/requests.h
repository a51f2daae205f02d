// requests.h — serving the request queue: the request loop, the fixed
// answers and the POST echo.
#pragma once

#include "httpapi/http.h"
#include "kernel/kernel.h"

// Serves `requestQueue` one request at a time until the first failure:
// receives each request head into a heap buffer (2520 bytes, grown to the
// size the queue reports when a head does not fit, never shrunk), prints one
// line per request and answers it through one handler. A request whose
// connection has gone (ERROR_CONNECTION_INVALID) is dropped and serving goes
// on, and so is a POST whose body the disk or the file size limit can't take
// (EchoRequestBody). Returns the status that ended serving, never 0: a
// handler's failure (the handler has printed it), or, with one line on
// standard error and nothing on standard output, a receive failure or
// ERROR_NOT_ENOUGH_MEMORY when the request buffer can't be (re)allocated.
ServerStatus RunRequestLoop(HANDLE requestQueue);

// Sends one complete response: `statusCode` and `reason`, Content-Type
// "text/html", and `entityString` as the body (null: no body). Prints
// "HttpSendHttpResponse failed with %lu \n" when the send fails. Returns the
// send's status.
ServerStatus SendFixedResponse(HANDLE requestQueue, PHTTP_REQUEST request,
                               USHORT statusCode, PCSTR reason, PCSTR entityString);

// Answers a POST: with a body, spools it through a temporary file "New*.TMP"
// in the current directory and echoes it back with its Content-Length; with
// none, an empty 200 "OK". Prints its own failure messages. A body that does
// not fit (WriteFile fails with ERROR_DISK_FULL or ERROR_FILE_TOO_LARGE) is
// that request's fault: its file is deleted, its client gets 507 or 413 with
// no body and its connection closed, and the result is 0 even if that answer
// can't be sent. Otherwise returns 0 or the failing operation's status.
ServerStatus EchoRequestBody(HANDLE requestQueue, PHTTP_REQUEST request);

// Room for a Content-Length text: the twenty digits of the largest 64-bit
// byte count and the terminator.
constexpr ULONG CONTENT_LENGTH_TEXT_SIZE = 21;

// Writes `total` in unsigned decimal into `text` (CONTENT_LENGTH_TEXT_SIZE
// bytes of room), terminated. Returns the text's length in bytes.
USHORT FormatContentLength(ULONGLONG total, PSTR text);
