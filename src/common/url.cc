/*
 * Parses URL references into the URL struct and writes them back out. ParseURL removes parts from
 * the text in a fixed order: the fragment at the first '#', then the scheme and the query at the
 * first '?'. What is left is either an opaque rest or an optional "//" authority, which goes to
 * ParseAuthority, followed by the path; the percent escapes of each raw part are checked.
 * URL::String reverses this by passing each raw part through Escape with the character class of
 * its position.
 */
#include "common/url.h"

#include "common/strings.h"

namespace skerrywick::common {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Where a character may stand unescaped.
enum class Part { kPath, kQuery, kUserinfo };

// Unreserved and sub-delimiter characters are allowed in every part. The parts differ only in the
// extra delimiters each admits, and only the query class, which String also uses for fragments,
// keeps '?'.
bool AllowedIn(char c, Part part) {
  if (IsUnreserved(c) || IsSubDelim(c)) return true;
  switch (part) {
    case Part::kPath:
      return c == ':' || c == '@' || c == '/';
    case Part::kQuery:
      return c == ':' || c == '@' || c == '/' || c == '?';
    case Part::kUserinfo:
      return c == ':';
  }
  return false;
}

// Checks the percent escapes of a raw part; the first malformed one is the
// error.
Status CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it. For "a%4", i + 2 equals the size, so it fails and
    // quotes "%4"; for "%4G", the last character is not hex.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Fail(Cat("invalid URL escape ", Quote(bad)));
    }
    i += 2;
  }
  return {};
}

// The raw part with every character that may not stand there escaped; valid
// escapes stay as they are.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A well-formed escape is copied whole. A lone or malformed '%' falls to the last branch and
    // becomes "%25", so the output holds only well-formed escapes.
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (c != '%' && AllowedIn(c, part)) {
      out.push_back(c);
    } else {
      // Every other byte, including each byte of a non-ASCII UTF-8 sequence, becomes '%' and two
      // upper-case hex digits; a blank (0x20) becomes "%20".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Status ParseAuthority(std::string_view auth, URL& u) {
  // The last '@' splits the userinfo from the host, so in "a@b@host" the userinfo is "a@b". It is
  // stored raw, and only its escapes are checked.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    if (auto st = CheckEscapes(u.userinfo); !st) return st;
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::string_view port;
  bool has_port = false;
  // For a bracketed IPv6 literal, the host is what lies between '[' and the first ']'. Anything
  // after that must be ':' and a port, so "[::1]x" fails.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Cat("invalid port ", Quote(rest), " after host"));
      port = rest.substr(1);
      has_port = true;
    }
    for (char c : host) {
      if (!IsHex(c) && c != ':' && c != '.' && c != '%' && !IsUnreserved(c)) {
        return Fail(Cat("invalid character ", Quote(std::string(1, c)), " in host name"));
      }
    }
    u.ipv6 = true;
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    for (char c : port) {
      if (!IsDigit(c)) return Fail(Cat("invalid port ", Quote(Cat(":", port)), " after host"));
    }
  }
  if (!u.ipv6) {
    for (char c : host) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') {
        return Fail(Cat("invalid character ", Quote(std::string(1, c)), " in host name"));
      }
    }
    if (auto st = CheckEscapes(host); !st) return st;
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return {};
}

}  // namespace

std::string URL::HostPort() const {
  std::string out = ipv6 ? Cat("[", host, "]") : host;
  if (!port.empty()) out += Cat(":", port);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += Cat(AsciiLower(scheme), ":");
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out += Cat(Escape(userinfo, Part::kUserinfo), "@");
      out += HostPort();
    }
    // A path without a leading '/' would run into the host, so one is inserted when there is a
    // host: host "h" with path "p" gives "//h/p".
    if (!path.empty() && path.front() != '/' && !host.empty()) out.push_back('/');
    out += Escape(path, Part::kPath);
  }
  if (has_query) out += Cat("?", Escape(query, Part::kQuery));
  if (has_fragment) out += Cat("#", Escape(fragment, Part::kQuery));
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& reason) { return Fail(Cat("parse ", Quote(text), ": ", reason)); };
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    if (auto st = CheckEscapes(u.fragment); !st) return fail(st.error().message());
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
    if (auto st = CheckEscapes(u.query); !st) return fail(st.error().message());
  }
  // With a scheme and no leading '/', as in "mailto:a@b", the rest is stored as opaque and gets no
  // authority or path parsing.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds a colon is refused: "1a:b" fails, while
    // "./1a:b" passes because its first segment is ".".
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto st = ParseAuthority(auth, u); !st) return fail(st.error().message());
  }
  if (auto st = CheckEscapes(rest); !st) return fail(st.error().message());
  u.path = std::string(rest);
  return u;
}

}  // namespace skerrywick::common
