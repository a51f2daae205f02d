// bound.c — the bound for bench row 0: what one thread can serve when it
// parses nothing. One epoll loop, no allocation, one read and one write per
// readiness event: every read is answered with the same bytes echo-server
// sends for a GET (its status line, its headers with a fixed date, the
// 26-byte greeting). A request split across reads, or two in one read, is
// answered wrongly; wrk's GETs of row 1 come one per read.
//
//   cc -O2 -o bound bench/bound.c && ./bound 8099
//
// It runs until it is killed, and listens on 127.0.0.1 only.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Date: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
    "Content-Length: 26\r\n"
    "\r\n"
    "Hey! You hit the server \r\n";

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("bound: listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
  static struct epoll_event events[128];
  static char buffer[64 * 1024];
  for (;;) {
    const int n = epoll_wait(ep, events, 128, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          struct epoll_event e = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(ep, EPOLL_CTL_ADD, client, &e);
        }
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        if (write(fd, kAnswer, sizeof kAnswer - 1) >= 0 || errno == EAGAIN) continue;
      } else if (got < 0 && errno == EAGAIN) {
        continue;
      }
      close(fd);  // the client's end, or an error
    }
  }
}
