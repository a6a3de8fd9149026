/*
 * Rewrites slash-separated paths purely as text. CleanPath splits on '/', drops empty and "."
 * elements, lets ".." cancel the element before it, and joins the rest again; JoinPath and DirOf
 * first build a raw path and then pass it to CleanPath, so all three return the same form.
 */
#include "common/path.h"

#include <vector>

namespace skerrywick::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Example: for "a/../../b" the first ".." pops "a", and the second finds nothing to cancel,
      // so it is kept. The result is "../b". A ".." that is already kept is never popped, so
      // "../.." stays as it is.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(out[k]);
  }
  // When every element of a rooted path vanishes, the result is still "/", so "/.." gives "/".
  // Only a relative path falls back to ".".
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the substring so that "/x" cleans to "/" and not to "."; "a/b/c" gives
  // "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace skerrywick::common
