// The tool's error value and result type.
//
// An Error is a message text that may wrap a cause. The message always holds the
// full text a user sees (the cause's text is already inside it); the cause chain
// is kept so that callers can branch on what went wrong (kind, errno and the
// registry's answer) without parsing text.
//
// The kind and its fields belong to the error a failure starts with: an error
// made by Wrap is of kind kOther and holds none of them, whatever it wraps. So
// every check asks the whole chain (HasKind, FindKind, FindErrno), never the
// `kind` or `sys_errno` of the error at hand, and adding a layer of context
// changes no decision.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace image {

/// What kind of failure an error is, for the callers that branch on it.
enum class ErrorKind {
  kOther,       // nothing a caller branches on
  kFileSystem,  // a file-system call failed, or the file-system seam refused an
                // operation itself (a named pipe, a file over a size limit, an
                // interrupted run); sys_errno holds the errno that stands for it
  kSystem,      // another system call failed (a pipe, starting or waiting for a
                // child); sys_errno holds its errno
  kRegistry,    // a registry answered with a status the caller does not accept
  kTransport,   // the HTTP stack failed before a response arrived
};

struct Error {
  std::string message;                  // full text, as shown to users
  std::shared_ptr<const Error> cause;   // wrapped error, if any
  std::shared_ptr<const Error> joined;  // Join: the second cause, looked at after the first's chain
  ErrorKind kind = ErrorKind::kOther;
  int sys_errno = 0;                    // kFileSystem, kSystem: the errno, else 0
  bool temporary = false;               // kTransport: a failure worth sending again
  int http_status = 0;                  // kRegistry: the status answered
  std::vector<std::string> registry_codes;  // kRegistry: "code" of each error-body entry
};

/// Returns an error with `message` and nothing else.
Error MakeError(std::string message);

/// Returns an error of `kind` with `message`.
Error MakeError(ErrorKind kind, std::string message);

/// Wraps `cause`: the text is `before` + cause's text + `after` (the %w rule).
/// The result is of kind kOther with no fields set; `cause` keeps its own.
Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});

/// Joins two failures that stand side by side (two attempts of which neither
/// succeeded): the text is first's text + `between` + second's text. The
/// result is of kind kOther with no fields set and keeps both as causes, so
/// that HasKind, FindKind and FindErrno see into either (the first's chain
/// before the second's).
Error Join(const Error& first, std::string_view between, const Error& second);

/// Returns the first error in the chain (starting with `e`, a join's first
/// cause before its second) of `kind`, or nullptr: the error whose fields
/// tell more (its errno, status or codes).
const Error* FindKind(const Error& e, ErrorKind kind);

/// Whether an error in the chain (starting with `e`) is of `kind`.
bool HasKind(const Error& e, ErrorKind kind);

/// Returns the first non-zero errno in the chain (in FindKind's order), or 0.
int FindErrno(const Error& e);

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(MakeError(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

/// A successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace image
