// Lines of pulled logs: cutting a byte stream into limited lines, and the
// body and severity of a structured (JSON) log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skerrywick::pull {

// The longest part of one line that is kept (line feed included).
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Cuts pieces of a byte stream into lines. Of a longer line only the first
// kMaxLineBytes bytes are kept; the rest is read and discarded.
class LineAssembler {
 public:
  struct Line {
    std::string_view text;  // the kept bytes, with the line feed unless cut
    std::size_t consumed;   // every byte of the line, line feed included
    bool cut;               // longer than kMaxLineBytes
  };

  // Feeds `data`, calling `fn(const Line&)` for each completed line; `fn`
  // returns false to stop, and then Feed returns false at once (the rest of
  // `data` is dropped, the held part cleared).
  template <typename Fn>
  bool Feed(std::string_view data, Fn&& fn) {
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        Hold(data);
        return true;
      }
      std::string_view piece = data.substr(0, lf + 1);
      data.remove_prefix(lf + 1);
      bool go;
      if (held_consumed_ == 0 && piece.size() <= kMaxLineBytes) {
        go = fn(Line{piece, piece.size(), false});  // straight from the input, no copy
      } else {
        Hold(piece);
        go = fn(Line{held_, held_consumed_, held_consumed_ > kMaxLineBytes});
        Clear();
      }
      if (!go) {
        Clear();
        return false;
      }
    }
    return true;
  }

  // The unfinished last line held so far (its kept part).
  std::string_view partial() const { return held_; }
  std::size_t partial_consumed() const { return held_consumed_; }
  bool partial_cut() const { return held_consumed_ > kMaxLineBytes; }
  void Clear() {
    held_.clear();
    held_consumed_ = 0;
  }

 private:
  void Hold(std::string_view piece) {
    if (held_.size() < kMaxLineBytes) held_.append(piece.substr(0, kMaxLineBytes - held_.size()));
    held_consumed_ += piece.size();
  }

  std::string held_;
  std::size_t held_consumed_ = 0;
};

// The line without its trailing carriage returns and line feeds.
std::string_view TrimLineEnd(std::string_view line);

struct StructuredLine {
  std::string body;
  std::string severity;
};

// A line that, trimmed, begins with "{" and is one JSON object gives its body
// from the first of "message", "msg", "body", "log" holding non-empty text
// (else the whole line) and its severity, lower-cased, from the first of
// "level", "severity", "levelname", "log.level" holding non-empty text (else
// `default_severity`). Any other line is the body, with the default severity.
// Invalid UTF-8 inside the JSON does not stop it from being read.
StructuredLine decodeStructuredLine(std::string_view line, std::string_view default_severity);

}  // namespace skerrywick::pull
