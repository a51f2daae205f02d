// tls_config.h — certificates for https:// prefixes, bound outside the
// program in the bindings file, and the self-signed default.
//
// The bindings file is named by ECHO_TLS_BINDINGS (default
// /etc/echo-server/tls-bindings; a missing default file means no
// bindings, a missing file the variable names is an error, an empty value
// means none). One binding a line, fields separated by blanks, '#' starts
// a comment:
//
//   <address>:<port> [<host name>] <certificate chain PEM> <private key PEM>
//   self-signed off
//
// <address> is an IPv4 literal, a bracketed IPv6 literal or '*' (any). A
// binding with a host name is chosen when the client asks for that name
// (SNI); relative paths are relative to the bindings file. The file is read
// when an https:// prefix is registered; a certificate or key that changes
// on disk is loaded for new connections (looked at once a second at most).
// Each of these files is read whole by the engine, opened without blocking,
// and must be a regular file of at most kMaxReadFileBytes (small_file.h).
// "self-signed off" turns the default off: then an https:// prefix no
// binding serves is refused.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "httpapi/codec/url.h"

namespace httpapi {

struct Endpoints;
class FileBytes;
class TlsContextSource;
class TlsPort;

// Statuses of HttpAddUrl for https:// prefixes (and one for http://).
constexpr ServerStatus kTlsFileMissing = ERROR_FILE_NOT_FOUND;       // a certificate, key or named bindings file
constexpr ServerStatus kTlsFileUnreadable = ERROR_ACCESS_DENIED;     // one of those, not readable by us
constexpr ServerStatus kTlsFileInvalid = 13;                         // ERROR_INVALID_DATA: not PEM, key and
                                                                     // certificate don't match, a bad line
constexpr ServerStatus kTlsNoCertificate = ERROR_NOT_SUPPORTED;      // no binding, self-signed off
constexpr ServerStatus kSchemeConflict = ERROR_ALREADY_EXISTS;       // http and https on one port

// Checks that `prefix` may share its port with what `e` serves, and for an
// https prefix reads the bindings and loads what serves its port. NO_ERROR
// with `*port` to install once the prefix is registered (null for http),
// or a status and `why` in words (a file name and the reason; never key
// material).
ServerStatus PrepareTlsPort(const Endpoints& e, const UrlPrefix& prefix, std::shared_ptr<TlsPort>* port,
                            std::string& why) noexcept;
// The whole of a file TLS needs (a certificate, a key, the bindings file,
// the ticket keys), read as small_file.h says: NO_ERROR, or the status
// (2 missing, 5 not readable or not a regular file, 13 larger than 1 MiB)
// and `why`, which starts with `named` (what the file is, and its path).
// `*mode`, when not null, gets the file's mode.
ServerStatus ReadTlsFile(const std::string& named, const std::string& path, FileBytes* out, std::string& why,
                         mode_t* mode = nullptr);
// Says on standard error, once, what a prepared port has to tell the
// operator when its prefix is registered: the self-signed default it made.
void AnnounceTlsPort(TlsPort& port) noexcept;
// What connections on `port` take their certificate from; null if none.
std::shared_ptr<TlsContextSource> TlsSourceFor(const Endpoints& e, USHORT port) noexcept;

}  // namespace httpapi
