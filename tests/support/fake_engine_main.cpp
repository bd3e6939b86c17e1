// A fake engine server as a process of its own, for tests that launch a real
// engine executable:
//   krn-fake-engine --kind voicevox|xtts [--host H] [--port N] [--port-file P]
//                   [--pid-file P] [--child-pid-file P] [--request-log P]
//                   [--ready-delay-ms N] [--synthesis-gate P] [--huge-synthesis N]
//                   [--synthesis-wav P] [--ignore-sigterm] [--read-stdin]
//                   and the options of leftover_children.hpp
// Once it listens it prints "listening on http://HOST:PORT" on standard output.
// --port 0 picks an ephemeral port (also written to --port-file). --child-pid-file
// starts a child process of its own that lives until it is killed.
// --request-log writes one line per request: method, target and, after a tab,
// the body. --ready-delay-ms waits before listening. --synthesis-gate holds
// every synthesis request until the file P exists, so that a test can keep
// lines in flight for as long as it needs. --huge-synthesis answers every
// synthesis with N bytes sent chunked; --synthesis-wav with the bytes of the
// file P. --read-stdin reads once from standard input before listening, as a
// server that takes commands there would. SIGINT and SIGTERM end it cleanly.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "fake_engines.hpp"
#include "leftover_children.hpp"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "krn-fake-engine: " << problem << "\n"
            << "usage: krn-fake-engine --kind voicevox|xtts [--host H] [--port N] [--port-file P]\n"
               "       [--pid-file P] [--child-pid-file P] [--request-log P] [--ready-delay-ms N]\n"
               "       [--synthesis-gate P] [--huge-synthesis N] [--synthesis-wav P] [--ignore-sigterm]\n"
               "       [--read-stdin] [--holder-lock P] [--exited-children N] [--stubborn-children N]\n"
               "       [--workers N]\n";
  std::exit(2);
}

// Written whole under a temporary name first, so a reader never sees half.
void write_number_file(const std::string& path, long value) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << value << "\n";
  }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<krn::fake::FakeKind> kind;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file, pid_file, child_pid_file, request_log, synthesis_gate, synthesis_wav;
  long ready_delay_ms = 0;
  unsigned long long huge_synthesis = 0;
  bool ignore_sigterm = false;
  bool read_stdin = false;
  krn::test::LeftoverChildren leftovers;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--kind") {
      std::string k = value();
      if (k == "voicevox") {
        kind = krn::fake::FakeKind::voicevox;
      } else if (k == "xtts") {
        kind = krn::fake::FakeKind::xtts;
      } else {
        usage("unknown kind " + k);
      }
    } else if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--pid-file") {
      pid_file = value();
    } else if (arg == "--child-pid-file") {
      child_pid_file = value();
    } else if (arg == "--request-log") {
      request_log = value();
    } else if (arg == "--ready-delay-ms") {
      ready_delay_ms = std::atol(value().c_str());
    } else if (arg == "--synthesis-gate") {
      synthesis_gate = value();
    } else if (arg == "--huge-synthesis") {
      huge_synthesis = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--synthesis-wav") {
      synthesis_wav = value();
    } else if (arg == "--ignore-sigterm") {
      ignore_sigterm = true;
    } else if (arg == "--read-stdin") {
      read_stdin = true;
    } else if (leftovers.parse(argc, argv, i)) {
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (!kind) usage("--kind is required");
  std::optional<std::string> wav;
  if (!synthesis_wav.empty()) {
    std::ifstream in(synthesis_wav, std::ios::binary);
    if (!in) usage("cannot read " + synthesis_wav);
    wav.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  if (!child_pid_file.empty()) {
    // Forked before any thread exists; stays in our process group.
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    write_number_file(child_pid_file, child);
  }
  if (!leftovers.leave()) {
    std::perror("leftover children");
    return 1;
  }
  if (!pid_file.empty()) write_number_file(pid_file, getpid());

  // The server's threads inherit the mask; only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  if (ignore_sigterm) {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&signals, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (read_stdin) {
    char buffer[4096];
    if (read(0, buffer, sizeof buffer) < 0) std::perror("read");
  }
  if (ready_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ready_delay_ms));

  std::optional<krn::fake::FakeEngineServer> server;
  try {
    server.emplace(*kind, host, port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const char* synthesis_route = *kind == krn::fake::FakeKind::voicevox ? "/synthesis" : "/tts_to_audio/";
  if (huge_synthesis > 0) {
    server->set_fault(synthesis_route, krn::fake::Fault::huge_answer(huge_synthesis, /*announce=*/false));
  }
  if (wav) {
    server->set_fault(synthesis_route, krn::fake::Fault::with_wav(std::move(*wav)));
  }
  std::mutex log_mutex;
  std::ofstream log;
  if (!request_log.empty()) log.open(request_log, std::ios::app);
  std::atomic<bool> stopping{false};
  server->on_request([&](const krn::fake::RecordedRequest& r) {
    if (log.is_open()) {
      std::string body = r.body;
      for (char& c : body) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      std::lock_guard lock(log_mutex);
      log << r.method << " " << r.path << (r.query.empty() ? "" : "?" + r.query) << (body.empty() ? "" : "\t" + body)
          << std::endl;
    }
    if (!synthesis_gate.empty() && (r.path == "/synthesis" || r.path == "/tts_to_audio/")) {
      // Polled: the gate is a file that another process creates.
      while (!stopping && !std::filesystem::exists(synthesis_gate))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  if (!port_file.empty()) write_number_file(port_file, server->port());
  // For a person who started it by hand, and for --port 0.
  std::string shown_host = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::cout << "listening on http://" << shown_host << ":" << server->port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  stopping = true;
  server->stop();
  return 0;
}
