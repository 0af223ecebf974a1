// Lexical path rules: they work on the text alone, never ask the file system
// and never resolve symbolic links.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace image {

/// Joins the texts from the first non-empty one on with "/" and cleans the
/// result; all empty gives "". Cleaning: one "/" for many, "." elements
/// dropped, ".." elements removed with the element before them (kept at the
/// start of a relative path, dropped after the root of an absolute one), no
/// final "/" except for "/" itself, "." for an empty result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

/// The text up to the last "/", cleaned; "." without a "/"; "/" for "/x" and "/".
std::string DirPart(std::string_view path);

/// The last element: final "/"s removed, then the text after the last "/";
/// "" gives "." and a text of only "/" gives "/".
std::string BaseName(std::string_view path);

}  // namespace image
