#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace image::json {
namespace {

struct ScanCase {
  std::string input = "";
  std::string want_value = "";  // when want_error is empty
  std::string want_error = "";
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
      {.input = "", .want_error = kEnd},
      {.input = " \t\r\n", .want_error = kEnd},
      {.input = "{", .want_error = kEnd},
      {.input = "{\"a\"", .want_error = kEnd},
      {.input = "{\"a\":", .want_error = kEnd},
      {.input = "{\"a\":1", .want_error = kEnd},
      {.input = "{\"a\":1,", .want_error = kEnd},
      {.input = "[", .want_error = kEnd},
      {.input = "[1,", .want_error = kEnd},
      {.input = "[1", .want_error = kEnd},
      {.input = "\"abc", .want_error = kEnd},
      {.input = "[\"a\\\"", .want_error = kEnd},
      // A blank cannot continue these tokens.
      {.input = "tru", .want_error = "invalid character ' ' in literal true (expecting 'e')"},
      {.input = "f", .want_error = "invalid character ' ' in literal false (expecting 'a')"},
      {.input = "[nul", .want_error = "invalid character ' ' in literal null (expecting 'l')"},
      {.input = "-", .want_error = "invalid character ' ' in numeric literal"},
      {.input = "1.", .want_error = "invalid character ' ' after decimal point in numeric literal"},
      {.input = "1e", .want_error = "invalid character ' ' in exponent of numeric literal"},
      {.input = "[1E-", .want_error = "invalid character ' ' in exponent of numeric literal"},
      {.input = "\"\\", .want_error = "invalid character ' ' in string escape code"},
      {.input = "\"\\u12", .want_error = "invalid character ' ' in \\u hexadecimal character escape"},
      // Complete values.
      {.input = "1", .want_value = "1"},
      {.input = " -0.5e+10 \n", .want_value = "-0.5e+10"},
      {.input = "\r\n{\"a\" : [1, true, null]}\t", .want_value = "{\"a\" : [1, true, null]}"},
      {.input = "null", .want_value = "null"},
      {.input = "\"\xff\xfe\x7f\"", .want_value = "\"\xff\xfe\x7f\""},
  });
}

TEST(Scan, FirstValueEndOfInput) {
  CheckScan(Mode::kFirstValue, {
      {.input = "", .want_error = "EOF"},
      {.input = " \t\r\n ", .want_error = "EOF"},
      {.input = "{", .want_error = "unexpected EOF"},
      {.input = " [1,", .want_error = "unexpected EOF"},
      {.input = "{\"a\":1", .want_error = "unexpected EOF"},
      {.input = "\"ab", .want_error = "unexpected EOF"},
      {.input = "\"\\u1", .want_error = "unexpected EOF"},
      {.input = "tru", .want_error = "unexpected EOF"},
      {.input = "-", .want_error = "unexpected EOF"},
      {.input = "1.", .want_error = "unexpected EOF"},
      {.input = "[1e", .want_error = "unexpected EOF"},
      // Nothing after the first value is examined.
      {.input = "{\"a\":1}garbage", .want_value = "{\"a\":1}"},
      {.input = "12x", .want_value = "12"},
      {.input = " 12 ", .want_value = "12"},
      {.input = "12", .want_value = "12"},
      {.input = "0123", .want_value = "0"},
      {.input = "1.5e3,", .want_value = "1.5e3"},
      {.input = "true false", .want_value = "true"},
      {.input = "[] ]", .want_value = "[]"},
      {.input = "\"s\"\xff", .want_value = "\"s\""},
      {.input = "null{", .want_value = "null"},
  });
}

TEST(Scan, SyntaxMessages) {
  const std::vector<ScanCase> cases = {
      {.input = "\xEF\xBB\xBF{}", .want_error = "invalid character '\u00ef' looking for beginning of value"},
      {.input = "'a'", .want_error = "invalid character '\\'' looking for beginning of value"},
      {.input = "]", .want_error = "invalid character ']' looking for beginning of value"},
      {.input = "[1,]", .want_error = "invalid character ']' looking for beginning of value"},
      {.input = "\x80", .want_error = "invalid character '\\u0080' looking for beginning of value"},
      {.input = "{1:2}", .want_error = "invalid character '1' looking for beginning of object key string"},
      {.input = "{\"a\":1,}", .want_error = "invalid character '}' looking for beginning of object key string"},
      {.input = "{\"a\" 1}", .want_error = "invalid character '1' after object key"},
      {.input = "{\"a\":1 \"b\":2}", .want_error = "invalid character '\"' after object key:value pair"},
      {.input = "[1 2]", .want_error = "invalid character '2' after array element"},
      {.input = "[\"a\":1]", .want_error = "invalid character ':' after array element"},
      {.input = "\"a\x01\"", .want_error = "invalid character '\\x01' in string literal"},
      {.input = "\"\t\"", .want_error = "invalid character '\\t' in string literal"},
      {.input = "\"\\x\"", .want_error = "invalid character 'x' in string escape code"},
      {.input = "\"\\u12g4\"", .want_error = "invalid character 'g' in \\u hexadecimal character escape"},
      {.input = "-a", .want_error = "invalid character 'a' in numeric literal"},
      {.input = "1.e5", .want_error = "invalid character 'e' after decimal point in numeric literal"},
      {.input = "1e+x", .want_error = "invalid character 'x' in exponent of numeric literal"},
      {.input = "trUe", .want_error = "invalid character 'U' in literal true (expecting 'u')"},
      {.input = "[nulx]", .want_error = "invalid character 'x' in literal null (expecting 'l')"},
      {.input = "falsy", .want_error = "invalid character 'y' in literal false (expecting 'e')"},
      // JSON white space is blank, tab, line feed and carriage return only.
      {.input = "\f1", .want_error = "invalid character '\\f' looking for beginning of value"},
      {.input = "[1,\v2]", .want_error = "invalid character '\\v' looking for beginning of value"},
      {.input = "{\"a\":1\f}", .want_error = "invalid character '\\f' after object key:value pair"},
      {.input = "\xc2\xa0" "1", .want_error = "invalid character '\u00c2' looking for beginning of value"},
  };
  CheckScan(Mode::kWholeDocument, cases);
  CheckScan(Mode::kFirstValue, cases);
  // Only a whole document looks past its value.
  CheckScan(Mode::kWholeDocument, {
      {.input = "{}x", .want_error = "invalid character 'x' after top-level value"},
      {.input = "12x", .want_error = "invalid character 'x' after top-level value"},
      {.input = "01", .want_error = "invalid character '1' after top-level value"},
      {.input = "{} {}", .want_error = "invalid character '{' after top-level value"},
      {.input = "true\n\n", .want_value = "true"},
  });
}

TEST(Scan, StringsRefuseRawControlCharacters) {
  // U+001F is the last character a string cannot hold as it is, U+0020 the
  // first it can; keys are strings too.
  const std::string kRefused = "invalid character '\\x1f' in string literal";
  const std::vector<ScanCase> cases = {
      {.input = "\"\x1f\"", .want_error = kRefused},
      {.input = "[\"a\x1f" "b\"]", .want_error = kRefused},
      {.input = "{\"k\x1f\":1}", .want_error = kRefused},
      {.input = "{\"k\":\"\x1f\"}", .want_error = kRefused},
      {.input = "\"\x20\"", .want_value = "\"\x20\""},
      {.input = "{\"k\x20\":[\"\x20" "a\"]}", .want_value = "{\"k\x20\":[\"\x20" "a\"]}"},
  };
  CheckScan(Mode::kWholeDocument, cases);
  CheckScan(Mode::kFirstValue, cases);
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
    std::string input = "";
    std::string want_path = "";
    int64_t want_count = 0;
  };
  const std::vector<Case> cases = {
      {.input = R"({"path":"a","count":1})", .want_path = "a", .want_count = 1},
      {.input = R"({"PATH":"a","Count":2})", .want_path = "a", .want_count = 2},
      {.input = "{\"\u017fchemaVersion\":1,\"pAtH\":\"b\",\"COUNT\":3}", .want_path = "b", .want_count = 3},
      {.input = R"({"p\u0061th":"escaped","c\u004Funt":4})", .want_path = "escaped", .want_count = 4},
      {.input = R"({"paths":"x","pat":"y","count ":5,"x":{"path":"deep","a":[{"count":9}]},"count":6})",
       .want_path = "",
       .want_count = 6},
      // Each occurrence is decoded in document order.
      {.input = R"({"path":"a","PATH":"b","count":1,"count":2})", .want_path = "b", .want_count = 2},
      {.input = R"({"PATH":"b","path":"a"})", .want_path = "a", .want_count = 0},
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
    std::string input = "";
    std::string want_error = "";  // empty: decoded without error
    std::string want_path = "";
  };
  const std::vector<Case> cases = {
      {.input = R"({"path":1,"flag":"true","count":3,"path":"later"})",
       .want_error = "json: cannot unmarshal number into field path of type string",
       .want_path = "later"},
      {.input = R"({"flag":"false","path":"p"})",
       .want_error = "json: cannot unmarshal string into field flag of type bool",
       .want_path = "p"},
      {.input = R"({"list":"x","path":"p"})",
       .want_error = "json: cannot unmarshal string into field list of type array",
       .want_path = "p"},
      {.input = R"({"list":{"a":1},"path":"p"})",
       .want_error = "json: cannot unmarshal object into field list of type array",
       .want_path = "p"},
      {.input = R"({"list":["a",2,{}],"path":"p"})",
       .want_error = "json: cannot unmarshal number into field list of type string",
       .want_path = "p"},
      {.input = R"({"nested":{"inner":[1]},"path":"p"})",
       .want_error = "json: cannot unmarshal array into field nested.inner of type string",
       .want_path = "p"},
      {.input = R"({"NESTED":{"Inner":false}})",
       .want_error = "json: cannot unmarshal bool into field nested.inner of type string"},
      {.input = R"({"nested":"s"})", .want_error = "json: cannot unmarshal string into field nested of type object"},
      {.input = R"([{"path":"p"}])", .want_error = "json: cannot unmarshal array into value of type object"},
      {.input = R"("text")", .want_error = "json: cannot unmarshal string into value of type object"},
      {.input = "1.5", .want_error = "json: cannot unmarshal number into value of type object"},
      {.input = "true", .want_error = "json: cannot unmarshal bool into value of type object"},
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
    std::string literal = "";
    int64_t want = 0;
    std::string want_error = "";  // empty: decoded without error
  };
  const std::vector<Case> cases = {
      {.literal = "9223372036854775807", .want = INT64_MAX},
      {.literal = "-9223372036854775808", .want = INT64_MIN},
      {.literal = "-0", .want = 0},
      {.literal = "0", .want = 0},
      {.literal = "2", .want = 2},
      {.literal = "null", .want = 5},
      {.literal = "9223372036854775808",
       .want = 5,
       .want_error = "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {.literal = "-9223372036854775809",
       .want = 5,
       .want_error = "json: cannot unmarshal number -9223372036854775809 into field count of type int64"},
      {.literal = "99999999999999999999",
       .want = 5,
       .want_error = "json: cannot unmarshal number 99999999999999999999 into field count of type int64"},
      {.literal = "2.0", .want = 5, .want_error = "json: cannot unmarshal number 2.0 into field count of type int64"},
      {.literal = "2.5", .want = 5, .want_error = "json: cannot unmarshal number 2.5 into field count of type int64"},
      {.literal = "2e0", .want = 5, .want_error = "json: cannot unmarshal number 2e0 into field count of type int64"},
      {.literal = "1E3", .want = 5, .want_error = "json: cannot unmarshal number 1E3 into field count of type int64"},
      {.literal = "\"2\"", .want = 5, .want_error = "json: cannot unmarshal string into field count of type int64"},
      {.literal = "true", .want = 5, .want_error = "json: cannot unmarshal bool into field count of type int64"},
      {.literal = "[2]", .want = 5, .want_error = "json: cannot unmarshal array into field count of type int64"},
      {.literal = "{}", .want = 5, .want_error = "json: cannot unmarshal object into field count of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Record rec{.count = 5};
    EXPECT_EQ(DecodeRecord("{\"count\":" + c.literal + ",\"path\":\"after\"}", rec), c.want_error);
    EXPECT_EQ(rec.count, c.want);
    EXPECT_EQ(rec.path, "after");
  }

  struct UnsignedCase {
    std::string literal = "";
    uint64_t want = 0;
    std::string want_error = "";  // empty: decoded without error
  };
  const std::vector<UnsignedCase> unsigned_cases = {
      {.literal = "18446744073709551615", .want = UINT64_MAX},
      {.literal = "0", .want = 0},
      {.literal = "18446744073709551616",
       .want = 1,
       .want_error = "json: cannot unmarshal number 18446744073709551616 into value of type uint64"},
      {.literal = "-1", .want = 1, .want_error = "json: cannot unmarshal number -1 into value of type uint64"},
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
    std::string in = "";
    std::string want = "";
    std::string read_back = "";  // the text the output reads back as
  };
  const std::vector<Case> cases = {
      {.in = "", .want = R"("")", .read_back = ""},
      {.in = "plain/path-1.2_x", .want = R"("plain/path-1.2_x")", .read_back = "plain/path-1.2_x"},
      {.in = "a\"b\\c", .want = R"("a\"b\\c")", .read_back = "a\"b\\c"},
      {.in = "\b\t\n\f\r", .want = R"("\b\t\n\f\r")", .read_back = "\b\t\n\f\r"},
      {.in = std::string("\0\x01\x0b\x1f", 4),
       .want = R"("\u0000\u0001\u000b\u001f")",
       .read_back = std::string("\0\x01\x0b\x1f", 4)},
      {.in = "<a>&b", .want = R"("\u003ca\u003e\u0026b")", .read_back = "<a>&b"},
      {.in = "\x7f'", .want = "\"\x7f'\"", .read_back = "\x7f'"},
      {.in = "\u00e9\u65e5\U0001F600\ufffd",
       .want = "\"\u00e9\u65e5\U0001F600\ufffd\"",
       .read_back = "\u00e9\u65e5\U0001F600\ufffd"},
      {.in = "x\xffy", .want = R"("x\ufffdy")", .read_back = "x\ufffdy"},
      {.in = "\xe2\x82", .want = R"("\ufffd\ufffd")", .read_back = "\ufffd\ufffd"},
      {.in = "\xed\xa0\x80", .want = R"("\ufffd\ufffd\ufffd")", .read_back = "\ufffd\ufffd\ufffd"},
      {.in = "\xc0\xaf", .want = R"("\ufffd\ufffd")", .read_back = "\ufffd\ufffd"},
      {.in = "\u2028\u2029\u2027", .want = "\"\\u2028\\u2029\u2027\"", .read_back = "\u2028\u2029\u2027"},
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

struct WriteCase {
  std::string name = "";
  std::function<void(ObjectWriter&)> members = nullptr;
  std::string compact = "";
  std::string indented = "";
};

TEST(Writer, WritesBothStyles) {
  const std::vector<WriteCase> cases = {
      {.name = "empty object", .members = [](ObjectWriter&) {}, .compact = "{}", .indented = "{}"},
      {.name = "scalars",
       .members =
           [](ObjectWriter& o) {
             o.String("s", "v");
             o.Int("i", -5);
             o.Uint("u", 7);
             o.Bool("t", true);
             o.Bool("f", false);
             o.Null("n");
           },
       .compact = R"({"s":"v","i":-5,"u":7,"t":true,"f":false,"n":null})",
       .indented = "{\n  \"s\": \"v\",\n  \"i\": -5,\n  \"u\": 7,\n  \"t\": true,\n  \"f\": false,\n  \"n\": null\n}"},
      {.name = "members in the order written, duplicates kept",
       .members =
           [](ObjectWriter& o) {
             o.String("b", "1");
             o.String("a", "2");
             o.String("b", "3");
           },
       .compact = R"({"b":"1","a":"2","b":"3"})",
       .indented = "{\n  \"b\": \"1\",\n  \"a\": \"2\",\n  \"b\": \"3\"\n}"},
      {.name = "integers at the 64-bit limits",
       .members =
           [](ObjectWriter& o) {
             o.Int("min", INT64_MIN);
             o.Int("max", INT64_MAX);
             o.Uint("umax", UINT64_MAX);
             o.Uint("zero", 0);
             o.Array("list", [](ArrayWriter& a) {
               a.Int(INT64_MIN);
               a.Uint(UINT64_MAX);
               a.Int(0);
             });
           },
       .compact = R"({"min":-9223372036854775808,"max":9223372036854775807,"umax":18446744073709551615,)"
                  R"("zero":0,"list":[-9223372036854775808,18446744073709551615,0]})",
       .indented = "{\n  \"min\": -9223372036854775808,\n  \"max\": 9223372036854775807,\n"
                   "  \"umax\": 18446744073709551615,\n  \"zero\": 0,\n"
                   "  \"list\": [\n    -9223372036854775808,\n    18446744073709551615,\n    0\n  ]\n}"},
      {.name = "control characters in keys and strings",
       .members =
           [](ObjectWriter& o) {
             o.String("c\x01", std::string("\0\x1f\t\n\r\b\f\x7f", 8));
             o.Array("a", [](ArrayWriter& a) { a.String("\x1b"); });
           },
       .compact = "{\"c\\u0001\":\"\\u0000\\u001f\\t\\n\\r\\b\\f\x7f\",\"a\":[\"\\u001b\"]}",
       .indented = "{\n  \"c\\u0001\": \"\\u0000\\u001f\\t\\n\\r\\b\\f\x7f\",\n  \"a\": [\n    \"\\u001b\"\n  ]\n}"},
      {.name = "invalid UTF-8, one replacement per byte",
       .members = [](ObjectWriter& o) { o.String("k\xff", "\xe2\x82(\xc0\xaf\xed\xa0\x80"); },
       .compact = R"({"k\ufffd":"\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd"})",
       .indented = "{\n  \"k\\ufffd\": \"\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"\n}"},
      {.name = "line and paragraph separators",
       .members = [](ObjectWriter& o) { o.String("\u2028", "\u2029\u2027\u00e9"); },
       .compact = "{\"\\u2028\":\"\\u2029\u2027\u00e9\"}",
       .indented = "{\n  \"\\u2028\": \"\\u2029\u2027\u00e9\"\n}"},
      {.name = "HTML characters",
       .members =
           [](ObjectWriter& o) {
             o.String("<a>", "x&y");
             o.Array("l", [](ArrayWriter& a) { a.String("</script>"); });
           },
       .compact = R"({"\u003ca\u003e":"x\u0026y","l":["\u003c/script\u003e"]})",
       .indented = "{\n  \"\\u003ca\\u003e\": \"x\\u0026y\",\n  \"l\": [\n    \"\\u003c/script\\u003e\"\n  ]\n}"},
      {.name = "raw values are written unchanged",
       .members =
           [](ObjectWriter& o) {
             o.Raw("r", R"({"x": [1, 2]})");
             o.Array("l", [](ArrayWriter& a) {
               a.Raw("[ ]");
               a.Raw(R"("<s>")");
               a.Raw("-1.5e3");
             });
             o.Raw("n", "null");
           },
       .compact = R"({"r":{"x": [1, 2]},"l":[[ ],"<s>",-1.5e3],"n":null})",
       .indented = "{\n  \"r\": {\"x\": [1, 2]},\n  \"l\": [\n    [ ],\n    \"<s>\",\n    -1.5e3\n  ],\n"
                   "  \"n\": null\n}"},
      {.name = "empty containers",
       .members =
           [](ObjectWriter& o) {
             o.Array("a", [](ArrayWriter&) {});
             o.Object("o", [](ObjectWriter&) {});
             o.Array("nested", [](ArrayWriter& a) {
               a.Array([](ArrayWriter&) {});
               a.Object([](ObjectWriter&) {});
             });
           },
       .compact = R"({"a":[],"o":{},"nested":[[],{}]})",
       .indented = "{\n  \"a\": [],\n  \"o\": {},\n  \"nested\": [\n    [],\n    {}\n  ]\n}"},
      {.name = "nesting",
       .members =
           [](ObjectWriter& o) {
             o.Object("outer", [](ObjectWriter& outer) {
               outer.Array("list", [](ArrayWriter& list) {
                 list.Object([](ObjectWriter& e) {
                   e.String("k", "v");
                   e.Array("deep", [](ArrayWriter& deep) {
                     deep.Int(1);
                     deep.Array([](ArrayWriter& inner) { inner.Bool(true); });
                   });
                 });
                 list.Null();
               });
               outer.Null("after");
             });
             o.String("last", "x");
           },
       .compact = R"({"outer":{"list":[{"k":"v","deep":[1,[true]]},null],"after":null},"last":"x"})",
       .indented = "{\n"
                   "  \"outer\": {\n"
                   "    \"list\": [\n"
                   "      {\n"
                   "        \"k\": \"v\",\n"
                   "        \"deep\": [\n"
                   "          1,\n"
                   "          [\n"
                   "            true\n"
                   "          ]\n"
                   "        ]\n"
                   "      },\n"
                   "      null\n"
                   "    ],\n"
                   "    \"after\": null\n"
                   "  },\n"
                   "  \"last\": \"x\"\n"
                   "}"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compact = WriteObject(Style::kCompact, c.members);
    const std::string indented = WriteObject(Style::kIndented, c.members);
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(indented, c.indented);
    // Both are one JSON document for the reader.
    for (const std::string& text : {compact, indented}) {
      Result<std::string_view> scanned = Scan(text, Mode::kWholeDocument);
      ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
      EXPECT_EQ(*scanned, text);
    }
  }
}

}  // namespace
}  // namespace image::json
