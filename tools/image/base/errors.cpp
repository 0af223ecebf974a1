/*
 * Builds error values and searches the tree that their cause and joined links form. Wrap and Join
 * copy the errors they are given into shared nodes, so the originals need not outlive the call.
 * The new outer error carries no kind or errno of its own, which is why the searches recurse,
 * going through cause before joined.
 */
#include "base/errors.h"

namespace image {

Error MakeError(std::string message) { return MakeError(ErrorKind::kOther, std::move(message)); }

Error MakeError(ErrorKind kind, std::string message) {
  Error e;
  e.message = std::move(message);
  e.kind = kind;
  return e;
}

Error Wrap(std::string_view before, const Error& cause, std::string_view after) {
  Error e;
  e.message.reserve(before.size() + cause.message.size() + after.size());
  e.message.append(before).append(cause.message).append(after);
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

Error Join(const Error& first, std::string_view between, const Error& second) {
  // Wrap already gives the first text plus the separator: "a" and "; " make "a; ", to which the
  // second text is added.
  Error e = Wrap("", first, between);
  e.message.append(second.message);
  e.joined = std::make_shared<const Error>(second);
  return e;
}

const Error* FindKind(const Error& e, ErrorKind kind) {
  if (e.kind == kind) return &e;
  if (e.cause) {
    if (const Error* found = FindKind(*e.cause, kind)) return found;
  }
  if (e.joined) return FindKind(*e.joined, kind);
  return nullptr;
}

bool HasKind(const Error& e, ErrorKind kind) { return FindKind(e, kind) != nullptr; }

int FindErrno(const Error& e) {
  if (e.sys_errno != 0) return e.sys_errno;
  if (e.cause) {
    if (const int found = FindErrno(*e.cause); found != 0) return found;
  }
  if (e.joined) return FindErrno(*e.joined);
  return 0;
}

}  // namespace image
