/*
 * Reads the Prometheus text format and scrapes it over HTTP. ExpositionParser gets the body in
 * pieces, cuts it into lines with a LineAssembler, and records TYPE comments in types_. Each later
 * sample is parsed and tagged with its family type, and bad lines become capped error messages.
 * scrape runs the GET with a body size limit and decides whether the parse produced metrics.
 * PromScraper repeats scrapes at an interval and stores each finite sample through its sink with
 * job and instance labels. probePrometheus runs one scrape and summarises it.
 */
#include "pull/prometheus.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "common/strings.h"
#include "common/url.h"
#include "pull/http.h"
#include "storage/config_schema.h"

namespace skerrywick::pull {

using common::Cat;
using common::Fail;
using common::Quote;

namespace {

// Inside a line only spaces and tabs separate tokens, while Fields also splits on the other
// whitespace.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A line as the messages quote it: at most 80 bytes, then "…".
std::string Truncated(std::string_view line) {
  if (line.size() <= 80) return Quote(line);
  return Quote(Cat(line.substr(0, 80), "\xE2\x80\xA6"));
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// A double-quoted label value starting at s[i] == '"'; `end` is set past the
// closing quote.
common::Result<std::string> parseQuoted(std::string_view s, std::size_t i, std::size_t* end) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *end = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) return Fail("trailing backslash in label value");
    char next = s[++i];
    if (next == '"') out.push_back('"');
    else if (next == '\\') out.push_back('\\');
    else if (next == 'n') out.push_back('\n');
    else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return Fail("unterminated label value");
}

// The label list that begins with "{"; `rest` is set to what follows "}".
common::Result<common::StringMap> parseLabels(std::string_view s, std::string_view* rest) {
  common::StringMap labels;
  // Starts at 1 to step past the "{". A trailing comma, as in {a="1",}, is accepted, and a
  // repeated name keeps its last value.
  std::size_t i = 1;
  for (;;) {
    i = SkipBlanks(s, i);
    if (i >= s.size()) return Fail("unterminated label list");
    if (s[i] == '}') {
      *rest = s.substr(i + 1);
      return labels;
    }
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != '=' && s[i] != '}') ++i;
    std::string name(s.substr(start, i - start));
    if (name.empty()) return Fail("empty label name");
    i = SkipBlanks(s, i);
    if (i >= s.size() || s[i] != '=') return Fail(Cat("label ", Quote(name), " has no value"));
    i = SkipBlanks(s, i + 1);
    if (i >= s.size() || s[i] != '"') return Fail(Cat("label ", Quote(name), " value is not quoted"));
    std::size_t end = 0;
    auto value = parseQuoted(s, i, &end);
    if (!value) return Fail(value.error());
    labels[name] = std::move(*value);
    i = SkipBlanks(s, end);
    if (i >= s.size()) return Fail("unterminated label list");
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') {
      *rest = s.substr(i + 1);
      return labels;
    }
    return Fail(Cat("unexpected ", Quote(std::string(1, s[i])), " after label ", Quote(name)));
  }
}

// Empty runs are skipped, so "  1  2 " gives two fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The family a sample belongs to: its own name when typed, else its name
// without "_bucket", "_sum" or "_count" when that is typed.
const std::string* FamilyType(const std::map<std::string, std::string, std::less<>>& types, std::string_view name) {
  // For example, "req_bucket", "req_sum" and "req_count" take the type of "req" when only "req" is
  // typed. An exact name match comes first.
  if (auto it = types.find(name); it != types.end()) return &it->second;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    if (auto it = types.find(name.substr(0, name.size() - suffix.size())); it != types.end()) return &it->second;
  }
  return nullptr;
}

// Rounds up and never goes below 1 ms, so 1500 µs gives 2 ms, and a configured 0 still limits the
// request instead of turning into Get's "no limit".
std::chrono::milliseconds CeilMillis(common::Duration d) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds(1));
}

}  // namespace

// The sign and the "0x" prefix are removed here, since from_chars takes neither. For example,
// "-0x1p4" becomes t = "1p4", which gives 16, and the result is -16. "+-1" and "-" are rejected.
common::Result<double> parseValue(std::string_view text) {
  auto bad = [&] { return Fail(Cat("bad value ", Quote(text))); };
  std::string lower = common::AsciiLower(text);
  std::string_view t = lower;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // NaN drops its sign; infinities keep theirs.
  if (t == "nan") return std::nan("");
  if (t == "inf" || t == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (t.empty()) return bad();
  bool hex = t.starts_with("0x");
  if (hex) t.remove_prefix(2);
  if (t.empty() || t[0] == '+' || t[0] == '-') return bad();
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != t.data() + t.size()) return bad();
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused; too small is zero or a subnormal.
    double approx = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(approx)) return bad();
    return approx;
  }
  if (ec != std::errc()) return bad();
  return negative ? -v : v;
}

// For example, "# TYPE req counter" gives name "req" and type "counter". A line with fewer than
// three fields is ignored like any other comment.
bool parseTypeComment(std::string_view line, std::string* name, std::string* type) {
  if (line.starts_with("#")) line.remove_prefix(1);
  line = common::TrimSpace(line);
  if (!line.starts_with("TYPE")) return false;
  auto fields = Fields(line);
  if (fields.size() < 3) return false;
  *name = std::string(fields[1]);
  *type = common::AsciiLower(fields[2]);
  return true;
}

// The name ends at "{", a space or a tab. "up 1 1700" gives up = 1 with a timestamp, fields after
// the second are ignored, and a lone "up" has no value.
common::Result<Sample> parseSampleLine(std::string_view line) {
  std::size_t end = line.find_first_of("{ \t");
  if (end == std::string_view::npos) return Fail(Cat("no value in line ", Truncated(line)));
  if (end == 0) return Fail(Cat("empty metric name in line ", Truncated(line)));
  Sample s;
  s.Name = std::string(line.substr(0, end));
  std::string_view rest = line.substr(end);
  if (rest.starts_with("{")) {
    auto labels = parseLabels(rest, &rest);
    if (!labels) return Fail(labels.error().Wrap(Cat("line ", Truncated(line))));
    s.Labels = std::move(*labels);
  }
  auto fields = Fields(rest);
  if (fields.empty()) return Fail(Cat("no value in line ", Truncated(line)));
  auto value = parseValue(fields[0]);
  if (!value) return Fail(value.error().Wrap(Cat("line ", Truncated(line))));
  s.Value = *value;
  if (fields.size() > 1) {
    common::ParsedInt ts = common::ParseInt64(fields[1]);
    if (ts.kind != common::ParsedInt::kOk) {
      return Fail(Cat("line ", Truncated(line), ": bad timestamp ", Quote(fields[1])));
    }
    // Representable as an instant to the nanosecond.
    constexpr int64_t kMaxMillis = INT64_MAX / 1'000'000;
    // Keeps the timestamp in milliseconds times 1,000,000 within int64.
    if (ts.value > kMaxMillis || ts.value < -kMaxMillis) {
      return Fail(Cat("line ", Truncated(line), ": timestamp ", Quote(fields[1]), " out of range"));
    }
    s.TimestampMillis = ts.value;
  }
  return s;
}

// Counters, summaries and histograms are all stored as "sum". An untyped sample gets "unknown".
std::string storageMetricType(std::string_view type) {
  if (type == "gauge") return "gauge";
  if (type == "counter" || type == "summary" || type == "histogram") return "sum";
  return "unknown";
}

// ---- the parser ----

bool ExpositionParser::Feed(std::string_view data) {
  // too_long_ sticks: after one cut line, every later call returns false. In scrape that ends the
  // transfer.
  if (too_long_) return false;
  return lines_.Feed(data, [this](const LineAssembler::Line& l) {
    if (l.cut) {
      too_long_ = true;
      return false;
    }
    line(l.text);
    return true;
  });
}

// A last line without a line feed is parsed as it stands. When the body size limit cut it, it
// becomes an error instead, because "up 123" cut to "up 12" would parse as a wrong value.
common::Status ExpositionParser::Finish(bool cut) {
  auto too_long = [] { return Fail(Cat("read exposition body: line longer than ", kMaxLineBytes, " bytes")); };
  if (too_long_ || lines_.partial_cut()) return too_long();
  if (!lines_.partial().empty()) {
    if (cut) {
      addError(Cat("line ", Truncated(TrimLineEnd(lines_.partial())), ": cut off by the body size limit"));
    } else {
      line(lines_.partial());
    }
    lines_.Clear();
  }
  return {};
}

// Messages beyond kMaxParseErrors are dropped silently, but the lines are still skipped.
void ExpositionParser::addError(std::string message) {
  if (result_.Errors.size() < kMaxParseErrors) result_.Errors.push_back(std::move(message));
}

void ExpositionParser::line(std::string_view raw) {
  std::string_view text = common::TrimSpace(TrimLineEnd(raw));
  if (text.empty()) return;
  // HELP and other comments are ignored. A TYPE only applies to samples that come after it,
  // because types_ fills as lines arrive.
  if (text.front() == '#') {
    std::string name, type;
    if (parseTypeComment(text, &name, &type)) types_[name] = std::move(type);
    return;
  }
  auto s = parseSampleLine(text);
  if (!s) {
    addError(s.error().message());
    return;
  }
  if (const std::string* type = FamilyType(types_, s->Name)) s->Type = *type;
  result_.Samples.push_back(std::move(*s));
}

// Feed's return is not needed here, because Finish reports a line that was too long.
ParseResult parseExposition(std::string_view body, common::Status* status) {
  ExpositionParser p;
  p.Feed(body);
  common::Status st = p.Finish(false);
  if (status) *status = st;
  return std::move(p.result());
}

// ---- fetching ----

common::Result<ParseResult> scrape(const common::Context& ctx, const ScrapeTarget& target) {
  // Parse errors do not end the scrape. Only a line that is too long or a failed transfer does.
  ExpositionParser parser;
  std::size_t received = 0;
  bool cut = false;
  HttpGet req{.url = target.url,
              .headers = {kScrapeAccept},
              .timeout = target.timeout,
              .deadline = target.deadline,
              .follow_redirects = true};
  auto status = Get(ctx, req, [&](std::string_view data) {
    // Keeps received at or below max_body. With max_body 100 and 90 bytes received, a 20-byte
    // piece is cut to 10 and the transfer stops without error.
    if (data.size() > target.max_body - received) {
      data = data.substr(0, target.max_body - received);
      cut = true;
    }
    received += data.size();
    return parser.Feed(data) && !cut;
  });
  if (!status) return Fail(status.error().Wrap(Cat("scrape ", target.url)));
  // The body of a non-200 answer is never read, so only its status text is reported.
  if (status->code != 200) return Fail(Cat("scrape ", target.url, ": HTTP ", status->text));
  if (auto st = parser.Finish(cut); !st) return Fail(st.error().Wrap(Cat("scrape ", target.url)));
  ParseResult& r = parser.result();
  // Samples make the scrape succeed even when some lines failed. Without samples, the first error
  // explains why.
  if (!r.Samples.empty()) return std::move(r);
  if (!r.Errors.empty()) return Fail(Cat("scrape ", target.url, ": no metrics in response (", r.Errors.front(), ")"));
  return Fail(Cat("scrape ", target.url, ": response contained no metrics"));
}

// ---- the runner ----

common::Result<std::unique_ptr<PromScraper>> PromScraper::New(std::shared_ptr<Sink> sink) {
  // instance comes from the URL's host and port. If the config does not set them, job is
  // "skerrywick-pull", interval is 15 s and timeout is 10 s.
  std::unique_ptr<PromScraper> p(new PromScraper(std::move(sink)));
  const storage::PullSource& source = p->sink_->source();
  p->url_ = storage::configText(source.Config, "url", "");
  if (p->url_.empty()) return Fail(Cat("prometheus source ", Quote(source.Name), " has no url"));
  auto u = common::ParseURL(p->url_);
  if (!u) return Fail(u.error().Wrap(Cat("prometheus source ", Quote(source.Name), " has an unparsable url")));
  p->job_ = storage::configText(source.Config, "job", "skerrywick-pull");
  p->instance_ = u->HostPort();
  p->interval_ = storage::configDuration(source.Config, "interval", std::chrono::seconds(15));
  p->timeout_ = CeilMillis(storage::configDuration(source.Config, "timeout", std::chrono::seconds(10)));
  return p;
}

void PromScraper::Run(const common::Context& ctx) {
  // The first scrape happens at once, before any wait.
  do {
    scrapeOnce(ctx);
  } while (sleepOrDone(ctx, interval_));
}

void PromScraper::scrapeOnce(const common::Context& ctx) {
  auto result = scrape(ctx, ScrapeTarget{.url = url_, .timeout = timeout_});
  if (ctx.cancelled()) return;  // stopping is no failure of the source
  if (!result) {
    sink_->fail(result.error());
    return;
  }
  common::Time now = common::Now();
  int64_t stored = 0;
  std::optional<common::Error> first_failure;
  for (auto& s : result->Samples) {
    // NaN and infinite values are skipped and are not counted as stored.
    if (!std::isfinite(s.Value)) continue;
    // A timestamp of 0 counts as absent and takes the scrape time.
    common::Time ts = s.TimestampMillis != 0 ? common::FromUnixMillis(s.TimestampMillis) : now;
    common::StringMap labels = std::move(s.Labels);
    // Labels from the target win over the defaults added here.
    if (!labels.contains("job")) labels["job"] = job_;
    if (!labels.contains("instance") && !instance_.empty()) labels["instance"] = instance_;
    if (auto st = sink_->metric(s.Name, std::move(labels), s.Value, ts, storageMetricType(s.Type)); !st) {
      // Storing continues after a failure. For example, with 10 samples where 2 fail, the error
      // names 8 stored of 10.
      if (!first_failure) first_failure = st.error();
      continue;
    }
    ++stored;
  }
  if (!first_failure) {
    sink_->ok();
    return;
  }
  sink_->fail(first_failure->Wrap(Cat("stored ", stored, " of ", result->Samples.size(), " series")));
}

ProbeResult probePrometheus(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                            const storage::PullSource& source) {
  // Reads the url and timeout straight from the config and uses the caller's deadline.
  std::string url = storage::configText(source.Config, "url", "");
  auto timeout = storage::configDuration(source.Config, "timeout", std::chrono::seconds(10));
  auto result = scrape(ctx, ScrapeTarget{.url = url, .timeout = CeilMillis(timeout), .deadline = deadline});
  if (!result) return ProbeResult{.ok = false, .summary = result.error().message()};
  std::set<std::string> names;
  // The set counts distinct names once, and keeps them sorted for the detail.
  for (const auto& s : result->Samples) names.insert(s.Name);
  ProbeResult r;
  r.ok = true;
  r.summary = Cat("scraped ", result->Samples.size(), " series across ", names.size(), " metrics from ", url);
  r.detail = probeDetail(std::vector<std::string>(names.begin(), names.end()));
  // The skipped lines are listed as a warning, but the probe still counts as a success.
  if (!result->Errors.empty()) {
    r.warnings.push_back(Cat(result->Errors.size(), " line(s) could not be parsed and were skipped: ",
                             common::Join(result->Errors, "; ")));
  }
  return r;
}

}  // namespace skerrywick::pull
