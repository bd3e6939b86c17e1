// A stand-in engine server for the process tests: listens on 127.0.0.1 and
// answers every request with its own pid.
//   --port N             the port to listen on (default 0: an ephemeral one)
//   --port-file F        write the port it listens on to F
//   --child-pid-file F   start a child of its own first and write its pid to F
//   --ignore-term        ignore SIGTERM
//   --daemon-pid-file F  first double-fork a sleeper in a session of its own
//                        and write its pid to F
//   --daemon-ignore-term the sleeper ignores SIGTERM
// and the options of leftover_children.hpp.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "leftover_children.hpp"

namespace {

// Written whole under a temporary name first, so a reader never sees half.
void write_number_file(const char* path, long value) {
  std::string tmp = std::string(path) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%ld\n", value);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  const char* port_file = nullptr;
  const char* child_pid_file = nullptr;
  const char* daemon_pid_file = nullptr;
  bool daemon_ignores_term = false;
  krn::test::LeftoverChildren leftovers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (arg == "--port-file" && i + 1 < argc)
      port_file = argv[++i];
    else if (arg == "--child-pid-file" && i + 1 < argc)
      child_pid_file = argv[++i];
    else if (arg == "--daemon-pid-file" && i + 1 < argc)
      daemon_pid_file = argv[++i];
    else if (arg == "--daemon-ignore-term")
      daemon_ignores_term = true;
    else if (arg == "--ignore-term")
      std::signal(SIGTERM, SIG_IGN);
    else
      leftovers.parse(argc, argv, i);
  }
  if (!leftovers.leave()) {
    std::perror("leftover children");
    return 1;
  }
  if (child_pid_file) {
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    write_number_file(child_pid_file, child);
  }
  if (daemon_pid_file) {
    pid_t middle = fork();
    if (middle == 0) {
      setsid();
      if (daemon_ignores_term) std::signal(SIGTERM, SIG_IGN);
      pid_t daemon = fork();
      if (daemon == 0) {
        for (;;) pause();
      }
      // Written before the server listens, so a test that reaches the server finds it.
      write_number_file(daemon_pid_file, daemon);
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
  }

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  if (port_file) {
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    write_number_file(port_file, ntohs(addr.sin_port));
  }
  const std::string body = std::to_string(getpid());
  const std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  for (;;) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    timeval timeout{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (write(conn, answer.data(), answer.size()) < 0) {
    }
    close(conn);
  }
}
