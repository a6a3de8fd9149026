/*
 * Follows container logs through the Docker Engine HTTP API and turns each line into a log record.
 * DockerClient builds requests for a Unix socket or TCP host, negotiates and caches the API
 * version, lists containers and streams logs; DockerStreamDecoder splits the raw stream into
 * timestamped lines. DockerLogFollower lists containers repeatedly and starts one thread per newly
 * matching container, each pushing decoded lines to the shared sink. A mutex-guarded set of
 * followed ids keeps a container from being followed twice, and threads are joined before the
 * context and follower go away.
 */
#include "pull/docker.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/url.h"
#include "storage/config_schema.h"

namespace skerrywick::pull {

using common::Cat;
using common::Fail;
using common::Quote;
using nlohmann::json;

namespace {

// Limits both the version query and the listing; listContainers also uses it as the default
// deadline.
constexpr std::chrono::seconds kListTimeout{10};
constexpr std::chrono::seconds kUnixConnectTimeout{5};
// 32 << 20 bytes, i.e. 32 MiB, caps a buffered response body.
constexpr std::size_t kMaxListBody = 32 << 20;

struct APIVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const APIVersion&) const = default;
};

// Accepts "major.minor" only: "1.47" gives {1, 47}, while "1", "1.x" or "-1.2" give nullopt. The
// bounds keep both values inside int before the cast.
std::optional<APIVersion> ParseAPIVersion(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = common::ParseInt64(s.substr(0, dot));
  auto minor = common::ParseInt64(s.substr(dot + 1));
  if (major.kind != common::ParsedInt::kOk || minor.kind != common::ParsedInt::kOk || major.value < 0 ||
      minor.value < 0 || major.value > 1000 || minor.value > 100000) {
    return std::nullopt;
  }
  return APIVersion{static_cast<int>(major.value), static_cast<int>(minor.value)};
}

// The value of `key` in an object, keys compared without regard to case.
const json* Field(const json& obj, std::string_view key) {
  // An exact match is tried first; the case-insensitive scan is only the fallback.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (common::EqualsIgnoreCase(k, key)) return &v;
  }
  return nullptr;
}

std::string TextField(const json& obj, std::string_view key) {
  const json* v = Field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

common::Result<std::vector<DockerContainer>> DecodeContainers(std::string_view body) {
  // Parsed without exceptions, so malformed input becomes a discarded value instead of a throw.
  auto j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail(body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  }
  if (!j.is_array()) return Fail("the container list is not a JSON array");
  std::vector<DockerContainer> out;
  for (const auto& item : j) {
    // One non-object entry fails the whole list; missing or mistyped fields inside an entry just
    // stay empty.
    if (!item.is_object()) return Fail("a container list entry is not a JSON object");
    DockerContainer c;
    c.Id = TextField(item, "Id");
    c.Image = TextField(item, "Image");
    if (const json* names = Field(item, "Names"); names && names->is_array()) {
      for (const auto& n : *names) {
        if (n.is_string()) c.Names.push_back(n.get<std::string>());
      }
    }
    if (const json* labels = Field(item, "Labels"); labels && labels->is_object()) {
      for (const auto& [k, v] : labels->items()) {
        // Labels with non-string values are dropped.
        if (v.is_string()) c.Labels[k] = v.get<std::string>();
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A path segment with everything but unreserved characters escaped.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      // Each other byte becomes %XX in upper-case hex, e.g. "a/b" becomes "a%2Fb", so an id cannot
      // add path segments or a query.
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

}  // namespace

std::string displayName(const DockerContainer& c) {
  if (!c.Names.empty()) {
    std::string_view n = c.Names.front();
    // Docker reports names as "/web"; dropping the slash gives "web".
    if (n.starts_with("/")) n.remove_prefix(1);
    return std::string(n);
  }
  return c.Id.substr(0, 12);
}

std::string negotiateDockerAPI(std::string_view api, std::string_view min) {
  auto offered = ParseAPIVersion(api);
  if (!offered) return std::string(kFallbackDockerAPI);
  // Capped at the newest checked version, whose constant is dereferenced unchecked and so must
  // parse. Offered "1.53" with minimum "1.24" gives 1.52; offered "1.40" stays 1.40.
  APIVersion v = std::min(*offered, *ParseAPIVersion(kNewestDockerAPI));
  // The daemon's minimum wins over the cap: offered "1.53" with minimum "1.53" gives 1.53.
  if (auto floor = ParseAPIVersion(min); floor && v < *floor) v = *floor;
  return Cat(v.major, ".", v.minor);
}

// ---- the client ----

common::Result<std::unique_ptr<DockerClient>> DockerClient::New(std::string_view endpoint) {
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<DockerClient> c(new DockerClient());
  if (endpoint.starts_with("unix://")) {
    c->unix_socket_ = std::string(endpoint.substr(7));
    c->host_ = "docker";
    return c;
  }
  if (endpoint.starts_with("tcp://") || endpoint.starts_with("http://")) {
    auto u = common::ParseURL(endpoint);
    if (!u) return Fail(u.error().Wrap(Cat("bad docker endpoint ", Quote(endpoint))));
    if (u->host.empty()) return Fail(Cat("bad docker endpoint ", Quote(endpoint), ": missing host"));
    c->host_ = u->HostPort();
    return c;
  }
  return Fail(Cat("unsupported docker endpoint ", Quote(endpoint),
                  " (use unix:///var/run/docker.sock or tcp://host:port)"));
}

HttpGet DockerClient::request(std::string path) const {
  HttpGet req;
  req.url = Cat("http://", host_, path);
  req.unix_socket = unix_socket_;
  // Only socket connections get the short connect timeout.
  if (!unix_socket_.empty()) req.connect_timeout = kUnixConnectTimeout;
  return req;
}

common::Result<std::string> DockerClient::apiVersion(const common::Context& ctx,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    // The lock covers only the cache read, not the HTTP call, so two first callers may both query
    // the daemon; the later store wins.
    std::lock_guard lock(mu_);
    if (version_) return *version_;
  }
  HttpGet req = request("/version");
  req.timeout = kListTimeout;
  req.deadline = deadline;
  std::string body;
  auto status = Get(ctx, req, [&](std::string_view data) {
    // A chunk that would pass the cap is refused whole, without appending.
    if (body.size() + data.size() > kMaxListBody) return false;
    body.append(data);
    return true;
  });
  if (!status) return Fail(status.error());
  std::string version(kFallbackDockerAPI);
  // A non-200 answer or a body that is not a JSON object leaves the fallback version, which is
  // cached too; only transport failures leave the cache empty.
  if (status->code == 200) {
    auto j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) version = negotiateDockerAPI(TextField(j, "ApiVersion"), TextField(j, "MinAPIVersion"));
  }
  std::lock_guard lock(mu_);
  version_ = version;
  return version;
}

common::Result<std::vector<DockerContainer>> DockerClient::listContainers(
    const common::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto transport = [](const common::Error& e) {
    return Fail(Cat("list containers: ", e.message(), " (is the Docker socket readable?)"));
  };
  // Without a caller deadline, the version query and the listing share one 10-second budget.
  if (!deadline) deadline = std::chrono::steady_clock::now() + kListTimeout;
  auto version = apiVersion(ctx, deadline);
  if (!version) return transport(version.error());
  HttpGet req = request(Cat("/v", *version, "/containers/json"));
  req.timeout = kListTimeout;
  req.deadline = deadline;
  std::string body;
  auto status = Get(ctx, req, [&](std::string_view data) {
    // Appends what fits under the cap and returns false once a chunk did not fit, which stops the
    // read.
    std::size_t room = kMaxListBody - body.size();
    body.append(data.substr(0, room));
    return data.size() <= room;
  });
  if (!status) return transport(status.error());
  if (status->code != 200) {
    // A daemon upgraded or replaced meanwhile may refuse the version: ask
    // again next time.
    std::lock_guard lock(mu_);
    // Dropping the cache makes the next call ask /version again.
    version_.reset();
    return Fail(Cat("list containers: HTTP ", status->text));
  }
  auto list = DecodeContainers(body);
  if (!list) return Fail(list.error().Wrap("decode container list"));
  return list;
}

common::Status DockerClient::followLogs(const common::Context& ctx, const std::string& id, bool stdout_on,
                                        bool stderr_on, const BodyFn& body, bool* opened) {
  *opened = false;
  auto version = apiVersion(ctx, std::nullopt);
  if (!version) return Fail(version.error().Wrap("open docker log stream"));
  // follow=1 keeps the stream open, tail=0 skips the existing log, and timestamps=1 adds the RFC
  // 3339 prefix that emit parses and strips.
  HttpGet req = request(Cat("/v", *version, "/containers/", EscapeSegment(id),
                            "/logs?follow=1&stdout=", stdout_on ? "1" : "0", "&stderr=", stderr_on ? "1" : "0",
                            "&timestamps=1&tail=0"));
  auto status = Get(ctx, req, [&](std::string_view data) {
    *opened = true;
    return body(data);
  });
  if (!status) {
    // Errors after opening are returned unwrapped; follow adds the container name.
    if (*opened) return Fail(status.error());
    return Fail(status.error().Wrap("open docker log stream"));
  }
  if (status->code != 200) return Fail(Cat("docker log stream: HTTP ", status->text));
  *opened = true;
  return {};
}

// ---- the stream ----

common::Status DockerStreamDecoder::Feed(std::string_view data) {
  if (data.empty()) return {};
  // Decided once from the first byte: multiplexed headers start with a stream type below 4,
  // terminal output with printable text.
  if (mode_ == Mode::kUnknown) mode_ = static_cast<unsigned char>(data[0]) < 4 ? Mode::kMultiplexed : Mode::kTTY;
  if (mode_ == Mode::kTTY) {
    common::Status failed;
    tty_.Feed(data, [&](const LineAssembler::Line& line) {
      // failed keeps the last emit status and is what Feed returns.
      failed = emit("stdout", TrimLineEnd(line.text));
      return failed.has_value();
    });
    return failed;
  }
  while (!data.empty()) {
    // Bytes of an oversized frame are discarded first, possibly across several Feed calls.
    if (skip_ > 0) {
      std::size_t n = std::min(skip_, data.size());
      skip_ -= n;
      data.remove_prefix(n);
      continue;
    }
    if (need_ == 0) {
      // The 8-byte header may arrive split across calls and is collected in header_ until
      // complete.
      std::size_t n = std::min(8 - header_.size(), data.size());
      header_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (header_.size() < 8) break;
      // Byte 0 is the stream type; 2 means stderr and anything else is treated as stdout.
      stream_ = header_[0] == 2 ? "stderr" : "stdout";
      auto b = [this](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header_[i])); };
      // Bytes 4 to 7 are a big-endian payload length: 00 00 01 00 gives 256.
      uint32_t length = b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
      header_.clear();
      // A payload over kMaxLineBytes is skipped whole, never buffered.
      if (length > kMaxLineBytes) {
        skip_ = length;
      } else {
        need_ = length;
      }
      continue;
    }
    std::size_t n = std::min(need_, data.size());
    payload_.append(data.substr(0, n));
    data.remove_prefix(n);
    need_ -= n;
    // Lines go out only once a whole frame is in; payload_ is cleared even when emitting fails.
    if (need_ == 0) {
      auto st = emitPayload();
      payload_.clear();
      if (!st) return st;
    }
  }
  return {};
}

common::Status DockerStreamDecoder::Finish() {
  // Ending inside a skipped frame is the only error; a partial header, payload or terminal line is
  // dropped silently.
  if (skip_ > 0) return Fail("skip oversized frame: unexpected EOF");
  header_.clear();
  payload_.clear();
  need_ = 0;
  tty_.Clear();
  return {};
}

common::Status DockerStreamDecoder::emitPayload() {
  std::string_view p = payload_;
  while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
  // Trailing newlines are removed first, so "a\nb\n" yields "a" and "b" with no empty last line.
  if (p.empty()) return {};
  for (;;) {
    std::size_t lf = p.find('\n');
    // Each newline-separated piece goes out on the frame's stream; the first callback error stops
    // the rest.
    if (auto st = emit(stream_, p.substr(0, lf)); !st) return st;
    if (lf == std::string_view::npos) return {};
    p.remove_prefix(lf + 1);
  }
}

common::Status DockerStreamDecoder::emit(std::string_view stream, std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // After trailing carriage returns are trimmed, a blank line is never emitted.
  if (line.empty()) return {};
  common::Time ts = common::Now();
  if (auto blank = line.find(' '); blank != std::string_view::npos) {
    // Only a prefix that parses as RFC 3339 becomes the time and is removed; otherwise the whole
    // line keeps the current time.
    if (auto t = common::ParseRFC3339(line.substr(0, blank))) {
      ts = *t;
      line.remove_prefix(blank + 1);
    }
  }
  // A line that held only a timestamp is dropped.
  if (line.empty()) return {};
  return fn_(stream, line, ts);
}

// ---- the runner ----

common::Result<std::unique_ptr<DockerLogFollower>> DockerLogFollower::New(std::shared_ptr<Sink> sink) {
  std::unique_ptr<DockerLogFollower> f(new DockerLogFollower(std::move(sink)));
  const auto& config = f->sink_->source().Config;
  // Socket defaults to the standard Unix socket, severity to "info", both streams on, discovery
  // every 15 seconds.
  auto client = DockerClient::New(storage::configText(config, "socket", "unix:///var/run/docker.sock"));
  // A bad endpoint fails creation, so Run always has a client.
  if (!client) return Fail(client.error());
  f->client_ = std::move(*client);
  f->name_filter_ = storage::configText(config, "nameFilter", "");
  f->severity_ = storage::configText(config, "severity", "info");
  f->stdout_ = storage::configFlag(config, "stdout", true);
  f->stderr_ = storage::configFlag(config, "stderr", true);
  f->discover_every_ = storage::configDuration(config, "discoverEvery", std::chrono::seconds(15));
  return f;
}

// Joins any threads still left, since each captures this.
DockerLogFollower::~DockerLogFollower() { joinAll(); }

void DockerLogFollower::Run(const common::Context& ctx) {
  // The first discovery runs at once; the loop goes on while sleepOrDone returns true.
  do {
    discover(ctx);
  } while (sleepOrDone(ctx, discover_every_));
  // Follow threads hold ctx by reference, so they must end before Run returns.
  joinAll();
}

void DockerLogFollower::joinAll() {
  for (auto& t : threads_) t.thread.join();
  threads_.clear();
}

void DockerLogFollower::joinFinished() {
  std::erase_if(threads_, [](FollowThread& t) {
    // done is the thread's last step, so joining here does not wait on logging.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

void DockerLogFollower::discover(const common::Context& ctx) {
  // Reaps ended follows first; their ids are already out of following_, so a still-running
  // container is followed again.
  joinFinished();
  auto list = client_->listContainers(ctx);
  // A cancelled pass reports nothing, so stopping does not show as a failure.
  if (ctx.cancelled()) return;
  if (!list) {
    sink_->fail(list.error());
    return;
  }
  int matched = 0;
  for (const auto& c : *list) {
    std::string name = displayName(c);
    if (!name_filter_.empty() && name.find(name_filter_) == std::string::npos) continue;
    // Counts every matching container, followed or not, so the sink hears ok even when no new
    // thread starts.
    ++matched;
    {
      std::lock_guard lock(mu_);
      // insert fails for an id already followed, so one container never gets a second thread.
      if (!following_.insert(c.Id).second) continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The container, name and done flag are copied into the thread; ctx is captured by reference.
    threads_.push_back(FollowThread{std::thread([this, &ctx, c, name, done] {
                                      follow(ctx, c, name);
                                      {
                                        std::lock_guard lock(mu_);
                                        // The id is released before done is set, so a later pass
                                        // can restart a follow whose stream ended.
                                        following_.erase(c.Id);
                                      }
                                      done->store(true);
                                    }),
                                    done});
  }
  if (matched > 0) {
    sink_->ok();
  } else if (!name_filter_.empty()) {
    sink_->fail(Cat("no running container name contains ", Quote(name_filter_)));
  } else {
    sink_->fail("no running containers");
  }
}

void DockerLogFollower::follow(const common::Context& ctx, const DockerContainer& c, const std::string& name) {
  common::StringMap base{{"container.id", c.Id}, {"container.name", name}, {"container.image.name", c.Image}};
  // The compose service label becomes an attribute only when non-empty.
  if (auto it = c.Labels.find("com.docker.compose.service"); it != c.Labels.end() && !it->second.empty()) {
    base["docker.container.service"] = it->second;
  }
  DockerStreamDecoder decoder([&](std::string_view stream, std::string_view line, common::Time ts) -> common::Status {
    // Disabled streams are dropped here as well as in the request.
    if ((stream == "stdout" && !stdout_) || (stream == "stderr" && !stderr_)) return {};
    // Invalid UTF-8 is replaced by a valid copy before decoding.
    std::string valid = common::IsValidUTF8(line) ? std::string(line) : common::ToValidUTF8(line);
    StructuredLine decoded = decodeStructuredLine(valid, severity_);
    common::StringMap attrs = base;
    attrs["log.iostream"] = std::string(stream);
    return sink_->logLine(storage::LogEntry{.Timestamp = ts,
                                            .Severity = std::move(decoded.severity),
                                            .Body = std::move(decoded.body),
                                            .Attributes = std::move(attrs),
                                            .ResourceName = name});
  });
  common::Status read_failure;
  bool opened = false;
  auto st = client_->followLogs(
      ctx, c.Id, stdout_, stderr_,
      [&](std::string_view data) {
        read_failure = decoder.Feed(data);
        // A decoder or sink error stops the read and is kept in read_failure.
        return read_failure.has_value();
      },
      &opened);
  // Cancellation ends a follow without reporting.
  if (ctx.cancelled()) return;
  if (!read_failure) {
    // Decoder and sink errors take precedence over the read status.
    sink_->fail(read_failure.error().Wrap(Cat("container ", name, " log stream")));
    return;
  }
  if (!st) {
    // Open failures arrive already wrapped by followLogs, so only errors after opening get the
    // container name.
    if (opened) {
      sink_->fail(st.error().Wrap(Cat("container ", name, " log stream")));
    } else {
      sink_->fail(st.error());
    }
    return;
  }
  // A stream that ended normally is still checked for an unfinished oversized frame.
  if (auto end = decoder.Finish(); !end) sink_->fail(end.error().Wrap(Cat("container ", name, " log stream")));
}

ProbeResult probeDocker(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                        const storage::PullSource& source) {
  auto client = DockerClient::New(storage::configText(source.Config, "socket", "unix:///var/run/docker.sock"));
  if (!client) return ProbeResult{.ok = false, .summary = client.error().message()};
  // The listing gets the earlier of the caller's deadline and 10 seconds from now.
  auto list = (*client)->listContainers(ctx, std::min(deadline, std::chrono::steady_clock::now() + kListTimeout));
  if (!list) return ProbeResult{.ok = false, .summary = list.error().message()};
  std::string filter = storage::configText(source.Config, "nameFilter", "");
  std::vector<std::string> entries;
  for (const auto& c : *list) {
    std::string name = displayName(c);
    // An empty filter matches every name, since find of an empty string returns 0.
    if (name.find(filter) != std::string::npos) entries.push_back(Cat(name, " (", c.Image, ")"));
  }
  if (entries.empty()) {
    if (!filter.empty()) {
      // Tells a filter that matched nothing apart from a daemon with no containers at all.
      return ProbeResult{.ok = false,
                         .summary = Cat("the daemon reports ", list->size(), " running container(s), but none match ",
                                        Quote(filter))};
    }
    return ProbeResult{.ok = false, .summary = "no running containers"};
  }
  ProbeResult r;
  r.ok = true;
  // E.g. "2 of 5 running container(s) match".
  r.summary = Cat(entries.size(), " of ", list->size(), " running container(s) match");
  r.detail = probeDetail(std::move(entries));
  return r;
}

}  // namespace skerrywick::pull
