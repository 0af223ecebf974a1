/*
 * Keeps a command's options as a list of named records and fills them from its arguments. The
 * Define calls must come before Parse, which rejects a name it cannot find; the getters then look
 * records up by the same search. Parsing stops at the first argument that is not an option, and
 * the rest become positional.
 */
#include "cli/options.h"

#include <optional>

#include "base/text.h"

namespace image {

void OptionSet::DefineString(std::string name, std::string default_value) {
  Option option;
  option.name = std::move(name);
  option.string_value = std::move(default_value);
  options_.push_back(std::move(option));
}

void OptionSet::DefineBool(std::string name, bool default_value) {
  Option option;
  option.name = std::move(name);
  option.is_bool = true;
  option.bool_value = default_value;
  options_.push_back(std::move(option));
}

// Linear search, so the first definition of a name wins. The pointer goes into options_, and a
// later Define call may invalidate it.
const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

OptionSet::Option* OptionSet::Find(std::string_view name) {
  return const_cast<Option*>(static_cast<const OptionSet*>(this)->Find(name));
}

namespace {

// The accepted spellings of a boolean value; nullopt for anything else.
std::optional<bool> ParseBoolValue(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<void> OptionSet::Parse(std::span<const std::string> args) {
  // Cleared first, so a failed parse leaves no positional arguments; options handled before the
  // error keep their new values.
  positional_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and stays positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') name.remove_prefix(1);
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only: "-o=a=b" gives name "o" and value "a=b", and "-o=" gives an
    // empty value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Option* option = Find(name);
    if (option == nullptr) {
      // Reached only when the command defines no option of that name itself.
      if (name == "h" || name == "help") return Fail("flag: help requested");
      return Fail("flag provided but not defined: -" + std::string(name));
    }

    option->set = true;
    if (option->is_bool) {
      // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends
      // option parsing as the first positional.
      if (!inline_value) {
        option->bool_value = true;
        continue;
      }
      std::optional<bool> value = ParseBoolValue(*inline_value);
      if (!value) {
        return Fail("invalid boolean value " + Quote(*inline_value) + " for -" + std::string(name) +
                    ": parse error");
      }
      option->bool_value = *value;
      continue;
    }

    if (inline_value) {
      option->string_value = std::string(*inline_value);
      option->given.push_back(option->string_value);
      continue;
    }
    // The next argument is taken whatever it looks like, even "--" or one with a leading dash.
    if (i >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
    option->string_value = args[i];
    option->given.push_back(option->string_value);
    ++i;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

const std::string& OptionSet::String(std::string_view name) const {
  // Static, so the returned reference outlives the call.
  static const std::string kEmpty;
  const Option* option = Find(name);
  return option != nullptr ? option->string_value : kEmpty;
}

const std::vector<std::string>& OptionSet::Strings(std::string_view name) const {
  static const std::vector<std::string> kNone;
  const Option* option = Find(name);
  return option != nullptr ? option->given : kNone;
}

bool OptionSet::Bool(std::string_view name) const {
  const Option* option = Find(name);
  return option != nullptr && option->bool_value;
}

bool OptionSet::IsSet(std::string_view name) const {
  const Option* option = Find(name);
  return option != nullptr && option->set;
}

}  // namespace image
