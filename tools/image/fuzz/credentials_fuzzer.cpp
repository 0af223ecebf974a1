// Docker's configuration file, read through resolveRegistryCredentials with
// DOCKER_CONFIG naming a temporary directory that holds the input as
// config.json. PATH names an empty directory, so a configured credential
// helper is never found and no program runs.
//
// The first input byte chooses between two uses of the rest.
// Raw configuration (even byte): the rest is config.json, looked up for a
// reference on a private registry (byte divisible by 4) or on the default
// registry. Properties:
// - a failure is the file's ("parsing config file (<path>): ..."), the
//   missing helper's ("error getting credentials - err: ...") or the refusal
//   of a helper name with a "/" (which would name a program elsewhere);
// - only the first JSON value is read: bytes appended after it change
//   nothing;
// - credentials found, when their texts are valid UTF-8, stored as plain
//   members of an entry for the registry, are found again unchanged.
// Stored "auth" (odd byte): the next byte picks how the entry's key is
// written, and the rest is the text whose Base64 form is the entry's "auth".
// Properties: the entry is found under every spelling of the registry's key;
// its user name is the text before the first ":", its password the text
// after it without NUL bytes at either end; a text without ":" or with an
// empty user name fails with "Invalid auth configuration file"; an empty
// text (an empty "auth") gives no credentials.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "registry/registry_credentials.h"
#include "registry/registry_reference.h"

namespace image::fuzzing {
namespace {

constexpr std::string_view kRegistry = "registry.example:5000";

struct Setup {
  std::string config_path;
  ImageReference private_ref;
  ImageReference default_ref;
};

const Setup& GetSetup() {
  static const Setup setup = [] {
    const std::string root = MakeTemporaryDirectory("credentials-fuzz-");
    const std::string home = root + "/home";
    const std::string docker = root + "/docker";
    const std::string bin = root + "/bin";
    for (const std::string& dir : {home, docker, bin}) Check(mkdir(dir.c_str(), 0700) == 0, "mkdir", dir);
    setenv("HOME", home.c_str(), 1);
    setenv("DOCKER_CONFIG", docker.c_str(), 1);
    setenv("PATH", bin.c_str(), 1);
    unsetenv("REGISTRY_AUTH_FILE");
    unsetenv("XDG_RUNTIME_DIR");
    Setup s;
    s.config_path = docker + "/config.json";
    s.private_ref = *parseImageReference(std::string(kRegistry) + "/team/app");
    s.default_ref = *parseImageReference("app");
    return s;
  }();
  return setup;
}

using Outcome = Result<std::optional<RegistryCredentials>>;

bool SameCredentials(const RegistryCredentials& a, const RegistryCredentials& b) {
  return a.username == b.username && a.password == b.password && a.identityToken == b.identityToken &&
         a.registryToken == b.registryToken;
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message == b.error().message;
  if (a->has_value() != b->has_value()) return false;
  return !a->has_value() || SameCredentials(**a, **b);
}

Outcome Resolve(std::string_view config, const ImageReference& ref) {
  WriteWholeFile(GetSetup().config_path, config);
  return resolveRegistryCredentials(ref);
}

void CheckRawConfiguration(std::string_view config, const ImageReference& ref) {
  const Setup& setup = GetSetup();
  const Outcome outcome = Resolve(config, ref);
  if (!outcome) {
    const std::string& message = outcome.error().message;
    Check(message.starts_with("parsing config file (" + setup.config_path + "): ") ||
              message.starts_with("error getting credentials - err: ") ||
              (message.starts_with("invalid credential helper name \"") &&
               message.ends_with("\": must not contain \"/\"")),
          "failure names the file or the helper", message);
  }

  const Result<std::string_view> first = json::Scan(config, json::Mode::kFirstValue);
  if (first) {
    const size_t end = static_cast<size_t>(first->data() - config.data()) + first->size();
    const std::string extended = std::string(config.substr(0, end)) + "\n{\"auths\": not json";
    Check(SameOutcome(Resolve(extended, ref), outcome), "bytes after the first value change nothing");
  }

  if (!outcome || !*outcome) return;
  const RegistryCredentials& found = **outcome;
  if (found.username.empty() && found.password.empty() && found.identityToken.empty() &&
      found.registryToken.empty()) {
    return;  // found through an entry's email alone
  }
  for (const std::string* text : {&found.username, &found.password, &found.identityToken, &found.registryToken}) {
    if (!IsValidUtf8(*text)) return;
  }
  std::string stored = "{\"auths\":{";
  json::AppendString(stored, ref.registry == defaultRegistryHost ? defaultRegistryAuthKey : ref.registry);
  stored += ":{\"username\":";
  json::AppendString(stored, found.username);
  stored += ",\"password\":";
  json::AppendString(stored, found.password);
  stored += ",\"identitytoken\":";
  json::AppendString(stored, found.identityToken);
  stored += ",\"registrytoken\":";
  json::AppendString(stored, found.registryToken);
  stored += "}}}";
  const Outcome again = Resolve(stored, ref);
  Check(again && *again && SameCredentials(**again, found), "found credentials, stored, are found unchanged",
        stored);
}

void CheckStoredAuth(uint8_t key_choice, std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "registry.example:5000", "https://registry.example:5000/v2/", "http://user@registry.example:5000",
      "registry.example:5000/team/app", "registry.example:5000/other"};
  const std::string_view key = kKeys[key_choice % std::size(kKeys)];
  std::string config = "{\"auths\":{";
  json::AppendString(config, key);
  config += ":{\"auth\":\"" + Base64Encode(text) + "\"}}}";
  const Outcome outcome = Resolve(config, GetSetup().private_ref);
  if (text.empty()) {
    Check(outcome && !*outcome, "an empty auth is no credentials", config);
    return;
  }

  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    Check(!outcome && outcome.error().message ==
                          "parsing config file (" + GetSetup().config_path + "): Invalid auth configuration file",
          "an auth without a user name is invalid");
    return;
  }
  std::string_view password = text.substr(colon + 1);
  while (!password.empty() && password.front() == '\0') password.remove_prefix(1);
  while (!password.empty() && password.back() == '\0') password.remove_suffix(1);
  Check(outcome && *outcome, "the stored entry is found", config);
  const RegistryCredentials& found = **outcome;
  Check(found.username == text.substr(0, colon) && found.password == password && found.identityToken.empty() &&
            found.registryToken.empty(),
        "the auth member gives the user name and the password", config);
}

void Run(InputReader in) {
  const uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    CheckRawConfiguration(in.Rest(), mode % 4 == 0 ? GetSetup().private_ref : GetSetup().default_ref);
  } else {
    const uint8_t key_choice = in.Byte();
    CheckStoredAuth(key_choice, in.Rest());
  }
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(image::fuzzing::InputReader(data, size));
  return 0;
}
