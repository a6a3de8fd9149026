/*
 * Starts and drives the peers that the benchmarks measure: the backend as a child process over a
 * temporary data folder, the load generator as a second child process, raw sockets that send a
 * request and never read, and a libcurl client of the HTTP API. Backend's constructor picks the
 * OTLP ports, launches the binary with them in its environment, reads the API port from a file in
 * the data folder, and only then makes its ApiClient and polls /api/health until both receivers
 * are ready. Load builds the generator's command line from the Backend's addresses and parses its
 * summary line in Wait. Every failure ends in Die.
 */
#include "support/backend_run.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace skerrywick::bench {
namespace {

using namespace std::chrono_literals;

// How long Stop waits after SIGTERM; its error message says two minutes, so the two must change
// together.
constexpr auto kStopTimeout = 120s;

// The last `n` characters, or the whole text when shorter, so that error messages quote a bounded
// end of a child's output.
std::string Tail(const std::string& text, size_t n) { return text.size() <= n ? text : text.substr(text.size() - n); }

}  // namespace

void Die(const std::string& what) {
  // Flushing stdout first keeps the table rows already printed ahead of the error when both
  // streams go to the same file.
  std::fflush(stdout);
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

namespace {

// One "Vm...:" line of /proc/<pid>/status, in MiB.
double StatusMiB(pid_t pid, const std::string& field) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // A prefix test on each line; the number after the field is in kB, so "VmHWM:   204800 kB"
    // gives 200 MiB, and strtod skips the spaces and stops at " kB".
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;  // kB
  }
#endif
  (void)pid;
  (void)field;
  // Reached when the file is missing, lacks the field, or the system is not Linux.
  return -1;
}

}  // namespace

double PeakMiBOf(pid_t pid) { return StatusMiB(pid, "VmHWM:"); }

double ResidentMiBOf(pid_t pid) { return StatusMiB(pid, "VmRSS:"); }

bool ResetOwnPeak() {
#if defined(__linux__)
  std::ofstream out("/proc/self/clear_refs");
  out << "5";  // resets VmHWM to VmRSS
  out.flush();
  // False when the file could not be opened or the write failed.
  return out.good();
#else
  return false;
#endif
}

// ---------------------------------------------------------------- ApiClient

ApiClient::ApiClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) Die("curl_easy_init failed");
  // Keeps libcurl from using signals for its timeouts, which matters because QueryClients runs one
  // client per thread.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // Each request, connect to last byte, may take at most 120 seconds.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
  // The unary plus turns the capture-less lambda into a plain function pointer, which the variadic
  // setopt needs; returning s*n tells libcurl every byte was taken.
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  // The address of reply_ is registered once; ApiClient cannot be copied or moved, so it stays
  // valid.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
}

ApiClient::~ApiClient() { curl_easy_cleanup(curl_); }

long ApiClient::Get(const std::string& target, std::string* body) {
  // Cleared so the reply holds only this answer; the swap below hands it over without a copy and
  // leaves the caller's old contents here until the next call clears them.
  reply_.clear();
  const std::string url = base_ + target;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  long status = 0;
  // On a transport failure (refused, timed out) the status stays 0.
  if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (body != nullptr) body->swap(reply_);
  return status;
}

nlohmann::json ApiClient::GetJson(const std::string& target) {
  std::string body;
  long status = Get(target, &body);
  if (status != 200) Die("GET " + target + " answered " + std::to_string(status) + ": " + Tail(body, 300));
  // The non-throwing parse marks bad input as discarded instead of raising.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) Die("GET " + target + " did not answer JSON: " + Tail(body, 300));
  return j;
}

// ---------------------------------------------------------------- Backend

std::string Backend::DefaultBinary() { return SKW_BACKEND_BIN; }

Backend::Backend(const std::string& binary) : Backend(BackendOptions{.binary = binary}) {}

Backend::Backend(const BackendOptions& options) {
  const std::string binary = options.binary.empty() ? DefaultBinary() : options.binary;
  // Runs before the child starts, so the backend sees the folder already filled.
  if (options.prepare) options.prepare(data_.path());
  grpc_port_ = testing::FreePort();
  http_port_ = testing::FreePort();
  // HTTP_API_PORT "0" leaves the API port to the backend, learned below from the api-port file;
  // the OTLP ports are fixed here so the load generator can be pointed at them.
  proc_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{binary},
                                                  std::map<std::string, std::string>{
                                                      {"DATA_DIR", data_.path()},
                                                      {"HTTP_API_PORT", "0"},
                                                      {"OTLP_GRPC_PORT", std::to_string(grpc_port_)},
                                                      {"OTLP_HTTP_PORT", std::to_string(http_port_)},
                                                  },
                                                  logs_.path());
  const auto deadline = Clock::now() + options.start_timeout;
  const std::string port_file = data_.path() + "/api-port";
  for (;;) {
    // A child that already exited would never write the file, so this ends the wait at once with
    // its stderr.
    if (auto ended = proc_->Wait(0ms)) {
      Die("the backend exited with status " + std::to_string(*ended) + ": " + Tail(proc_->Stderr(), 2000));
    }
    std::string text = testing::ReadFile(port_file);
    // The file counts only once it ends in a newline, so a half-written port is never read.
    if (!text.empty() && text.back() == '\n') {
      api_port_ = std::atoi(text.c_str());
      if (api_port_ > 0) break;
    }
    if (Clock::now() >= deadline) Die("the backend wrote no port file: " + Tail(proc_->Stderr(), 2000));
    std::this_thread::sleep_for(20ms);
  }
  api_ = std::make_unique<ApiClient>(api_port_);
  for (;;) {
    std::string body;
    if (api_->Get("/api/health", &body) == 200) {
      auto h = nlohmann::json::parse(body, nullptr, false);
      if (!h.is_discarded() && h.value("grpcReady", false) && h.value("httpReady", false)) {
        // The load generator is aimed at grpc_addr() and http_addr(), so receivers on other ports
        // would make every run fail.
        if (h.value("otlpGrpcPort", 0) != grpc_port_ || h.value("otlpHttpPort", 0) != http_port_) {
          Die("the backend's receivers are not on the ports asked for: " + body);
        }
        // Taken here, before any load is sent, so ReadyMiB is the idle baseline.
        ready_mib_ = ResidentMiBOf(proc_->pid());
        return;
      }
    }
    if (Clock::now() >= deadline) Die("the backend's receivers did not become ready: " + Tail(proc_->Stderr(), 2000));
    std::this_thread::sleep_for(20ms);
  }
}

Backend::~Backend() = default;

std::string Backend::db_path() const { return data_.path() + "/skerrywick.db"; }

nlohmann::json Backend::StorageStats() { return api_->GetJson("/api/storage/stats"); }

int64_t Backend::LogCount() { return api_->GetJson("/api/logs?limit=1").value("totalCount", int64_t{-1}); }

void Backend::Stop() {
  // Dropping the client first closes its keep-alive connection before the backend shuts down.
  api_.reset();
  proc_->Signal(SIGTERM);
  auto status = proc_->Wait(kStopTimeout);
  if (!status) Die("the backend did not stop within two minutes of SIGTERM");
  // Any non-zero exit after SIGTERM counts as a failed shutdown.
  if (*status != 0) Die("the backend exited with status " + std::to_string(*status) + ": " + Tail(proc_->Stderr(), 2000));
}

// ---------------------------------------------------------------- StalledClients

StalledClients::StalledClients(int port, int n, const std::string& request) {
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket failed");
    int small = 4096;
    // Set before connect so the small buffer applies to the connection from its start.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fds_.push_back(fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) Die("cannot connect to the API");
#ifdef MSG_NOSIGNAL
    // Where available, a reset connection makes send fail instead of raising SIGPIPE.
    constexpr int kFlags = MSG_NOSIGNAL;
#else
    constexpr int kFlags = 0;
#endif
    // The whole request must go out in one call.
    if (send(fd, request.data(), request.size(), kFlags) != static_cast<ssize_t>(request.size())) {
      Die("send failed");
    }
  }
}

StalledClients::~StalledClients() {
  for (int fd : fds_) close(fd);
}

// ---------------------------------------------------------------- Load

namespace {

// Both receiver addresses are always passed; `--transports` picks which one is used.
std::vector<std::string> LoadArgs(const Backend& b, const LoadSpec& s) {
  return {SKW_OTLP_LOAD_BIN, "--http",   b.http_addr(),           "--grpc",   b.grpc_addr(),
          "--signals",       s.signal,   "--transports",          s.transport, "--count",
          std::to_string(s.count),       "--batch",               std::to_string(s.batch),
          "--conns",         std::to_string(s.conns)};
}

}  // namespace

Load::Load(const Backend& backend, const LoadSpec& spec, const std::string& log_dir)
    : spec_(spec), proc_(LoadArgs(backend, spec), {}, log_dir) {}

bool Load::Done() { return proc_.Wait(0ms).has_value(); }

LoadResult Load::Wait() {
  auto status = proc_.Wait(std::chrono::hours(24));
  const std::string out = proc_.Stdout();
  // An unset status means it was still running after 24 hours.
  if (!status || *status != 0) {
    Die("the load generator exited with status " + std::to_string(status.value_or(-1)) + ": " + Tail(out, 1000) +
        Tail(proc_.Stderr(), 1000));
  }
  // "<signal> over <transport>: N records accepted in S s: R records/s (F failed requests, J rejected)"
  LoadResult r;
  std::istringstream lines(out);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(" records accepted in ");
    if (at != std::string::npos && !found) {
      // The last colon before the match sits after the transport, so the format below starts at ":
      // N records".
      size_t colon = line.rfind(':', at);
      long long accepted = 0, failed = 0, rejected = 0;
      double secs = 0, rate = 0;
      // All five fields must be read, or the line's format changed.
      if (colon == std::string::npos ||
          std::sscanf(line.c_str() + colon, ": %lld records accepted in %lf s: %lf records/s (%lld failed requests, %lld rejected)",
                      &accepted, &secs, &rate, &failed, &rejected) != 5) {
        Die("cannot read the load generator's line: " + line);
      }
      r.accepted = accepted;
      r.seconds = secs;
      r.failed_requests = failed;
      r.rejected = rejected;
      // Only the first result line is taken.
      found = true;
    } else if (line.rfind("  first error: ", 0) == 0) {
      // 15 is the length of the "  first error: " prefix.
      r.first_error = line.substr(15);
    } else if (long long ns = 0; !r.started && std::sscanf(line.c_str(), "  started at %lld ns", &ns) == 1) {
      r.started = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
    }
  }
  if (!found) Die("the load generator printed no result: " + Tail(out, 1000));
  return r;
}

}  // namespace skerrywick::bench
