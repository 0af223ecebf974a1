/*
 * Builds OCI image layouts on disk by writing JSON text by hand and storing blobs under the digest
 * of their bytes. Each Add method stores a blob and returns an OciDescriptor, which the caller
 * puts into a manifest's layers, an index or index.json, so content is built from the leaves up.
 * Json fixes the field order, so equal input gives equal bytes and digests. A failure reported
 * through Die aborts the test process.
 */
#include "oci_layout_writer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/sha256.h"
#include "base/text.h"
#include "test_support.h"

namespace image::testing {
namespace {

// Test texts are plain ASCII without quotes or backslashes.
std::string Q(std::string_view s) {
  std::string quoted = "\"";
  quoted.append(s).append("\"");
  return quoted;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "oci layout writer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string Sha256Digest(std::string_view data) { return "sha256:" + Sha256Hex(data); }

std::string OciDescriptor::Json() const {
  std::string j = "{\"mediaType\":" + Q(media_type) + ",\"digest\":" + Q(digest) +
                  ",\"size\":" + std::to_string(size);
  // The platform depends on `os` alone: an architecture or variant without an os is left out. With
  // linux, arm64 and v8 it reads {"architecture":"arm64","os":"linux","variant":"v8"}.
  if (!os.empty()) {
    j += ",\"platform\":{\"architecture\":" + Q(architecture) + ",\"os\":" + Q(os);
    if (!variant.empty()) j += ",\"variant\":" + Q(variant);
    j += "}";
  }
  if (!artifact_type.empty()) j += ",\"artifactType\":" + Q(artifact_type);
  return j + "}";
}

OciDescriptor MakeDescriptor(std::string media_type, std::string digest, int64_t size) {
  OciDescriptor d;
  d.media_type = std::move(media_type);
  d.digest = std::move(digest);
  d.size = size;
  return d;
}

std::string IndexJson(const std::vector<OciDescriptor>& manifests, const std::string& media_type) {
  std::string j = "{\"schemaVersion\":2,\"mediaType\":" + Q(media_type) + ",\"manifests\":[";
  for (size_t i = 0; i < manifests.size(); ++i) {
    if (i > 0) j += ",";
    j += manifests[i].Json();
  }
  return j + "]}";
}

OciLayoutWriter::OciLayoutWriter(std::string dir) : dir_(std::move(dir)) {
  std::error_code ec;
  // Makes missing parents too, and an existing directory is no error, so a writer can be opened on
  // a layout that is already there.
  std::filesystem::create_directories(dir_ + "/blobs/sha256", ec);
  if (ec) Die("mkdir " + dir_ + ": " + ec.message());
  WriteFileOrDie(dir_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

std::string LayoutBlobPath(const std::string& dir, const std::string& digest) {
  // For "sha256:ab12" the file name is "ab12". Without a colon, find gives npos, npos + 1 wraps to
  // 0 and the whole string is the name.
  return dir + "/blobs/sha256/" + digest.substr(digest.find(':') + 1);
}

std::string OciLayoutWriter::BlobPath(const std::string& digest) const { return LayoutBlobPath(dir_, digest); }

OciDescriptor OciLayoutWriter::AddBlob(std::string_view data, std::string media_type) {
  OciDescriptor d;
  d.media_type = std::move(media_type);
  d.digest = Sha256Digest(data);
  d.size = static_cast<int64_t>(data.size());
  WriteFileOrDie(BlobPath(d.digest), std::string(data));
  return d;
}

OciDescriptor OciLayoutWriter::AddRandomBlob(uint64_t size, uint64_t seed, std::string media_type) {
  // The digest is known only after the last byte, so the data goes to a temporary file first. The
  // seed names that file, so calls running at once on one layout need different seeds.
  const std::string tmp = dir_ + "/blobs/sha256/tmp-" + std::to_string(seed);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) Die("create " + tmp);
  Sha256Hasher hasher;
  // splitmix64: fast, and its output does not compress.
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::vector<unsigned char> buf(1 << 16);
  for (uint64_t left = size; left > 0;) {
    // A size of 65540 is written as pieces of 65536 and 4 bytes. The buffer size is a multiple of
    // 8, so only the final piece can use part of a generated word.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      // Bytes are taken lowest first by shifting, so a seed gives the same blob whatever the
      // machine's byte order.
      for (size_t k = 0; k < 8 && i + k < n; ++k) buf[i + k] = static_cast<unsigned char>(z >> (8 * k));
    }
    hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
    if (std::fwrite(buf.data(), 1, n, f) != n) Die("write " + tmp);
    left -= n;
  }
  // Buffered data may be written only now, so a full disk can first show up here.
  if (std::fclose(f) != 0) Die("close " + tmp);
  OciDescriptor d;
  d.media_type = std::move(media_type);
  d.digest = "sha256:" + LowerHex(hasher.Finish());
  d.size = static_cast<int64_t>(size);
  std::filesystem::rename(tmp, BlobPath(d.digest));
  return d;
}

// The configuration blob is stored first because the manifest quotes its digest and size. The
// layers are only referenced: their blobs must have been added separately, unless a test wants
// them absent.
std::string OciLayoutWriter::ManifestFor(const ImageContent& content) {
  OciDescriptor config = AddBlob(content.config, content.config_media_type);
  std::string m = "{\"schemaVersion\":2,\"mediaType\":" + Q(content.media_type);
  if (!content.artifact_type.empty()) m += ",\"artifactType\":" + Q(content.artifact_type);
  m += ",\"config\":" + config.Json() + ",\"layers\":[";
  for (size_t i = 0; i < content.layers.size(); ++i) {
    if (i > 0) m += ",";
    m += content.layers[i].Json();
  }
  m += "]";
  if (content.subject) m += ",\"subject\":" + content.subject->Json();
  if (!content.annotations.empty()) {
    m += ",\"annotations\":{";
    for (size_t i = 0; i < content.annotations.size(); ++i) {
      if (i > 0) m += ",";
      m += Q(content.annotations[i].first) + ":" + Q(content.annotations[i].second);
    }
    m += "}";
  }
  return m + "}";
}

OciDescriptor OciLayoutWriter::AddImage(const ImageContent& content) {
  OciDescriptor d = AddBlob(ManifestFor(content), content.media_type);
  // The platform comes from the content's own fields, not from the configuration text; a test that
  // changes one and needs them to agree must change both.
  d.os = content.os;
  d.architecture = content.architecture;
  return d;
}

OciDescriptor OciLayoutWriter::AddIndex(const std::vector<OciDescriptor>& manifests, const std::string& media_type) {
  return AddBlob(IndexJson(manifests, media_type), media_type);
}

void OciLayoutWriter::WriteIndex(const std::vector<OciDescriptor>& manifests) {
  // No Add method updates index.json, so a test calls this itself once it has the top-level
  // descriptors.
  WriteFileOrDie(dir_ + "/index.json", IndexJson(manifests));
}

}  // namespace image::testing
