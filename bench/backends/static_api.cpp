// A static loopback API for the SDK-call benchmark: every request on any path is answered with
// 200 and {"ok":true,"n":1}, keep-alive, from one epoll thread. Prints its port on stdout.
//
//   static_api [port, default 0]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // Non-blocking, because the accept loop below runs until no connection is waiting and would
  // otherwise hang on the last call.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  // With port 0 the kernel picks a free port, and reading the address back is the only way to
  // learn which.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  // Into a pipe stdout is fully buffered and main does not return from its loop, so without the
  // flush a parent process would wait for the port in vain.
  std::fflush(stdout);

  const std::string body = R"({"ok":true,"n":1})";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  // Holds the unfinished request head of each connection, as a head may arrive in several reads.
  std::unordered_map<int, std::string> pending;
  epoll_event events[256];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      std::string& in = pending[fd];
      bool closed = false;
      for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          in.append(buf, static_cast<size_t>(got));
          continue;
        }
        // A result of 0 means the peer has closed. EAGAIN only means that the socket is drained
        // for now; other errors end the connection.
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // Requests here carry no body; every complete head gets the answer.
      std::string out;
      size_t end;
      // Pipelined requests are answered together: two complete heads in the buffer give two
      // answers in one send, and an incomplete rest waits.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        out += answer;
      }
      if (!out.empty()) (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (closed) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The kernel reuses descriptor numbers, so a leftover entry would be prefixed to a later
        // connection's data. `in` refers to this entry and must not be used afterwards.
        pending.erase(fd);
      }
    }
  }
}
