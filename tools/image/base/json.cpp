#include "base/json.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace image::json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpaceAt(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// With s[i] the opening quote of a string that Scan accepted, returns the
// index just past its closing quote (s.size() if there is none).
size_t StringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (++i; i < n; ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') ++i;
  }
  return n;
}

// Bytes that end a number or a literal in text that Scan accepted.
bool EndsScalar(char c) { return IsJsonSpace(c) || c == ',' || c == ':' || c == ']' || c == '}'; }

// The four hex digits at s[i..i+4) as a number, or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t r = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Appends the decoded form of a string literal's body (the text between its
// quotes).
void AppendDecoded(std::string& out, std::string_view body) {
  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && body[j] != '\\' && static_cast<unsigned char>(body[j]) < 0x80) ++j;
    out.append(body, i, j - i);
    i = j;
    if (i == n) break;
    if (body[i] != '\\') {
      const DecodedRune d = DecodeRune(body.substr(i));
      if (d.valid) {
        out.append(body, i, d.size);
        i += d.size;
      } else {
        out += kReplacement;
        ++i;
      }
      continue;
    }
    if (i + 1 >= n) {  // not from Scan: keep the stray backslash
      out += '\\';
      break;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const int32_t r = Hex4(body, i);
        if (r < 0) {
          out += kReplacement;
          break;
        }
        i += 4;
        if (r < 0xD800 || r >= 0xE000) {
          AppendRune(out, static_cast<char32_t>(r));
          break;
        }
        // A high surrogate joins with an immediately following low one;
        // any other surrogate stands alone and is replaced.
        if (r < 0xDC00 && i + 6 <= n && body[i] == '\\' && body[i + 1] == 'u') {
          const int32_t low = Hex4(body, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)));
            i += 6;
            break;
          }
        }
        out += kReplacement;
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
}

std::unexpected<Error> SyntaxError(unsigned char c, std::string_view context) {
  std::string message = "invalid character ";
  message += QuoteByte(c);
  message += ' ';
  message += context;
  return Fail(std::move(message));
}

// The syntax checker. It walks the input once, keeping the open arrays and
// objects on an explicit stack; every token is scanned by a loop, so no input
// nests the checker's own calls. The walk alternates two steps: at the
// beginning of a value (BeginValue) and just after one (ContinueAfterValue).
class Scanner {
 public:
  Scanner(std::string_view in, Mode mode) : in_(in), mode_(mode) {}

  Result<std::string_view> Run() {
    const size_t start = SkipSpaceAt(in_, 0);
    if (start == in_.size()) return Fail(mode_ == Mode::kFirstValue ? "EOF" : "unexpected end of JSON input");
    Next next{start, true};
    while (next.value_begins || !stack_.empty()) {
      Result<Next> step = next.value_begins ? BeginValue(next.index) : ContinueAfterValue(next.index);
      if (!step) return std::unexpected(std::move(step.error()));
      next = *step;
    }
    return EndDocument(start, next.index);
  }

 private:
  // Where the walk goes on.
  struct Next {
    size_t index;
    bool value_begins;  // a value begins at in_[index]; else one ended just before it
  };

  // A value begins at in_[i]: opens an array or object, or scans a string,
  // literal or number.
  Result<Next> BeginValue(size_t i) {
    switch (in_[i]) {
      case '{':
      case '[': return OpenContainer(i);
      case '"': return EndScalar(String(i));
      case 't':
      case 'f':
      case 'n': return EndScalar(Literal(i));
      default:
        if (in_[i] != '-' && !IsDigit(in_[i])) return SyntaxError(in_[i], "looking for beginning of value");
        return EndScalar(Number(i));
    }
  }

  // The scalar whose scan gave `end` ended there.
  static Result<Next> EndScalar(Result<size_t> end) {
    if (!end) return std::unexpected(std::move(end.error()));
    return Next{*end, false};
  }

  // Opens the array or object at in_[i]. An empty one ends at once; in
  // another one, the first element (or first member's value) begins.
  Result<Next> OpenContainer(size_t i) {
    const size_t n = in_.size();
    const bool object = in_[i] == '{';
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
    stack_.push_back(object);
    i = SkipSpaceAt(in_, i + 1);
    if (i == n) return EndInValue();
    if (in_[i] == (object ? '}' : ']')) {
      stack_.pop_back();
      return Next{i + 1, false};
    }
    if (!object) return Next{i, true};
    Result<size_t> member = Member(i);
    if (!member) return std::unexpected(std::move(member.error()));
    return Next{*member, true};
  }

  // A value ended just before in_[i] inside the innermost open container:
  // after a separator the next element (or member's value) begins, or the
  // container closes and so ends.
  Result<Next> ContinueAfterValue(size_t i) {
    const size_t n = in_.size();
    i = SkipSpaceAt(in_, i);
    if (i == n) return EndInValue();
    const char c = in_[i];
    const bool object = stack_.back();
    if (c == ',') {
      if (object) {
        Result<size_t> member = Member(i + 1);
        if (!member) return std::unexpected(std::move(member.error()));
        return Next{*member, true};
      }
      i = SkipSpaceAt(in_, i + 1);
      if (i == n) return EndInValue();
      return Next{i, true};
    }
    if (c == (object ? '}' : ']')) {
      stack_.pop_back();
      return Next{i + 1, false};
    }
    return SyntaxError(c, object ? "after object key:value pair" : "after array element");
  }

  // The top-level value at in_[start..end); a whole document allows only
  // white space after it.
  Result<std::string_view> EndDocument(size_t start, size_t end) const {
    if (mode_ == Mode::kWholeDocument) {
      const size_t i = SkipSpaceAt(in_, end);
      if (i < in_.size()) return SyntaxError(in_[i], "after top-level value");
    }
    return in_.substr(start, end - start);
  }

  // The input ended inside the value, at a point where a blank would have
  // been acceptable.
  std::unexpected<Error> EndInValue() const {
    return Fail(mode_ == Mode::kFirstValue ? "unexpected EOF" : "unexpected end of JSON input");
  }

  // The input ended inside a token that a blank cannot continue.
  std::unexpected<Error> EndInToken(std::string_view context) const {
    if (mode_ == Mode::kFirstValue) return Fail("unexpected EOF");
    return SyntaxError(' ', context);
  }

  // From just after "{" or ",", scans white space, a key string, white space,
  // ":" and white space; returns the index where the member's value begins.
  Result<size_t> Member(size_t i) const {
    const size_t n = in_.size();
    i = SkipSpaceAt(in_, i);
    if (i == n) return EndInValue();
    if (in_[i] != '"') return SyntaxError(in_[i], "looking for beginning of object key string");
    Result<size_t> end = String(i);
    if (!end) return end;
    i = SkipSpaceAt(in_, *end);
    if (i == n) return EndInValue();
    if (in_[i] != ':') return SyntaxError(in_[i], "after object key");
    i = SkipSpaceAt(in_, i + 1);
    if (i == n) return EndInValue();
    return i;
  }

  // Scans the string whose opening quote is at in_[i]; returns the index past
  // its closing quote.
  Result<size_t> String(size_t i) const {
    const size_t n = in_.size();
    for (++i; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(in_[i]);
      if (c == '"') return i + 1;
      if (c < 0x20) return SyntaxError(c, "in string literal");
      if (c != '\\') continue;
      if (++i == n) return EndInToken("in string escape code");
      switch (in_[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (++i == n) return EndInToken("in \\u hexadecimal character escape");
            if (HexValue(in_[i]) < 0) return SyntaxError(in_[i], "in \\u hexadecimal character escape");
          }
          break;
        default:
          return SyntaxError(in_[i], "in string escape code");
      }
    }
    return EndInValue();
  }

  // Scans true, false or null starting at in_[i].
  Result<size_t> Literal(size_t i) const {
    const std::string_view word = in_[i] == 't' ? "true" : in_[i] == 'f' ? "false" : "null";
    for (size_t k = 1; k < word.size(); ++k) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      if (i + k == in_.size()) {
        if (mode_ == Mode::kFirstValue) return Fail("unexpected EOF");
        return SyntaxError(' ', context);
      }
      if (in_[i + k] != word[k]) return SyntaxError(in_[i + k], context);
    }
    return i + word.size();
  }

  // Scans a number starting at in_[i] (a minus sign or a digit); it ends at
  // the first byte that cannot continue it.
  Result<size_t> Number(size_t i) const {
    const size_t n = in_.size();
    if (in_[i] == '-') {
      if (++i == n) return EndInToken("in numeric literal");
      if (!IsDigit(in_[i])) return SyntaxError(in_[i], "in numeric literal");
    }
    if (in_[i] == '0') {
      ++i;
    } else {
      while (i < n && IsDigit(in_[i])) ++i;
    }
    if (i < n && in_[i] == '.') {
      if (++i == n) return EndInToken("after decimal point in numeric literal");
      if (!IsDigit(in_[i])) return SyntaxError(in_[i], "after decimal point in numeric literal");
      while (i < n && IsDigit(in_[i])) ++i;
    }
    if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
      ++i;
      if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
      if (i == n) return EndInToken("in exponent of numeric literal");
      if (!IsDigit(in_[i])) return SyntaxError(in_[i], "in exponent of numeric literal");
      while (i < n && IsDigit(in_[i])) ++i;
    }
    return i;
  }

  std::string_view in_;
  Mode mode_;
  std::vector<bool> stack_;  // one entry per open container: true for an object
};

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Keys need decoding only when they hold an escape or a non-ASCII byte.
bool NeedsDecoding(std::string_view body) {
  return std::any_of(body.begin(), body.end(),
                     [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

bool IsWhiteSpaceOnly(std::string_view s) { return SkipSpaceAt(s, 0) == s.size(); }

Result<std::string_view> Scan(std::string_view input, Mode mode) { return Scanner(input, mode).Run(); }

Decoder::Decoder(std::string_view value) : text_(value) {}

char Decoder::SkipSpace() {
  pos_ = SkipSpaceAt(text_, pos_);
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

Type Decoder::Peek() const {
  const size_t i = SkipSpaceAt(text_, pos_);
  if (i >= text_.size()) return Type::kNull;
  switch (text_[i]) {
    case '{': return Type::kObject;
    case '[': return Type::kArray;
    case '"': return Type::kString;
    case 't':
    case 'f': return Type::kBool;
    case 'n': return Type::kNull;
    default: return Type::kNumber;
  }
}

void Decoder::Skip() {
  const size_t n = text_.size();
  size_t depth = 0;
  SkipSpace();
  while (pos_ < n) {
    const char c = text_[pos_];
    switch (c) {
      case '{':
      case '[':
        ++depth;
        ++pos_;
        break;
      case '}':
      case ']':
        if (depth == 0) return;  // no value at the cursor
        ++pos_;
        if (--depth == 0) return;
        break;
      case '"':
        pos_ = StringEnd(text_, pos_);
        if (depth == 0) return;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (depth == 0) return;
        ++pos_;
        break;
      default:
        while (pos_ < n && !EndsScalar(text_[pos_])) ++pos_;
        if (depth == 0) return;
        break;
    }
  }
}

std::string_view Decoder::Raw() {
  SkipSpace();
  const size_t start = pos_;
  Skip();
  return text_.substr(start, pos_ - start);
}

std::string_view Decoder::TakeStringBody() {
  if (pos_ >= text_.size()) return {};
  const size_t start = pos_;
  pos_ = StringEnd(text_, pos_);
  const size_t end = pos_ > start + 1 && text_[pos_ - 1] == '"' ? pos_ - 1 : pos_;
  return text_.substr(start + 1, end - start - 1);
}

Got Decoder::Mismatch(std::string_view wanted) {
  RecordMismatch(TypeName(Peek()), wanted);
  Skip();
  return Got::kMismatch;
}

void Decoder::RecordMismatch(std::string_view found, std::string_view wanted) {
  if (mismatch_) return;
  std::string message = "json: cannot unmarshal ";
  message += found;
  if (path_.empty()) {
    message += " into value";
  } else {
    message += " into field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) message += '.';
      message += path_[i];
    }
  }
  message += " of type ";
  message += wanted;
  mismatch_ = MakeError(std::move(message));
}

Got Decoder::ReadString(std::string& out) {
  switch (Peek()) {
    case Type::kNull:
      Skip();
      return Got::kNull;
    case Type::kString: {
      SkipSpace();
      const std::string_view body = TakeStringBody();
      out.clear();
      AppendDecoded(out, body);
      return Got::kValue;
    }
    default:
      return Mismatch("string");
  }
}

Got Decoder::ReadBool(bool& out) {
  switch (Peek()) {
    case Type::kNull:
      Skip();
      return Got::kNull;
    case Type::kBool:
      out = SkipSpace() == 't';
      Skip();
      return Got::kValue;
    default:
      return Mismatch("bool");
  }
}

template <class Int>
Got Decoder::ReadInteger(Int& out, std::string_view wanted) {
  switch (Peek()) {
    case Type::kNull:
      Skip();
      return Got::kNull;
    case Type::kNumber: {
      const std::string_view raw = Raw();
      Int value = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        RecordMismatch("number " + std::string(raw), wanted);
        return Got::kMismatch;
      }
      out = value;
      return Got::kValue;
    }
    default:
      return Mismatch(wanted);
  }
}

Got Decoder::ReadInt64(int64_t& out) { return ReadInteger(out, "int64"); }

Got Decoder::ReadUint64(uint64_t& out) { return ReadInteger(out, "uint64"); }

std::string_view Decoder::TakeKey() {
  const std::string_view key = TakeStringBody();
  if (SkipSpace() == ':') ++pos_;
  SkipSpace();
  return key;
}

template <class Item>
Got Decoder::ReadItems(Type type, std::string_view wanted, const Item& item) {
  const Type found = Peek();
  if (found == Type::kNull) {
    Skip();
    return Got::kNull;
  }
  if (found != type) return Mismatch(wanted);
  const char close = type == Type::kArray ? ']' : '}';
  SkipSpace();
  ++pos_;  // [ or {
  if (SkipSpace() == close) {
    ++pos_;
    return Got::kValue;
  }
  while (pos_ < text_.size()) {
    item();
    const char c = SkipSpace();
    if (c != '\0') ++pos_;
    if (c != ',') break;  // ] or }
    SkipSpace();
  }
  return Got::kValue;
}

template <class Read>
void Decoder::ReadValueWith(const Read& read) {
  const size_t before = pos_;
  read();
  if (pos_ == before) Skip();
}

Got Decoder::ReadArray(const std::function<void()>& element) {
  return ReadItems(Type::kArray, "array", [&] { ReadValueWith(element); });
}

Got Decoder::ReadObject(std::span<const std::string_view> names, const std::function<void(size_t)>& field) {
  std::string decoded;
  return ReadItems(Type::kObject, "object", [&] {
    std::string_view key = TakeKey();
    if (NeedsDecoding(key)) {
      decoded.clear();
      AppendDecoded(decoded, key);
      key = decoded;
    }
    size_t index = names.size();
    for (size_t i = 0; i < names.size() && index == names.size(); ++i) {
      if (names[i] == key) index = i;
    }
    for (size_t i = 0; i < names.size() && index == names.size(); ++i) {
      if (EqualFold(names[i], key)) index = i;
    }
    if (index < names.size()) {
      path_.push_back(names[index]);
      ReadValueWith([&] { field(index); });
      path_.pop_back();
    } else {
      Skip();
    }
  });
}

Got Decoder::ReadMap(const std::function<void(const std::string& key)>& member) {
  std::string key;
  return ReadItems(Type::kObject, "object", [&] {
    key.clear();
    AppendDecoded(key, TakeKey());
    ReadValueWith([&] { member(key); });
  });
}

Result<void> Decode(std::string_view input, Mode mode, const std::function<void(Decoder&)>& decode) {
  Result<std::string_view> value = Scan(input, mode);
  if (!value) return std::unexpected(std::move(value.error()));
  Decoder decoder(*value);
  decode(decoder);
  if (decoder.mismatch()) return Fail(*decoder.mismatch());
  return Ok();
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\u";
          AppendLowerHex(out, c, 4);
          break;
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, n - start);
  out += '"';
}

// ---------------------------------------------------------------------------
// Writing

class Output {
 public:
  explicit Output(Style style) : style_(style) {}

  std::string Take() { return std::move(text_); }

  // Before an item of the container at `depth`: the comma after the
  // previous item and, indented, the line break and the item's indentation.
  void BeginItem(int depth, bool& empty) {
    if (!empty) text_ += ',';
    empty = false;
    if (style_ == Style::kIndented) Indent(depth + 1);
  }

  void WriteKey(std::string_view key) {
    AppendString(text_, key);
    text_ += style_ == Style::kIndented ? ": " : ":";
  }

  void WriteString(std::string_view value) { AppendString(text_, value); }

  template <class Int>
  void WriteInteger(Int value) {
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  void WriteBool(bool value) { text_ += value ? "true" : "false"; }
  void WriteNull() { text_ += "null"; }
  void WriteRaw(std::string_view encoded) { text_ += encoded; }

  // The object or array at `depth`, its items added by `fill`.
  template <class Writer, class Fill>
  void WriteContainer(int depth, char open, char close, const Fill& fill) {
    text_ += open;
    Writer writer(*this, depth);
    fill(writer);
    if (style_ == Style::kIndented && !writer.empty_) Indent(depth);
    text_ += close;
  }

 private:
  // A line break and the indentation of `depth`.
  void Indent(int depth) {
    text_ += '\n';
    text_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  Style style_;
  std::string text_;
};

void ObjectWriter::Key(std::string_view key) {
  out_.BeginItem(depth_, empty_);
  out_.WriteKey(key);
}

void ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  out_.WriteString(value);
}

void ObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_.WriteInteger(value);
}

void ObjectWriter::Uint(std::string_view key, uint64_t value) {
  Key(key);
  out_.WriteInteger(value);
}

void ObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_.WriteBool(value);
}

void ObjectWriter::Null(std::string_view key) {
  Key(key);
  out_.WriteNull();
}

void ObjectWriter::Raw(std::string_view key, std::string_view encoded) {
  Key(key);
  out_.WriteRaw(encoded);
}

void ObjectWriter::Object(std::string_view key, const std::function<void(ObjectWriter&)>& members) {
  Key(key);
  out_.WriteContainer<ObjectWriter>(depth_ + 1, '{', '}', members);
}

void ObjectWriter::Array(std::string_view key, const std::function<void(ArrayWriter&)>& elements) {
  Key(key);
  out_.WriteContainer<ArrayWriter>(depth_ + 1, '[', ']', elements);
}

void ArrayWriter::Next() { out_.BeginItem(depth_, empty_); }

void ArrayWriter::String(std::string_view value) {
  Next();
  out_.WriteString(value);
}

void ArrayWriter::Int(int64_t value) {
  Next();
  out_.WriteInteger(value);
}

void ArrayWriter::Uint(uint64_t value) {
  Next();
  out_.WriteInteger(value);
}

void ArrayWriter::Bool(bool value) {
  Next();
  out_.WriteBool(value);
}

void ArrayWriter::Null() {
  Next();
  out_.WriteNull();
}

void ArrayWriter::Raw(std::string_view encoded) {
  Next();
  out_.WriteRaw(encoded);
}

void ArrayWriter::Object(const std::function<void(ObjectWriter&)>& members) {
  Next();
  out_.WriteContainer<ObjectWriter>(depth_ + 1, '{', '}', members);
}

void ArrayWriter::Array(const std::function<void(ArrayWriter&)>& elements) {
  Next();
  out_.WriteContainer<ArrayWriter>(depth_ + 1, '[', ']', elements);
}

std::string WriteObject(Style style, const std::function<void(ObjectWriter&)>& members) {
  Output out(style);
  out.WriteContainer<ObjectWriter>(0, '{', '}', members);
  return out.Take();
}

}  // namespace image::json
