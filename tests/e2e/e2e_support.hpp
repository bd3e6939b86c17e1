#pragma once

// What the end-to-end tests share: kestrune and the fake engines as processes
// of their own, a config.toml that points at them, and readers for what a run
// leaves behind.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../app/app_test_support.hpp"
#include "krn/audio/wav.hpp"
#include "krn/platform/child_process.hpp"
#include "process_probe.hpp"

namespace krn::e2e {

using app::test::read_file;
using app::test::write_file;
using krn::test::TempDir;
using namespace std::chrono_literals;

// A child process started from an argument vector, its output streams going
// to files; killed at the end of the test if it still runs.
class Process {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;
  // The file each standard stream is opened on (outputs created or
  // truncated); none leaves that descriptor closed.
  struct Streams {
    std::optional<std::filesystem::path> in{"/dev/null"}, out, err;
  };

  // `env` sets (value) or removes (none) variables of this process's environment.
  Process(const std::vector<std::string>& args, const Environment& env, const std::filesystem::path& cwd,
          const std::filesystem::path& out, const std::filesystem::path& err)
      : Process(args, env, cwd, Streams{"/dev/null", out, err}) {}

  Process(const std::vector<std::string>& args, const Environment& env, const std::filesystem::path& cwd,
          const Streams& streams)
      : out_(streams.out.value_or("")), err_(streams.err.value_or("")) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      if (auto eq = text.find('='); eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::optional<std::filesystem::path>* targets[] = {&streams.in, &streams.out, &streams.err};
    for (int fd = 0; fd < 3; ++fd) {
      if (!*targets[fd]) {
        posix_spawn_file_actions_addclose(&actions, fd);
      } else if (fd == 0) {
        posix_spawn_file_actions_addopen(&actions, fd, (*targets[fd])->c_str(), O_RDONLY, 0);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, (*targets[fd])->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(30s);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && !reaped(); }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }

  // The exit status (128 + signal for a killed process), or none at the deadline.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    test::eventually([&] { return reaped(); }, limit);
    return status_;
  }

  // The most memory it had resident at once, once it has been reaped.
  std::optional<long> peak_rss_kib() const { return peak_rss_kib_; }

  std::string out() const { return out_.empty() ? std::string() : read_file(out_); }
  std::string err() const { return err_.empty() ? std::string() : read_file(err_); }

 private:
  bool reaped() {
    if (!status_) {
      int status = 0;
      struct rusage usage {};
      if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        peak_rss_kib_ = usage.ru_maxrss;
      }
    }
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<long> peak_rss_kib_;
  std::filesystem::path out_, err_;
};

// One request as the fake engine logged it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

inline std::vector<LoggedRequest> read_request_log(const std::filesystem::path& path) {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    LoggedRequest request;
    auto space = line.find(' ');
    auto tab = line.find('\t');
    request.method = line.substr(0, space);
    std::string target = line.substr(space + 1, tab == std::string::npos ? std::string::npos : tab - space - 1);
    auto mark = target.find('?');
    request.path = target.substr(0, mark);
    if (mark != std::string::npos) request.query = target.substr(mark + 1);
    if (tab != std::string::npos) request.body = line.substr(tab + 1);
    out.push_back(std::move(request));
  }
  return out;
}

inline std::size_t count_requests(const std::filesystem::path& log, std::string_view path) {
  std::size_t n = 0;
  for (const auto& request : read_request_log(log)) n += request.path == path;
  return n;
}

// A fake engine server process that the test starts itself, on an ephemeral
// port; its requests are logged to a file in `dir`.
class FakeEngineProcess {
 public:
  FakeEngineProcess(const std::string& kind, const std::filesystem::path& dir,
                    const std::vector<std::string>& extra = {})
      : log_(dir / (kind + "-requests.log")) {
    std::filesystem::create_directories(dir);
    const auto port_file = dir / (kind + ".port");
    std::vector<std::string> args{KRN_FAKE_ENGINE,    "--kind",        kind,         "--port", "0", "--port-file",
                                  port_file.string(), "--request-log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(args, Process::Environment{}, dir, dir / (kind + ".out"), dir / (kind + ".err"));
    test::eventually([&] { return test::read_number_file(port_file).has_value() || !process_->running(); }, 30s);
    if (auto port = test::read_number_file(port_file)) port_ = static_cast<int>(*port);
  }
  ~FakeEngineProcess() {
    process_->signal(SIGTERM);
    process_->wait(30s);
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::filesystem::path& request_log() const { return log_; }
  std::vector<LoggedRequest> requests() const { return read_request_log(log_); }

 private:
  std::filesystem::path log_;
  std::optional<Process> process_;
  int port_ = 0;
};

// The [voicevox], [aivis] and [xtts] tables of config.toml.
struct EngineTable {
  std::string url;
  std::optional<std::string> exe_path;
  std::vector<std::string> args;
};

struct ConfigSpec {
  EngineTable voicevox, aivis, xtts;
  int voicevox_limit = 2;
  int xtts_limit = 1;
  int audio_process = 2;
  int request_timeout_s = 60;
  int sample_rate = 48000;
};

inline std::string toml_string(const std::string& text) { return nlohmann::json(text).dump(); }

inline std::string engine_table(const std::string& name, const EngineTable& engine) {
  std::string args;
  for (const auto& arg : engine.args) args += (args.empty() ? "" : ", ") + toml_string(arg);
  std::string text =
      fmt::format("[{}]\nurl = {}\nargs = [{}]\nstartup_timeout_s = 20\n", name, toml_string(engine.url), args);
  if (engine.exe_path) text += "exe_path = " + toml_string(*engine.exe_path) + "\n";
  return text + "\n";
}

inline std::string config_text(const ConfigSpec& spec) {
  return engine_table("voicevox", spec.voicevox) + engine_table("aivis", spec.aivis) + engine_table("xtts", spec.xtts) +
         fmt::format("[audio]\nsample_rate = {}\n", spec.sample_rate) + R"(microphone_spacing = 0.2
sound_speed = 343
air_absorption_coeff = 0.5
room_size = 0.3
reverb_wet = 0.15
reference_dist = 1.0
reference_gain_db = 0.0
max_gain_db = -1.0
mic_directivity = 0.5
mic_angle = 30.0

[audio.engine_volume_offsets]
voicevox = 1.0
aivis = 0.9
xtts = 1.2

[audio.early_reflections]
enabled = true
ear_height = 1.2
listener_offset = [0.0, -1.0]
room_dims_min = [4.0, 5.0, 3.0]
room_dims_max = [25.0, 45.0, 18.0]
early_level = 1.0
wet_distance_slope = 0.1
floor = { reflection_coeff = 0.5, absorption_cutoff_hz = 3500.0 }
ceiling = { reflection_coeff = 0.6, absorption_cutoff_hz = 6000.0 }
front_wall = { reflection_coeff = 0.85, absorption_cutoff_hz = 10000.0 }
back_wall = { reflection_coeff = 0.4, absorption_cutoff_hz = 4000.0 }
side_walls = { reflection_coeff = 0.7, absorption_cutoff_hz = 8000.0 }

)" +
         fmt::format("[concurrency]\nvoicevox = {}\naivis = 1\nxtts = {}\naudio_process = {}\n\n", spec.voicevox_limit,
                     spec.xtts_limit, spec.audio_process) +
         fmt::format(
             "[bgm]\ncrossfade_s = 2.0\nse_fade_out_s = 0.5\n\n[http]\nconnect_timeout_s = 5\n"
             "request_timeout_s = {}\n",
             spec.request_timeout_s);
}

// A work folder with config.toml, the scripts and a private LOCALAPPDATA;
// engines that a test does not name point at a closed port.
class Workspace {
 public:
  Workspace() { std::filesystem::create_directories(dir_ / "scripts"); }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  std::string closed_url() const { return closed_.url(); }

  ConfigSpec spec() const {
    ConfigSpec spec;
    spec.voicevox.url = spec.aivis.url = spec.xtts.url = closed_.url();
    return spec;
  }
  void write_config(const ConfigSpec& spec, const std::string& name = "config.toml") const {
    write_file(dir_ / name, config_text(spec));
  }

  std::filesystem::path script(const std::string& name, const std::string& text) const {
    auto path = dir_ / "scripts" / name;
    write_file(path, text);
    return path;
  }

  // kestrune with this folder's LOCALAPPDATA, its own engine folder and a
  // config file of it; `tag` keeps the captured streams of several runs
  // apart; `env` changes the environment further.
  std::unique_ptr<Process> start(const std::vector<std::string>& args, const std::string& tag = "run",
                                 const std::string& config = "config.toml",
                                 const Process::Environment& env = {}) const {
    return start(args, Process::Streams{"/dev/null", dir_ / (tag + ".out"), dir_ / (tag + ".err")}, config, env);
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args, const Process::Streams& streams,
                                 const std::string& config = "config.toml",
                                 const Process::Environment& env = {}) const {
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {KRN_EXE, "-c", (dir_ / config).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Environment all{{"LOCALAPPDATA", (dir_ / "appdata").string()},
                             {"KRN_TEST_PRIVATE_FOLDER", engine_folder().string()},
                             {"XDG_RUNTIME_DIR", std::nullopt},
                             {"NO_COLOR", "1"},
                             {"KESTRUNE_LOG", std::nullopt}};
    for (const auto& [name, value] : env) all[name] = value;
    return std::make_unique<Process>(argv, all, dir_.path(), streams);
  }

  // Where the runs keep their engine start-up locks and lifetime tokens.
  std::filesystem::path engine_folder() const { return dir_ / "engines"; }

  // A program that starts kestrune (with its arguments), such as setpriv.
  void run_under(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  struct Finished {
    std::optional<int> status;
    std::string err;
  };
  Finished run(const std::vector<std::string>& args, const std::string& tag = "run",
               const std::string& config = "config.toml") const {
    auto process = start(args, tag, config);
    auto status = process->wait(120s);
    return {status, process->err()};
  }

 private:
  TempDir dir_;
  test::ReservedPort closed_;  // connections to it are refused
  std::vector<std::string> launcher_;
};

// A workspace whose config points voicevox at a fake engine process of its own.
struct VoicevoxWorkspace {
  Workspace work;
  FakeEngineProcess engine{"voicevox", work / "engine"};

  VoicevoxWorkspace() {
    auto spec = work.spec();
    spec.voicevox.url = engine.url();
    work.write_config(spec);
  }
};

// The voicevox table of an engine that kestrune launches itself: the fake
// engine on a reserved port, writing its pid and requests into `dir`.
struct LaunchedEngine {
  // kestrune is given the URL before it launches the engine, so the port is
  // held for the engine for as long as this object lives.
  test::ReservedPort port;
  std::filesystem::path pid_file, request_log;
  EngineTable table;

  LaunchedEngine(const std::filesystem::path& dir, const std::vector<std::string>& extra = {})
      : pid_file(dir / "engine.pid"), request_log(dir / "engine-requests.log") {
    table.url = port.url();
    table.exe_path = KRN_FAKE_ENGINE;
    table.args = {"--kind",     "voicevox",        "--port",        std::to_string(port.port()),
                  "--pid-file", pid_file.string(), "--request-log", request_log.string()};
    table.args.insert(table.args.end(), extra.begin(), extra.end());
  }
  LaunchedEngine(const LaunchedEngine&) = delete;
  LaunchedEngine& operator=(const LaunchedEngine&) = delete;
  // Whatever a failed test left running goes with it.
  ~LaunchedEngine() {
    if (auto pid = this->pid(); pid && test::process_alive(*pid)) ::kill(*pid, SIGKILL);
  }

  std::optional<pid_t> pid() const {
    auto pid = test::read_number_file(pid_file);
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
};

// A script in which 太郎 says `lines` numbered lines through voicevox.
inline std::string voicevox_script(int lines) {
  std::string text = "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n";
  for (int i = 1; i <= lines; ++i) text += fmt::format("太郎: {}番目の台詞です。\n", i);
  return text;
}

// The stereo frames of a WAV file (0 when it cannot be read).
inline std::size_t wav_frames(const std::filesystem::path& path) {
  auto header = audio::read_wav_header(path);
  if (!header || header->channels == 0 || header->bits_per_sample == 0) return 0;
  return header->data_bytes / (header->channels * (header->bits_per_sample / 8));
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_file(path), nullptr, false);
}

inline std::vector<std::filesystem::path> files_matching(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

// Runs ffmpeg or ffprobe, found on PATH, to a successful end; what it
// prints goes nowhere.
inline void run_media_tool(const std::vector<std::string>& args) {
  auto tool = platform::spawn_child(args, {.quiet = true, .null_output = true});
  ASSERT_TRUE(tool);
  auto exit = platform::wait_child(*tool);
  ASSERT_TRUE(exit && exit->success()) << args.back();
}

}  // namespace krn::e2e
