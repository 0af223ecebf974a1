/*
 * Builds error values and searches their chains, from the outermost error inward to the first
 * match.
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
  // The cause is copied, so the new error does not depend on the caller's object; deeper causes
  // are shared through their pointers.
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

// The result points at `e` itself or into its chain, so it must not be used after `e` is gone.
const Error* FindKind(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->kind == kind) return p;
  }
  return nullptr;
}

bool HasKind(const Error& e, ErrorKind kind) { return FindKind(e, kind) != nullptr; }

int FindErrno(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->sys_errno != 0) return p->sys_errno;
  }
  return 0;
}

}  // namespace image
