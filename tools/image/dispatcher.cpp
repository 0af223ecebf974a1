/*
 * Matches the first argument exactly against a table of commands and calls the handler with the
 * arguments after it, returning its result unchanged. No arguments or an unknown name is an error.
 * The usage text is a separate literal, so a change to kCommands has to be repeated there.
 */
#include <string_view>

#include "cli.h"
#include "text.h"

namespace image {
namespace {

using Handler = Result<void> (*)(const RunContext&, Args, OutputStream&, InputStream&);

struct CommandEntry {
  std::string_view name;
  Handler handler;
};

// In the order of the usage message.
constexpr CommandEntry kCommands[] = {
    {"build-all", RunBuildAll},
    {"verify-static", RunVerifyStatic},
    {"verify-artifact", RunVerifyArtifact},
    {"verify-index", RunVerifyIndex},
    {"publish-oci", RunPublishOci},
};

}  // namespace

Result<void> run(const RunContext& ctx, Args args, OutputStream& out, InputStream& in) {
  if (args.empty()) {
    return Fail("usage: image <build-all|verify-static|verify-artifact|verify-index|publish-oci>");
  }
  for (const CommandEntry& command : kCommands) {
    if (args[0] == command.name) return command.handler(ctx, args.subspan(1), out, in);
  }
  return Fail("unknown command " + Quote(args[0]));
}

}  // namespace image
