// The option syntax shared by all commands. One OptionSet per handler run,
// named after the command; parse errors come back as error values and
// nothing is ever printed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace image {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  /// Defines a string option with its default. The option's meaning is
  /// documented by a comment where it is defined; nothing prints it.
  void DefineString(std::string name, std::string default_value);
  /// Defines a boolean option with its default.
  void DefineBool(std::string name, bool default_value);

  /// Parses `args` (the arguments after the command name). Errors:
  /// "bad flag syntax: %s", "flag provided but not defined: -%s",
  /// "flag: help requested", "invalid boolean value %q for -%s: parse error",
  /// "flag needs an argument: -%s".
  Result<void> Parse(std::span<const std::string> args);

  /// Value of a defined option (the default until parsed): for an option
  /// given more than once, the last value.
  const std::string& String(std::string_view name) const;
  /// Every value a string option was given, in order (none until parsed).
  const std::vector<std::string>& Strings(std::string_view name) const;
  bool Bool(std::string_view name) const;
  /// Whether parsed arguments gave the option (even with its default value).
  bool IsSet(std::string_view name) const;

  /// Arguments left after option parsing.
  const std::vector<std::string>& Positional() const { return positional_; }

  const std::string& name() const { return name_; }

 private:
  struct Option {
    std::string name;
    bool is_bool = false;
    std::string string_value;
    bool bool_value = false;
    bool set = false;  // given in the parsed arguments
    std::vector<std::string> given;  // a string option's values, in order
  };
  const Option* Find(std::string_view name) const;
  Option* Find(std::string_view name);

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> positional_;
};

}  // namespace image
