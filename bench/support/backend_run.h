// Benchmark support: the built backend as a child process over a fresh data
// folder, the OTLP load generator (bench/otlp_load) as a child process, and a
// keep-alive client of the backend's HTTP API.
//
// Every failure here ends the benchmark with a message on stderr: a benchmark
// that cannot start its peers has nothing to measure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/flags.h"
#include "support/process.h"

namespace skerrywick::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what);

// Seconds since `t0`.
double SecondsSince(Clock::time_point t0);

// Peak resident memory of a running process in MiB (VmHWM of
// /proc/<pid>/status); -1 where the system does not tell.
double PeakMiBOf(pid_t pid);
// Resident memory of a running process now, in MiB (VmRSS); -1 where the
// system does not tell.
double ResidentMiBOf(pid_t pid);
// Lowers this process's peak (VmHWM) to its resident memory now, so that a
// later PeakMiBOf(getpid()) covers only what follows; false where the system
// cannot.
bool ResetOwnPeak();

// A keep-alive HTTP client of the API on 127.0.0.1:port (one connection,
// reused). Not safe for concurrent use: one per thread.
class ApiClient {
 public:
  explicit ApiClient(int port);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // GETs `target` (path and query); returns the HTTP status (0 when the
  // request failed) and fills `body`.
  long Get(const std::string& target, std::string* body);
  // GETs `target` and parses the reply; dies unless it is 200 with JSON.
  nlohmann::json GetJson(const std::string& target);

 private:
  std::string base_;
  CURL* curl_ = nullptr;
  std::string reply_;
};

// The backend (built in this build tree) over a fresh DATA_DIR, the API on a
// port of its own choice, both OTLP receivers on ports that were free.
// Its standard output and error go to files in a folder of their own
// (log_dir), never to a terminal: it logs a line per record it ingests.
struct BackendOptions {
  std::string binary;  // empty: DefaultBinary()
  // Fills the data folder before the backend starts (a store built ahead,
  // say); nothing when empty.
  std::function<void(const std::string& data_dir)> prepare;
  // How long it may take until it answers with both receivers ready (a large
  // store takes longer: the start-up checks whether to compact it).
  std::chrono::seconds start_timeout{30};
};

class Backend {
 public:
  // The backend program of this build tree.
  static std::string DefaultBinary();
  // Starts `binary` and waits until the API answers and both receivers are ready.
  explicit Backend(const std::string& binary = DefaultBinary());
  explicit Backend(const BackendOptions& options);
  ~Backend();  // kills it if still running; removes its folder
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int api_port() const { return api_port_; }
  std::string grpc_addr() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  std::string http_addr() const { return "127.0.0.1:" + std::to_string(http_port_); }
  std::string db_path() const;
  std::string log_dir() const { return logs_.path(); }
  pid_t pid() const { return proc_->pid(); }
  // Polls its standard error until it holds `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    return proc_->WaitForStderr(text, timeout);
  }

  // GET /api/storage/stats, /api/logs?limit=1 totalCount.
  nlohmann::json StorageStats();
  int64_t LogCount();
  // Peak resident memory so far (the process must still run).
  double PeakMiB() const { return PeakMiBOf(pid()); }
  // Resident memory once it was ready, before anything was sent to it.
  double ReadyMiB() const { return ready_mib_; }

  // SIGTERM, then waits for a clean exit; dies if it does not come.
  void Stop();

 private:
  testing::TempDir data_, logs_;
  std::unique_ptr<testing::ChildProcess> proc_;
  int api_port_ = 0, grpc_port_ = 0, http_port_ = 0;
  double ready_mib_ = -1;
  std::unique_ptr<ApiClient> api_;
};

// Connections to 127.0.0.1:port that each send `request` and never read a
// byte of the reply (small receive buffers, so the server stalls at once).
// Closed when destroyed.
class StalledClients {
 public:
  StalledClients(int port, int n, const std::string& request);
  ~StalledClients();
  StalledClients(const StalledClients&) = delete;
  StalledClients& operator=(const StalledClients&) = delete;

 private:
  std::vector<int> fds_;
};

// One run of the load generator: `count` records of one signal ("logs",
// "spans" or "metrics") over one transport ("http" or "grpc"), `batch` records per
// request from `conns` concurrent connections.
struct LoadSpec {
  std::string signal = "logs";
  std::string transport = "http";
  int64_t count = 100'000;
  int batch = 100;
  int conns = 4;
};

// What the load generator printed.
struct LoadResult {
  int64_t accepted = 0;
  double seconds = 0;  // its own clock: first request to last answer
  int64_t failed_requests = 0;
  int64_t rejected = 0;
  std::string first_error;
  // When it sent its first request (the steady clock is shared between
  // processes); unset when it did not say.
  std::optional<Clock::time_point> started;
  double rate() const { return seconds > 0 ? static_cast<double>(accepted) / seconds : 0; }
};

class Load {
 public:
  // Starts the load generator against `backend`; its output goes to files in
  // `log_dir`.
  Load(const Backend& backend, const LoadSpec& spec, const std::string& log_dir);
  // True once it has ended (does not wait).
  bool Done();
  // Waits for it to end and reads its result; dies if it failed.
  LoadResult Wait();
  const LoadSpec& spec() const { return spec_; }

 private:
  LoadSpec spec_;
  testing::ChildProcess proc_;
};

}  // namespace skerrywick::bench
