// The option parser, on argument lists split from the input at NUL bytes.
//
// Properties, for a list that parses:
// - the positional arguments are the list's tail, and parsing stopped at the
//   end, after "--" or at an argument that is not an option;
// - the parsed values written again as "-name=value" options, then "--" and
//   the positional arguments, parse to the same values and arguments;
// for a list that does not parse: the message is one of the parser's, and
// names an argument of the list or an option of the right kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

namespace image::fuzzing {
namespace {

constexpr std::string_view kStringOptions[] = {"arch", "commit", "o"};
constexpr std::string_view kBoolOptions[] = {"require-clean", "v"};

OptionSet MakeOptions() {
  OptionSet options("fuzz");
  options.DefineString("arch", "amd64");
  options.DefineString("commit", "");
  options.DefineString("o", "out");
  options.DefineBool("require-clean", false);
  options.DefineBool("v", true);
  return options;
}

bool Contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsOptionLike(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

void CheckRefusal(const std::vector<std::string>& args, const std::string& message) {
  if (message == "flag: help requested") return;
  if (message.starts_with("bad flag syntax: ")) {
    const std::string arg = message.substr(17);
    Check(std::find(args.begin(), args.end(), arg) != args.end(), "bad syntax names an argument", message);
    Check(arg.starts_with("---") || arg.starts_with("-=") || arg.starts_with("--="), "bad syntax is bad",
          message);
    return;
  }
  if (message.starts_with("flag provided but not defined: -")) {
    const std::string name = message.substr(32);
    Check(!Contains(kStringOptions, name) && !Contains(kBoolOptions, name) && name != "h" && name != "help",
          "an undefined option is undefined", message);
    return;
  }
  if (message.starts_with("flag needs an argument: -")) {
    const std::string name = message.substr(25);
    Check(Contains(kStringOptions, name), "only a string option needs an argument", message);
    Check(!args.empty() && (args.back() == "-" + name || args.back() == "--" + name),
          "the option that needs an argument is the last one", message);
    return;
  }
  constexpr std::string_view kSuffix = ": parse error";
  const size_t name_at = message.rfind(" for -");
  Check(message.starts_with("invalid boolean value \"") && message.ends_with(kSuffix) &&
            name_at != std::string::npos,
        "one of the parser's messages", message);
  const std::string name = message.substr(name_at + 6, message.size() - kSuffix.size() - name_at - 6);
  Check(Contains(kBoolOptions, name), "only a boolean option has a boolean value", message);
}

void Run(std::string_view input) {
  const std::vector<std::string> args = SplitAll(input, '\0');
  OptionSet options = MakeOptions();
  const Result<void> parsed = options.Parse(args);
  if (!parsed) {
    CheckRefusal(args, parsed.error().message);
    return;
  }
  const std::vector<std::string>& positional = options.Positional();
  Check(positional.size() <= args.size(), "no more positional arguments than arguments");
  const size_t stop = args.size() - positional.size();
  Check(std::equal(positional.begin(), positional.end(), args.begin() + static_cast<std::ptrdiff_t>(stop)),
        "the positional arguments are the list's tail");
  Check(stop == args.size() || !IsOptionLike(args[stop]) || (stop > 0 && args[stop - 1] == "--"),
        "parsing stops only at the end, after \"--\" or at a non-option");

  std::vector<std::string> rewritten;
  for (std::string_view name : kStringOptions) {
    rewritten.push_back("-" + std::string(name) + "=" + options.String(name));
  }
  for (std::string_view name : kBoolOptions) {
    rewritten.push_back("--" + std::string(name) + (options.Bool(name) ? "=true" : "=false"));
  }
  rewritten.emplace_back("--");
  rewritten.insert(rewritten.end(), positional.begin(), positional.end());
  OptionSet again = MakeOptions();
  const Result<void> reparsed = again.Parse(rewritten);
  Check(reparsed.has_value(), "the parsed values, written again, parse");
  for (std::string_view name : kStringOptions) {
    Check(again.String(name) == options.String(name), "string value survives rewriting", name);
  }
  for (std::string_view name : kBoolOptions) {
    Check(again.Bool(name) == options.Bool(name), "boolean value survives rewriting", name);
  }
  Check(again.Positional() == positional, "positional arguments survive rewriting");
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
