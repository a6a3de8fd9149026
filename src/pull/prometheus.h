// The Prometheus scraper: the runner of a "prometheus" pull source.
//
// Every `interval` it fetches the source's URL (Accept: the text exposition
// format 0.0.4), parses the body, and stores every finite sample as one
// metric point under its own name, with the labels of the sample plus "job"
// and "instance" (unless the sample has its own). The stored type comes from
// the sample family's TYPE comment: "gauge" for gauges, "sum" for counters,
// summaries and histograms, "unknown" otherwise.
//
// Limits: at most 32 MiB of a body is read; a body cut there loses its
// unfinished last line (reported among the parse errors, never stored). A
// line longer than 1 MiB fails the whole scrape. Bad lines are skipped; the
// probe reports the first ten.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "pull/controller.h"
#include "pull/lines.h"
#include "pull/sink.h"

namespace skerrywick::pull {

inline constexpr std::size_t kMaxScrapeBody = 32 << 20;
inline constexpr std::size_t kMaxParseErrors = 10;
inline constexpr const char* kScrapeAccept = "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1";

struct Sample {
  std::string Name;
  common::StringMap Labels;
  double Value = 0;
  int64_t TimestampMillis = 0;  // 0: none given
  std::string Type;             // lower-case TYPE of its family; empty when none
};

struct ParseResult {
  std::vector<Sample> Samples;
  std::vector<std::string> Errors;  // the first kMaxParseErrors messages
};

// Parses the text exposition format pushed to it piece by piece.
class ExpositionParser {
 public:
  // False once the input has failed (a line over the limit); the rest is
  // then ignored.
  bool Feed(std::string_view data);
  // Ends the input. `cut` tells that the body was cut off by a size limit, so
  // an unfinished last line is dropped (and reported) instead of parsed.
  // Fails with "read exposition body: ..." when a line was too long; the
  // samples and errors gathered so far stay in `result()`.
  common::Status Finish(bool cut);
  ParseResult& result() { return result_; }

 private:
  void line(std::string_view raw);
  void addError(std::string message);

  LineAssembler lines_;
  ParseResult result_;
  std::map<std::string, std::string, std::less<>> types_;
  bool too_long_ = false;
};

// The whole text at once (tests and tools).
ParseResult parseExposition(std::string_view body, common::Status* status = nullptr);

// Steps of the parser.
common::Result<Sample> parseSampleLine(std::string_view line);
common::Result<double> parseValue(std::string_view text);
// "TYPE <name> <type>" in a comment line: the name and the lower-cased type.
bool parseTypeComment(std::string_view line, std::string* name, std::string* type);

// "gauge", "sum" or "unknown".
std::string storageMetricType(std::string_view type);

// Fetches and parses one target. A body with no sample fails; one with at
// least one sample succeeds also when some lines were bad.
struct ScrapeTarget {
  std::string url;
  std::chrono::milliseconds timeout{10000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t max_body = kMaxScrapeBody;
};
common::Result<ParseResult> scrape(const common::Context& ctx, const ScrapeTarget& target);

class PromScraper : public Runner {
 public:
  // Fails with `prometheus source "<name>" has no url` or an unparsable url.
  static common::Result<std::unique_ptr<PromScraper>> New(std::shared_ptr<Sink> sink);

  void Run(const common::Context& ctx) override;
  void scrapeOnce(const common::Context& ctx);

 private:
  explicit PromScraper(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  std::shared_ptr<Sink> sink_;
  std::string url_;
  std::string job_;
  std::string instance_;
  common::Duration interval_{};
  std::chrono::milliseconds timeout_{};
};

// Scrapes once and describes what came back; never fails.
ProbeResult probePrometheus(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                            const storage::PullSource& source);

}  // namespace skerrywick::pull
