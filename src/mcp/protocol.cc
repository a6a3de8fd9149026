#include "mcp/protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/posix.h"
#include "common/strings.h"

namespace skerrywick::mcp {
namespace {

// Runs jobs on a fixed number of threads with a bounded waiting queue.
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t max_waiting) : threads_count_(threads), max_waiting_(max_waiting) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() {
    Close();
    Join();
  }

  // False when the queue is full or the pool is closed.
  bool TrySubmit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || queue_.size() >= max_waiting_ + FreeWorkers()) return false;
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Takes no more jobs and drops those waiting for a busy worker. The first
  // jobs of the queue, one for each worker that is free, have started (their
  // worker may just not have picked them up yet) and are kept.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (queue_.size() > FreeWorkers()) queue_.resize(FreeWorkers());
    }
    cv_.notify_all();
  }

  // Waits until no job runs or waits, or until `deadline`; true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return done_.wait_until(lock, deadline, [this] { return running_ == 0 && queue_.empty(); });
  }

  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::size_t FreeWorkers() const { return threads_count_ - running_; }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing and nothing left
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      job();
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      done_.notify_all();
    }
  }

  const std::size_t threads_count_;
  const std::size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;  // jobs taken by a worker and not yet done
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Writes whole lines; concurrent writers never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void Write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (broken_) return;
    if (!common::WriteAll(fd_, line)) broken_ = true;  // the client is gone; its input ends soon too
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// Splits the input into lines. Each byte is searched for the line break once,
// and at most kMaxLineBytes of an unfinished line are kept: a longer line is
// reported once and its bytes are dropped up to its line break.
class LineSplitter {
 public:
  template <typename OnLine, typename OnTooLong>
  void Add(std::string_view data, OnLine on_line, OnTooLong on_too_long) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (skipping_) {
        if (nl == std::string_view::npos) return;
        skipping_ = false;
      } else if (nl == std::string_view::npos) {
        if (data.size() > kMaxLineBytes - partial_.size()) {
          partial_.clear();
          partial_.shrink_to_fit();
          skipping_ = true;
          on_too_long();
        } else {
          partial_.append(data);
        }
        return;
      } else if (nl > kMaxLineBytes - partial_.size()) {
        partial_.clear();
        on_too_long();
      } else if (partial_.empty()) {
        on_line(data.substr(0, nl));
      } else {
        partial_.append(data.substr(0, nl));
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  // The last line when the input ended without a line break.
  std::string_view Unfinished() const { return partial_; }

 private:
  std::string partial_;
  bool skipping_ = false;
};

// Builds the tree like the default parser and keeps the source text of each
// message's "id" that is a floating-point number, so it is echoed exactly.
// Messages are the top-level object, or the objects of a top-level array (a
// batch), counted in order.
class MessageSax : public TreeBuilder {
 public:
  explicit MessageSax(Json& root) : TreeBuilder(root) {}

  bool start_object(std::size_t n) override {
    if (depth() == 0 || (depth() == 1 && batch_)) ++message_;
    return TreeBuilder::start_object(n);
  }
  bool start_array(std::size_t n) override {
    if (depth() == 0) batch_ = true;
    return TreeBuilder::start_array(n);
  }
  bool key(std::string& k) override {
    if (AtMessageLevel()) key_ = k;
    return TreeBuilder::key(k);
  }
  bool number_float(double v, const std::string& raw) override {
    if (AtMessageLevel() && key_ == "id") raw_float_ids[message_ - 1] = raw;
    return TreeBuilder::number_float(v, raw);
  }

  // By message number (0 for a single message).
  std::map<std::size_t, std::string> raw_float_ids;

 private:
  bool AtMessageLevel() const { return depth() == (batch_ ? 2 : 1); }

  bool batch_ = false;
  std::size_t message_ = 0;
  std::string key_;
};

std::string Dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string ResultLine(const std::string& id, const OrderedJson& result) {
  return common::Cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"result":)", Dump(result), "}");
}

std::string ErrorLine(const std::string& id, int code, std::string_view message,
                      const OrderedJson& data = OrderedJson()) {
  OrderedJson error;
  error["code"] = code;
  error["message"] = std::string(message);
  if (!data.is_null()) error["data"] = data;
  return common::Cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"error":)", Dump(error), "}");
}

OrderedJson ToolResultJson(const ToolResult& r) {
  OrderedJson item;
  item["type"] = "text";
  item["text"] = r.Text;
  OrderedJson result;
  result["content"] = OrderedJson::array({item});
  if (r.IsError) result["isError"] = true;
  return result;
}

const std::string* StringParam(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Where the replies to one input line go: straight out for a single message,
// into one array for a batch. A reply that a worker makes later is announced
// with Defer() and handed over with SendDeferred().
class Replies {
 public:
  virtual ~Replies() = default;
  virtual void Send(std::string reply) = 0;
  virtual void Defer() {}
  virtual void SendDeferred(std::string reply) { Send(std::move(reply)); }
  // Bytes one more reply may take.
  virtual std::size_t Room() const { return kMaxMessageBytes; }
};

class DirectReplies : public Replies {
 public:
  explicit DirectReplies(LineWriter& out) : out_(out) {}
  void Send(std::string reply) override { out_.Write(std::move(reply)); }

 private:
  LineWriter& out_;
};

// Collects the replies of a batch and writes them as one array once every
// message was handled and every deferred reply arrived; nothing when no
// message asked for a reply.
class BatchReplies : public Replies {
 public:
  explicit BatchReplies(LineWriter& out) : out_(out) {}

  void Send(std::string reply) override {
    std::lock_guard lock(mu_);
    Add(std::move(reply));
  }
  void Defer() override {
    std::lock_guard lock(mu_);
    ++deferred_;
  }
  void SendDeferred(std::string reply) override {
    std::lock_guard lock(mu_);
    Add(std::move(reply));
    --deferred_;
    FlushIfComplete();
  }
  std::size_t Room() const override {
    std::lock_guard lock(mu_);
    return bytes_ >= kMaxMessageBytes ? 0 : kMaxMessageBytes - bytes_;
  }
  // Every message of the batch has been handled.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    FlushIfComplete();
  }

 private:
  void Add(std::string reply) {
    bytes_ += reply.size() + 1;
    parts_.push_back(std::move(reply));
  }
  void FlushIfComplete() {
    if (!closed_ || deferred_ > 0 || parts_.empty()) return;
    std::string line = "[";
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) line.push_back(',');
      line.append(parts_[i]);
    }
    line.push_back(']');
    parts_.clear();
    out_.Write(std::move(line));
  }

  LineWriter& out_;
  mutable std::mutex mu_;
  std::vector<std::string> parts_;
  std::size_t bytes_ = 2;  // the brackets
  std::size_t deferred_ = 0;
  bool closed_ = false;
};

}  // namespace

// One run of Serve: the output, the negotiated version and the worker pools.
class McpServer::Session {
 public:
  Session(const McpServer& server, int out_fd)
      : server_(server),
        out_(out_fd),
        direct_(std::make_shared<DirectReplies>(out_)),
        tool_pool_(kMaxConcurrentCalls, kMaxWaitingCalls),
        resource_pool_(1, kMaxWaitingCalls) {}

  // Drops the calls not yet started and waits for the running ones; at the
  // end of input those still running after the grace are stopped first.
  void Finish(bool input_ended) {
    tool_pool_.Close();
    resource_pool_.Close();
    if (input_ended && server_.stop_) {
      auto deadline = std::chrono::steady_clock::now() + server_.stop_grace_;
      bool idle = tool_pool_.WaitIdle(deadline);
      idle = resource_pool_.WaitIdle(deadline) && idle;
      if (!idle) server_.stop_();
    }
    tool_pool_.Join();
    resource_pool_.Join();
  }

  void HandleLine(std::string_view line) {
    Json msg;
    MessageSax sax(msg);
    if (auto parsed = ParseInto(line, sax); !parsed) {
      out_.Write(ErrorLine("null", kParseError, "Parse error: " + parsed.error().message()));
      return;
    }
    if (!msg.is_array()) {
      HandleMessage(msg, RawFloatId(sax, 0), direct_, /*in_batch=*/false);
      return;
    }
    if (negotiated_ != kBatchProtocolVersion) {
      out_.Write(ErrorLine("null", kInvalidRequest, "Invalid Request: batches are not supported"));
      return;
    }
    if (msg.empty()) {
      out_.Write(ErrorLine("null", kInvalidRequest, "Invalid Request: an empty batch"));
      return;
    }
    auto batch = std::make_shared<BatchReplies>(out_);
    std::size_t objects = 0;
    for (const Json& m : msg) {
      const std::string* raw = m.is_object() ? RawFloatId(sax, objects++) : nullptr;
      HandleMessage(m, raw, batch, /*in_batch=*/true);
    }
    batch->Close();
  }

  void HandleTooLongLine() {
    out_.Write(ErrorLine("null", kParseError,
                         common::Cat("Parse error: the message is longer than ", kMaxLineBytes, " bytes")));
  }

 private:
  static constexpr int kMaxConcurrentCalls = 5;
  static constexpr std::size_t kMaxWaitingCalls = 100;
  using RepliesPtr = std::shared_ptr<Replies>;

  static const std::string* RawFloatId(const MessageSax& sax, std::size_t message) {
    auto it = sax.raw_float_ids.find(message);
    return it == sax.raw_float_ids.end() ? nullptr : &it->second;
  }

  void HandleMessage(const Json& msg, const std::string* raw_float_id, const RepliesPtr& replies, bool in_batch) {
    if (!msg.is_object()) {
      replies->Send(ErrorLine("null", kInvalidRequest, "Invalid Request: a message must be a JSON object"));
      return;
    }

    // The id as it will be echoed: a string or a number, exactly as sent.
    const bool has_id = msg.contains("id");
    std::string id = "null";
    bool id_valid = false;
    if (has_id) {
      const Json& raw = msg["id"];
      if (raw.is_string()) {
        id = Dump(OrderedJson(raw.get<std::string>()));
        id_valid = true;
      } else if (raw.is_number()) {
        id = raw.is_number_float() && raw_float_id != nullptr ? *raw_float_id : raw.dump();
        id_valid = true;
      }
    }

    auto method_it = msg.find("method");
    if (method_it == msg.end()) {
      if (msg.contains("result") || msg.contains("error")) return;  // a response; this server asks nothing
      replies->Send(ErrorLine(id, kInvalidRequest, "Invalid Request: missing method"));
      return;
    }
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") {
      replies->Send(ErrorLine(id, kInvalidRequest, R"(Invalid Request: jsonrpc must be "2.0")"));
      return;
    }
    if (!method_it->is_string()) {
      replies->Send(ErrorLine(id, kInvalidRequest, "Invalid Request: method must be a string"));
      return;
    }
    if (has_id && !id_valid) {
      replies->Send(ErrorLine("null", kInvalidRequest, "Invalid Request: id must be a string or a number"));
      return;
    }
    const std::string& method = method_it->get_ref<const std::string&>();
    if (!has_id) return;  // notifications (initialized, cancelled, ...) need no answer
    static const Json kNoParams;
    auto p = msg.find("params");
    const Json& params = p == msg.end() ? kNoParams : *p;
    if (!params.is_null() && !params.is_object()) {
      replies->Send(ErrorLine(id, kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    if (method == "initialize" && in_batch) {
      replies->Send(ErrorLine(id, kInvalidRequest, "Invalid Request: initialize cannot be part of a batch"));
      return;
    }
    HandleRequest(id, method, params, replies);
  }

  void HandleRequest(const std::string& id, const std::string& method, const Json& params, const RepliesPtr& replies) {
    if (method == "initialize") {
      replies->Send(ResultLine(id, Initialize(params)));
    } else if (method == "ping") {
      replies->Send(ResultLine(id, OrderedJson::object()));
    } else if (method == "tools/list") {
      replies->Send(ResultLine(id, server_.ListTools()));
    } else if (method == "tools/call") {
      CallTool(id, params, replies);
    } else if (method == "resources/list") {
      OrderedJson list = OrderedJson::array();
      for (const auto& r : server_.resources_) {
        OrderedJson item;
        item["uri"] = r.def.URI;
        item["name"] = r.def.Name;
        item["description"] = r.def.Description;
        item["mimeType"] = r.def.MIMEType;
        list.push_back(std::move(item));
      }
      replies->Send(ResultLine(id, OrderedJson{{"resources", std::move(list)}}));
    } else if (method == "resources/templates/list") {
      replies->Send(ResultLine(id, OrderedJson{{"resourceTemplates", OrderedJson::array()}}));
    } else if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
      const std::string* uri = StringParam(params, "uri");
      if (uri == nullptr) {
        replies->Send(ErrorLine(id, kInvalidParams, "Invalid params: uri must be a string"));
        return;
      }
      const Resource* resource = FindResource(*uri);
      if (resource == nullptr) {
        replies->Send(ErrorLine(id, kResourceNotFound, "Resource not found", OrderedJson{{"uri", *uri}}));
        return;
      }
      if (method == "resources/read") {
        ReadResource(id, *resource, *uri, replies);
      } else {
        // Nothing changes on its own, so a subscription never fires.
        replies->Send(ResultLine(id, OrderedJson::object()));
      }
    } else {
      replies->Send(ErrorLine(id, kMethodNotFound, common::Cat("Method not found: ", method)));
    }
  }

  // Answers with the version the client asked for when this server speaks
  // it, else the newest; the answer is the session's version from then on.
  OrderedJson Initialize(const Json& params) {
    std::string version = kProtocolVersions.front();
    if (const std::string* asked = StringParam(params, "protocolVersion")) {
      for (const auto& v : kProtocolVersions) {
        if (v == *asked) version = v;
      }
    }
    negotiated_ = version;
    OrderedJson result;
    result["protocolVersion"] = version;
    result["capabilities"]["resources"]["subscribe"] = true;
    result["capabilities"]["resources"]["listChanged"] = false;
    result["capabilities"]["tools"]["listChanged"] = true;
    result["serverInfo"]["name"] = server_.name_;
    result["serverInfo"]["version"] = server_.version_;
    return result;
  }

  void CallTool(const std::string& id, const Json& params, const RepliesPtr& replies) {
    const std::string* name = StringParam(params, "name");
    if (name == nullptr) {
      replies->Send(ErrorLine(id, kInvalidParams, "Invalid params: name must be a string"));
      return;
    }
    auto tool = server_.tools_.find(*name);
    if (tool == server_.tools_.end()) {
      replies->Send(ErrorLine(id, kInvalidParams, common::Cat("Unknown tool: ", *name)));
      return;
    }
    Json arguments;
    if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    const ToolHandler* handler = &tool->second.handler;
    replies->Defer();
    bool queued = tool_pool_.TrySubmit([replies, id, handler, arguments = std::move(arguments)] {
      ToolResult result;
      try {
        result = (*handler)(arguments);
      } catch (const std::exception& e) {
        result = ToolResult{common::Cat("internal error: ", e.what()), true};
      }
      std::string line = ResultLine(id, ToolResultJson(result));
      if (const std::size_t room = replies->Room(); line.size() > room) {
        line = ResultLine(id, ToolResultJson(ToolResult{
                                  common::Cat("the result is ", line.size(), " bytes, more than the ", room,
                                              " bytes that fit in the reply; ask for less (a smaller limit or a "
                                              "shorter time range)"),
                                  true}));
      }
      replies->SendDeferred(std::move(line));
    });
    if (!queued) replies->SendDeferred(ErrorLine(id, kInternalError, "server busy: too many tool calls in progress"));
  }

  void ReadResource(const std::string& id, const Resource& resource, const std::string& uri,
                    const RepliesPtr& replies) {
    replies->Defer();
    bool queued = resource_pool_.TrySubmit([replies, id, &resource, uri] {
      common::Result<ResourceContents> contents = common::Fail("no contents");
      try {
        contents = resource.handler(uri);
      } catch (const std::exception& e) {
        contents = common::Fail(common::Cat("internal error: ", e.what()));
      }
      if (!contents) {
        replies->SendDeferred(ErrorLine(id, kInternalError, contents.error().message()));
        return;
      }
      OrderedJson item;
      item["uri"] = contents->URI;
      item["mimeType"] = contents->MIMEType;
      item["text"] = contents->Text;
      replies->SendDeferred(ResultLine(id, OrderedJson{{"contents", OrderedJson::array({item})}}));
    });
    if (!queued) {
      replies->SendDeferred(ErrorLine(id, kInternalError, "server busy: too many resource reads in progress"));
    }
  }

  const Resource* FindResource(const std::string& uri) const {
    for (const auto& r : server_.resources_) {
      if (r.def.URI == uri) return &r;
    }
    return nullptr;
  }

  const McpServer& server_;
  LineWriter out_;
  std::shared_ptr<DirectReplies> direct_;
  std::string negotiated_;  // read and written by the reading thread only
  // Declared last: their workers use the members above until joined.
  WorkerPool tool_pool_;
  WorkerPool resource_pool_;
};

McpServer::McpServer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

void McpServer::AddTool(ToolDefinition def, ToolHandler handler) {
  std::string name = def.Name;
  tools_[name] = Tool{std::move(def), std::move(handler)};
}

void McpServer::AddResource(ResourceDefinition def, ResourceHandler handler) {
  resources_.push_back(Resource{std::move(def), std::move(handler)});
}

OrderedJson McpServer::ListTools() const {
  OrderedJson tools = OrderedJson::array();
  for (const auto& [name, tool] : tools_) {
    OrderedJson item;
    item["name"] = name;
    item["description"] = tool.def.Description;
    item["inputSchema"] = tool.def.InputSchema;
    item["annotations"]["readOnlyHint"] = false;
    item["annotations"]["destructiveHint"] = true;
    item["annotations"]["idempotentHint"] = false;
    item["annotations"]["openWorldHint"] = true;
    tools.push_back(std::move(item));
  }
  return OrderedJson{{"tools", std::move(tools)}};
}

void McpServer::SetStopAtEndOfInput(std::chrono::milliseconds grace, std::function<void()> stop) {
  stop_grace_ = grace;
  stop_ = std::move(stop);
}

common::Status McpServer::Serve(int in_fd, int out_fd, int cancel_fd) {
  Session session(*this, out_fd);
  LineSplitter lines;
  auto on_line = [&session](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::TrimSpace(line).empty()) session.HandleLine(line);
  };
  auto on_too_long = [&session] { session.HandleTooLongLine(); };
  bool cancelled = false;
  std::optional<common::Error> failure;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int r = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = common::Error(common::Cat("poll: ", common::ErrnoText(errno)));
      break;
    }
    if (cancel_fd >= 0 && fds[1].revents != 0) {
      cancelled = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = common::Error(common::Cat("read standard input: ", common::ErrnoText(errno)));
      break;
    }
    if (n == 0) break;
    lines.Add(std::string_view(chunk.data(), static_cast<std::size_t>(n)), on_line, on_too_long);
  }
  if (!cancelled && !failure) on_line(lines.Unfinished());
  session.Finish(/*input_ended=*/!cancelled);
  if (cancelled) return common::Fail(kErrCancelled);
  if (failure) return common::Fail(*failure);
  return common::Ok();
}

}  // namespace skerrywick::mcp
