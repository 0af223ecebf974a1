/*
 * Writes a copied release through ReleaseDestination, either to a registry over HTTP or to an OCI
 * layout directory. StartBlob hands out a BlobWriter, and bytes pass through Write, Finish and
 * Commit, in that order, with Abort as the way out before the blob is committed. The registry
 * writer feeds a bounded pipe that a second thread drains into a PATCH, while the layout writer
 * fills a temporary file that Commit renames. Manifests go by digest and Tag runs last, since in a
 * layout it is the step that writes index.json with the referrers gathered so far.
 */
#include "oci/oci_destination.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "http/http_url.h"
#include "oci/oci_publish.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "sys/file_system.h"
#include "sys/temporary_file.h"

namespace image {
namespace {

Error CancelledError() { return MakeError("context canceled"); }

// Bytes handed from the thread that reads a blob to the thread that sends
// them, at most kCapacity held at once: the writer waits while it is full.
class BytePipe {
 public:
  static constexpr size_t kCapacity = size_t{1} << 20;

  // Waits for room; bytes for a reader that has gone are dropped.
  void Push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    // The test is for held_ below the limit, not for space for the whole chunk, so a chunk larger
    // than kCapacity cannot block forever. With 1,048,575 bytes held, a 4,096-byte chunk still
    // goes in and the next Push waits.
    room_.wait(lock, [&] { return held_ < kCapacity || reader_gone_; });
    if (reader_gone_) return;
    chunks_.emplace_back(bytes);
    held_ += bytes.size();
    data_.notify_one();
  }
  // No more bytes: `complete` when all were pushed, else the send fails.
  void Close(bool complete) {
    std::lock_guard lock(mutex_);
    // Chunks already queued are still delivered after a close; Read looks at complete_ only once
    // the queue is empty.
    closed_ = true;
    complete_ = complete;
    data_.notify_all();
  }
  // Frees a writer stuck in Push. When the request ends before it has read the whole body, nothing
  // drains the pipe any more, and a Push on a full pipe would wait forever.
  void ReaderGone() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    room_.notify_all();
  }
  // Copies from the front chunk only, so a call may return fewer bytes than `buf` holds even when
  // more are queued. An incomplete close turns the end of the bytes into an error, so a truncated
  // body is not taken for a whole one.
  Result<size_t> Read(std::span<char> buf) {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) {
      if (!complete_) return Fail(CancelledError());
      return size_t{0};
    }
    std::string& front = chunks_.front();
    const size_t n = std::min(buf.size(), front.size() - offset_);
    std::copy_n(front.data() + offset_, n, buf.data());
    offset_ += n;
    // A chunk's bytes leave held_ only when the chunk is used up. Reading a 10-byte chunk with a
    // 4-byte buffer gives 4, 4 and 2 bytes, with offset_ at 4, 8 and then back at 0, and the last
    // of these reads wakes the writer.
    if (offset_ == front.size()) {
      held_ -= front.size();
      chunks_.pop_front();
      offset_ = 0;
      room_.notify_one();
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, data_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;
  size_t held_ = 0;
  bool closed_ = false, complete_ = false, reader_gone_ = false;
};

class PipeReader : public BodyReader {
 public:
  explicit PipeReader(std::shared_ptr<BytePipe> pipe) : pipe_(std::move(pipe)) {}
  Result<size_t> Read(std::span<char> buf) override { return pipe_->Read(buf); }

 private:
  std::shared_ptr<BytePipe> pipe_;
};

HttpRequest MakeRequest(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// The header may hold a relative reference, so it is resolved against the URL that answered.
Result<std::string> LocationOf(const HttpResponse& response) {
  std::optional<std::string> location = response.Header("Location");
  if (!location) return Fail("missing Location header");
  return ResolveUrl(response.url, *location);
}

// One blob's upload: the session opened, its bytes sent by one PATCH on a
// thread of its own as they are written, then the PUT that commits them.
class RegistryBlobWriter : public BlobWriter {
 public:
  // The thread starts in the constructor body, after the members are initialised and the pipe
  // exists, because Send uses them at once. It captures `this`, so the writer has to stay at one
  // address until the thread is joined.
  RegistryBlobWriter(std::shared_ptr<RegistryClient> client, Descriptor blob, std::string upload_url)
      : client_(std::move(client)), blob_(std::move(blob)), upload_url_(std::move(upload_url)) {
    pipe_ = std::make_shared<BytePipe>();
    sender_ = std::thread([this] { Send(); });
  }
  // Destroying a std::thread that is still joinable ends the process, so a writer dropped before
  // Finish or Abort is aborted here.
  ~RegistryBlobWriter() override {
    if (sender_.joinable()) Abort();
  }

  // Reports success even after the PATCH has failed, since Push then drops the bytes; the failure
  // comes out of Finish.
  Result<void> Write(std::string_view bytes) override {
    pipe_->Push(bytes);
    return Ok();
  }
  Result<void> Finish() override {
    pipe_->Close(true);
    // The join comes before sent_ is read: the sending thread sets sent_ and commit_url_ without a
    // lock, and the join makes both visible here. From then on the destructor no longer aborts, so
    // the caller ends a finished writer with Commit or Abort.
    sender_.join();
    if (!sent_) {
      CancelUpload();
      return Fail(sent_.error());
    }
    return Ok();
  }
  Result<void> Commit() override {
    // commit_url_ is set by a successful Send, so this needs a Finish that returned Ok. The digest
    // is added as a query parameter because the session URL may already carry a query.
    HttpRequest put = MakeRequest("PUT", AddQueryParameter(commit_url_, "digest", blob_.digest.String()));
    put.headers.push_back({"Content-Type", "application/octet-stream"});
    put.body = StringBody("");
    auto committed = image::Send(*client_, std::move(put));
    if (!committed) return Fail(committed.error());
    if (auto ok = CheckResponse(*committed, {201}); !ok) return ok;
    // An empty upload_url_ marks the session as over, so a later Abort sends no DELETE. After a
    // failed PUT it is still set and Abort can end the session.
    upload_url_.clear();
    return Ok();
  }
  void Abort() override {
    // Closing first makes a Read that waits for bytes fail once the queue is drained, which lets
    // the PATCH end; joining before the close could wait forever. After Finish the thread is
    // already joined and just the session is left to cancel.
    pipe_->Close(false);
    if (sender_.joinable()) sender_.join();
    CancelUpload();
  }

 private:
  void Send() {
    HttpRequest patch = MakeRequest("PATCH", upload_url_);
    patch.in_retried_operation = true;
    patch.headers.push_back({"Content-Type", "application/octet-stream"});
    RequestBody body;
    // The size comes from the descriptor, as the bytes have not arrived yet and cannot be counted;
    // the caller has to write exactly that many.
    body.size = static_cast<uint64_t>(blob_.size);
    // The pipe keeps no copy of what was read, so the body can be opened once. std::exchange
    // returns false on the first call and true on a second, which fails rather than send the rest
    // of the blob as if it were the whole. The flag is shared so that copies of the closure agree
    // on it.
    body.open = [pipe = pipe_, opened = std::make_shared<bool>(false)]() -> Result<std::unique_ptr<BodyReader>> {
      if (std::exchange(*opened, true)) return Fail("blob bytes cannot be sent a second time");
      return std::unique_ptr<BodyReader>(new PipeReader(pipe));
    };
    patch.body = std::move(body);
    auto patched = image::Send(*client_, std::move(patch));
    // Runs before the result is looked at, so that a writer waiting in Push is released on success
    // and on failure alike.
    pipe_->ReaderGone();
    if (!patched) {
      sent_ = Fail(patched.error());
      return;
    }
    if (auto ok = CheckResponse(*patched, {204, 202, 201}); !ok) {
      sent_ = Fail(ok.error());
      return;
    }
    auto commit_url = LocationOf(*patched);
    if (!commit_url) {
      sent_ = Fail(commit_url.error());
      return;
    }
    commit_url_ = std::move(*commit_url);
  }
  // Ends the session; once its bytes went up, at the URL the PATCH answered
  // with, which holds the session's current state.
  void CancelUpload() {
    if (upload_url_.empty()) return;
    const std::string session = commit_url_.empty() ? upload_url_ : commit_url_;
    // Cleared before the request, so the session is cancelled at most once: an Abort that follows
    // a failed Finish finds it empty and returns.
    upload_url_.clear();
    (void)image::Send(*client_, MakeRequest("DELETE", session));
  }

  std::shared_ptr<RegistryClient> client_;
  Descriptor blob_;
  std::string upload_url_;
  std::string commit_url_;
  std::shared_ptr<BytePipe> pipe_;
  Result<void> sent_ = Ok();
  std::thread sender_;
};

// Keeps the repository's base URL and two answers that later calls reuse: whether there is a
// referrers API, and the fallback tags read ahead. The mutex covers those two and is not held
// during a request, so a slow answer does not stall other threads.
class RegistryDestination : public ReleaseDestination {
 public:
  RegistryDestination(std::shared_ptr<RegistryClient> client, ImageReference ref)
      : client_(std::move(client)), ref_(std::move(ref)) {
    base_ = RegistryBaseUrl(*client_) + "/v2/" + RepositoryPath(ref_);
  }

  Result<bool> HasBlob(const Descriptor& blob) override {
    auto head = Send(MakeRequest("HEAD", base_ + "/blobs/" + blob.digest.String()));
    if (!head) return Fail(head.error());
    // A 404 is an answer, not a failure. Statuses other than 200 become errors, so that a refused
    // request is not read as an absent blob.
    if (head->status == 404) return false;
    if (auto ok = CheckResponse(*head, {200}); !ok) return Fail(ok.error());
    return true;
  }

  Result<bool> MountBlob(const Descriptor& blob, std::string_view from) override {
    std::string url = AddQueryParameter(base_ + "/blobs/uploads/", "mount", blob.digest.String());
    url = AddQueryParameter(url, "from", from);
    HttpRequest post = MakeRequest("POST", std::move(url));
    post.body = StringBody("");
    auto started = Send(std::move(post));
    if (!started) return Fail(started.error());
    // 201 means the blob was mounted. With 202 the registry opened an ordinary upload session
    // instead; it is deleted so that it does not linger, the outcome of that DELETE is ignored,
    // and false tells the caller to send the bytes through StartBlob.
    if (started->status == 201) return true;
    if (auto ok = CheckResponse(*started, {201, 202}); !ok) return Fail(ok.error());
    if (auto session = LocationOf(*started); session) (void)Send(MakeRequest("DELETE", *session));
    return false;
  }

  Result<std::unique_ptr<BlobWriter>> StartBlob(const Descriptor& blob) override {
    HttpRequest post = MakeRequest("POST", base_ + "/blobs/uploads/");
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = StringBody("");
    auto started = Send(std::move(post));
    if (!started) return Fail(started.error());
    if (auto ok = CheckResponse(*started, {202}); !ok) return Fail(ok.error());
    auto upload_url = LocationOf(*started);
    if (!upload_url) return Fail(upload_url.error());
    return std::unique_ptr<BlobWriter>(new RegistryBlobWriter(client_, blob, std::move(*upload_url)));
  }

  Result<bool> HasManifest(const Digest& digest) override {
    auto named = NamedDigest(digest.String());
    if (!named) return Fail(named.error());
    return named->has_value();
  }

  Result<void> PutManifest(const Digest& digest, std::string_view media_type, const std::string& bytes) override {
    return Put(digest.String(), media_type, bytes);
  }

  Result<void> LookUpReferrers(const Digest& subject) override {
    auto api = HasReferrersApi(subject);
    if (!api) return Fail(api.error());
    // With the API nothing is stored, since AddReferrers then returns before it looks in
    // fallback_.
    if (*api) return Ok();
    auto fetched = FetchFallbackReferrers(*client_, ref_, subject);
    if (!fetched) return Fail(fetched.error());
    std::lock_guard lock(mutex_);
    fallback_.insert_or_assign(subject.String(), std::move(*fetched));
    return Ok();
  }

  Result<void> AddReferrers(const Digest& subject, const std::vector<Descriptor>& referrers) override {
    if (referrers.empty()) return Ok();
    auto api = HasReferrersApi(subject);
    if (!api) return Fail(api.error());
    if (*api) return Ok();
    // The fallback tag as read ahead, else as it is now.
    std::optional<std::optional<ImageIndexDocument>> known;
    {
      // The two optionals differ: an empty outer one means nothing was read ahead, an empty inner
      // one means the read found no index. The value is copied out so that the lock is released
      // before a request is sent.
      std::lock_guard lock(mutex_);
      if (auto read = fallback_.find(subject.String()); read != fallback_.end()) known = read->second;
    }
    if (!known) {
      auto fetched = FetchFallbackReferrers(*client_, ref_, subject);
      if (!fetched) return Fail(fetched.error());
      known = std::move(*fetched);
    }
    std::optional<ImageIndexDocument> index = WithFallbackEntries(std::move(*known), referrers);
    if (!index) return Ok();
    return Put(ReferrersFallbackTag(subject), kOciIndexMediaType, EncodeImageIndexDocument(*index));
  }

  Result<void> Tag(std::string_view tag, const Descriptor& index, const std::string& bytes) override {
    auto named = NamedDigest(std::string(tag));
    if (!named) return Fail(named.error());
    // A tag that already names this digest is left alone, which saves a write on a repeated copy.
    // A tag that does not exist yet gives nullopt and goes on to the Put.
    if (*named && **named == index.digest) return Ok();
    return Put(tag, index.mediaType, bytes);
  }

 private:
  Result<HttpResponse> Send(HttpRequest request) { return image::Send(*client_, std::move(request)); }

  // Whether the registry has the referrers API: asked once, of the first
  // subject asked about.
  Result<bool> HasReferrersApi(const Digest& subject) {
    {
      // The lock is released for the request, so threads that arrive before the first answer may
      // each ask. A failed request stores nothing, and the next call asks again.
      std::lock_guard lock(mutex_);
      if (has_referrers_api_) return *has_referrers_api_;
    }
    auto listed = FetchReferrers(*client_, ref_, subject);
    if (!listed) return Fail(listed.error());
    std::lock_guard lock(mutex_);
    has_referrers_api_ = listed->has_value();
    return *has_referrers_api_;
  }

  // The digest the manifest `identifier` names, nullopt when it names none.
  Result<std::optional<Digest>> NamedDigest(const std::string& identifier) {
    HttpRequest head = MakeRequest("HEAD", base_ + "/manifests/" + identifier);
    head.headers.push_back({"Accept", std::string(kManifestAcceptTypes)});
    auto response = Send(std::move(head));
    if (!response) return Fail(response.error());
    if (response->status == 404) return std::optional<Digest>();
    if (auto ok = CheckResponse(*response, {200}); !ok) return Fail(ok.error());
    auto text = response->Header("Docker-Content-Digest");
    // A 200 without the header is an error, since there would be no digest to compare a tag with.
    if (!text) return Fail("HEAD " + RedactUrl(response->url) + ": response did not include Docker-Content-Digest header");
    auto digest = ParseDigest(*text);
    if (!digest) return Fail(digest.error());
    return std::optional<Digest>(*digest);
  }

  Result<void> Put(std::string_view identifier, std::string_view media_type, const std::string& bytes) {
    // Each attempt builds a new request from the arguments, because Send consumes the one it is
    // given.
    return RetryOperation(*client_, [&]() -> Result<void> {
      HttpRequest put = MakeRequest("PUT", base_ + "/manifests/" + std::string(identifier));
      put.in_retried_operation = true;
      put.headers.push_back({"Content-Type", std::string(media_type)});
      put.body = StringBody(bytes);
      auto response = Send(std::move(put));
      if (!response) return Fail(response.error());
      return CheckResponse(*response, {200, 201, 202});
    });
  }

  std::shared_ptr<RegistryClient> client_;
  ImageReference ref_;
  std::string base_;
  std::mutex mutex_;
  std::optional<bool> has_referrers_api_;  // guarded by mutex_; unknown until asked
  std::map<std::string, std::optional<ImageIndexDocument>> fallback_;  // guarded by mutex_: fallback tags read ahead
};

// ---- Layouts ----

constexpr std::string_view kOciLayoutFile = R"({"imageLayoutVersion":"1.0.0"})";
constexpr mode_t kLayoutFileMode = 0644;

// Writes `bytes` to `path` through a temporary file beside it and a rename.
Result<void> WriteAtomically(const RunContext& ctx, const std::string& path, std::string_view bytes) {
  // The temporary file goes into the target's own directory so that the rename stays within one
  // file system, where it replaces the old file in one step. A reader sees the old contents or the
  // new, not a part.
  auto temporary = TemporaryFile::Create(ctx, std::string(DirPart(path)), kLayoutFileMode);
  if (!temporary) return Fail(temporary.error());
  if (auto written = (*temporary)->file().WriteAll(bytes); !written) return written;
  // Closed before the rename, so that a write error reported only at close keeps the file from
  // taking its final name.
  if (auto closed = (*temporary)->file().Close(); !closed) return closed;
  return Rename((*temporary)->path(), path);
}

// One blob written to a temporary file in blobs/sha256/, renamed to its
// digest's name by the commit.
class LayoutBlobWriter : public BlobWriter {
 public:
  LayoutBlobWriter(std::unique_ptr<TemporaryFile> file, std::string final_path)
      : file_(std::move(file)), final_path_(std::move(final_path)) {}

  Result<void> Write(std::string_view bytes) override { return file_->file().WriteAll(bytes); }
  Result<void> Finish() override { return file_->file().Close(); }
  Result<void> Commit() override {
    if (auto renamed = Rename(file_->path(), final_path_); !renamed) return renamed;
    // From here file_ is null, as after Abort, so Write and Finish must not follow. A failed
    // rename keeps file_, and Abort can still drop it.
    file_.reset();
    return Ok();
  }
  void Abort() override { file_.reset(); }

 private:
  std::unique_ptr<TemporaryFile> file_;
  std::string final_path_;
};

class LayoutDestination : public ReleaseDestination {
 public:
  LayoutDestination(const RunContext& ctx, std::string dir, ImageIndexDocument index)
      : ctx_(ctx), dir_(std::move(dir)), index_(std::move(index)) {}

  Result<bool> HasBlob(const Descriptor& blob) override {
    auto info = Stat(BlobPath(blob.digest));
    if (!info) {
      if (FindErrno(info.error()) == ENOENT) return false;
      return Fail(info.error());
    }
    // A file of another size counts as absent, so the blob is written again and the rename
    // replaces the file. The content is not hashed here.
    return info->IsRegular() && static_cast<int64_t>(info->size) == blob.size;
  }
  Result<bool> MountBlob(const Descriptor&, std::string_view) override { return false; }
  Result<std::unique_ptr<BlobWriter>> StartBlob(const Descriptor& blob) override {
    const std::string path = BlobPath(blob.digest);
    auto temporary = TemporaryFile::Create(ctx_, std::string(DirPart(path)), kLayoutFileMode);
    if (!temporary) return Fail(temporary.error());
    return std::unique_ptr<BlobWriter>(new LayoutBlobWriter(std::move(*temporary), path));
  }
  Result<bool> HasManifest(const Digest& digest) override {
    auto info = Stat(BlobPath(digest));
    if (!info) {
      if (FindErrno(info.error()) == ENOENT) return false;
      return Fail(info.error());
    }
    // Only the digest is known, so unlike in HasBlob there is no size to compare.
    return info->IsRegular();
  }
  Result<void> PutManifest(const Digest& digest, std::string_view, const std::string& bytes) override {
    return WriteAtomically(ctx_, BlobPath(digest), bytes);
  }
  Result<void> LookUpReferrers(const Digest&) override { return Ok(); }
  Result<void> AddReferrers(const Digest&, const std::vector<Descriptor>& referrers) override {
    std::lock_guard lock(mutex_);
    // Kept in memory until Tag writes them: without a later Tag they do not reach index.json.
    // Repeats may gather here, and Tag filters them.
    referrers_.insert(referrers_.end(), referrers.begin(), referrers.end());
    return Ok();
  }
  Result<void> Tag(std::string_view tag, const Descriptor& index, const std::string&) override {
    // Held through the writes as well: two Tags that started from the same index_ would otherwise
    // each write a file without the other's tag.
    std::lock_guard lock(mutex_);
    const std::string ref_name(kOciRefNameAnnotation);
    // The changes go to a copy, which index_ takes over only after both files are written, so a
    // failed Tag leaves index_ as it was.
    ImageIndexDocument written = index_;
    written.schemaVersion = 2;
    written.mediaType = std::string(kOciIndexMediaType);
    // With v1 and v2 listed, tagging v2 drops the old v2 entry, keeps v1 and appends a new v2
    // below. Entries without the annotation stay.
    std::erase_if(written.manifests, [&](const Descriptor& d) {
      auto name = d.annotations.find(ref_name);
      return name != d.annotations.end() && name->second == tag;
    });
    Descriptor tagged;
    tagged.mediaType = index.mediaType;
    tagged.digest = index.digest;
    tagged.size = index.size;
    tagged.annotations[ref_name] = std::string(tag);
    written.manifests.push_back(std::move(tagged));
    // referrers_ is not emptied between calls, so a referrer is added only when no untagged entry
    // has its digest yet. A tagged entry of the same digest does not count, since it stands for
    // the tag.
    for (const Descriptor& referrer : referrers_) {
      const bool listed = std::any_of(written.manifests.begin(), written.manifests.end(), [&](const Descriptor& d) {
        return d.digest == referrer.digest && !d.annotations.contains(ref_name);
      });
      if (!listed) written.manifests.push_back(referrer);
    }
    // index.json goes last, so a failure on oci-layout leaves the old index in place.
    if (auto layout = WriteAtomically(ctx_, JoinPath({dir_, "oci-layout"}), kOciLayoutFile); !layout) return layout;
    if (auto listed = WriteAtomically(ctx_, JoinPath({dir_, "index.json"}), EncodeImageIndexDocument(written));
        !listed) {
      return listed;
    }
    index_ = std::move(written);
    return Ok();
  }

 private:
  std::string BlobPath(const Digest& digest) const { return JoinPath({dir_, "blobs", digest.algorithm, digest.hex}); }

  RunContext ctx_;
  std::string dir_;
  std::mutex mutex_;
  ImageIndexDocument index_;          // as index.json holds it
  std::vector<Descriptor> referrers_;  // added since
};

}  // namespace

std::unique_ptr<ReleaseDestination> MakeRegistryDestination(std::shared_ptr<RegistryClient> client,
                                                            const ImageReference& ref) {
  return std::unique_ptr<ReleaseDestination>(new RegistryDestination(std::move(client), ref));
}

Result<std::unique_ptr<ReleaseDestination>> OpenRegistryDestination(const ImageReference& ref,
                                                                    const RegistryClientOptions& options) {
  // The options are copied so that access can be set to push whatever the caller passed.
  RegistryClientOptions push = options;
  push.access = RegistryAccess::kPush;
  auto client = openRegistryClient(ref, push);
  if (!client) return Fail(client.error());
  return MakeRegistryDestination(std::move(*client), ref);
}

Result<std::unique_ptr<ReleaseDestination>> OpenLayoutDestination(const RunContext& ctx, const std::string& dir) {
  // Made first, because temporary files are later created inside this directory.
  if (auto made = MkdirAll(JoinPath({dir, "blobs", "sha256"}), 0755); !made) return Fail(made.error());
  // The empty index serves a layout that has no index.json yet. One that exists replaces it whole,
  // and one that cannot be read or decoded stops the opening, so that a later Tag does not
  // overwrite entries it never saw.
  ImageIndexDocument index;
  index.schemaVersion = 2;
  index.mediaType = std::string(kOciIndexMediaType);
  auto existing = ReadFile(JoinPath({dir, "index.json"}), {.max_size = kMaxResponseBody});
  if (existing) {
    auto decoded = DecodeImageIndexDocument(*existing, json::Mode::kWholeDocument);
    if (!decoded) return Fail(Wrap("read OCI layout index: ", decoded.error()));
    index = std::move(*decoded);
  } else if (FindErrno(existing.error()) != ENOENT) {
    return Fail(existing.error());
  }
  return std::unique_ptr<ReleaseDestination>(new LayoutDestination(ctx, dir, std::move(index)));
}

}  // namespace image
