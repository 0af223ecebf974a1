// in-toto Statement v1: what an attestation is about (its subjects, each a
// name and a SHA-256) and what it says (a predicate of a named type).
//   {"_type":"https://in-toto.io/Statement/v1",
//    "subject":[{"name":"...","digest":{"sha256":"<hex>"}}],
//    "predicateType":"<URI>","predicate":{...}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace image {

inline constexpr std::string_view kInTotoStatementType = "https://in-toto.io/Statement/v1";

struct StatementSubject {
  std::string name;
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const StatementSubject&) const = default;
};

struct InTotoStatement {
  std::vector<StatementSubject> subject;
  std::string predicateType;
  /// The predicate's JSON text, one object, exactly as written or read; its
  /// decoder belongs to the predicate's type.
  std::string predicate;

  bool operator==(const InTotoStatement&) const = default;
};

/// Whether `text` is 64 lower-case hex digits.
bool IsSha256Hex(std::string_view text);

/// The compact JSON of `statement`, members in the order above, each subject
/// with only its sha256 digest; the predicate is written unchanged (the
/// caller passes one JSON object, such as an encoder of this folder writes;
/// an empty predicate is written as {}). Cannot fail.
std::string EncodeInTotoStatement(const InTotoStatement& statement);

/// Reads a statement strictly (members in any order, matched as the JSON
/// reader matches them; unknown members and other digest algorithms are
/// ignored). Errors, each after "in-toto statement: ": the JSON reader's
/// message, "_type %q is not \"https://in-toto.io/Statement/v1\"", "no
/// subject", "subject N has no name", "subject N (%q): sha256 digest %q is not
/// 64 lower-case hex digits", "no predicateType", "predicate is not a JSON
/// object" (N counting from 1; %q a quoted text, "" when absent).
Result<InTotoStatement> DecodeInTotoStatement(std::string_view json);

}  // namespace image
