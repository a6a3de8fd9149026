// The live-stream routes: server-sent events fed by the hubs.

#include <chrono>
#include <string>
#include <vector>

#include "api/alert_responses.h"
#include "api/server.h"
#include "common/log.h"
#include "common/strings.h"

namespace skerrywick::api {

namespace {

using common::Cat;
using common::Log;

// How often a quiet stream looks whether its request has ended.
constexpr std::chrono::seconds kStreamPoll{1};
// What the system may buffer for one stream client: a few hundred events. A
// client that stops reading then stalls its stream at once (its queue fills
// and publishing to it costs nothing) instead of soaking up megabytes.
constexpr std::size_t kStreamSendBuffer = 64 * 1024;

struct StreamTexts {
  const char* event;       // event name
  const char* connect;     // connect log line, before the count
  const char* disconnect;  // disconnect log line, before the count
  const char* marshal;     // encoding failure log line, before the error
};

constexpr StreamTexts kLogTexts{"log", "[SSE] Client connected, total clients: ",
                                "[SSE] Client disconnected, remaining clients: ",
                                "[SSE] Failed to marshal log entry: "};
constexpr StreamTexts kMetricTexts{"metric", "[SSE] Metrics client connected, total clients: ",
                                   "[SSE] Metrics client disconnected, remaining clients: ",
                                   "[SSE] Failed to marshal metric entry: "};
constexpr StreamTexts kTraceTexts{"trace", "[SSE] Trace client connected, total clients: ",
                                  "[SSE] Trace client disconnected, remaining clients: ",
                                  "[SSE] Failed to marshal trace entry: "};
constexpr StreamTexts kAlertTexts{"alert", "[SSE] Alert client connected, total clients: ",
                                  "[SSE] Alert client disconnected, remaining clients: ",
                                  "[SSE] Failed to marshal alert: "};

// Streams the hub's events to one client until the client goes, the server
// stops or the hub is closed (at the latest one poll interval later). The
// status and headers go out with the first event. Events that waited in the
// queue go out together, in one write.
template <typename Event>
void serveStream(Hub<Event>& hub, const StreamTexts& texts, netutil::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.LimitSendBuffer(kStreamSendBuffer);

  auto queue = hub.Subscribe();
  Log(Cat(texts.connect, static_cast<int64_t>(hub.ClientCount())));

  std::vector<typename EventQueue<Event>::Ptr> events;
  std::string chunk;
  for (;;) {
    events.clear();
    auto got = queue->TakeAll(kStreamPoll, &events);
    if (got == EventQueue<Event>::Wait::kClosed) {
      // Shutdown: end the reply as an empty, well-formed stream.
      if (!w.started()) (void)w.BeginStream(200);
      break;
    }
    if (got == EventQueue<Event>::Wait::kTimeout) {
      // A quiet stream writes nothing, so look whether the client has gone.
      if (w.stopping() || w.Closed()) break;
      continue;
    }
    chunk.clear();
    for (const auto& event : events) {
      const auto& data = event->Encoded([](const Event& e) { return EncodeEvent(e); });
      if (!data) {
        Log(Cat(texts.marshal, data.error().message()));
        continue;
      }
      chunk.append("event: ").append(texts.event).append("\ndata: ").append(*data).append("\n\n");
    }
    if (chunk.empty()) continue;
    if (!w.started() && !w.BeginStream(200)) break;
    if (!w.WriteChunk(chunk)) break;
  }

  int64_t count = static_cast<int64_t>(hub.ClientCount());
  Log(Cat(texts.disconnect, count > 0 ? count - 1 : 0));
  hub.Unsubscribe(queue);
}

}  // namespace

void Server::handleLogsStream(const Request&, netutil::ResponseWriter& w) { serveStream(*log_hub_, kLogTexts, w); }

void Server::handleMetricsStream(const Request&, netutil::ResponseWriter& w) {
  serveStream(*metrics_hub_, kMetricTexts, w);
}

void Server::handleTracesStream(const Request&, netutil::ResponseWriter& w) {
  serveStream(*trace_hub_, kTraceTexts, w);
}

void Server::handleAlertsStream(const Request&, netutil::ResponseWriter& w) {
  serveStream(*alert_hub_, kAlertTexts, w);
}

void Server::PublishLog(const storage::LogEntry& entry) {
  log_hub_->BroadcastWith([&] { return ToLogEntryResponse(entry); });
}

void Server::PublishSpan(const storage::Span& span) {
  trace_hub_->BroadcastWith([&] { return TraceEventFromSpan(span); });
}

void Server::PublishMetric(const storage::MetricPoint& point) {
  metrics_hub_->BroadcastWith([&] { return MetricEventFromPoint(point); });
}

}  // namespace skerrywick::api
