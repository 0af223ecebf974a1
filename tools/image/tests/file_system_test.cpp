/*
 * Exercises the file-system layer against real files, directories, pipes and descriptors in
 * temporary directories. Failures are turned into plain Error values by FailureOf, so that tables
 * can compare message, kind and errno side by side. The remaining tests follow a file through
 * creation, reading, renaming and removal, check the limits and the pipe handling of ReadFile, and
 * trace who owns a descriptor as a UniqueFd is moved, released and reset.
 */
#include "sys/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace image {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// The failure of one operation, as an error value.
Error FailureOf(const Result<void>& r) { return r ? Error{} : r.error(); }
// A success gives a default Error, so an operation that should have failed shows up as a mismatch
// in the comparison; error() may not be asked of a result that holds a value.
template <class T>
Error FailureOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

// The operation is stored, not run, when the table is built. It runs later under the trace of its
// own case, after the files it needs exist.
struct FailureCase {
  std::string name{};
  std::function<Error()> run{};
  std::string want{};
  int want_errno = 0;
};

TEST(Fsys, FailuresNameTheOperationThePathAndTheReason) {
  TempDir tmp;
  const std::string file = tmp.Sub("file");
  const std::string dir = tmp.Sub("dir");
  const std::string missing = tmp.Sub("missing");
  const std::string fifo = tmp.Sub("fifo");
  const std::string gone = tmp.Sub("gone");
  WriteFileOrDie(file, "data");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFileOrDie(dir + "/inner", "x");

  // The cases run in order over one shared tree, so each has to leave it as it was: renaming file
  // onto dir must fail and keep both, for instance. The lambdas refer to the paths above, which
  // outlive the loop.
  std::vector<FailureCase> cases = {
      {.name = "open missing",
       .run = [&] { return FailureOf(ReadFile(missing)); },
       .want = "open " + missing + ": no such file or directory",
       .want_errno = ENOENT},
      {.name = "read directory",
       .run = [&] { return FailureOf(ReadFile(dir)); },
       .want = "read " + dir + ": is a directory",
       .want_errno = EISDIR},
      {.name = "open below a file",
       .run = [&] { return FailureOf(File::Open(file + "/x")); },
       .want = "open " + file + "/x: not a directory",
       .want_errno = ENOTDIR},
      {.name = "open a named pipe",
       .run =
           [&] {
             // The callback hands back text, so the whole error leaves through this variable; its
             // kind and errno are checked as well.
             Error e;
             testing::RunUnblockingFifo(fifo, [&] {
               e = FailureOf(File::Open(fifo));
               return e.message;
             });
             return e;
           },
       .want = "open " + fifo + ": is a named pipe",
       .want_errno = ESPIPE},
      {.name = "create existing",
       .run = [&] { return FailureOf(File::CreateExclusive(file, 0644)); },
       .want = "open " + file + ": file exists",
       .want_errno = EEXIST},
      {.name = "create over a directory",
       .run = [&] { return FailureOf(File::Create(dir, 0644)); },
       .want = "open " + dir + ": is a directory",
       .want_errno = EISDIR},
      {.name = "stat missing",
       .run = [&] { return FailureOf(Stat(missing)); },
       .want = "stat " + missing + ": no such file or directory",
       .want_errno = ENOENT},
      {.name = "mkdir over a file",
       .run = [&] { return FailureOf(MkdirAll(file, 0755)); },
       .want = "mkdir " + file + ": not a directory",
       .want_errno = ENOTDIR},
      {.name = "mkdir below a file",
       .run = [&] { return FailureOf(MkdirAll(file + "/a/b", 0755)); },
       .want = "mkdir " + file + ": not a directory",
       .want_errno = ENOTDIR},
      {.name = "chmod missing",
       .run = [&] { return FailureOf(Chmod(missing, 0644)); },
       .want = "chmod " + missing + ": no such file or directory",
       .want_errno = ENOENT},
      {.name = "rename missing",
       .run = [&] { return FailureOf(Rename(missing, tmp.Sub("new"))); },
       .want = "rename " + missing + " " + tmp.Sub("new") + ": no such file or directory",
       .want_errno = ENOENT},
      {.name = "rename file onto directory",
       .run = [&] { return FailureOf(Rename(file, dir)); },
       .want = "rename " + file + " " + dir + ": is a directory",
       .want_errno = EISDIR},
      {.name = "read standard input that is a directory",
       .run =
           [&] {
             // The descriptor belongs to d, which must stay alive during the read. "/dev/stdin" is
             // just the name put in the message: the bytes are asked of the directory's
             // descriptor, and the real standard input is untouched.
             File d = *File::Open(dir);
             return FailureOf(ReadAllFd(d.fd(), "/dev/stdin"));
           },
       .want = "read /dev/stdin: is a directory",
       .want_errno = EISDIR},
      {.name = "getwd in a removed directory",
       .run =
           [&] {
             // The working directory belongs to the whole process, so it is saved here and put
             // back before the case returns; later cases would otherwise run inside a directory
             // that no longer exists.
             const std::filesystem::path saved = std::filesystem::current_path();
             EXPECT_EQ(::mkdir(gone.c_str(), 0755), 0);
             std::filesystem::current_path(gone);
             // Linux lets an empty directory be removed while it is the current one; asking for
             // its name then fails with ENOENT.
             EXPECT_EQ(::rmdir(gone.c_str()), 0);
             Error e = FailureOf(Getwd());
             std::filesystem::current_path(saved);
             return e;
           },
       .want = "getwd: no such file or directory",
       .want_errno = ENOENT},
  };
  if (::geteuid() != 0) {
    // The superuser is never refused, so this case only runs for other users.
    const std::string locked = tmp.Sub("locked");
    WriteFileOrDie(locked, "secret", 0000);
    // This lambda copies what it uses: locked ends with this block, but the case runs in the loop
    // below, where a reference would dangle.
    cases.push_back({.name = "open unreadable",
                     .run = [=] { return FailureOf(ReadFile(locked)); },
                     .want = "open " + locked + ": permission denied",
                     .want_errno = EACCES});
  }
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.run();
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.kind, ErrorKind::kFileSystem);
    // FindErrno looks along the chain of causes, so the check holds whether the errno sits in the
    // outer error or in one it wraps.
    EXPECT_EQ(FindErrno(e), c.want_errno);
  }
}

// Every error of a system call has one form, whichever seam builds it.
TEST(Fsys, SystemErrorsHaveOneForm) {
  // The errors are built directly, with no system call behind them, which allows codes that are
  // hard to provoke, such as EXDEV. An empty path drops out together with its space, giving "wait:
  // ..." and not "wait : ...". In the last case the given text replaces the errno's own wording,
  // while sys_errno stays EFBIG.
  const struct {
    std::string name;
    Error error;
    std::string want;
    ErrorKind want_kind;
    int want_errno;
  } cases[] = {
      {.name = "a file-system call",
       .error = FsError("open", "/x/y", ENOENT),
       .want = "open /x/y: no such file or directory",
       .want_kind = ErrorKind::kFileSystem,
       .want_errno = ENOENT},
      {.name = "a rename names both paths",
       .error = RenameError("/x/a", "/x/b", EXDEV),
       .want = "rename /x/a /x/b: invalid cross-device link",
       .want_kind = ErrorKind::kFileSystem,
       .want_errno = EXDEV},
      {.name = "a call without a path",
       .error = SystemError(ErrorKind::kSystem, "wait", "", ECHILD),
       .want = "wait: no child processes",
       .want_kind = ErrorKind::kSystem,
       .want_errno = ECHILD},
      {.name = "a refusal of the tool's own, with the errno that stands for it",
       .error = SystemError(ErrorKind::kFileSystem, "read", "/dev/zero", EFBIG, "file larger than 3 bytes"),
       .want = "read /dev/zero: file larger than 3 bytes",
       .want_kind = ErrorKind::kFileSystem,
       .want_errno = EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message, c.want);
    EXPECT_EQ(c.error.kind, c.want_kind);
    EXPECT_EQ(c.error.sys_errno, c.want_errno);
    // These errors begin a chain, so nothing may stand beneath them.
    EXPECT_EQ(c.error.cause, nullptr);
  }
}

TEST(Fsys, WritesReadsAndMovesFiles) {
  TempDir tmp;
  const std::string nested = tmp.Sub("a/b/c");
  // A trailing slash is accepted, and the second call shows that a directory already there counts
  // as success.
  ASSERT_TRUE(MkdirAll(nested + "/", 0755).has_value());
  ASSERT_TRUE(MkdirAll(nested, 0755).has_value());
  EXPECT_TRUE(Stat(nested)->IsDir());

  const std::string path = nested + "/f";
  auto created = File::CreateExclusive(path, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // One marked byte in a long run of equal ones gives the reads below a position to be checked
  // against.
  std::string data(200000, 'x');
  data[123456] = 'y';
  ASSERT_TRUE(created->WriteAll(data).has_value());
  ASSERT_TRUE(created->Close().has_value());
  // The mask strips the file type bits and keeps the permissions.
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(path), data);

  auto opened = File::Open(path);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Stat()->size, data.size());
  char buf[4];
  // Starting one byte before the mark, four bytes read "xyxx". Near the end just two bytes are
  // left, so the count is 2, and an offset beyond the end gives 0 and not an error.
  EXPECT_EQ(*opened->ReadAt(123455, buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "xyxx");
  EXPECT_EQ(*opened->ReadAt(data.size() - 2, buf), 2u);
  EXPECT_EQ(*opened->ReadAt(data.size() + 10, buf), 0u);

  ASSERT_TRUE(Chmod(path, 0755).has_value());
  EXPECT_EQ(Stat(path)->mode & 0777, 0755u);
  const std::string moved = tmp.Sub("moved");
  ASSERT_TRUE(Rename(path, moved).has_value());
  EXPECT_FALSE(Stat(path).has_value());
  EXPECT_TRUE(Stat(moved)->IsRegular());
  ASSERT_TRUE(Remove(moved).has_value());
  EXPECT_EQ(FailureOf(Remove(moved)).message, "remove " + moved + ": no such file or directory");

  // Create makes a new file and truncates an existing one.
  for (const std::string_view content : {"first and longer", "second"}) {
    // The path was removed above, so the first pass creates the file and the second finds it
    // there. Without truncation the second pass would leave "secondand longer", the tail of the
    // 16-byte text behind the 6 new bytes.
    auto written = File::Create(moved, 0640);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    ASSERT_TRUE(written->WriteAll(content).has_value());
    ASSERT_TRUE(written->Close().has_value());
    EXPECT_EQ(*ReadFile(moved), content);
  }
  EXPECT_EQ(Stat(moved)->mode & 0777, 0640u);
}

// A named pipe would hold an open for reading until a writer came; it is
// refused at once unless the caller reads a stream, as `<(command)` hands
// one over.
TEST(Fsys, RefusesNamedPipesUnlessReadAsAStream) {
  TempDir tmp;
  const std::string fifo = tmp.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "open " + fifo + ": is a named pipe";
  // ReadFile is given a limit here to show that a size limit alone does not make it accept a pipe.
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"File::Open",
       [&] {
         Error e = FailureOf(File::Open(fifo));
         EXPECT_EQ(e.kind, ErrorKind::kFileSystem);
         return e.message;
       }},
      {"ReadFile", [&] { return FailureOf(ReadFile(fifo, {.max_size = 10})).message; }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::RunUnblockingFifo(fifo, run), refused);
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Three bytes fit in the pipe's own buffer, so this write returns although nobody is reading
  // yet.
  ASSERT_EQ(::write(write_end.get(), "doc", 3), 3);
  // Closing the last write end is what gives the reader an end of file; with it open, the streamed
  // read below would wait for more. The bytes already written stay in the pipe.
  write_end.Reset();
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(read_end.get());
  // The refusal must come before anything is read, since the next call still expects all of "doc".
  EXPECT_EQ(FailureOf(ReadFile(pipe_path)).message, "open " + pipe_path + ": is a named pipe");
  auto streamed = ReadFile(pipe_path, {.accept_pipe = true});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(*streamed, "doc");
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. /dev/zero never ends and has no useful
// size, so the limit has to act on the bytes read and not on what stat reports.
TEST(Fsys, ReadFileStopsAtItsLimit) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("exact"), std::string(1000, 'x'));
  WriteFileOrDie(tmp.Sub("longer"), std::string(1001, 'x'));
  struct Case {
    std::string path;
    std::string want;  // the content read, or the error
  } cases[] = {
      {tmp.Sub("exact"), std::string(1000, 'x')},
      {tmp.Sub("longer"), "read " + tmp.Sub("longer") + ": file larger than 1000 bytes"},
      {"/dev/zero", "read /dev/zero: file larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, {.max_size = 1000});
    EXPECT_EQ(got ? *got : got.error().message, c.want);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::kFileSystem);
      // No system call failed here; EFBIG is the errno chosen for the refusal, so callers can tell
      // it from other failures.
      EXPECT_EQ(FindErrno(got.error()), EFBIG);
    }
  }
}

// F_GETFD changes nothing and fails on a closed descriptor. Numbers are reused, so the answer
// means something only while nothing else has been opened since.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOwnershipOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd moved(std::move(read_end));
    // The source of a move must give up its number, or both objects would close the same
    // descriptor.
    EXPECT_FALSE(read_end.Valid());
    EXPECT_EQ(moved.get(), fds[0]);
    write_end = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(write_end.get(), fds[0]);
    // Release hands the number over without closing it. Reset then takes it back, so that leaving
    // the scope closes the read end.
    const int released = write_end.Release();
    EXPECT_EQ(released, fds[0]);
    EXPECT_FALSE(write_end.Valid());
    write_end.Reset(released);
  }
  EXPECT_FALSE(IsOpen(fds[0]));
}

}  // namespace
}  // namespace image
