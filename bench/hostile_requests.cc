// What single hostile requests cost the backend.
//
// Each case starts the built backend over a fresh data folder, sends its
// request(s), waits for the answers and reports the answer, how far the
// backend's peak resident memory (VmHWM) grew over what it had once ready,
// and how many bytes of log it wrote. The cases:
//   - baseline: one gzip protobuf request of 200 log records from a service
//     with an ordinary name, over OTLP/HTTP;
//   - huge resource: the same request with an 8 MiB `service.name` (a few KB
//     once compressed): every record would copy the name;
//   - concurrent empty gRPC: 8 concurrent gRPC requests of just under 4 MiB,
//     each about two million empty log records;
//   - concurrent small gRPC: the baseline of that case, 8 concurrent gRPC
//     requests of 200 records.
// The growth of each case is also given as a ratio to its baseline's, and
// with --repeat N every case runs N times and the medians are reported.
//
//   hostile_requests [--repeat N] [--backend PATH]
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "otlp/gzip.h"
#include "otlp/services.h"
#include "support/backend_run.h"
#include "support/otlp_requests.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using namespace skerrywick::bench;
namespace collogs = ::opentelemetry::proto::collector::logs::v1;

struct Options {
  int repeat = 1;
  std::string backend = Backend::DefaultBinary();
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: hostile_requests [--repeat N] [--backend PATH]\n");
  std::exit(2);
}

using testing::LogsRequest;

// POSTs a gzip protobuf body to /v1/logs; returns the status ("HTTP 200").
std::string PostHttp(const Backend& b, const std::string& gz_body) {
  CURL* c = curl_easy_init();
  const std::string url = "http://" + b.http_addr() + "/v1/logs";
  curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  hs = curl_slist_append(hs, "Content-Encoding: gzip");
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, gz_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(gz_body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::string("failed: ") + curl_easy_strerror(rc);
  return "HTTP " + std::to_string(status);
}

// Sends `n` copies of `req` at once over gRPC; returns each distinct answer
// with how many calls got it ("OK x8", "UNAVAILABLE x7").
std::string SendGrpcConcurrently(const Backend& b, const collogs::ExportLogsServiceRequest& req, int n) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(64 << 20);
  std::vector<std::string> answers(static_cast<size_t>(n));
  std::vector<std::thread> calls;
  for (int i = 0; i < n; i++) {
    calls.emplace_back([&, i] {
      // A channel each, so that the calls travel side by side.
      auto stub = collogs::LogsService::NewStub(
          grpc::CreateCustomChannel(b.grpc_addr(), grpc::InsecureChannelCredentials(), args));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
      collogs::ExportLogsServiceResponse resp;
      grpc::Status st = stub->Export(&ctx, req, &resp);
      static const char* names[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                                    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                                    "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
                                    "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
      const int code = static_cast<int>(st.error_code());
      answers[static_cast<size_t>(i)] = code >= 0 && code <= 16 ? names[code] : std::to_string(code);
    });
  }
  for (auto& t : calls) t.join();
  std::map<std::string, int> counts;
  for (const auto& a : answers) counts[a]++;
  std::string out;
  for (const auto& [a, k] : counts) out += (out.empty() ? "" : ", ") + a + " x" + std::to_string(k);
  return out;
}

int64_t LogBytes(const Backend& b) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.log_dir())) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

struct Measure {
  std::string answer;
  double growth_mib = 0;
  double log_mib = 0;
};

// Runs `send` against a fresh backend and measures it.
template <typename Send>
Measure Run(const Options& o, Send send) {
  Backend b(o.backend);
  const int64_t log0 = LogBytes(b);
  Measure m;
  m.answer = send(b);
  m.growth_mib = b.PeakMiB() - b.ReadyMiB();
  m.log_mib = static_cast<double>(LogBytes(b) - log0) / (1 << 20);
  b.Stop();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
        if (a == "--repeat") {
          o.repeat = std::atoi(v.c_str());
        } else if (a == "--backend") {
          o.backend = v;
        } else {
          return false;
        }
        return true;
      }) ||
      o.repeat <= 0) {
    Usage();
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string small_body = otlp::gzipCompress(LogsRequest("checkout", 200, 20).SerializeAsString());
  const std::string huge_body =
      otlp::gzipCompress(LogsRequest(std::string(8 << 20, 's'), 200, 20).SerializeAsString());
  // Empty records take two bytes each on the wire: just under gRPC's 4 MiB.
  const auto empty_req = LogsRequest("empty", (4 << 20) / 2 - 64, 0);
  const auto small_req = LogsRequest("checkout", 200, 20);
  std::printf("request sizes: baseline %zu bytes gzip, huge resource %zu bytes gzip, empty gRPC %zu bytes\n",
              small_body.size(), huge_body.size(), empty_req.ByteSizeLong());

  struct Case {
    const char* name;
    const char* baseline;  // the case it is compared with
    std::function<std::string(const Backend&)> send;
  };
  const std::vector<Case> cases = {
      {"baseline (200 records, HTTP)", nullptr, [&](const Backend& b) { return PostHttp(b, small_body); }},
      {"huge resource (8 MiB service.name, HTTP)", "baseline (200 records, HTTP)",
       [&](const Backend& b) { return PostHttp(b, huge_body); }},
      {"concurrent small gRPC (8 x 200 records)", nullptr,
       [&](const Backend& b) { return SendGrpcConcurrently(b, small_req, 8); }},
      {"concurrent empty gRPC (8 x 4 MiB)", "concurrent small gRPC (8 x 200 records)",
       [&](const Backend& b) { return SendGrpcConcurrently(b, empty_req, 8); }},
  };

  std::map<std::string, double> growth;
  std::printf("\n%-44s %-28s %14s %10s %14s\n", "case", "answer", "peak growth", "log", "vs baseline");
  for (const Case& c : cases) {
    std::vector<double> g, l;
    std::string answer;
    for (int r = 0; r < o.repeat; r++) {
      Measure m = Run(o, c.send);
      g.push_back(m.growth_mib);
      l.push_back(m.log_mib);
      answer = m.answer;
    }
    growth[c.name] = Median(g);
    std::string ratio = "-";
    if (c.baseline != nullptr && growth[c.baseline] > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2fx", growth[c.name] / growth[c.baseline]);
      ratio = buf;
    }
    std::printf("%-44s %-28s %10.1f MiB %6.2f MiB %14s\n", c.name, answer.c_str(), growth[c.name], Median(l),
                ratio.c_str());
    std::fflush(stdout);
  }
  curl_global_cleanup();
  return 0;
}
