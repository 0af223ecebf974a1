#include "registry/registry_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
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
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

std::string Show(const Result<std::optional<RegistryCredentials>>& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "anonymous";
  const RegistryCredentials& c = **r;
  return "user=" + c.username + " password=" + c.password + " identity=" + c.identityToken +
         " registry=" + c.registryToken;
}

struct Case {
  std::string name;
  std::string reference;
  // Files under the scratch directory (path relative to it: content).
  std::map<std::string, std::string> files;
  // Environment changes; "$T" stands for the scratch directory, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  // Credential helpers: name after "docker-credential-" to shell script body.
  // Every helper appends the key it was given, byte for byte (a line feed
  // after it would show), to $T/keys, one per line.
  std::map<std::string, std::string> helpers;
  std::string want;
  std::string want_keys;  // the keys the helpers were asked for
  // Symbolic links under the scratch directory (path relative to it: target).
  std::map<std::string, std::string> links = {};
};

std::string Replace(std::string s, const std::string& dir) {
  for (size_t at = s.find("$T"); at != std::string::npos; at = s.find("$T", at + dir.size())) {
    s.replace(at, 2, dir);
  }
  return s;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string& t = tmp.path();
    std::filesystem::create_directories(t + "/home");
    std::filesystem::create_directories(t + "/bin");
    std::filesystem::create_directories(t + "/run");
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(t + "/" + path).parent_path());
      WriteFileOrDie(t + "/" + path, Replace(content, t));
    }
    for (const auto& [path, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(t + "/" + path).parent_path());
      std::filesystem::create_symlink(target, t + "/" + path);
    }
    for (const auto& [name, body] : c.helpers) {
      WriteFileOrDie(t + "/bin/docker-credential-" + name,
                     "#!/bin/sh\nkey=$(cat; echo x)\nkey=${key%x}\nprintf '%s\\n' \"$key\" >>'" + t + "/keys'\n" + Replace(body, t) + "\n",
                     0755);
    }
    ScopedEnv env;
    env.Set("HOME", t + "/home");
    env.Set("DOCKER_CONFIG", std::nullopt);
    env.Set("REGISTRY_AUTH_FILE", std::nullopt);
    env.Set("XDG_RUNTIME_DIR", t + "/run");
    env.Set("PATH", t + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    for (const auto& [name, value] : c.env) {
      env.Set(name, value ? std::optional<std::string>(Replace(*value, t)) : std::nullopt);
    }
    Result<ImageReference> ref = parseImageReference(c.reference);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(Show(resolveRegistryCredentials(*ref)), Replace(c.want, t));
    std::string keys = std::filesystem::exists(t + "/keys") ? testing::ReadFileOrDie(t + "/keys") : "";
    EXPECT_EQ(keys, c.want_keys);
  }
}

std::string Auth(const std::string& user_password) { return Base64Encode(user_password); }

const std::string kNotFound = "echo 'credentials not found in native keychain'; exit 1";

TEST(ResolveRegistryCredentials, ChoosesTheSource) {
  const std::string user_a = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("a:pa") + "\"}}}";
  const std::string user_b = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("b:pb") + "\"}}}";
  const std::string user_c = "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("c:pc") + "\"}}}";
  RunCases({
      {"nothing anywhere", "reg.example/app", {}, {}, {}, "anonymous", ""},
      {"empty config.json", "reg.example/app", {{"home/.docker/config.json", ""}}, {}, {}, "anonymous", ""},
      {"home config", "reg.example/app", {{"home/.docker/config.json", user_a}}, {}, {},
       "user=a password=pa identity= registry=", ""},
      {"DOCKER_CONFIG wins over home",
       "reg.example/app",
       {{"home/.docker/config.json", user_a}, {"dc/config.json", user_b}},
       {{"DOCKER_CONFIG", "$T/dc"}},
       {},
       "user=b password=pb identity= registry=",
       ""},
      {"DOCKER_CONFIG without config.json while home has one: empty, auth file ignored",
       "reg.example/app",
       {{"home/.docker/config.json", user_a}, {"dc/other", ""}, {"auth.json", user_c}},
       {{"DOCKER_CONFIG", "$T/dc"}, {"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       {},
       "anonymous",
       ""},
      {"DOCKER_CONFIG alone", "reg.example/app", {{"dc/config.json", user_b}}, {{"DOCKER_CONFIG", "$T/dc"}}, {},
       "user=b password=pb identity= registry=", ""},
      {"directory named config.json in home is not a configuration",
       "reg.example/app",
       {{"home/.docker/config.json/x", ""}, {"auth.json", user_c}},
       {{"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       {},
       "user=c password=pc identity= registry=",
       ""},
      {"REGISTRY_AUTH_FILE before the containers file",
       "reg.example/app",
       {{"auth.json", user_c}, {"run/containers/auth.json", user_a}},
       {{"REGISTRY_AUTH_FILE", "$T/auth.json"}},
       {},
       "user=c password=pc identity= registry=",
       ""},
      {"missing REGISTRY_AUTH_FILE falls through to the containers file",
       "reg.example/app",
       {{"run/containers/auth.json", user_a}},
       {{"REGISTRY_AUTH_FILE", "$T/nothere.json"}},
       {},
       "user=a password=pa identity= registry=",
       ""},
      {"no home directory at all",
       "reg.example/app",
       {{"run/containers/auth.json", user_a}},
       {{"HOME", "$T/nohome"}},
       {},
       "user=a password=pa identity= registry=",
       ""},
  });
}

TEST(ResolveRegistryCredentials, ReadsTheContainersFileRelativeToTheWorkingDirectory) {
  TempDir work;
  std::filesystem::create_directories(work.Sub("containers"));
  WriteFileOrDie(work.Sub("containers/auth.json"),
                 "{\"auths\":{\"reg.example\":{\"username\":\"w\",\"password\":\"pw\"}}}");
  ScopedChdir cd(work.path());
  RunCases({{"XDG_RUNTIME_DIR unset", "reg.example/app", {}, {{"XDG_RUNTIME_DIR", std::nullopt}}, {},
             "user=w password=pw identity= registry=", ""},
            {"XDG_RUNTIME_DIR empty", "reg.example/app", {}, {{"XDG_RUNTIME_DIR", ""}}, {},
             "user=w password=pw identity= registry=", ""}});
}

TEST(ResolveRegistryCredentials, FindsStoredEntriesByKey) {
  auto config = [](const std::string& auths) {
    return std::map<std::string, std::string>{{"home/.docker/config.json", "{\"auths\":{" + auths + "}}"}};
  };
  RunCases({
      {"repository name before registry", "reg.example/team/app",
       config("\"reg.example\":{\"username\":\"r\",\"password\":\"1\"},"
              "\"reg.example/team/app\":{\"username\":\"n\",\"password\":\"2\"}"),
       {}, {}, "user=n password=2 identity= registry=", ""},
      {"auth replaces username and password; NULs trimmed from the password", "reg.example/app",
       config("\"reg.example\":{\"auth\":\"" + Auth(std::string("u:\0p:q\0\0", 9)) + "\",\"username\":\"x\",\"password\":\"y\"}"),
       {}, {}, "user=u password=p:q identity= registry=", ""},
      {"tokens and case-insensitive member names", "reg.example/app",
       config("\"reg.example\":{\"IdentityToken\":\"it\",\"REGISTRYTOKEN\":\"rt\"}"), {}, {},
       "user= password= identity=it registry=rt", ""},
      {"URL-form key reduced to host and port", "reg.example:5000/app",
       config("\"https://reg.example:5000/v2/\":{\"username\":\"url\",\"password\":\"p\"}"), {}, {},
       "user=url password=p identity= registry=", ""},
      {"URL-form key with another port does not match", "reg.example:5000/app",
       config("\"https://reg.example/v2/\":{\"username\":\"url\",\"password\":\"p\"}"), {}, {}, "anonymous", ""},
      {"plain key reduced at its first slash", "reg.example/app",
       config("\"reg.example/v1/\":{\"username\":\"s\",\"password\":\"p\"}"), {}, {},
       "user=s password=p identity= registry=", ""},
      {"default registry looked up under its auth key", "app",
       config("\"index.docker.io\":{\"username\":\"host\",\"password\":\"p\"},"
              "\"https://index.docker.io/v1/\":{\"username\":\"key\",\"password\":\"p\"}"),
       {}, {}, "user=key password=p identity= registry=", ""},
      {"default registry through its alias and its library path", "docker.io/app",
       config("\"index.docker.io/library/app\":{\"username\":\"lib\",\"password\":\"p\"}"), {}, {},
       "user=lib password=p identity= registry=", ""},
      {"entry with only an email counts as found", "reg.example/team/app",
       config("\"reg.example/team/app\":{\"email\":\"e@x\"},\"reg.example\":{\"username\":\"r\",\"password\":\"1\"}"),
       {}, {}, "user= password= identity= registry=", ""},
      {"empty entry is not found", "reg.example/team/app",
       config("\"reg.example/team/app\":{},\"reg.example\":{\"username\":\"r\",\"password\":\"1\"}"), {}, {},
       "user=r password=1 identity= registry=", ""},
  });
}

TEST(ResolveRegistryCredentials, AsksCredentialHelpers) {
  auto config = [](const std::string& json) {
    return std::map<std::string, std::string>{{"home/.docker/config.json", json}};
  };
  const std::string answer = "printf '{\"ServerURL\":\"x\",\"Username\":\"hu\",\"Secret\":\"hs\"}'";
  RunCases({
      {"credsStore without credentials: both keys tried", "reg.example/team/app",
       config("{\"credsStore\":\"pass\"}"), {}, {{"pass", kNotFound}}, "anonymous",
       "reg.example/team/app\nreg.example\n"},
      {"credsStore answers for the registry", "reg.example/team/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "[ \"$key\" = reg.example ] || { " + kNotFound + "; }\n" + answer}},
       "user=hu password=hs identity= registry=", "reg.example/team/app\nreg.example\n"},
      {"token answer gives an identity token", "reg.example/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "printf '{\"username\":\"<token>\",\"secret\":\"refresh\"} trailing'"}},
       "user= password= identity=refresh registry=", "reg.example/app\n"},
      {"credHelpers overrides credsStore for its key only", "reg.example/team/app",
       config("{\"credsStore\":\"store\",\"credHelpers\":{\"reg.example/team/app\":\"special\"}}"), {},
       {{"special", kNotFound}, {"store", answer}}, "user=hu password=hs identity= registry=",
       "reg.example/team/app\nreg.example\n"},
      {"empty credHelpers entry keeps the key in the file store", "reg.example/app",
       config("{\"credsStore\":\"store\",\"credHelpers\":{\"reg.example\":\"\"},"
              "\"auths\":{\"reg.example\":{\"username\":\"f\",\"password\":\"p\"}}}"),
       {}, {{"store", kNotFound}}, "user=f password=p identity= registry=", "reg.example/app\n"},
      {"default registry key handed to the helper", "app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", kNotFound}}, "anonymous", "index.docker.io/library/app\nhttps://index.docker.io/v1/\n"},
      {"helper answer replaces stored user but keeps the registry token", "reg.example/app",
       config("{\"credsStore\":\"pass\",\"auths\":{\"reg.example/app\":{\"username\":\"f\",\"password\":\"p\","
              "\"registrytoken\":\"rt\"}}}"),
       {}, {{"pass", answer}}, "user=hu password=hs identity= registry=rt", "reg.example/app\n"},
      {"helper without credentials empties the stored user", "reg.example/app",
       config("{\"credsStore\":\"pass\",\"auths\":{\"reg.example\":{\"username\":\"f\",\"password\":\"p\","
              "\"email\":\"e\"}}}"),
       {}, {{"pass", kNotFound}}, "user= password= identity= registry=", "reg.example/app\nreg.example\n"},
      {"missing helper", "reg.example/app", config("{\"credsStore\":\"nothere\"}"), {}, {},
       "error: error getting credentials - err: exec: \"docker-credential-nothere\": executable file not "
       "found in $PATH, out: ``",
       ""},
      {"failing helper", "reg.example/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "echo '  locked store '; exit 3"}},
       "error: error getting credentials - err: exit status 3, out: `locked store`", "reg.example/app\n"},
      {"helper without username text", "reg.example/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "echo 'no credentials username'; exit 1"}},
       "error: error getting credentials - err: no credentials username, out: `no credentials username`",
       "reg.example/app\n"},
      {"helper killed by a signal", "reg.example/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "kill -9 $$"}}, "error: error getting credentials - err: signal: killed, out: ``",
       "reg.example/app\n"},
      {"helper output that is not JSON", "reg.example/app", config("{\"credsStore\":\"pass\"}"), {},
       {{"pass", "echo 'Secret: s3cr3t'"}}, "error: invalid character 'S' looking for beginning of value",
       "reg.example/app\n"},
      {"helper name with a slash is refused and nothing runs", "reg.example/app",
       config("{\"credsStore\":\"../bin/pass\"}"), {}, {{"pass", answer}},
       "error: invalid credential helper name \"../bin/pass\": must not contain \"/\"", ""},
  });
}

TEST(ResolveRegistryCredentials, ReportsBrokenFilesWithoutSecrets) {
  RunCases({
      {"auth without a colon in Docker's file", "reg.example/app",
       {{"home/.docker/config.json", "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth("secretvalue") + "\"}}}"}},
       {}, {}, "error: parsing config file ($T/home/.docker/config.json): Invalid auth configuration file", ""},
      {"auth with an empty user name in an auth file", "reg.example/app",
       {{"auth.json", "{\"auths\":{\"reg.example\":{\"auth\":\"" + Auth(":secretvalue") + "\"}}}"}},
       {{"REGISTRY_AUTH_FILE", "$T/auth.json"}}, {}, "error: Invalid auth configuration file", ""},
      {"auth that is not strict base64", "reg.example/app",
       {{"home/.docker/config.json", "{\"auths\":{\"reg.example\":{\"auth\":\"c2VjcmV0OnBhc3M\"}}}"}}, {}, {},
       "error: parsing config file ($T/home/.docker/config.json): illegal base64 data at input byte 15", ""},
      {"syntax error in Docker's file", "reg.example/app", {{"home/.docker/config.json", "{\"auths\":"}}, {}, {},
       "error: parsing config file ($T/home/.docker/config.json): unexpected EOF", ""},
      {"syntax error in the containers file", "reg.example/app", {{"run/containers/auth.json", "{x"}}, {}, {},
       "error: invalid character 'x' looking for beginning of object key string", ""},
      {"trailing text after the first value is not read", "reg.example/app",
       {{"home/.docker/config.json", "{\"auths\":{\"reg.example\":{\"username\":\"u\",\"password\":\"p\"}}} {"}},
       {}, {}, "user=u password=p identity= registry=", ""},
      {"Docker's config.json that is a directory", "reg.example/app",
       {{"home/.docker/config.json", "{}"}, {"dc/config.json/x", ""}}, {{"DOCKER_CONFIG", "$T/dc"}}, {},
       "error: parsing config file ($T/dc/config.json): read $T/dc/config.json: is a directory", ""},
  });
}

// Files and answers are small; what has no end is refused at 16 MiB, and a
// helper that keeps writing is killed there.
TEST(ResolveRegistryCredentials, BoundsWhatItReads) {
  RunCases({
      {"Docker's config.json without end", "reg.example/app", {}, {{"DOCKER_CONFIG", "$T/dc"}}, {},
       "error: parsing config file ($T/dc/config.json): read $T/dc/config.json: file larger than 16777216 bytes",
       "", {{"dc/config.json", "/dev/zero"}}},
      {"auth file without end", "reg.example/app", {}, {{"REGISTRY_AUTH_FILE", "/dev/zero"}}, {},
       "error: read /dev/zero: file larger than 16777216 bytes", ""},
      {"helper answer without end", "reg.example/app", {{"home/.docker/config.json", "{\"credsStore\":\"endless\"}"}},
       {}, {{"endless", "exec cat /dev/zero"}},
       "error: error getting credentials - err: docker-credential-endless output larger than 16777216 bytes, out: ``",
       "reg.example/app\n"},
  });
}

TEST(ResolveRegistryCredentials, ReportsUnreadableFiles) {
  // The unprivileged child must reach the directory wherever the build tree lives.
  TempDir tmp = TempDir::WorldReachable();
  WriteFileOrDie(tmp.Sub("config.json"), "{}", 0);
  WriteFileOrDie(tmp.Sub("auth.json"), "{}", 0);
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  Result<ImageReference> ref = parseImageReference("reg.example/app");
  ASSERT_TRUE(ref.has_value());
  ScopedEnv env;
  env.Set("HOME", tmp.Sub("nohome"));
  env.Set("XDG_RUNTIME_DIR", tmp.Sub("run"));
  env.Set("REGISTRY_AUTH_FILE", tmp.Sub("auth.json"));
  env.Set("DOCKER_CONFIG", tmp.path());
  auto resolve = [&] { return Show(resolveRegistryCredentials(*ref)); };
  EXPECT_EQ(testing::RunUnprivileged(resolve),
            "error: loading config file: open " + tmp.Sub("config.json") + ": permission denied");
  env.Set("DOCKER_CONFIG", std::nullopt);
  EXPECT_EQ(testing::RunUnprivileged(resolve), "error: open " + tmp.Sub("auth.json") + ": permission denied");
}

TEST(Base64, EncodesAndDecodesStrictly) {
  const std::vector<std::pair<std::string, std::string>> round_trips = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"u:p\xff", "dTpw/w=="}, {"\xfb\xef", "++8="}};
  for (const auto& [plain, encoded] : round_trips) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value_or("failed"), plain);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zg", "illegal base64 data at input byte 2"},  {"Zg=", "illegal base64 data at input byte 3"},
      {"Zh==", "illegal base64 data at input byte 1"}, {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"}, {"Zm-v", "illegal base64 data at input byte 2"},
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    Result<std::string> r = Base64Decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace image
