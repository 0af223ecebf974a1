#include "sys/file_hash.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/sha256.h"
#include "base/text.h"

namespace image {
namespace {

// Small enough to stay in the CPU's cache between the read and the digest,
// large enough to keep the system-call count low.
constexpr size_t kFileChunkSize = 256 * 1024;

// Hashing a mapping instead of reading saves the copy out of the page cache,
// about a tenth of the time on a fast SHA-256. A file that shrinks while it
// is mapped turns the access to a page past its new end into SIGBUS, which
// would end the process. While a window is hashed, the thread points
// `hashed_window` at it; a SIGBUS at an address inside it jumps back to
// HashWindow, which reports it, and the file is hashed again by reading.
struct HashedWindow {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  sigjmp_buf jump;
};
constinit thread_local HashedWindow* hashed_window = nullptr;

// The SIGBUS action found when ours was installed; faults outside a hashed
// window go to it.
struct sigaction previous_bus_action {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  HashedWindow* window = hashed_window;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  // si_code > 0: raised by the kernel for this access, not sent by a process.
  if (window != nullptr && info->si_code > 0 && address >= window->begin && address < window->end) {
    hashed_window = nullptr;
    siglongjmp(window->jump, 1);
  }
  if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0) {
    previous_bus_action.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(sig);
    return;
  }
  // The default action: the faulting access runs again and ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &dfl, nullptr);
}

// Installs OnBusError once for the life of the process (a handler put back
// later could undo one installed meanwhile by another hashing thread).
// False when it could not be installed: then nothing is mapped.
bool CatchBusErrors() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
  });
  return installed;
}

// Hashes the mapped `window`; false when reading it raised SIGBUS, which
// leaves `hasher` in an unknown state. No object with a destructor may live
// between the sigsetjmp here and the access that faults.
bool HashWindow(Sha256Hasher& hasher, std::span<const char> window) {
  HashedWindow hashed;
  hashed.begin = reinterpret_cast<uintptr_t>(window.data());
  hashed.end = hashed.begin + window.size();
  if (sigsetjmp(hashed.jump, 1) != 0) return false;
  hashed_window = &hashed;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  hasher.Update(std::string_view(window.data(), window.size()));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  hashed_window = nullptr;
  return true;
}

// Unmaps a window when it goes out of scope.
struct Mapping {
  void* data = MAP_FAILED;
  size_t size = 0;
  Mapping(int fd, uint64_t offset, size_t length)
      : data(::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(offset))),
        size(length) {}
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

size_t PageMultiple(size_t n) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  return n == 0 ? unit : (n + unit - 1) / unit * unit;
}

// Hashes the first `size` bytes of `file` window by window, as far as they
// can be mapped. Returns the offset up to which `hasher` holds the file, or
// nullopt when the file shrank under a mapping (`hasher` is then spoilt).
std::optional<uint64_t> HashMappedWindows(const File& file, uint64_t size, const FileHashOptions& options,
                                          Sha256Hasher& hasher) {
  const size_t window_size = PageMultiple(options.window_size);
  uint64_t offset = 0;
  while (offset < size) {
    const auto length = static_cast<size_t>(std::min<uint64_t>(window_size, size - offset));
    Mapping mapping(file.fd(), offset, length);
    // Not mappable (a file system without mmap, no address space left):
    // the rest is read.
    if (mapping.data == MAP_FAILED) return offset;
    if (options.window_mapped) options.window_mapped(offset);
    if (!HashWindow(hasher, std::span<const char>(static_cast<const char*>(mapping.data), length))) {
      return std::nullopt;
    }
    offset += length;
  }
  // A file cut inside its last mapped page reads as zeros up to the page's
  // end, with no SIGBUS: a size below the mapped one means the same as one.
  auto now = file.Stat();
  if (!now || now->size < size) return std::nullopt;
  return offset;
}

// Reads `file` from `offset` to its end into `hasher`.
Result<void> HashByReading(const File& file, uint64_t offset, Sha256Hasher& hasher) {
  // Left uninitialised: every byte hashed was read first.
  std::unique_ptr<char[]> buffer(new char[kFileChunkSize]);
  for (;;) {
    auto n = file.ReadAt(offset, std::span<char>(buffer.get(), kFileChunkSize));
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    hasher.Update(std::string_view(buffer.get(), *n));
    offset += *n;
  }
}

}  // namespace

Result<std::string> Sha256File(const File& file, const FileHashOptions& options) {
  Sha256Hasher hasher;
  uint64_t offset = 0;
  // Without a size (a failed fstat, a file whose size says nothing, as in
  // /proc), everything is read.
  auto info = file.Stat();
  if (info && info->IsRegular() && info->size > 0 && CatchBusErrors()) {
    std::optional<uint64_t> mapped = HashMappedWindows(file, info->size, options, hasher);
    if (mapped) {
      offset = *mapped;
    } else {
      hasher = Sha256Hasher();
    }
  }
  // The rest: what could not be mapped, what was appended meanwhile, or
  // everything again when the file shrank.
  if (auto read = HashByReading(file, offset, hasher); !read) return Fail(read.error());
  return LowerHex(hasher.Finish());
}

Result<std::string> Sha256File(const std::string& path) {
  auto file = File::Open(path);
  if (!file) return Fail(file.error());
  auto digest = Sha256File(*file);
  if (!digest) return Fail(digest.error());
  auto closed = file->Close();
  if (!closed) return Fail(closed.error());
  return digest;
}

}  // namespace image
