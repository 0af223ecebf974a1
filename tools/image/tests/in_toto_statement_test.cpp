#include "attest/in_toto_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image {
namespace {

const std::string kHexA(64, 'a');
const std::string kHexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(InTotoStatement, EncodesCompactInOrder) {
  const InTotoStatement statement{{{"registry.example.com/team/plinthcove", kHexA}, {"plinthcove-linux-amd64", kHexB}},
                                  "https://slsa.dev/provenance/v1",
                                  R"({"b": [1, 2], "a": "<&>"})"};
  EXPECT_EQ(EncodeInTotoStatement(statement),
            R"({"_type":"https://in-toto.io/Statement/v1","subject":[)"
            R"({"name":"registry.example.com/team/plinthcove","digest":{"sha256":")" +
                kHexA +
                R"("}},{"name":"plinthcove-linux-amd64","digest":{"sha256":")" + kHexB +
                R"("}}],"predicateType":"https://slsa.dev/provenance/v1","predicate":{"b": [1, 2], "a": "<&>"}})");
  Result<InTotoStatement> decoded = DecodeInTotoStatement(EncodeInTotoStatement(statement));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, statement);
}

// Members in any order, unknown members and other digests are passed over;
// the predicate's text is kept exactly as written.
TEST(InTotoStatement, DecodesWhatOtherWritersWrite) {
  Result<InTotoStatement> decoded = DecodeInTotoStatement(
      "{\"predicate\" : { \"z\" : [ ] ,\n \"a\":1 },\"predicateType\":\"https://cyclonedx.org/bom\",\"extra\":[1],"
      "\"subject\":[{\"digest\":{\"sha512\":\"00\",\"sha256\":\"" +
      kHexB + "\"},\"name\":\"x\",\"annotations\":{}}],\"_type\":\"https://in-toto.io/Statement/v1\"}");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, (InTotoStatement{{{"x", kHexB}}, "https://cyclonedx.org/bom", "{ \"z\" : [ ] ,\n \"a\":1 }"}));
}

TEST(InTotoStatement, DecodeIsStrict) {
  const auto statement = [](const std::string& type, const std::string& subject, const std::string& rest) {
    return R"({"_type":)" + type + R"(,"subject":)" + subject + rest + "}";
  };
  const std::string kType = R"("https://in-toto.io/Statement/v1")";
  const std::string kSubject = R"([{"name":"x","digest":{"sha256":")" + kHexA + R"("}}])";
  const std::string kRest = R"(,"predicateType":"p","predicate":{})";
  struct Case {
    std::string name, json, want;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"_type\"", "in-toto statement: unexpected end of JSON input"},
      {"a string", "\"x\"", "in-toto statement: json: cannot unmarshal string into value of type object"},
      {"no _type", R"({"subject":)" + kSubject + kRest + "}",
       "in-toto statement: _type \"\" is not \"https://in-toto.io/Statement/v1\""},
      {"Statement v0.1", statement(R"("https://in-toto.io/Statement/v0.1")", kSubject, kRest),
       "in-toto statement: _type \"https://in-toto.io/Statement/v0.1\" is not \"https://in-toto.io/Statement/v1\""},
      {"no subject", R"({"_type":)" + kType + kRest + "}", "in-toto statement: no subject"},
      {"empty subject", statement(kType, "[]", kRest), "in-toto statement: no subject"},
      {"a subject without name", statement(kType, R"([{"digest":{"sha256":")" + kHexA + R"("}}])", kRest),
       "in-toto statement: subject 1 has no name"},
      {"a subject without sha256", statement(kType, kSubject.substr(0, kSubject.size() - 1) +
                                                       R"(,{"name":"y","digest":{"sha512":")" + kHexA + R"("}}])",
                                             kRest),
       "in-toto statement: subject 2 (\"y\"): sha256 digest \"\" is not 64 lower-case hex digits"},
      {"upper-case hex", statement(kType, R"([{"name":"x","digest":{"sha256":")" + std::string(64, 'A') + R"("}}])",
                                   kRest),
       "in-toto statement: subject 1 (\"x\"): sha256 digest \"" + std::string(64, 'A') +
           "\" is not 64 lower-case hex digits"},
      {"short hex", statement(kType, R"([{"name":"x","digest":{"sha256":"abc"}}])", kRest),
       "in-toto statement: subject 1 (\"x\"): sha256 digest \"abc\" is not 64 lower-case hex digits"},
      {"subject not an array", statement(kType, "{}", kRest),
       "in-toto statement: json: cannot unmarshal object into field subject of type array"},
      {"no predicateType", statement(kType, kSubject, R"(,"predicate":{})"), "in-toto statement: no predicateType"},
      {"no predicate", statement(kType, kSubject, R"(,"predicateType":"p")"),
       "in-toto statement: predicate is not a JSON object"},
      {"predicate an array", statement(kType, kSubject, R"(,"predicateType":"p","predicate":[])"),
       "in-toto statement: predicate is not a JSON object"},
      {"predicate null", statement(kType, kSubject, R"(,"predicateType":"p","predicate":null)"),
       "in-toto statement: predicate is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<InTotoStatement> decoded = DecodeInTotoStatement(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.want);
  }
}

}  // namespace
}  // namespace image
