// ticket_keys.h — TLS session-ticket keys from a file, so that several
// servers sharing a port (ECHO_REUSE_PORT=1) resume each other's sessions.
//
// ECHO_TLS_TICKET_KEYS names a file of one or more 80-byte keys, back to
// back (`openssl rand 80 > keys`): each is a 16-byte name, a 32-byte HMAC
// secret and a 32-byte AES-256 key. The first key encrypts new tickets;
// every key decrypts, and a ticket made with any but the first is renewed.
// The operator rotates by writing the file again with a new key first.
// The file is read as certificates are (a regular file of at most 1 MiB,
// opened without blocking), when the first https:// prefix is registered,
// and again when it changes on disk (looked at once a second at most, at a
// handshake): a new file that can't be used leaves the keys loaded before
// in use and is said once on standard error. Key bytes are never written
// anywhere, and are wiped from memory when replaced.
//
// Unset or empty: OpenSSL's own keys, made anew by each server (and each
// certificate), so a session resumes only with the server that made it.
#pragma once

#include <string>

#include "kernel/kernel.h"

struct ssl_ctx_st;

namespace httpapi {

// Reads the keys ECHO_TLS_TICKET_KEYS names, the first time it is asked
// (and again while they could not be used). NO_ERROR when the variable is
// unset or empty; else the status of the file (2 missing, 5 not readable or
// not a regular file, 13 not whole 80-byte keys or too large) and `why`.
ServerStatus LoadTicketKeys(std::string& why) noexcept;

// Makes `ctx` encrypt and decrypt its tickets with the keys loaded, if any.
bool UseTicketKeys(ssl_ctx_st* ctx) noexcept;

}  // namespace httpapi
