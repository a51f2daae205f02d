// error_log.h — the engine's error log: what the console doesn't show.
//
// Off unless the environment variable ECHO_ERROR_LOG names a file, opened
// for appending (so rotation by copy-and-truncate works) and without
// blocking (a target that can't be opened at once, such as a FIFO with no
// reader, turns logging off with one line on standard error), or is "-" for
// standard error. One line per event:
//
//   2026-12-22T09:45:12.345Z client=127.0.0.1:54321 local=127.0.0.1:8080 request="GET /x HTTP/1.1" status=400 reason="bare LF in the head"
//
// `request` is the request line when one was read ("-" otherwise), with
// bytes outside printable ASCII, '"' and '\' written as \xNN; `status` the
// engine's own answer, or "-" when no answer went out for a request the
// client sent (or for the connection itself). Every answer the engine makes
// itself, every timeout, every connection it drops and every HTTP/2 stream
// it resets for a malformed request get a line; a client that closes with
// no request in progress (after a whole answer, idle or while we linger)
// gets none. The log never holds up serving: a line the log
// can't take at once is dropped and counted; the count is written to the
// log when it takes lines again, and to standard error at HttpTerminate.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace httpapi {

struct Connection;

// Reads ECHO_ERROR_LOG and opens the log (HttpInitialize).
void OpenErrorLog() noexcept;
// Closes it, reporting lines dropped (the last HttpTerminate).
void CloseErrorLog() noexcept;
bool ErrorLogOpen() noexcept;

// An event of `c`: `status` 0 when no answer was sent; `detail` follows
// the reason (words of a library's, say). The request named is the one
// the connection's protocol is on, else the first line of its input.
void LogConnection(const Connection& c, int status, std::string_view reason,
                   std::string_view detail = {}) noexcept;
// An event of one request of `c`, named by its request line (empty: "-").
void LogRequest(const Connection& c, std::string_view requestLine, int status, std::string_view reason,
                std::string_view detail = {}) noexcept;
// An event before a connection exists (a client turned away at accept).
void LogAddresses(const sockaddr* remote, const sockaddr* local, std::string_view reason) noexcept;

}  // namespace httpapi
