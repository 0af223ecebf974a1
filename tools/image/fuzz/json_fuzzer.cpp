// The JSON reader: both scanning modes and the Decoder's walk.
//
// Properties:
// - the two modes agree: the first-value mode accepts exactly the inputs
//   whose first value the whole-document mode accepts once the text after it
//   is white space, and both return the same value text;
// - the value text scans on its own to itself;
// - a value walked into a tree (strings decoded, numbers as written) and
//   written again with AppendString is accepted and walks to the same tree;
// - decoded strings are valid UTF-8;
// - ReadInt64 and ReadUint64 accept exactly the integers written without
//   fraction or exponent that fit the type;
// - ReadObject picks, for each key, the first name equal to it, else the
//   first equal under simple case folding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace image::fuzzing {
namespace {

// Deeper values are kept as their raw text, so that the walk's recursion
// stays small whatever the input's nesting.
constexpr int kTreeDepth = 64;

struct Node {
  json::Type type = json::Type::kNull;
  bool raw = false;  // `text` holds the value's raw text, not walked
  std::string text;  // decoded string, number as written, "true"/"false"
  std::vector<std::pair<std::string, Node>> items;  // keys empty in arrays

  bool operator==(const Node&) const = default;
};

// Whether `raw` is an integer written without fraction or exponent that
// fits in [min, max] (min <= 0 < max), by plain arithmetic.
bool IsPlainInteger(std::string_view raw, __int128 min, __int128 max, __int128& value) {
  bool negative = false;
  if (!raw.empty() && raw[0] == '-') {
    negative = true;
    raw.remove_prefix(1);
  }
  if (raw.empty()) return false;
  __int128 v = 0;
  for (char c : raw) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > max + 1) return false;  // stays far below overflow of __int128
  }
  if (negative) v = -v;
  if (v < min || v > max) return false;
  value = v;
  return true;
}

void CheckIntegers(const json::Decoder& at, std::string_view raw) {
  __int128 expected = 0;
  {
    json::Decoder d = at;
    int64_t value = 0;
    const json::Got got = d.ReadInt64(value);
    const bool fits = IsPlainInteger(raw, INT64_MIN, INT64_MAX, expected);
    Check(got == (fits ? json::Got::kValue : json::Got::kMismatch), "ReadInt64 accepts exactly int64 integers", raw);
    if (fits) Check(value == static_cast<int64_t>(expected), "ReadInt64 value", raw);
    Check(fits == !d.mismatch().has_value(), "ReadInt64 records a mismatch exactly when it refuses", raw);
  }
  {
    json::Decoder d = at;
    uint64_t value = 0;
    const json::Got got = d.ReadUint64(value);
    const bool fits = !raw.starts_with('-') && IsPlainInteger(raw, 0, UINT64_MAX, expected);
    Check(got == (fits ? json::Got::kValue : json::Got::kMismatch), "ReadUint64 accepts exactly uint64 integers", raw);
    if (fits) Check(value == static_cast<uint64_t>(expected), "ReadUint64 value", raw);
  }
}

Node Walk(json::Decoder& d, int depth) {
  Node node;
  node.type = d.Peek();
  if (depth >= kTreeDepth) {
    node.raw = true;
    node.text = std::string(d.Raw());
    return node;
  }
  switch (node.type) {
    case json::Type::kNull: {
      std::string s = "unchanged";
      Check(d.ReadString(s) == json::Got::kNull && s == "unchanged", "null reads as null and stores nothing");
      break;
    }
    case json::Type::kBool: {
      bool b = false;
      Check(d.ReadBool(b) == json::Got::kValue, "a boolean reads as one");
      node.text = b ? "true" : "false";
      break;
    }
    case json::Type::kNumber: {
      json::Decoder copy = d;
      node.text = std::string(copy.Raw());
      CheckIntegers(d, node.text);
      d = copy;
      break;
    }
    case json::Type::kString:
      Check(d.ReadString(node.text) == json::Got::kValue, "a string reads as one");
      Check(IsValidUtf8(node.text), "decoded strings are valid UTF-8", node.text);
      break;
    case json::Type::kArray:
      Check(d.ReadArray([&] { node.items.emplace_back(std::string(), Walk(d, depth + 1)); }) == json::Got::kValue,
            "an array reads as one");
      break;
    case json::Type::kObject:
      Check(d.ReadMap([&](const std::string& key) { node.items.emplace_back(key, Walk(d, depth + 1)); }) ==
                json::Got::kValue,
            "an object reads as one");
      break;
  }
  return node;
}

void Write(const Node& node, std::string& out) {
  if (node.raw) {
    out += node.text;
    return;
  }
  switch (node.type) {
    case json::Type::kNull: out += "null"; return;
    case json::Type::kBool:
    case json::Type::kNumber: out += node.text; return;
    case json::Type::kString: json::AppendString(out, node.text); return;
    case json::Type::kArray:
    case json::Type::kObject: break;
  }
  const bool object = node.type == json::Type::kObject;
  out += object ? '{' : '[';
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (i > 0) out += ',';
    if (object) {
      json::AppendString(out, node.items[i].first);
      out += ':';
    }
    Write(node.items[i].second, out);
  }
  out += object ? '}' : ']';
}

Node WalkValue(std::string_view value) {
  json::Decoder d(value);
  Node tree = Walk(d, 0);
  Check(!d.mismatch().has_value(), "reading each value by its own type records no mismatch", value);
  return tree;
}

// ReadObject against the keys the tree holds.
void CheckObjectMatching(std::string_view value, const Node& tree) {
  static constexpr std::string_view kNames[] = {"mediaType", "MEDIATYPE", "k", "s", "os.version", "\xC5\xBF"};
  std::vector<size_t> expected;
  for (const auto& [key, item] : tree.items) {
    size_t index = std::size(kNames);
    for (size_t i = 0; i < std::size(kNames) && index == std::size(kNames); ++i) {
      if (kNames[i] == key) index = i;
    }
    for (size_t i = 0; i < std::size(kNames) && index == std::size(kNames); ++i) {
      if (EqualFold(kNames[i], key)) index = i;
    }
    if (index < std::size(kNames)) expected.push_back(index);
  }
  std::vector<size_t> got;
  json::Decoder d(value);
  d.ReadObject(kNames, [&](size_t i) {
    got.push_back(i);
    d.Skip();
  });
  Check(got == expected, "ReadObject matches keys exactly first, then by case folding", value);
}

void Run(std::string_view input) {
  const Result<std::string_view> whole = json::Scan(input, json::Mode::kWholeDocument);
  const Result<std::string_view> first = json::Scan(input, json::Mode::kFirstValue);
  if (!first) {
    Check(!whole, "the whole-document mode refuses what the first-value mode refuses", first.error().message);
    if (first.error().message == "EOF") {
      Check(json::IsWhiteSpaceOnly(input), "EOF only for blank input");
      Check(whole.error().message == "unexpected end of JSON input", "blank input in the whole-document mode");
    }
    return;
  }
  const size_t start = static_cast<size_t>(first->data() - input.data());
  Check(start + first->size() <= input.size(), "the first value lies inside the input");
  Check(json::IsWhiteSpaceOnly(input.substr(0, start)), "only white space precedes the first value");
  const bool rest_blank = json::IsWhiteSpaceOnly(input.substr(start + first->size()));
  Check(whole.has_value() == rest_blank, "the whole-document mode accepts exactly a first value followed by blanks",
        whole ? std::string_view() : std::string_view(whole.error().message));
  if (whole) {
    Check(whole->data() == first->data() && whole->size() == first->size(), "both modes return the same value");
  }
  const Result<std::string_view> alone = json::Scan(*first, json::Mode::kWholeDocument);
  Check(alone && alone->data() == first->data() && alone->size() == first->size(),
        "the value text scans to itself");

  const Node tree = WalkValue(*first);
  std::string written;
  Write(tree, written);
  const Result<std::string_view> rescanned = json::Scan(written, json::Mode::kWholeDocument);
  Check(rescanned && rescanned->size() == written.size(), "the written tree is one JSON document", written);
  const Node again = WalkValue(written);
  Check(again == tree, "the written tree reads back to the same tree", written);
  if (tree.type == json::Type::kObject && !tree.raw) CheckObjectMatching(*first, tree);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
