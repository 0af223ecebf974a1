// The JSON reader shared by every document the tool reads (receipts, OCI
// index and layout documents, manifests, Docker config files, token
// responses, registry error bodies and credential-helper output), and the
// writer of every document it writes.
//
// Reading has two steps. Scan checks the syntax of the input in one of two
// modes and returns the text of the value; a Decoder then walks that value and
// stores what the caller asks for in plain records. A type mismatch does not
// stop a Decoder: it is recorded, the offending value is skipped and decoding
// goes on; the first mismatch is the decoding's error. Neither step recurses
// on the input's nesting, so no input can exhaust the stack.
//
// Writing goes through WriteObject: its callback receives an ObjectWriter,
// whose calls add members in order; a nested object or array is written by
// a callback of its own, so every container is closed when its callback
// returns, keys are written only in objects and every member has one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace image::json {

/// Nesting of arrays and objects deeper than this is a syntax error.
inline constexpr int kMaxDepth = 10000;

enum class Mode {
  /// Exactly one value with only white space around it. Empty or truncated
  /// input fails with "unexpected end of JSON input".
  kWholeDocument,
  /// The first value of a stream; bytes after it are never examined. Empty
  /// input (or white space only) fails with "EOF", input ending inside the
  /// value with "unexpected EOF".
  kFirstValue,
};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

/// Checks the syntax of `input` in `mode` and returns the text of its (first)
/// value, without surrounding white space. The error's text is the reader's
/// syntax message ("invalid character 'x' looking for beginning of value",
/// "unexpected end of JSON input", "EOF", "unexpected EOF", ...).
Result<std::string_view> Scan(std::string_view input, Mode mode);

/// What a Decoder read method found.
enum class Got {
  kValue,     // the value had the wanted type and was stored
  kNull,      // the value was null; nothing was stored
  kMismatch,  // another type; recorded as a mismatch, nothing stored
};

/// Walks one value that Scan accepted. Each Read method consumes exactly one
/// value at the cursor. The path used in mismatch messages is maintained by
/// ReadObject (the matched field names, joined with ".").
class Decoder {
 public:
  /// `value` must be text that Scan returned.
  explicit Decoder(std::string_view value);

  /// Type of the value at the cursor.
  Type Peek() const;

  /// Consumes the value at the cursor and returns its raw text.
  std::string_view Raw();

  /// Consumes the value at the cursor without storing it.
  void Skip();

  /// Strings: escapes decoded, surrogate pairs joined, lone surrogates and
  /// invalid UTF-8 bytes replaced by U+FFFD. null leaves `out` unchanged.
  Got ReadString(std::string& out);
  Got ReadBool(bool& out);
  /// Integers written without fraction or exponent that fit in 64 bits;
  /// "-0" is 0. Anything else (2.0, 2e0, "2", out of range) is a mismatch.
  Got ReadInt64(int64_t& out);
  Got ReadUint64(uint64_t& out);

  /// Calls `element` once per array element, with the cursor on it; the
  /// callback must consume that element (with a Read method or Skip). A
  /// callback that consumes nothing gets the element skipped for it.
  /// Callers usually clear their list first: null and an array both replace.
  Got ReadArray(const std::function<void()>& element);

  /// Matches each member's key against `names`: first exactly, then under
  /// Unicode simple case folding (EqualFold of text.h); in each step the
  /// first name that matches wins. For a match, calls `field(index)` with the
  /// cursor on the member's value (which the callback must consume, as for
  /// ReadArray); members that match nothing are skipped. Duplicate keys are
  /// handled in document order.
  Got ReadObject(std::span<const std::string_view> names,
                 const std::function<void(size_t)>& field);

  /// Calls `member(key)` for every member, keys decoded, in document order;
  /// the callback must consume the value. For documents keyed by data (maps).
  Got ReadMap(const std::function<void(const std::string& key)>& member);

  /// The first type mismatch so far, as
  /// "json: cannot unmarshal <found> into <where> of type <wanted>".
  const std::optional<Error>& mismatch() const { return mismatch_; }

 private:
  // Records a mismatch of the current path, found as `found` but wanted as
  // `wanted`, unless one is already recorded.
  void RecordMismatch(std::string_view found, std::string_view wanted);
  // Moves the cursor past white space and returns the byte there (0 at the end).
  char SkipSpace();
  // Records a mismatch for the value at the cursor, wanted as `wanted`, and
  // skips that value.
  Got Mismatch(std::string_view wanted);
  // Shared body of ReadInt64 and ReadUint64.
  template <class Int>
  Got ReadInteger(Int& out, std::string_view wanted);
  // With the cursor on a string, returns the raw text between its quotes and
  // moves past it.
  std::string_view TakeStringBody();
  // With the cursor on an object member, returns the raw text of its key
  // (as TakeStringBody) and moves to its value.
  std::string_view TakeKey();
  // Shared walk of ReadArray, ReadObject and ReadMap: null gives kNull and a
  // value not of `type` (kArray or kObject) a mismatch wanted as `wanted`;
  // otherwise calls `item` once per element or member, with the cursor at its
  // start, and moves past the separator after it.
  template <class Item>
  Got ReadItems(Type type, std::string_view wanted, const Item& item);
  // Calls `read` with the cursor on a value and skips that value if `read`
  // consumed nothing.
  template <class Read>
  void ReadValueWith(const Read& read);

  std::string_view text_;
  size_t pos_ = 0;
  // Names of the fields being decoded, outermost first; each points into the
  // caller's `names` of an active ReadObject call.
  std::vector<std::string_view> path_;
  std::optional<Error> mismatch_;
};

/// Whether `s` holds nothing but JSON white space (blank, tab, line feed,
/// carriage return); true for "".
bool IsWhiteSpaceOnly(std::string_view s);

/// Scans `input` in `mode`, runs `decode` on a Decoder positioned at the
/// value, and returns the syntax error or else the first type mismatch.
Result<void> Decode(std::string_view input, Mode mode,
                    const std::function<void(Decoder&)>& decode);

/// Appends `s` as a JSON string: quotes; \" and \\; \b \t \n \f \r for those
/// controls; other bytes below 0x20 and < > & as \u00XX; each byte of invalid
/// UTF-8 as \ufffd; U+2028 and U+2029 as \u2028 and \u2029; everything else
/// unchanged.
void AppendString(std::string& out, std::string_view s);

/// How WriteObject lays out the document.
enum class Style {
  /// No white space at all: {"a":[1,2],"b":{}}
  kCompact,
  /// Each member and array element on a line of its own, indented by two
  /// blanks per level of nesting, members as "key": value; an empty object
  /// or array stays "{}" or "[]" on the line it begins.
  kIndented,
};

class ArrayWriter;
class Output;  // the document being written and its style (json.cpp)

/// Adds the members of one object, in the order of the calls. An
/// ObjectWriter is handed to a callback (of WriteObject, Object or
/// ArrayWriter::Object) and is used only there, and not while a callback it
/// started for a nested value runs: the object is closed when its callback
/// returns. Keys and strings are escaped as AppendString escapes them.
class ObjectWriter {
 public:
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void String(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  void Uint(std::string_view key, uint64_t value);
  void Bool(std::string_view key, bool value);
  void Null(std::string_view key);
  /// `encoded` is one value already in JSON; it is written unchanged, also
  /// in the indented style.
  void Raw(std::string_view key, std::string_view encoded);
  /// A nested object whose members `members` adds.
  void Object(std::string_view key, const std::function<void(ObjectWriter&)>& members);
  /// A nested array whose elements `elements` adds.
  void Array(std::string_view key, const std::function<void(ArrayWriter&)>& elements);

 private:
  friend class Output;
  ObjectWriter(Output& out, int depth) : out_(out), depth_(depth) {}
  // Starts the next member: its separator, line break and key.
  void Key(std::string_view key);

  Output& out_;
  int depth_;  // of this object; the top-level object is at 0
  bool empty_ = true;
};

/// Adds the elements of one array, in the order of the calls; handed to a
/// callback and used by the same rules as ObjectWriter.
class ArrayWriter {
 public:
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Bool(bool value);
  void Null();
  /// As ObjectWriter::Raw.
  void Raw(std::string_view encoded);
  void Object(const std::function<void(ObjectWriter&)>& members);
  void Array(const std::function<void(ArrayWriter&)>& elements);

 private:
  friend class Output;
  ArrayWriter(Output& out, int depth) : out_(out), depth_(depth) {}
  // Starts the next element: its separator and line break.
  void Next();

  Output& out_;
  int depth_;
  bool empty_ = true;
};

/// The JSON text of one object in `style`, whose members `members` adds.
/// Nothing follows the closing brace (no line feed). Cannot fail.
std::string WriteObject(Style style, const std::function<void(ObjectWriter&)>& members);

}  // namespace image::json
