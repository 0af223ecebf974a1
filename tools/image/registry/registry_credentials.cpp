/*
 * Finds the credentials for an image reference by looking up two keys in one credential source,
 * the repository name and then the registry, and stops at the first key that yields anything. The
 * source is a docker config.json when one exists, else the file named by REGISTRY_AUTH_FILE, else
 * containers/auth.json under XDG_RUNTIME_DIR; with none of them access is anonymous. The chosen
 * file is decoded and normalised whole before the first lookup, so one bad entry fails the
 * discovery. For each key the file's own entry is combined with the answer of a helper process, if
 * one is configured. One mutex covers a whole discovery, helper runs included.
 */
#include "registry/registry_credentials.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "http/host_port.h"
#include "http/http_url.h"
#include "sys/file_system.h"
#include "sys/process.h"

namespace image {
namespace {

// The configured helper name is appended to this, so "foo" runs docker-credential-foo.
constexpr std::string_view kHelperPrefix = "docker-credential-";
// Compared with the whole trimmed output of a failed helper run; an exact match means "no
// credentials" instead of an error.
constexpr std::string_view kNotFoundText = "credentials not found in native keychain";
constexpr std::string_view kMissingServerUrlText = "no credentials server URL";
constexpr std::string_view kMissingUsernameText = "no credentials username";
// A helper that answers with this user name has put an identity token, not a password, in
// "Secret".
constexpr std::string_view kTokenUsername = "<token>";

// A credential file holds a few entries of a few hundred bytes each, and a
// helper answers with one small JSON object; what passes these bounds is not
// read into memory.
constexpr uint64_t kMaxCredentialFileSize = 16 * 1024 * 1024;
constexpr uint64_t kMaxHelperAnswerSize = 16 * 1024 * 1024;

// One entry of "auths", after normalisation.
struct AuthEntry {
  std::string username;
  std::string password;
  // Base64 of "user:password". When present it overrides username and password; NormaliseEntry
  // clears it after use.
  std::string auth;
  std::string identityToken;
  std::string registryToken;
  std::string email;
  std::string serverAddress;
};

struct CredentialFile {
  std::map<std::string, AuthEntry> auths;
  std::string credsStore;
  // Helper name by key; an entry here takes precedence over credsStore for that key.
  std::map<std::string, std::string> credHelpers;
};

// The value found for one key: the credentials and the entry's email, which
// only takes part in the emptiness test.
struct KeyValue {
  RegistryCredentials credentials;
  std::string email;

  // An entry that holds nothing but an email is not empty: it ends the search and yields
  // credentials whose fields are all empty, rather than nullopt.
  bool empty() const {
    return credentials.username.empty() && credentials.password.empty() &&
           credentials.identityToken.empty() && credentials.registryToken.empty() && email.empty();
  }
};

// Replaces "auth" by the user name and password it encodes.
Result<void> NormaliseEntry(const std::string& key, AuthEntry& entry) {
  // An entry without "auth" keeps the username and password read from the file.
  if (!entry.auth.empty()) {
    Result<std::string> decoded = Base64Decode(entry.auth);
    if (!decoded) return Fail(decoded.error());
    size_t colon = decoded->find(':');
    // The first colon separates, so "bob:a:b" gives user "bob" and password "a:b". An empty user
    // name is refused, an empty password is not.
    if (colon == std::string::npos || colon == 0) return Fail("Invalid auth configuration file");
    entry.username = decoded->substr(0, colon);
    std::string_view password = std::string_view(*decoded).substr(colon + 1);
    // NUL bytes are stripped from both ends of the password and kept inside it: "\0pw\0\0" becomes
    // "pw". A password of NULs alone becomes empty.
    size_t first = password.find_first_not_of('\0');
    password = first == std::string_view::npos ? std::string_view() : password.substr(first);
    size_t last = password.find_last_not_of('\0');
    password = last == std::string_view::npos ? std::string_view() : password.substr(0, last + 1);
    entry.password = std::string(password);
  }
  entry.auth.clear();
  entry.serverAddress = key;
  return Ok();
}

// Decodes a credential file: the first JSON value, an empty file being an
// empty configuration.
Result<CredentialFile> DecodeCredentialFile(std::string_view bytes) {
  CredentialFile file;
  if (json::IsWhiteSpaceOnly(bytes)) return file;
  static constexpr std::string_view kFileKeys[] = {"auths", "credsStore", "credHelpers"};
  // The order must match the fields array below, since the index of the matched key selects the
  // string that is filled.
  static constexpr std::string_view kEntryKeys[] = {"auth",          "username",      "password", "identitytoken",
                                                    "registrytoken", "email", "serveraddress"};
  Result<void> decoded = json::Decode(bytes, json::Mode::kFirstValue, [&](json::Decoder& d) {
    d.ReadObject(kFileKeys, [&](size_t i) {
      switch (i) {
        case 0:
          // Repeated "auths" objects add to the same map, so a null has to drop what an earlier
          // one stored.
          if (d.Peek() == json::Type::kNull) file.auths.clear();
          d.ReadMap([&](const std::string& key) {
            AuthEntry& entry = file.auths[key];
            // A key that occurs twice starts afresh, so fields of the earlier entry do not leak
            // into the later one.
            entry = AuthEntry{};
            d.ReadObject(kEntryKeys, [&](size_t j) {
              std::string* fields[] = {&entry.auth,          &entry.username, &entry.password,
                                       &entry.identityToken, &entry.registryToken,
                                       &entry.email,         &entry.serverAddress};
              d.ReadString(*fields[j]);
            });
          });
          break;
        case 1:
          d.ReadString(file.credsStore);
          break;
        case 2:
          if (d.Peek() == json::Type::kNull) file.credHelpers.clear();
          d.ReadMap([&](const std::string& key) {
            std::string name;
            d.ReadString(name);
            file.credHelpers[key] = std::move(name);
          });
          break;
      }
    });
  });
  if (!decoded) return Fail(decoded.error());
  // Runs after decoding has finished, so an entry that a later duplicate replaced is not checked.
  for (auto& [key, entry] : file.auths) {
    if (Result<void> r = NormaliseEntry(key, entry); !r) return Fail(r.error());
  }
  return file;
}

// A failed Stat, whatever its reason, counts as no file.
bool IsExistingFile(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info && !info->IsDir();
}

// The variable's value, or "" when it is unset: the callers treat an empty
// value as an unset variable.
std::string EnvOrEmpty(const char* name) { return Getenv(name).value_or(""); }

// The home directory: HOME, else the account database's entry for the user.
std::string HomeDirectory() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return home;
  return AccountHomeDirectory();
}

// Where the credentials come from: nullopt for anonymous access.
Result<std::optional<CredentialFile>> LoadCredentialSource() {
  std::string home = HomeDirectory();
  std::string docker_config = EnvOrEmpty("DOCKER_CONFIG");
  // A config.json in either place selects the docker branch, but the one read is DOCKER_CONFIG's
  // whenever that variable is set. With a file in the home directory and DOCKER_CONFIG naming a
  // directory without one, the open fails with ENOENT and the result is an empty configuration;
  // neither the home file nor REGISTRY_AUTH_FILE is then consulted.
  bool docker = (!home.empty() && IsExistingFile(JoinPath({home, ".docker", "config.json"}))) ||
                (!docker_config.empty() && IsExistingFile(JoinPath({docker_config, "config.json"})));
  if (docker) {
    std::string dir = !docker_config.empty() ? docker_config : JoinPath({home, ".docker"});
    std::string path = JoinPath({dir, "config.json"});
    Result<File> opened = File::OpenStream(path);
    if (!opened) {
      if (FindErrno(opened.error()) == ENOENT) return std::optional<CredentialFile>(CredentialFile{});
      return Fail(Wrap("loading config file: ", opened.error()));
    }
    // A file that opens but cannot be read (a directory, say) fails as its
    // decoding would.
    Result<std::string> bytes = ReadAllFd(opened->fd(), path, kMaxCredentialFileSize);
    if (!bytes) return Fail(Wrap("parsing config file (" + path + "): ", bytes.error()));
    Result<CredentialFile> file = DecodeCredentialFile(*bytes);
    if (!file) return Fail(Wrap("parsing config file (" + path + "): ", file.error()));
    return std::optional<CredentialFile>(std::move(*file));
  }

  std::string auth_file = EnvOrEmpty("REGISTRY_AUTH_FILE");
  std::string path;
  // A REGISTRY_AUTH_FILE that names no existing file is passed over, and the runtime directory is
  // tried next.
  if (!auth_file.empty() && IsExistingFile(auth_file)) {
    path = auth_file;
  } else {
    std::string runtime_dir = EnvOrEmpty("XDG_RUNTIME_DIR");
    std::string containers = JoinPath({runtime_dir, "containers", "auth.json"});
    if (IsExistingFile(containers)) path = containers;
  }
  if (path.empty()) return std::optional<CredentialFile>();
  Result<std::string> bytes = ReadFile(path, {.max_size = kMaxCredentialFileSize, .accept_pipe = true});
  if (!bytes) return Fail(bytes.error());
  Result<CredentialFile> file = DecodeCredentialFile(*bytes);
  if (!file) return Fail(file.error());
  return std::optional<CredentialFile>(std::move(*file));
}

// The host and port of a URL-form key, or nullopt when the key does not read
// as a URL with a host.
std::optional<std::string> UrlHost(std::string_view key) {
  size_t sep = key.find("://");
  if (sep == std::string_view::npos || !IsUrlScheme(key.substr(0, sep))) return std::nullopt;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view authority = key.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user information, which is dropped.
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  Result<HostPort> split = SplitHostPort(host_port, {.digits_only_port = true});
  if (!split || split->host.empty()) return std::nullopt;
  std::string out(split->host);
  if (!split->port.empty()) out.append(":").append(split->port);
  return out;
}

// A stored key reduced to a host name (with port).
std::string ReduceKey(std::string_view key) {
  if (std::optional<std::string> host = UrlHost(key)) return *host;
  return std::string(key.substr(0, key.find('/')));
}

KeyValue FileStoreValue(const CredentialFile& file, const std::string& key) {
  const AuthEntry* entry = nullptr;
  if (auto it = file.auths.find(key); it != file.auths.end()) {
    entry = &it->second;
  } else {
    for (const auto& [stored, candidate] : file.auths) {
      if (ReduceKey(stored) == key) {
        entry = &candidate;
        break;
      }
    }
  }
  KeyValue value;
  if (entry == nullptr) return value;
  value.credentials = RegistryCredentials{entry->username, entry->password, entry->identityToken,
                                          entry->registryToken};
  value.email = entry->email;
  return value;
}

// Asks helper `name` for `key`; nullopt when it has no credentials.
Result<std::optional<RegistryCredentials>> AskHelper(const RunContext& ctx, const std::string& name,
                                                     const std::string& key) {
  // With a slash the program would be a path instead of a plain command name.
  if (name.find('/') != std::string::npos) {
    return Fail("invalid credential helper name " + Quote(name) + ": must not contain \"/\"");
  }
  ProcessRequest request;
  request.program = std::string(kHelperPrefix) + name;
  request.args = {"get"};
  request.stdin_data = key;
  request.stderr_mode = StderrMode::kPassThrough;
  request.max_output = kMaxHelperAnswerSize;
  Result<ProcessOutput> run = RunProcess(ctx, request);
  // Two failures are told apart: an error in run leaves no output to look at, while run->failure
  // comes with the output of the helper, which is examined below.
  if (run && !run->failure) {
    std::string username;
    std::string secret;
    static constexpr std::string_view kKeys[] = {"Username", "Secret"};
    Result<void> decoded = json::Decode(run->output, json::Mode::kFirstValue, [&](json::Decoder& d) {
      d.ReadObject(kKeys, [&](size_t i) { d.ReadString(i == 0 ? username : secret); });
    });
    if (!decoded) return Fail(decoded.error());
    RegistryCredentials credentials;
    if (username == kTokenUsername) {
      credentials.identityToken = std::move(secret);
    } else {
      credentials.username = std::move(username);
      credentials.password = std::move(secret);
    }
    return std::optional<RegistryCredentials>(std::move(credentials));
  }
  std::string output = run ? std::string(TrimSpace(run->output)) : std::string();
  if (output == kNotFoundText) return std::optional<RegistryCredentials>();
  // The reason is the protocol's error the helper answered, else why it failed
  // (its exit status, or why it could not run: that error keeps its kind).
  const bool answered = output == kMissingServerUrlText || output == kMissingUsernameText;
  const Error reason = answered ? MakeError(output) : run ? *run->failure : run.error();
  // The text reads "error getting credentials - err: REASON, out: `OUTPUT`"; for the two protocol
  // errors both places hold the same words.
  return Fail(Wrap("error getting credentials - err: ", Join(reason, ", out: `", MakeError(output)), "`"));
}

// An empty name in credHelpers switches credsStore off for that key, leaving the file's entry as
// the answer.
Result<KeyValue> LookupKey(const RunContext& ctx, const CredentialFile& file, const std::string& key) {
  std::string helper = file.credsStore;
  if (auto it = file.credHelpers.find(key); it != file.credHelpers.end()) helper = it->second;
  KeyValue value = FileStoreValue(file, key);
  if (helper.empty()) return value;
  Result<std::optional<RegistryCredentials>> answer = AskHelper(ctx, helper, key);
  if (!answer) return Fail(answer.error());
  // A configured helper is authoritative for these three fields: they are cleared even when it has
  // no credentials. The registry token and the email still come from the file, and either can make
  // the value non-empty.
  value.credentials.username.clear();
  value.credentials.password.clear();
  value.credentials.identityToken.clear();
  if (*answer) {
    value.credentials.username = std::move((*answer)->username);
    value.credentials.password = std::move((*answer)->password);
    value.credentials.identityToken = std::move((*answer)->identityToken);
  }
  return value;
}

// A function-local static is initialised once, on first use, even with several threads calling.
std::mutex& DiscoveryLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const RunContext& ctx,
                                                                      const ImageReference& ref) {
  std::lock_guard<std::mutex> lock(DiscoveryLock());
  Result<std::optional<CredentialFile>> source = LoadCredentialSource();
  if (!source) return Fail(source.error());
  if (!*source) return std::optional<RegistryCredentials>();
  // The more specific key goes first. An error for it ends the discovery without trying the
  // registry; only an empty value moves on.
  for (std::string key : {RepositoryName(ref), ref.registry}) {
    // Credentials of the default registry are stored under a key that differs from its host name,
    // so the key is swapped before the lookup.
    if (key == defaultRegistryHost) key = std::string(defaultRegistryAuthKey);
    Result<KeyValue> value = LookupKey(ctx, **source, key);
    if (!value) return Fail(value.error());
    if (!value->empty()) return std::optional<RegistryCredentials>(std::move(value->credentials));
  }
  return std::optional<RegistryCredentials>();
}

Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const ImageReference& ref) {
  static const RunContext never_cancelled;
  return resolveRegistryCredentials(never_cancelled, ref);
}

}  // namespace image
