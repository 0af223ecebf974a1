/*
 * JoinPath glues its parts and DirPart cuts after the last slash; both pass the text to CleanPath,
 * which keeps a stack of elements and rebuilds the path from it. BaseName only trims and cuts, so
 * it leaves "." and ".." as they are.
 */
#include "base/paths.h"

#include <vector>

namespace image {
namespace {

// The cleaning rules of JoinPath.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." must not be removed by the next one: "a/../../b" pops a, keeps the second ".."
      // and gives "../b", while "/../b" gives "/b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  if (elements.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool started = false;
  for (std::string_view part : parts) {
    if (!started && part.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(part);
    started = true;
  }
  if (!started) return "";
  return CleanPath(joined);
}

std::string DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text so that "/x" yields "/"; without it the text would be empty
  // and clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace image
