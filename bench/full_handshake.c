/* Preloaded into wrk for the TLS rows (LD_PRELOAD). wrk reuses one SSL
 * object per connection slot and, on reconnecting, keeps its session, so
 * against a server that sends session tickets every connection after the
 * first would resume instead of making a full handshake. Dropping the session
 * when wrk clears the object makes each new connection a full handshake
 * against every server alike.
 *
 * It also counts the handshakes wrk completes, full and resumed, and writes
 * "full N" and "resumed N" to the file FULL_HANDSHAKE_COUNTS names when wrk
 * exits, so the run script checks that no connection was resumed. With
 * FULL_HANDSHAKE_KEEP=1 the sessions are kept (wrk's own behaviour), counted
 * all the same.
 *
 * Built by bench/run: cc -shared -fPIC -O2 full_handshake.c -o X.so -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int (*real_clear)(SSL *);
static int (*real_connect)(SSL *);
static unsigned long full_count, resumed_count;
static int keep_sessions;

__attribute__((constructor)) static void setup(void) {
  real_clear = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_clear");
  real_connect = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_connect");
  const char *keep = getenv("FULL_HANDSHAKE_KEEP");
  keep_sessions = keep != NULL && strcmp(keep, "1") == 0;
}

int SSL_clear(SSL *s) {
  /* A null session frees the one held: the next SSL_connect offers none. */
  if (!keep_sessions) SSL_set_session(s, NULL);
  return real_clear(s);
}

int SSL_connect(SSL *s) {
  int r = real_connect(s);
  if (r == 1) {
    /* wrk's threads connect concurrently. */
    if (SSL_session_reused(s)) __atomic_fetch_add(&resumed_count, 1, __ATOMIC_RELAXED);
    else __atomic_fetch_add(&full_count, 1, __ATOMIC_RELAXED);
  }
  return r;
}

__attribute__((destructor)) static void report(void) {
  /* Only in wrk: a process without libssl (a wrapper) counted nothing. */
  const char *path = getenv("FULL_HANDSHAKE_COUNTS");
  if (real_connect == NULL || path == NULL || *path == '\0') return;
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "full %lu\nresumed %lu\n", __atomic_load_n(&full_count, __ATOMIC_RELAXED),
          __atomic_load_n(&resumed_count, __ATOMIC_RELAXED));
  fclose(f);
}
