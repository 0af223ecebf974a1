/*
 * Writes and reads the statement that ties a predicate to the artifacts it is about. The predicate
 * passes through as raw JSON text in both directions, so this code needs no knowledge of its type.
 * Decoding first collects the members in whatever order they come and then checks them in a fixed
 * order, so a document with several faults gets the same message regardless of member order.
 */
#include "attest/in_toto_statement.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace image {

// Refusing upper case leaves one spelling per digest, so digests can be compared as plain text.
bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string EncodeInTotoStatement(const InTotoStatement& statement) {
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.String("_type", kInTotoStatementType);
    o.Array("subject", [&](json::ArrayWriter& a) {
      for (const StatementSubject& subject : statement.subject) {
        a.Object([&](json::ObjectWriter& s) {
          s.String("name", subject.name);
          s.Object("digest", [&](json::ObjectWriter& digest) { digest.String("sha256", subject.sha256); });
        });
      }
    });
    o.String("predicateType", statement.predicateType);
    // Raw text is not checked here, and an empty one would leave the member without a value, hence
    // the {}.
    o.Raw("predicate", statement.predicate.empty() ? std::string_view("{}") : statement.predicate);
  });
}

Result<InTotoStatement> DecodeInTotoStatement(std::string_view json) {
  static constexpr std::string_view kKeys[] = {"_type", "subject", "predicateType", "predicate"};
  static constexpr std::string_view kSubjectKeys[] = {"name", "digest"};
  static constexpr std::string_view kDigestKeys[] = {"sha256"};
  InTotoStatement out;
  std::string type;
  bool predicate_object = false;
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(type); break;
        case 1:
          out.subject.clear();
          d.ReadArray([&] {
            StatementSubject& subject = out.subject.emplace_back();
            d.ReadObject(kSubjectKeys, [&](size_t j) {
              if (j == 0) {
                d.ReadString(subject.name);
                return;
              }
              // A digest object with only other algorithms leaves sha256 empty, which the check
              // after reading reports as a bad digest.
              d.ReadObject(kDigestKeys, [&](size_t) { d.ReadString(subject.sha256); });
            });
          });
          break;
        case 2: d.ReadString(out.predicateType); break;
        case 3:
          // The type is peeked before the value is consumed. A value of another type is skipped so
          // that reading can go on and the problem is reported after the earlier checks.
          predicate_object = d.Peek() == json::Type::kObject;
          if (predicate_object) {
            out.predicate = d.Raw();
          } else {
            d.Skip();
          }
          break;
      }
    });
  });
  const auto fail = [](const std::string& message) { return Fail("in-toto statement: " + message); };
  if (!decoded) return Fail(Wrap("in-toto statement: ", decoded.error()));
  // The type is checked first, since the other members have their expected meaning only in this
  // kind of statement.
  if (type != kInTotoStatementType) {
    return fail("_type " + Quote(type) + " is not " + Quote(kInTotoStatementType));
  }
  if (out.subject.empty()) return fail("no subject");
  for (size_t i = 0; i < out.subject.size(); ++i) {
    const StatementSubject& subject = out.subject[i];
    const std::string where = "subject " + std::to_string(i + 1);
    if (subject.name.empty()) return fail(where + " has no name");
    if (!IsSha256Hex(subject.sha256)) {
      return fail(where + " (" + Quote(subject.name) + "): sha256 digest " + Quote(subject.sha256) +
                  " is not 64 lower-case hex digits");
    }
  }
  if (out.predicateType.empty()) return fail("no predicateType");
  if (!predicate_object) {
    out.predicate.clear();
    return fail("predicate is not a JSON object");
  }
  return out;
}

}  // namespace image
