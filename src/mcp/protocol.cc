#include "mcp/protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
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
  WorkerPool(int threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Finish(false); }

  // False when the queue is full or the pool is finishing.
  bool TrySubmit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || queue_.size() >= max_waiting_ + idle_) return false;
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Takes no more jobs, optionally drops the waiting ones, waits for the rest.
  void Finish(bool drop_waiting) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (drop_waiting) queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // closing and nothing left
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  const std::size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // workers ready to take a job at once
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

// Builds the DOM like the default parser and keeps the source text of a
// top-level "id" that is a floating-point number, so it is echoed exactly.
class MessageSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit MessageSax(Json& root) : Base(root, true) {}

  bool start_object(std::size_t n) {
    ++depth_;
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    if (depth_ == 1) top_key_ = k;
    return Base::key(k);
  }
  bool number_float(double v, const std::string& raw) {
    if (depth_ == 1 && top_key_ == "id") raw_float_id = raw;
    return Base::number_float(v, raw);
  }

  std::optional<std::string> raw_float_id;

 private:
  int depth_ = 0;
  std::string top_key_;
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

}  // namespace

// One run of Serve: the output and the worker pools.
class McpServer::Session {
 public:
  Session(const McpServer& server, int out_fd)
      : server_(server), out_(out_fd), tool_pool_(kMaxConcurrentCalls, kMaxWaitingCalls), resource_pool_(1, kMaxWaitingCalls) {}

  void Finish(bool cancelled) {
    tool_pool_.Finish(cancelled);
    resource_pool_.Finish(cancelled);
  }

  void HandleLine(std::string_view line) {
    Json msg;
    MessageSax sax(msg);
    try {
      Json::sax_parse(line, &sax);
    } catch (const std::exception& e) {
      out_.Write(ErrorLine("null", kParseError, common::Cat("Parse error: ", common::WithoutLeadingTag(e.what()))));
      return;
    }
    if (msg.is_array()) {
      out_.Write(ErrorLine("null", kInvalidRequest, "Invalid Request: batches are not supported"));
      return;
    }
    if (!msg.is_object()) {
      out_.Write(ErrorLine("null", kInvalidRequest, "Invalid Request: a message must be a JSON object"));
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
        id = raw.is_number_float() && sax.raw_float_id ? *sax.raw_float_id : raw.dump();
        id_valid = true;
      }
    }

    auto method_it = msg.find("method");
    if (method_it == msg.end()) {
      if (msg.contains("result") || msg.contains("error")) return;  // a response; this server asks nothing
      out_.Write(ErrorLine(id, kInvalidRequest, "Invalid Request: missing method"));
      return;
    }
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") {
      out_.Write(ErrorLine(id, kInvalidRequest, R"(Invalid Request: jsonrpc must be "2.0")"));
      return;
    }
    if (!method_it->is_string()) {
      out_.Write(ErrorLine(id, kInvalidRequest, "Invalid Request: method must be a string"));
      return;
    }
    if (has_id && !id_valid) {
      out_.Write(ErrorLine("null", kInvalidRequest, "Invalid Request: id must be a string or a number"));
      return;
    }
    const std::string method = method_it->get<std::string>();
    Json params;
    if (auto p = msg.find("params"); p != msg.end()) params = *p;
    if (!has_id) return;  // notifications (initialized, cancelled, ...) need no answer
    if (!params.is_null() && !params.is_object()) {
      out_.Write(ErrorLine(id, kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    HandleRequest(id, method, params);
  }

 private:
  static constexpr int kMaxConcurrentCalls = 5;
  static constexpr std::size_t kMaxWaitingCalls = 100;

  void HandleRequest(const std::string& id, const std::string& method, const Json& params) {
    if (method == "initialize") {
      out_.Write(ResultLine(id, Initialize(params)));
    } else if (method == "ping") {
      out_.Write(ResultLine(id, OrderedJson::object()));
    } else if (method == "tools/list") {
      out_.Write(ResultLine(id, server_.ListTools()));
    } else if (method == "tools/call") {
      CallTool(id, params);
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
      out_.Write(ResultLine(id, OrderedJson{{"resources", std::move(list)}}));
    } else if (method == "resources/templates/list") {
      out_.Write(ResultLine(id, OrderedJson{{"resourceTemplates", OrderedJson::array()}}));
    } else if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
      const std::string* uri = StringParam(params, "uri");
      if (uri == nullptr) {
        out_.Write(ErrorLine(id, kInvalidParams, "Invalid params: uri must be a string"));
        return;
      }
      const Resource* resource = FindResource(*uri);
      if (resource == nullptr) {
        out_.Write(ErrorLine(id, kResourceNotFound, "Resource not found", OrderedJson{{"uri", *uri}}));
        return;
      }
      if (method == "resources/read") {
        ReadResource(id, *resource, *uri);
      } else {
        // Nothing changes on its own, so a subscription never fires.
        out_.Write(ResultLine(id, OrderedJson::object()));
      }
    } else {
      out_.Write(ErrorLine(id, kMethodNotFound, common::Cat("Method not found: ", method)));
    }
  }

  OrderedJson Initialize(const Json& params) const {
    std::string version = kProtocolVersions.front();
    if (const std::string* asked = StringParam(params, "protocolVersion")) {
      for (const auto& v : kProtocolVersions) {
        if (v == *asked) version = v;
      }
    }
    OrderedJson result;
    result["protocolVersion"] = version;
    result["capabilities"]["resources"]["subscribe"] = true;
    result["capabilities"]["resources"]["listChanged"] = false;
    result["capabilities"]["tools"]["listChanged"] = true;
    result["serverInfo"]["name"] = server_.name_;
    result["serverInfo"]["version"] = server_.version_;
    return result;
  }

  void CallTool(const std::string& id, const Json& params) {
    const std::string* name = StringParam(params, "name");
    if (name == nullptr) {
      out_.Write(ErrorLine(id, kInvalidParams, "Invalid params: name must be a string"));
      return;
    }
    auto tool = server_.tools_.find(*name);
    if (tool == server_.tools_.end()) {
      out_.Write(ErrorLine(id, kInvalidParams, common::Cat("Unknown tool: ", *name)));
      return;
    }
    Json arguments;
    if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    const ToolHandler* handler = &tool->second.handler;
    bool queued = tool_pool_.TrySubmit([this, id, handler, arguments = std::move(arguments)] {
      ToolResult result;
      try {
        result = (*handler)(arguments);
      } catch (const std::exception& e) {
        result = ToolResult{common::Cat("internal error: ", e.what()), true};
      }
      std::string line = ResultLine(id, ToolResultJson(result));
      if (line.size() > kMaxMessageBytes) {
        line = ResultLine(id, ToolResultJson(ToolResult{
                                  common::Cat("the result is ", line.size(), " bytes, more than the ", kMaxMessageBytes,
                                              " bytes one message may carry; ask for less (a smaller limit or a "
                                              "shorter time range)"),
                                  true}));
      }
      out_.Write(std::move(line));
    });
    if (!queued) out_.Write(ErrorLine(id, kInternalError, "server busy: too many tool calls in progress"));
  }

  void ReadResource(const std::string& id, const Resource& resource, const std::string& uri) {
    bool queued = resource_pool_.TrySubmit([this, id, &resource, uri] {
      common::Result<ResourceContents> contents = common::Fail("no contents");
      try {
        contents = resource.handler(uri);
      } catch (const std::exception& e) {
        contents = common::Fail(common::Cat("internal error: ", e.what()));
      }
      if (!contents) {
        out_.Write(ErrorLine(id, kInternalError, contents.error().message()));
        return;
      }
      OrderedJson item;
      item["uri"] = contents->URI;
      item["mimeType"] = contents->MIMEType;
      item["text"] = contents->Text;
      out_.Write(ResultLine(id, OrderedJson{{"contents", OrderedJson::array({item})}}));
    });
    if (!queued) out_.Write(ErrorLine(id, kInternalError, "server busy: too many resource reads in progress"));
  }

  const Resource* FindResource(const std::string& uri) const {
    for (const auto& r : server_.resources_) {
      if (r.def.URI == uri) return &r;
    }
    return nullptr;
  }

  const McpServer& server_;
  LineWriter out_;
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

common::Status McpServer::Serve(int in_fd, int out_fd, int cancel_fd) {
  Session session(*this, out_fd);
  std::string pending;
  bool cancelled = false;
  std::optional<common::Error> failure;
  char chunk[64 * 1024];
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
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = common::Error(
          common::Cat("read standard input: ", common::ErrnoText(errno)));
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!common::TrimSpace(line).empty()) session.HandleLine(line);
    }
    pending.erase(0, start);
  }
  if (!cancelled && !failure && !common::TrimSpace(pending).empty()) session.HandleLine(pending);
  session.Finish(cancelled || failure.has_value());
  if (cancelled) return common::Fail(kErrCancelled);
  if (failure) return common::Fail(*failure);
  return common::Ok();
}

}  // namespace skerrywick::mcp
