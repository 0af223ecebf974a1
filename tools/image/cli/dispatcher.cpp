#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/cli.h"

namespace image {
namespace {

using Handler = Result<void> (*)(const RunContext&, Args, OutputStream&, InputStream&);

struct CommandEntry {
  std::string_view name;
  Handler handler;
};

// The one list of commands: dispatch looks names up here and the usage
// message lists them in this order.
constexpr CommandEntry kCommands[] = {
    {"build-all", RunBuildAll},
    {"verify-static", RunVerifyStatic},
    {"verify-artifact", RunVerifyArtifact},
    {"verify-index", RunVerifyIndex},
    {"publish-oci", RunPublishOci},
    {"verify-release", RunVerifyRelease},
    {"copy-release", RunCopyRelease},
};

// "usage: image <a|b|...>" over the command names.
std::string FormatUsage() {
  std::string usage = "usage: image <";
  for (const CommandEntry& command : kCommands) {
    if (&command != &kCommands[0]) usage += "|";
    usage += command.name;
  }
  usage += ">";
  return usage;
}

}  // namespace

Result<void> run(const RunContext& ctx, Args args, OutputStream& out, InputStream& in) {
  if (args.empty()) return Fail(FormatUsage());
  for (const CommandEntry& command : kCommands) {
    if (args[0] == command.name) return command.handler(ctx, args.subspan(1), out, in);
  }
  return Fail("unknown command " + Quote(args[0]));
}

}  // namespace image
