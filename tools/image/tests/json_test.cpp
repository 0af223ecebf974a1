#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace image::json {
namespace {

struct ScanCase {
  std::string input;
  std::string want_value;  // when want_error is empty
  std::string want_error;
};

void CheckScan(Mode mode, const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(c.input));
    Result<std::string_view> r = Scan(c.input, mode);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.want_value);
    } else {
      ASSERT_FALSE(r.has_value()) << "value " << *r;
      EXPECT_EQ(r.error().message, c.want_error);
    }
  }
}

TEST(Scan, WholeDocumentEndOfInput) {
  const std::string kEnd = "unexpected end of JSON input";
  CheckScan(Mode::kWholeDocument, {
      {"", "", kEnd},
      {" \t\r\n", "", kEnd},
      {"{", "", kEnd},
      {"{\"a\"", "", kEnd},
      {"{\"a\":", "", kEnd},
      {"{\"a\":1", "", kEnd},
      {"{\"a\":1,", "", kEnd},
      {"[", "", kEnd},
      {"[1,", "", kEnd},
      {"[1", "", kEnd},
      {"\"abc", "", kEnd},
      {"[\"a\\\"", "", kEnd},
      // A blank cannot continue these tokens.
      {"tru", "", "invalid character ' ' in literal true (expecting 'e')"},
      {"f", "", "invalid character ' ' in literal false (expecting 'a')"},
      {"[nul", "", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "", "invalid character ' ' in numeric literal"},
      {"1.", "", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "", "invalid character ' ' in exponent of numeric literal"},
      {"[1E-", "", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\", "", "invalid character ' ' in string escape code"},
      {"\"\\u12", "", "invalid character ' ' in \\u hexadecimal character escape"},
      // Complete values.
      {"1", "1", ""},
      {" -0.5e+10 \n", "-0.5e+10", ""},
      {"\r\n{\"a\" : [1, true, null]}\t", "{\"a\" : [1, true, null]}", ""},
      {"null", "null", ""},
      {"\"\xff\xfe\x7f\"", "\"\xff\xfe\x7f\"", ""},
  });
}

TEST(Scan, FirstValueEndOfInput) {
  CheckScan(Mode::kFirstValue, {
      {"", "", "EOF"},
      {" \t\r\n ", "", "EOF"},
      {"{", "", "unexpected EOF"},
      {" [1,", "", "unexpected EOF"},
      {"{\"a\":1", "", "unexpected EOF"},
      {"\"ab", "", "unexpected EOF"},
      {"\"\\u1", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"-", "", "unexpected EOF"},
      {"1.", "", "unexpected EOF"},
      {"[1e", "", "unexpected EOF"},
      // Nothing after the first value is examined.
      {"{\"a\":1}garbage", "{\"a\":1}", ""},
      {"12x", "12", ""},
      {" 12 ", "12", ""},
      {"12", "12", ""},
      {"0123", "0", ""},
      {"1.5e3,", "1.5e3", ""},
      {"true false", "true", ""},
      {"[] ]", "[]", ""},
      {"\"s\"\xff", "\"s\"", ""},
      {"null{", "null", ""},
  });
}

TEST(Scan, SyntaxMessages) {
  const std::vector<ScanCase> cases = {
      {"\xEF\xBB\xBF{}", "", "invalid character '\u00ef' looking for beginning of value"},
      {"'a'", "", "invalid character '\\'' looking for beginning of value"},
      {"]", "", "invalid character ']' looking for beginning of value"},
      {"[1,]", "", "invalid character ']' looking for beginning of value"},
      {"\x80", "", "invalid character '\\u0080' looking for beginning of value"},
      {"{1:2}", "", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"[\"a\":1]", "", "invalid character ':' after array element"},
      {"\"a\x01\"", "", "invalid character '\\x01' in string literal"},
      {"\"\t\"", "", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "", "invalid character 'a' in numeric literal"},
      {"1.e5", "", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "", "invalid character 'x' in exponent of numeric literal"},
      {"trUe", "", "invalid character 'U' in literal true (expecting 'u')"},
      {"[nulx]", "", "invalid character 'x' in literal null (expecting 'l')"},
      {"falsy", "", "invalid character 'y' in literal false (expecting 'e')"},
      // JSON white space is blank, tab, line feed and carriage return only.
      {"\f1", "", "invalid character '\\f' looking for beginning of value"},
      {"[1,\v2]", "", "invalid character '\\v' looking for beginning of value"},
      {"{\"a\":1\f}", "", "invalid character '\\f' after object key:value pair"},
      {"\xc2\xa0" "1", "", "invalid character '\u00c2' looking for beginning of value"},
  };
  CheckScan(Mode::kWholeDocument, cases);
  CheckScan(Mode::kFirstValue, cases);
  // Only a whole document looks past its value.
  CheckScan(Mode::kWholeDocument, {
      {"{}x", "", "invalid character 'x' after top-level value"},
      {"12x", "", "invalid character 'x' after top-level value"},
      {"01", "", "invalid character '1' after top-level value"},
      {"{} {}", "", "invalid character '{' after top-level value"},
      {"true\n\n", "true", ""},
  });
}

std::string Nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Scan, NestingDepth) {
  for (Mode mode : {Mode::kWholeDocument, Mode::kFirstValue}) {
    SCOPED_TRACE(mode == Mode::kWholeDocument ? "whole document" : "first value");
    const std::string arrays = Nested(10000, "[", "", "]");
    Result<std::string_view> ok = Scan(arrays, mode);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->size(), arrays.size());
    EXPECT_TRUE(Scan(Nested(10000, "{\"a\":", "1", "}"), mode).has_value());
    EXPECT_TRUE(Scan(Nested(5000, "[{\"k\":", "null", "}]"), mode).has_value());

    for (const std::string& deep : {Nested(10001, "[", "", "]"), Nested(10001, "{\"a\":", "1", "}"),
                                    Nested(5000, "[{\"k\":", "[]", "}]"), std::string(1000000, '['),
                                    Nested(1000000, "[", "", "]")}) {
      Result<std::string_view> r = Scan(deep, mode);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "exceeded max depth");
    }
  }
}

TEST(Decoder, SkipAndRawDoNotRecurse) {
  // 4999 array/object pairs inside the outer object: 9999 levels.
  constexpr std::array<std::string_view, 2> kNames = {"raw", "after"};
  std::string_view raw;
  std::string after;
  const std::string shallow = Nested(4999, "[{\"\\\"]\":", "\"}]\"", "}]");
  const std::string ok_doc = "{\"skip\":" + shallow + ",\"raw\": " + shallow + " ,\"after\":\"x\"}";
  Result<void> r = Decode(ok_doc, Mode::kWholeDocument, [&](Decoder& d) {
    d.ReadObject(kNames, [&](size_t field) {
      if (field == 0) raw = d.Raw();
      if (field == 1) d.ReadString(after);
    });
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(raw, shallow);
  EXPECT_EQ(after, "x");
}

// A record with one field of each kind the decoder reads.
struct Record {
  std::string path = "";
  bool flag = false;
  int64_t count = 0;
  std::vector<std::string> list = {};
  std::string inner = "";
};

constexpr std::array<std::string_view, 5> kRecordNames = {"path", "flag", "count", "list", "nested"};
constexpr std::array<std::string_view, 1> kNestedNames = {"inner"};

// Decodes `input` as a whole document into `rec` and returns the error text
// ("" on success).
std::string DecodeRecord(std::string_view input, Record& rec, std::vector<Got>* got = nullptr) {
  Result<void> r = Decode(input, Mode::kWholeDocument, [&](Decoder& d) {
    d.ReadObject(kRecordNames, [&](size_t field) {
      Got g = Got::kValue;
      switch (field) {
        case 0: g = d.ReadString(rec.path); break;
        case 1: g = d.ReadBool(rec.flag); break;
        case 2: g = d.ReadInt64(rec.count); break;
        case 3:
          rec.list.clear();
          g = d.ReadArray([&] {
            std::string s;
            d.ReadString(s);
            rec.list.push_back(s);
          });
          break;
        case 4:
          g = d.ReadObject(kNestedNames, [&](size_t) { d.ReadString(rec.inner); });
          break;
      }
      if (got) got->push_back(g);
    });
  });
  return r ? "" : r.error().message;
}

TEST(Decoder, MatchesKeysExactlyThenByFolding) {
  struct Case {
    std::string input;
    std::string want_path;
    int64_t want_count;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a","count":1})", "a", 1},
      {R"({"PATH":"a","Count":2})", "a", 2},
      {"{\"\u017fchemaVersion\":1,\"pAtH\":\"b\",\"COUNT\":3}", "b", 3},
      {R"({"p\u0061th":"escaped","c\u004Funt":4})", "escaped", 4},
      {R"({"paths":"x","pat":"y","count ":5,"x":{"path":"deep","a":[{"count":9}]},"count":6})", "", 6},
      // Each occurrence is decoded in document order.
      {R"({"path":"a","PATH":"b","count":1,"count":2})", "b", 2},
      {R"({"PATH":"b","path":"a"})", "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Record rec;
    EXPECT_EQ(DecodeRecord(c.input, rec), "");
    EXPECT_EQ(rec.path, c.want_path);
    EXPECT_EQ(rec.count, c.want_count);
  }
}

TEST(Decoder, ExactMatchWinsOverEarlierFoldedName) {
  constexpr std::array<std::string_view, 3> kNames = {"Kind", "kind", "other"};
  struct Case {
    std::string key;
    size_t want;
  };
  const std::vector<Case> cases = {{"kind", 1}, {"Kind", 0}, {"KIND", 0}, {"\u212aind", 0}, {"OTHER", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<size_t> matched;
    Result<void> r = Decode("{\"" + c.key + "\":1}", Mode::kWholeDocument, [&](Decoder& d) {
      d.ReadObject(kNames, [&](size_t field) { matched.push_back(field); });
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(matched, std::vector<size_t>{c.want});
  }
}

TEST(Decoder, NullLeavesFieldsUnchanged) {
  Record rec{.path = "p", .flag = true, .count = 7, .list = {"a"}, .inner = "i"};
  std::vector<Got> got;
  EXPECT_EQ(DecodeRecord(R"({"path":null,"flag":null,"count":null,"list":null,"nested":null})", rec, &got), "");
  EXPECT_EQ(rec.path, "p");
  EXPECT_TRUE(rec.flag);
  EXPECT_EQ(rec.count, 7);
  EXPECT_TRUE(rec.list.empty());  // the caller clears lists
  EXPECT_EQ(rec.inner, "i");
  EXPECT_EQ(got, (std::vector<Got>{Got::kNull, Got::kNull, Got::kNull, Got::kNull, Got::kNull}));

  Record top{.path = "p"};
  EXPECT_EQ(DecodeRecord(" null ", top), "");
  EXPECT_EQ(top.path, "p");
}

TEST(Decoder, ReadsValuesAndNestedObjects) {
  Record rec;
  std::vector<Got> got;
  EXPECT_EQ(DecodeRecord(R"({ "path" : "a\tb" , "flag":true, "list":["x", "y\u0021"], "nested":{"INNER":"n"},
                           "nested":{"other":1}, "count":-0})",
                         rec, &got),
            "");
  EXPECT_EQ(rec.path, "a\tb");
  EXPECT_TRUE(rec.flag);
  EXPECT_EQ(rec.list, (std::vector<std::string>{"x", "y!"}));
  EXPECT_EQ(rec.inner, "n");  // the second "nested" names no field of it
  EXPECT_EQ(rec.count, 0);
  EXPECT_EQ(got, std::vector<Got>(6, Got::kValue));
}

TEST(Decoder, MismatchIsRecordedAndDecodingGoesOn) {
  struct Case {
    std::string input;
    std::string want_error;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {R"({"path":1,"flag":"true","count":3,"path":"later"})",
       "json: cannot unmarshal number into field path of type string", "later"},
      {R"({"flag":"false","path":"p"})", "json: cannot unmarshal string into field flag of type bool", "p"},
      {R"({"list":"x","path":"p"})", "json: cannot unmarshal string into field list of type array", "p"},
      {R"({"list":{"a":1},"path":"p"})", "json: cannot unmarshal object into field list of type array", "p"},
      {R"({"list":["a",2,{}],"path":"p"})", "json: cannot unmarshal number into field list of type string", "p"},
      {R"({"nested":{"inner":[1]},"path":"p"})", "json: cannot unmarshal array into field nested.inner of type string",
       "p"},
      {R"({"NESTED":{"Inner":false}})", "json: cannot unmarshal bool into field nested.inner of type string", ""},
      {R"({"nested":"s"})", "json: cannot unmarshal string into field nested of type object", ""},
      {R"([{"path":"p"}])", "json: cannot unmarshal array into value of type object", ""},
      {R"("text")", "json: cannot unmarshal string into value of type object", ""},
      {"1.5", "json: cannot unmarshal number into value of type object", ""},
      {"true", "json: cannot unmarshal bool into value of type object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Record rec;
    EXPECT_EQ(DecodeRecord(c.input, rec), c.want_error);
    EXPECT_EQ(rec.path, c.want_path);
  }
}

TEST(Decoder, SyntaxErrorComesBeforeDecoding) {
  Record rec;
  EXPECT_EQ(DecodeRecord(R"({"path":"a"} x)", rec), "invalid character 'x' after top-level value");
  EXPECT_EQ(rec.path, "");
  EXPECT_EQ(DecodeRecord(R"({"path":1} x)", rec), "invalid character 'x' after top-level value");
  EXPECT_EQ(DecodeRecord("", rec), "unexpected end of JSON input");
}

TEST(Decoder, Integers) {
  struct Case {
    std::string literal;
    int64_t want;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-0", 0, ""},
      {"0", 0, ""},
      {"2", 2, ""},
      {"null", 5, ""},
      {"9223372036854775808", 5, "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {"-9223372036854775809", 5, "json: cannot unmarshal number -9223372036854775809 into field count of type int64"},
      {"99999999999999999999", 5, "json: cannot unmarshal number 99999999999999999999 into field count of type int64"},
      {"2.0", 5, "json: cannot unmarshal number 2.0 into field count of type int64"},
      {"2.5", 5, "json: cannot unmarshal number 2.5 into field count of type int64"},
      {"2e0", 5, "json: cannot unmarshal number 2e0 into field count of type int64"},
      {"1E3", 5, "json: cannot unmarshal number 1E3 into field count of type int64"},
      {"\"2\"", 5, "json: cannot unmarshal string into field count of type int64"},
      {"true", 5, "json: cannot unmarshal bool into field count of type int64"},
      {"[2]", 5, "json: cannot unmarshal array into field count of type int64"},
      {"{}", 5, "json: cannot unmarshal object into field count of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Record rec{.count = 5};
    EXPECT_EQ(DecodeRecord("{\"count\":" + c.literal + ",\"path\":\"after\"}", rec), c.want_error);
    EXPECT_EQ(rec.count, c.want);
    EXPECT_EQ(rec.path, "after");
  }

  struct UnsignedCase {
    std::string literal;
    uint64_t want;
    std::string want_error;
  };
  const std::vector<UnsignedCase> unsigned_cases = {
      {"18446744073709551615", UINT64_MAX, ""},
      {"0", 0, ""},
      {"18446744073709551616", 1, "json: cannot unmarshal number 18446744073709551616 into value of type uint64"},
      {"-1", 1, "json: cannot unmarshal number -1 into value of type uint64"},
  };
  for (const UnsignedCase& c : unsigned_cases) {
    SCOPED_TRACE(c.literal);
    uint64_t v = 1;
    Result<void> r = Decode(c.literal, Mode::kWholeDocument, [&](Decoder& d) { d.ReadUint64(v); });
    EXPECT_EQ(r ? "" : r.error().message, c.want_error);
    EXPECT_EQ(v, c.want);
  }
}

TEST(Decoder, Strings) {
  struct Case {
    std::string literal;  // between the quotes
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u00e9\u65E5\u0000x)", std::string("\u00e9\u65e5\0x", 7)},
      {R"(\uD83D\uDE00)", "\U0001F600"},
      {R"(a\uD83Db)", "a\ufffdb"},
      {R"(\uD83D)", "\ufffd"},
      {R"(\uDE00\uD83D)", "\ufffd\ufffd"},
      {R"(\uD83D\u0041)", "\ufffdA"},
      {R"(\uD83D\uD83D\uDE00)", "\ufffd\U0001F600"},
      {R"(\uD83D\n)", "\ufffd\n"},
      {"\xff", "\ufffd"},
      {"a\xe2\x82", "a\ufffd\ufffd"},      // truncated sequence: one per byte
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xc0\xaf", "\ufffd\ufffd"},          // overlong
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"\u65e5\u672c \ufffd\x7f", "\u65e5\u672c \ufffd\x7f"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.literal));
    const std::string literal = "\"" + c.literal + "\"";
    std::string got = "old";
    Result<void> r = Decode(literal, Mode::kWholeDocument, [&](Decoder& d) { EXPECT_EQ(d.ReadString(got), Got::kValue); });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decoder, MapsRawAndSkippedElements) {
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::string> raws;
  constexpr std::array<std::string_view, 2> kNames = {"auths", "list"};
  Result<void> r = Decode(R"({"auths":{"b\u00e9":{"x":1},"a":"s","b\u00e9":[ 1 , 2 ]},"list":[1,{"k":[]},"z",null]})",
                          Mode::kFirstValue, [&](Decoder& d) {
                            d.ReadObject(kNames, [&](size_t field) {
                              if (field == 0) {
                                d.ReadMap([&](const std::string& key) { members.emplace_back(key, d.Raw()); });
                                return;
                              }
                              int n = 0;
                              d.ReadArray([&] {
                                // Every other element is left for the decoder to skip.
                                if (n++ % 2 == 1) raws.emplace_back(d.Raw());
                              });
                            });
                          });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"b\u00e9", R"({"x":1})"}, {"a", R"("s")"}, {"b\u00e9", "[ 1 , 2 ]"}}));
  EXPECT_EQ(raws, (std::vector<std::string>{R"({"k":[]})", "null"}));
}

TEST(Writer, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
    std::string read_back;  // the text the output reads back as
  };
  const std::vector<Case> cases = {
      {"", R"("")", ""},
      {"plain/path-1.2_x", R"("plain/path-1.2_x")", "plain/path-1.2_x"},
      {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", "\b\t\n\f\r"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")", std::string("\0\x01\x0b\x1f", 4)},
      {"<a>&b", R"("\u003ca\u003e\u0026b")", "<a>&b"},
      {"\x7f'", "\"\x7f'\"", "\x7f'"},
      {"\u00e9\u65e5\U0001F600\ufffd", "\"\u00e9\u65e5\U0001F600\ufffd\"", "\u00e9\u65e5\U0001F600\ufffd"},
      {"x\xffy", R"("x\ufffdy")", "x\ufffdy"},
      {"\xe2\x82", R"("\ufffd\ufffd")", "\ufffd\ufffd"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\ufffd\ufffd\ufffd"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\ufffd\ufffd"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\"", "\u2028\u2029\u2027"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string quoted;
    AppendString(quoted, c.in);
    EXPECT_EQ(quoted, c.want);
    std::string out = "prefix:";
    AppendString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
    Result<std::string_view> scanned = Scan(c.want, Mode::kWholeDocument);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    std::string read_back;
    Result<void> r = Decode(c.want, Mode::kWholeDocument, [&](Decoder& d) { d.ReadString(read_back); });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_back, c.read_back);
  }
}

}  // namespace
}  // namespace image::json
