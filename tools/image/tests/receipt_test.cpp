#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cli/cli.h"
#include "release/receipt.h"
#include "test_support.h"

namespace image {
namespace {

BinaryReceipt Sample() {
  BinaryReceipt r;
  r.Path = "plinthcove-linux-amd64";
  r.GOOS = "linux";
  r.GOARCH = "amd64";
  r.GitCommit = "0123456789abcdef0123456789abcdef01234567";
  r.GoVersion = "go1.26.4";
  r.Version = "v1.2.3";
  r.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return r;
}

TEST(ReceiptEncoding, FileAndLineForms) {
  BinaryReceipt r = Sample();
  EXPECT_EQ(EncodeReceiptFile(r),
            "{\n"
            "  \"path\": \"plinthcove-linux-amd64\",\n"
            "  \"goos\": \"linux\",\n"
            "  \"goarch\": \"amd64\",\n"
            "  \"git_commit\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"go_version\": \"go1.26.4\",\n"
            "  \"version\": \"v1.2.3\",\n"
            "  \"cgo_enabled\": false,\n"
            "  \"has_elf_interpreter\": false,\n"
            "  \"imported_libraries\": [],\n"
            "  \"sha256\": \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
            "}\n");
  EXPECT_EQ(EncodeReceiptLine(r),
            "{\"path\":\"plinthcove-linux-amd64\",\"goos\":\"linux\",\"goarch\":\"amd64\","
            "\"git_commit\":\"0123456789abcdef0123456789abcdef01234567\",\"go_version\":\"go1.26.4\","
            "\"version\":\"v1.2.3\",\"cgo_enabled\":false,\"has_elf_interpreter\":false,"
            "\"imported_libraries\":[],"
            "\"sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"}\n");

  BinaryReceipt empty;
  EXPECT_EQ(EncodeReceiptLine(empty),
            "{\"path\":\"\",\"goos\":\"\",\"goarch\":\"\",\"git_commit\":\"\",\"go_version\":\"\","
            "\"version\":\"\",\"cgo_enabled\":false,\"has_elf_interpreter\":false,"
            "\"imported_libraries\":[],\"sha256\":\"\"}\n");

  r.CGOEnabled = true;
  r.HasELFInterpreter = true;
  r.ImportedLibraries = {"libc.so.6", "libm.so.6"};
  EXPECT_EQ(EncodeReceiptFile(r),
            "{\n"
            "  \"path\": \"plinthcove-linux-amd64\",\n"
            "  \"goos\": \"linux\",\n"
            "  \"goarch\": \"amd64\",\n"
            "  \"git_commit\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"go_version\": \"go1.26.4\",\n"
            "  \"version\": \"v1.2.3\",\n"
            "  \"cgo_enabled\": true,\n"
            "  \"has_elf_interpreter\": true,\n"
            "  \"imported_libraries\": [\n"
            "    \"libc.so.6\",\n"
            "    \"libm.so.6\"\n"
            "  ],\n"
            "  \"sha256\": \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
            "}\n");
  EXPECT_NE(EncodeReceiptLine(r).find(",\"imported_libraries\":[\"libc.so.6\",\"libm.so.6\"],"),
            std::string::npos);
}

TEST(ReceiptEncoding, EscapesTextTheSameWayInBothForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"dist/<x>&y", R"("dist/\u003cx\u003e\u0026y")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"\xc3(\xe2\x82", R"("\ufffd(\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f caf\xc3\xa9 \xf0\x9f\x98\x80", "\"\x7f caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(want);
    BinaryReceipt r;
    r.Path = path;
    const std::string file = EncodeReceiptFile(r);
    const std::string line = EncodeReceiptLine(r);
    EXPECT_EQ(file.substr(0, file.find(",\n")), "{\n  \"path\": " + want);
    EXPECT_EQ(line.substr(0, line.find(",\"goos\"")), "{\"path\":" + want);
  }
}

class RecordingStream : public OutputStream {
 public:
  Result<void> Write(std::string_view data) override {
    writes.emplace_back(data);
    if (fail) return Fail("write /dev/stdout: broken pipe");
    return Ok();
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(ReceiptEncoding, LineFormIsOneWrite) {
  RecordingStream out;
  ASSERT_TRUE(WriteReceiptLine(Sample(), out).has_value());
  EXPECT_EQ(out.writes, std::vector<std::string>{EncodeReceiptLine(Sample())});
  RecordingStream broken;
  broken.fail = true;
  auto r = WriteReceiptLine(Sample(), broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "write /dev/stdout: broken pipe");
}

TEST(ReceiptDecoding, ReadsBothFormsBack) {
  BinaryReceipt r = Sample();
  r.Path = "dist/<x>&\t\x01";
  r.ImportedLibraries = {"libc.so.6"};
  r.CGOEnabled = true;
  for (const std::string& text : {EncodeReceiptFile(r), EncodeReceiptLine(r)}) {
    SCOPED_TRACE(text);
    auto got = DecodeReceipt(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, r);
  }
  BinaryReceipt bad_byte;
  bad_byte.Path = "a\xff";
  auto got = DecodeReceipt(EncodeReceiptFile(bad_byte));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Path, "a\xef\xbf\xbd");
}

TEST(ReceiptDecoding, KeyMatchingDuplicatesAndNulls) {
  struct Case {
    std::string name, json;
    std::function<void(BinaryReceipt&)> want;
  };
  const std::vector<Case> cases = {
      {"null document", " null \n", [](BinaryReceipt&) {}},
      {"empty object", "{}", [](BinaryReceipt&) {}},
      {"extra keys skipped",
       R"({"note":"x","size":12,"nested":{"path":"no"},"list":[1,{}],"path":"p"})",
       [](BinaryReceipt& r) { r.Path = "p"; }},
      {"other case", R"({"PATH":"P","Sha256":"ABC","GoArch":"Arm64","Git_Commit":"c","CGO_ENABLED":true})",
       [](BinaryReceipt& r) {
         r.Path = "P";
         r.SHA256 = "ABC";
         r.GOARCH = "Arm64";
         r.GitCommit = "c";
         r.CGOEnabled = true;
       }},
      {"later key wins", R"({"path":"a","path":"b","version":"1","VERSION":"2"})",
       [](BinaryReceipt& r) {
         r.Path = "b";
         r.Version = "2";
       }},
      {"null keeps the earlier value", R"({"path":"a","path":null,"cgo_enabled":true,"cgo_enabled":null})",
       [](BinaryReceipt& r) {
         r.Path = "a";
         r.CGOEnabled = true;
       }},
      {"null list is empty", R"({"imported_libraries":["x"],"imported_libraries":null})",
       [](BinaryReceipt&) {}},
      {"escapes and surrogates", R"({"path":"\u00e9\ud83d\ude00\ud800\/"})",
       [](BinaryReceipt& r) { r.Path = "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd/"; }},
      {"trailing blank lines", "{\"goos\":\"linux\"}\n\n\r\n\t ",
       [](BinaryReceipt& r) { r.GOOS = "linux"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryReceipt want;
    c.want(want);
    auto got = DecodeReceipt(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(ReceiptDecoding, RejectsMalformedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"path":"a")", "unexpected end of JSON input"},
      {R"({"path":"a)", "unexpected end of JSON input"},
      {R"({"imported_libraries":["a")", "unexpected end of JSON input"},
      {R"({"cgo_enabled":tru)", "invalid character ' ' in literal true (expecting 'e')"},
      {R"({"path":"a"} {})", "invalid character '{' after top-level value"},
      {R"({"path":"a"}x)", "invalid character 'x' after top-level value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {R"({"path":1})", "json: cannot unmarshal number into field path of type string"},
      {R"({"cgo_enabled":"false"})",
       "json: cannot unmarshal string into field cgo_enabled of type bool"},
      {R"({"imported_libraries":"x"})",
       "json: cannot unmarshal string into field imported_libraries of type array"},
      {R"({"imported_libraries":{}})",
       "json: cannot unmarshal object into field imported_libraries of type array"},
      {R"({"imported_libraries":["a",2]})",
       "json: cannot unmarshal number into field imported_libraries of type string"},
      {R"({"path":1,"goos":true})", "json: cannot unmarshal number into field path of type string"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"\"receipt\"", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    auto got = DecodeReceipt(json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want);
  }
}

// Whole files of either form, and a named pipe read to its end; the file
// system's and the decoder's failures in the messages of verify-artifact.
TEST(ReadReceiptFile, ReadsAndDecodesAStoredReceipt) {
  testing::TempDir dir;
  const std::string file = dir.Sub("file.json");
  const std::string line = dir.Sub("line.json");
  const std::string fifo = dir.Sub("fifo");
  const std::string missing = dir.Sub("missing.json");
  const std::string cut = dir.Sub("cut.json");
  testing::WriteFileOrDie(file, EncodeReceiptFile(Sample()));
  testing::WriteFileOrDie(line, EncodeReceiptLine(Sample()));
  testing::WriteFileOrDie(cut, "{\"path\":\"x\"");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want_error{};  // empty: Sample() is read
  };
  const Case cases[] = {
      {.path = file},
      {.path = line},
      {.path = fifo},
      {.path = missing, .want_error = "image: read artifact receipt: open " + missing + ": no such file or directory"},
      {.path = dir.path(), .want_error = "image: read artifact receipt: read " + dir.path() + ": is a directory"},
      {.path = "/dev/zero",
       .want_error = "image: read artifact receipt: read /dev/zero: file larger than 16777216 bytes"},
      {.path = cut, .want_error = "image: decode artifact receipt: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The pipe's writer: its open waits for the reader.
    std::thread writer;
    if (c.path == fifo) {
      writer = std::thread([&fifo] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string text = EncodeReceiptFile(Sample());
        if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) ::close(fd);
      });
    }
    auto receipt = ReadReceiptFile(c.path);
    if (writer.joinable()) {
      // Should the pipe not have been read, a reader of the test's own lets the writer end.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      if (fd >= 0) ::close(fd);
    }
    if (c.want_error.empty()) {
      ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
      EXPECT_EQ(*receipt, Sample());
      continue;
    }
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message, c.want_error);
  }
}

}  // namespace
}  // namespace image
