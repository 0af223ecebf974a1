#include "registry/registry_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/run_context.h"
#include "test_support.h"
#include "unprivileged.h"

namespace image {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileOrDie;

// Changes the working directory for one test.
class ScopedChdir {
 public:
  // The old directory is read in the initializer, before the body changes it; reading it
  // afterwards would make the destructor return to the test's own directory.
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Flattens the three possible outcomes into one string, so that a case states its whole
// expectation as text. "anonymous" means that no credentials were found, while "user= password=
// identity= registry=" means that an entry was found whose four fields are all empty; several
// cases depend on that difference.
std::string Show(const Result<std::optional<RegistryCredentials>>& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "anonymous";
  const RegistryCredentials& c = **r;
  return "user=" + c.username + " password=" + c.password + " identity=" + c.identityToken +
         " registry=" + c.registryToken;
}

// One row of a test table. The rows use designated initializers, which must follow the order of
// declaration, so a new field has to be placed where existing rows still name their fields in
// order. The fields with a default may be left out of a row.
struct Case {
  std::string name;
  std::string reference;
  // Files under the scratch directory (path relative to it: content).
  std::map<std::string, std::string> files = {};
  // Environment changes; "$T" stands for the scratch directory, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env = {};
  // Credential helpers: name after "docker-credential-" to shell script body.
  // Every helper appends the key it was given, byte for byte (a line feed
  // after it would show), to $T/keys, one per line.
  std::map<std::string, std::string> helpers = {};
  std::string want;
  // Left empty, this still checks something: RunCases then requires that no helper logged a key,
  // so a helper that ran unexpectedly fails the case.
  std::string want_keys = {};  // the keys the helpers were asked for
  // Symbolic links under the scratch directory (path relative to it: target).
  std::map<std::string, std::string> links = {};
};

// Longest a case's discovery may take. One that does not end (a helper
// answer without end read without its bound) is cancelled then, which kills
// its helper, and fails its case in seconds.
constexpr std::chrono::seconds kDiscoveryLimit{5};

// Show() of the discovery for `ref`, or nullopt when it was still running
// after kDiscoveryLimit.
std::optional<std::string> ResolveBounded(const ImageReference& ref) {
  RunContext ctx;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  bool cancelled = false;
  // The discovery runs on the calling thread and this second thread only watches the clock. It
  // captures the locals by reference, so it has to be joined before the function returns.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers both orders of events. If the discovery ends before this thread starts
    // to wait, done is already true and the wait returns at once; if it ends later, the
    // notification wakes the thread. False comes back only when the limit has passed with done
    // still false.
    if (!finished.wait_for(lock, kDiscoveryLimit, [&] { return done; })) {
      cancelled = true;
      ctx.Cancel();
    }
  });
  std::string shown = Show(resolveRegistryCredentials(ctx, ref));
  {
    // done is set under the mutex so that the change cannot fall between the watchdog's check of
    // the predicate and its going to sleep, where the notification would be lost and the watchdog
    // would sleep out the full limit.
    std::lock_guard lock(mu);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  // Reading cancelled without the lock is fine here because join has already ordered the
  // watchdog's writes before this line. A cancelled run yields nullopt whatever text the discovery
  // returned, so a cancellation error is never compared as if it were a real result.
  if (cancelled) return std::nullopt;
  return shown;
}

// Puts dir in place of each "$T". The search resumes behind the inserted text, so a dir that
// itself contained "$T" could not cause an endless loop. With dir "/tmp/x", "$T/a:$T/b" is
// replaced at 0, searched again from 6, replaced at 9, and gives "/tmp/x/a:/tmp/x/b". Longer names
// are hit as well: a script using $TMP would have its first two characters replaced.
std::string Replace(std::string s, const std::string& dir) {
  for (size_t at = s.find("$T"); at != std::string::npos; at = s.find("$T", at + dir.size())) {
    s.replace(at, 2, dir);
  }
  return s;
}

// Runs the cases in order, each in its own scratch directory. It must return void because
// ASSERT_TRUE leaves the function with a plain return. An unparsable reference therefore ends the
// whole table, whereas a wrong result or a timeout fails only its own case.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case also means a new keys file. The helpers append to it, so a
    // shared directory would carry the keys of one case into the next.
    TempDir tmp;
    const std::string& t = tmp.path();
    std::filesystem::create_directories(t + "/home");
    std::filesystem::create_directories(t + "/bin");
    std::filesystem::create_directories(t + "/run");
    for (const auto& [path, content] : c.files) {
      // Parents are created from the path alone, so a row can turn a would-be file into a
      // directory: "home/.docker/config.json/x" makes config.json a directory.
      std::filesystem::create_directories(std::filesystem::path(t + "/" + path).parent_path());
      WriteFileOrDie(t + "/" + path, Replace(content, t));
    }
    for (const auto& [path, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(t + "/" + path).parent_path());
      // The target is used as written, without "$T" replacement, which suits absolute targets such
      // as /dev/zero.
      std::filesystem::create_symlink(target, t + "/" + path);
    }
    for (const auto& [name, body] : c.helpers) {
      // The prologue reads the key from standard input until end of file. Command substitution
      // strips trailing line feeds, so an x is echoed behind the key and then cut off with
      // ${key%x}; a key sent as "reg.example\n" would thus be logged with an extra empty line. The
      // key is logged before the body runs, so it is recorded even when the body fails or kills
      // itself, and the body can use $key.
      WriteFileOrDie(t + "/bin/docker-credential-" + name,
                     "#!/bin/sh\nkey=$(cat; echo x)\nkey=${key%x}\nprintf '%s\\n' \"$key\" >>'" + t + "/keys'\n" + Replace(body, t) + "\n",
                     0755);
    }
    ScopedEnv env;
    env.Set("HOME", t + "/home");
    // The variables that steer the search get a fixed starting state here, so that settings of the
    // machine running the tests do not decide a result.
    env.Set("DOCKER_CONFIG", std::nullopt);
    env.Set("REGISTRY_AUTH_FILE", std::nullopt);
    env.Set("XDG_RUNTIME_DIR", t + "/run");
    // The scratch bin directory comes first so that a case's helper is found before an installed
    // one of the same name. The rest of PATH stays because the scripts need cat, head and sleep.
    // The null check matters because building a std::string from a null pointer is undefined.
    env.Set("PATH", t + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    // Applied after the defaults so that a case can override them. nullopt and "" stay distinct:
    // the first unsets the variable, the second sets it to an empty value.
    for (const auto& [name, value] : c.env) {
      env.Set(name, value ? std::optional<std::string>(Replace(*value, t)) : std::nullopt);
    }
    Result<ImageReference> ref = parseImageReference(c.reference);
    ASSERT_TRUE(ref.has_value());
    std::optional<std::string> shown = ResolveBounded(*ref);
    if (!shown) {
      ADD_FAILURE() << "the discovery was still running after " << kDiscoveryLimit.count() << " s";
      // Skips the comparisons, since a cancelled discovery has no result to compare, and goes on
      // with the next case.
      continue;
    }
    EXPECT_EQ(*shown, Replace(c.want, t));
    // The file exists only once a helper has run, so a missing one is read as "no keys asked for".
    std::string keys = std::filesystem::exists(t + "/keys") ? testing::ReadFileOrDie(t + "/keys") : "";
    EXPECT_EQ(keys, c.want_keys);
  }
}

// Builds the value of an "auth" member from "user:password". Callers also pass text without a
// colon or with an empty user to get entries that must be rejected.
std::string Auth(const std::string& user_password) { return Base64Encode(user_password); }

// A helper's way of saying that it has nothing for the key: this message on standard output
// together with exit status 1. The status alone is not enough, as the cases with other output and
// a failing status expect an error instead of a continued search.
const std::string kNotFound = "echo 'credentials not found in native keychain'; exit 1";

TEST(ResolveRegistryCredentials, ChoosesTheSource) {
  // The three contents differ only in the user for the same registry, so the user in the result
  // tells which file was read.
  const std::string user_a = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("a:pa") + "\"}}}";
  const std::string user_b = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("b:pb") + "\"}}}";
  const std::string user_c = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("c:pc") + "\"}}}";
  // In the row where DOCKER_CONFIG lacks a config.json, "dc/other" is there only to make the
  // directory exist. The wanted "anonymous" shows that neither the home file (a) nor the auth file
  // (c) steps in. Where config.json in home is a directory, the search does go on to the auth file
  // and finds c.
  RunCases({
      {.name = "nothing anywhere", .reference = "reg.example/app", .want = "anonymous"},
      {.name = "empty config.json",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", ""}},
       .want = "anonymous"},
      {.name = "home config",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", user_a}},
       .want = "user=a password=pa identity= registry="},
      {.name = "DOCKER_CONFIG wins over home",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", user_a}, {"dc/config.json", user_b}},
       .env = {{"DOCKER_CONFIG", "$T/dc"}},
       .want = "user=b password=pb identity= registry="},
      {.name = "DOCKER_CONFIG without config.json while home has one: empty, auth file ignored",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", user_a}, {"dc/other", ""}, {"auth.json", user_c}},
       .env = {{"DOCKER_CONFIG", "$T/dc"}, {"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       .want = "anonymous"},
      {.name = "DOCKER_CONFIG alone",
       .reference = "reg.example/app",
       .files = {{"dc/config.json", user_b}},
       .env = {{"DOCKER_CONFIG", "$T/dc"}},
       .want = "user=b password=pb identity= registry="},
      {.name = "directory named config.json in home is not a configuration",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json/x", ""}, {"auth.json", user_c}},
       .env = {{"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       .want = "user=c password=pc identity= registry="},
      {.name = "REGISTRY_AUTH_FILE before the containers file",
       .reference = "reg.example/app",
       .files = {{"auth.json", user_c}, {"run/containers/auth.json", user_a}},
       .env = {{"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       .want = "user=c password=pc identity= registry="},
      {.name = "missing REGISTRY_AUTH_FILE falls through to the containers file",
       .reference = "reg.example/app",
       .files = {{"run/containers/auth.json", user_a}},
       .env = {{"REGISTRY_AUTH_FILE", "$T/nothere.json"}},
       .want = "user=a password=pa identity= registry="},
      {.name = "no home directory at all",
       .reference = "reg.example/app",
       .files = {{"run/containers/auth.json", user_a}},
       .env = {{"HOME", "$T/nohome"}},
       .want = "user=a password=pa identity= registry="},
  });
}

TEST(ResolveRegistryCredentials, ReadsTheContainersFileRelativeToTheWorkingDirectory) {
  TempDir work;
  std::filesystem::create_directories(work.Sub("containers"));
  WriteFileOrDie(work.Sub("containers/auth.json"),
                 "{\"auths\":{\"reg.example\":{\"username\":\"w\",\"password\":\"pw\"}}}");
  // Declared after work, so it is destroyed first and the process has left the directory before
  // work goes away.
  ScopedChdir cd(work.path());
  // RunCases points XDG_RUNTIME_DIR at the scratch directory by default, so both rows must
  // override it. Unset and empty are expected to behave alike: the path becomes
  // containers/auth.json under the current directory.
  RunCases({
      {.name = "XDG_RUNTIME_DIR unset",
       .reference = "reg.example/app",
       .env = {{"XDG_RUNTIME_DIR", std::nullopt}},
       .want = "user=w password=pw identity= registry="},
      {.name = "XDG_RUNTIME_DIR empty",
       .reference = "reg.example/app",
       .env = {{"XDG_RUNTIME_DIR", ""}},
       .want = "user=w password=pw identity= registry="},
  });
}

// The lookup tries the full repository name first and then the registry, and stops at the first
// entry that holds anything. An entry with only an email therefore ends the search with empty
// credentials, while {} lets it go on to the registry's entry.
TEST(ResolveRegistryCredentials, FindsStoredEntriesByKey) {
  auto config = [](const std::string& auths) {
    return std::map<std::string, std::string>{{"home/.docker/config.json", "{\"auths\":{" + auths + "}}"}};
  };
  // In the NUL row the explicit length 9 keeps the bytes behind the first NUL, which a plain
  // literal would lose, and includes the literal's own terminator. The text splits at its first
  // colon into "u" and "\0p:q\0\0\0"; trimming NULs at both ends leaves "p:q", with the second
  // colon kept. In the port rows, a URL key without a port reduces to "reg.example", which does
  // not equal "reg.example:5000".
  RunCases({
      {.name = "repository name before registry",
       .reference = "reg.example/team/app",
       .files = config("\"reg.example\":{\"username\":\"r\",\"password\":\"1\"},"
                       "\"reg.example/team/app\":{\"username\":\"n\",\"password\":\"2\"}"),
       .want = "user=n password=2 identity= registry="},
      {.name = "auth replaces username and password; NULs trimmed from the password",
       .reference = "reg.example/app",
       .files = config("\"reg.example\":{\"auth\":\"" + Auth(std::string("u:\0p:q\0\0", 9)) +
                       "\",\"username\":\"x\",\"password\":\"y\"}"),
       .want = "user=u password=p:q identity= registry="},
      {.name = "tokens and case-insensitive member names",
       .reference = "reg.example/app",
       .files = config("\"reg.example\":{\"IdentityToken\":\"it\",\"REGISTRYTOKEN\":\"rt\"}"),
       .want = "user= password= identity=it registry=rt"},
      {.name = "URL-form key reduced to host and port",
       .reference = "reg.example:5000/app",
       .files = config("\"https://reg.example:5000/v2/\":{\"username\":\"url\",\"password\":\"p\"}"),
       .want = "user=url password=p identity= registry="},
      {.name = "URL-form key with another port does not match",
       .reference = "reg.example:5000/app",
       .files = config("\"https://reg.example/v2/\":{\"username\":\"url\",\"password\":\"p\"}"),
       .want = "anonymous"},
      {.name = "plain key reduced at its first slash",
       .reference = "reg.example/app",
       .files = config("\"reg.example/v1/\":{\"username\":\"s\",\"password\":\"p\"}"),
       .want = "user=s password=p identity= registry="},
      {.name = "default registry looked up under its auth key",
       .reference = "app",
       .files = config("\"index.docker.io\":{\"username\":\"host\",\"password\":\"p\"},"
                       "\"https://index.docker.io/v1/\":{\"username\":\"key\",\"password\":\"p\"}"),
       .want = "user=key password=p identity= registry="},
      {.name = "default registry through its alias and its library path",
       .reference = "docker.io/app",
       .files = config("\"index.docker.io/library/app\":{\"username\":\"lib\",\"password\":\"p\"}"),
       .want = "user=lib password=p identity= registry="},
      {.name = "entry with only an email counts as found",
       .reference = "reg.example/team/app",
       .files = config("\"reg.example/team/app\":{\"email\":\"e@x\"},"
                       "\"reg.example\":{\"username\":\"r\",\"password\":\"1\"}"),
       .want = "user= password= identity= registry="},
      {.name = "empty entry is not found",
       .reference = "reg.example/team/app",
       .files = config("\"reg.example/team/app\":{},\"reg.example\":{\"username\":\"r\",\"password\":\"1\"}"),
       .want = "user=r password=1 identity= registry="},
  });
}

TEST(ResolveRegistryCredentials, AsksCredentialHelpers) {
  // Takes the whole JSON document rather than only the auths members, because these cases set
  // credsStore and credHelpers at the top level.
  auto config = [](const std::string& json) {
    return std::map<std::string, std::string>{{"home/.docker/config.json", json}};
  };
  // This is shell code whose JSON serves as the printf format, so a percent sign added to it would
  // have to be doubled.
  const std::string answer = "printf '{\"ServerURL\":\"x\",\"Username\":\"hu\",\"Secret\":\"hs\"}'";
  // want_keys shows how far the search went: one line means it ended at the repository name, two
  // that it went on to the registry. With an empty credHelpers entry only reg.example/app is
  // logged, because reg.example is then looked up in the file. When a helper finds nothing for an
  // entry stored with an email, the user and password are emptied but the entry still counts as
  // found, hence the blank fields instead of "anonymous". The helper name with a slash would lead
  // to an existing script, and the empty key log proves that it did not run.
  RunCases({
      {.name = "credsStore without credentials: both keys tried",
       .reference = "reg.example/team/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", kNotFound}},
       .want = "anonymous",
       .want_keys = "reg.example/team/app\nreg.example\n"},
      {.name = "credsStore answers for the registry",
       .reference = "reg.example/team/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "[ \"$key\" = reg.example ] || { " + kNotFound + "; }\n" + answer}},
       .want = "user=hu password=hs identity= registry=",
       .want_keys = "reg.example/team/app\nreg.example\n"},
      {.name = "token answer gives an identity token",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "printf '{\"username\":\"<token>\",\"secret\":\"refresh\"} trailing'"}},
       .want = "user= password= identity=refresh registry=",
       .want_keys = "reg.example/app\n"},
      {.name = "credHelpers overrides credsStore for its key only",
       .reference = "reg.example/team/app",
       .files = config("{\"credsStore\":\"store\",\"credHelpers\":{\"reg.example/team/app\":\"special\"}}"),
       .helpers = {{"special", kNotFound}, {"store", answer}},
       .want = "user=hu password=hs identity= registry=",
       .want_keys = "reg.example/team/app\nreg.example\n"},
      {.name = "empty credHelpers entry keeps the key in the file store",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"store\",\"credHelpers\":{\"reg.example\":\"\"},"
                       "\"auths\":{\"reg.example\":{\"username\":\"f\",\"password\":\"p\"}}}"),
       .helpers = {{"store", kNotFound}},
       .want = "user=f password=p identity= registry=",
       .want_keys = "reg.example/app\n"},
      {.name = "default registry key handed to the helper",
       .reference = "app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", kNotFound}},
       .want = "anonymous",
       .want_keys = "index.docker.io/library/app\nhttps://index.docker.io/v1/\n"},
      {.name = "helper answer replaces stored user but keeps the registry token",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\",\"auths\":{\"reg.example/app\":{\"username\":\"f\","
                       "\"password\":\"p\",\"registrytoken\":\"rt\"}}}"),
       .helpers = {{"pass", answer}},
       .want = "user=hu password=hs identity= registry=rt",
       .want_keys = "reg.example/app\n"},
      {.name = "helper without credentials empties the stored user",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\",\"auths\":{\"reg.example\":{\"username\":\"f\",\"password\":\"p\","
                       "\"email\":\"e\"}}}"),
       .helpers = {{"pass", kNotFound}},
       .want = "user= password= identity= registry=",
       .want_keys = "reg.example/app\nreg.example\n"},
      {.name = "missing helper",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"nothere\"}"),
       .want = "error: error getting credentials - err: exec: \"docker-credential-nothere\": executable file not "
               "found in $PATH, out: ``"},
      {.name = "failing helper",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "echo '  locked store '; exit 3"}},
       .want = "error: error getting credentials - err: exit status 3, out: `locked store`",
       .want_keys = "reg.example/app\n"},
      {.name = "helper without username text",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "echo 'no credentials username'; exit 1"}},
       .want = "error: error getting credentials - err: no credentials username, out: `no credentials username`",
       .want_keys = "reg.example/app\n"},
      {.name = "helper killed by a signal",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "kill -9 $$"}},
       .want = "error: error getting credentials - err: signal: killed, out: ``",
       .want_keys = "reg.example/app\n"},
      {.name = "helper output that is not JSON",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"pass\"}"),
       .helpers = {{"pass", "echo 'Secret: s3cr3t'"}},
       .want = "error: invalid character 'S' looking for beginning of value",
       .want_keys = "reg.example/app\n"},
      {.name = "helper name with a slash is refused and nothing runs",
       .reference = "reg.example/app",
       .files = config("{\"credsStore\":\"../bin/pass\"}"),
       .helpers = {{"pass", answer}},
       .want = "error: invalid credential helper name \"../bin/pass\": must not contain \"/\""},
  });
}

// A helper that could not run keeps why in the error's chain: an interrupted
// run starts no helper, and its failure still tells the cancellation.
TEST(ResolveRegistryCredentials, HelperFailuresKeepTheirKind) {
  TempDir tmp;
  const std::string helper = tmp.Sub("bin/docker-credential-pass");
  std::filesystem::create_directories(tmp.Sub("bin"));
  std::filesystem::create_directories(tmp.Sub("home/.docker"));
  WriteFileOrDie(helper, "#!/bin/sh\necho '{}'\n", 0755);
  WriteFileOrDie(tmp.Sub("home/.docker/config.json"), "{\"credsStore\":\"pass\"}");
  ScopedEnv env;
  env.Set("HOME", tmp.Sub("home"));
  env.Set("DOCKER_CONFIG", std::nullopt);
  env.Set("REGISTRY_AUTH_FILE", std::nullopt);
  env.Set("XDG_RUNTIME_DIR", tmp.Sub("run"));
  env.Set("PATH", tmp.Sub("bin") + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  Result<ImageReference> ref = parseImageReference("reg.example/app");
  ASSERT_TRUE(ref.has_value());
  RunContext ctx;
  ASSERT_TRUE(ctx.Interrupt(std::chrono::milliseconds(0)));
  Result<std::optional<RegistryCredentials>> credentials = resolveRegistryCredentials(ctx, *ref);
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error().message,
            "error getting credentials - err: fork/exec " + helper + ": operation canceled, out: ``");
  EXPECT_EQ(FindErrno(credentials.error()), ECANCELED);
  EXPECT_TRUE(HasKind(credentials.error(), ErrorKind::kSystem));
}

TEST(ResolveRegistryCredentials, ReportsBrokenFilesWithoutSecrets) {
  // Messages are compared in full, so secret text leaking into one would fail its case. Errors
  // from Docker's file carry a "parsing config file (path)" prefix, those from auth files do not.
  // The base64 row has 15 characters where a multiple of four is needed, so the error is placed at
  // 15, the end of the input. A config.json that is a directory is an error under DOCKER_CONFIG,
  // unlike the one under home in ChoosesTheSource.
  RunCases({
      {.name = "auth without a colon in Docker's file",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json",
                  "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("secretvalue") + "\"}}}"}},
       .want = "error: parsing config file ($T/home/.docker/config.json): Invalid auth configuration file"},
      {.name = "auth with an empty user name in an auth file",
       .reference = "reg.example/app",
       .files = {{"auth.json", "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth(":secretvalue") + "\"}}}"}},
       .env = {{"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       .want = "error: Invalid auth configuration file"},
      {.name = "auth that is not strict base64",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", "{\"auths\":{\"reg.example\":{\"auth\":\"c2VjcmV0OnBhc3M\"}}}"}},
       .want = "error: parsing config file ($T/home/.docker/config.json): illegal base64 data at input byte 15"},
      {.name = "syntax error in Docker's file",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", "{\"auths\":"}},
       .want = "error: parsing config file ($T/home/.docker/config.json): unexpected EOF"},
      {.name = "syntax error in the containers file",
       .reference = "reg.example/app",
       .files = {{"run/containers/auth.json", "{x"}},
       .want = "error: invalid character 'x' looking for beginning of object key string"},
      {.name = "trailing text after the first value is not read",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json",
                  "{\"auths\":{\"reg.example\":{\"username\":\"u\",\"password\":\"p\"}}} {"}},
       .want = "user=u password=p identity= registry="},
      {.name = "Docker's config.json that is a directory",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", "{}"}, {"dc/config.json/x", ""}},
       .env = {{"DOCKER_CONFIG", "$T/dc"}},
       .want = "error: parsing config file ($T/dc/config.json): read $T/dc/config.json: is a directory"},
  });
}

// Files and answers are small; what has no end is refused at 16 MiB, and a
// helper that keeps writing is killed there. The endless helper writes 1 MiB
// every 20 ms or so: a discovery that missed the bound would hold a few
// hundred MiB when RunCases stops it, not gigabytes.
TEST(ResolveRegistryCredentials, BoundsWhatItReads) {
  // DOCKER_CONFIG names a directory, so the endless file has to be linked in as its config.json,
  // while REGISTRY_AUTH_FILE can name /dev/zero itself. The limit is 16 * 1048576 = 16777216
  // bytes: the helper's sixteenth chunk reaches it and the seventeenth goes over, well within the
  // five seconds of kDiscoveryLimit. The helper's loop leaves through "|| exit" when head can no
  // longer write.
  RunCases({
      {.name = "Docker's config.json without end",
       .reference = "reg.example/app",
       .env = {{"DOCKER_CONFIG", "$T/dc"}},
       .want = "error: parsing config file ($T/dc/config.json): read $T/dc/config.json: file larger than 16777216 "
               "bytes",
       .links = {{"dc/config.json", "/dev/zero"}}},
      {.name = "auth file without end",
       .reference = "reg.example/app",
       .env = {{"REGISTRY_AUTH_FILE", "/dev/zero"}},
       .want = "error: read /dev/zero: file larger than 16777216 bytes"},
      {.name = "helper answer without end",
       .reference = "reg.example/app",
       .files = {{"home/.docker/config.json", "{\"credsStore\":\"endless\"}"}},
       .helpers = {{"endless", "while :; do head -c 1048576 /dev/zero || exit; sleep 0.02; done"}},
       .want = "error: error getting credentials - err: docker-credential-endless output larger than 16777216 "
               "bytes, out: ``",
       .want_keys = "reg.example/app\n"},
  });
}

TEST(ResolveRegistryCredentials, ReportsUnreadableFiles) {
  // The unprivileged child must reach the directory wherever the build tree lives.
  TempDir tmp = TempDir::WorldReachable();
  // Mode 0 denies reading to everyone, but root would read the files regardless, which is why the
  // discovery below runs in an unprivileged child. The content is valid JSON, so permission is the
  // only thing that can fail.
  WriteFileOrDie(tmp.Sub("config.json"), "{}", 0);
  WriteFileOrDie(tmp.Sub("auth.json"), "{}", 0);
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  Result<ImageReference> ref = parseImageReference("reg.example/app");
  ASSERT_TRUE(ref.has_value());
  ScopedEnv env;
  // HOME points to a directory that does not exist, so no home configuration takes part and the
  // result depends on the two unreadable files alone.
  env.Set("HOME", tmp.Sub("nohome"));
  env.Set("XDG_RUNTIME_DIR", tmp.Sub("run"));
  env.Set("REGISTRY_AUTH_FILE", tmp.Sub("auth.json"));
  env.Set("DOCKER_CONFIG", tmp.path());
  // Returns text because the outcome has to come back from the child. The environment is read anew
  // on each call, so the same lambda serves both checks.
  auto resolve = [&] { return Show(resolveRegistryCredentials(*ref)); };
  EXPECT_EQ(testing::RunUnprivileged(resolve),
            "error: loading config file: open " + tmp.Sub("config.json") + ": permission denied");
  // Without DOCKER_CONFIG and without a home directory the search moves on to REGISTRY_AUTH_FILE,
  // whose error lacks the "loading config file" prefix.
  env.Set("DOCKER_CONFIG", std::nullopt);
  EXPECT_EQ(testing::RunUnprivileged(resolve), "error: open " + tmp.Sub("auth.json") + ": permission denied");
}

}  // namespace
}  // namespace image
