/*
 * Reads an OCI image layout from disk: it decodes index.json, nested indexes and manifests, finds
 * an image by digest or platform, and hands out that image's layers and configuration. OpenLayout
 * yields an ImageIndex that holds only raw JSON; its entries are decoded on demand into
 * descriptors, and a descriptor becomes a SelectedImage or a nested ImageIndex depending on its
 * media type. Blobs are located by digest below the layout path and read late, so opening an image
 * touches no file and a missing manifest shows up at the first call that needs its bytes. A
 * SelectedImage keeps the manifest bytes after the first successful read, and its digest, size,
 * layers and configuration all start from them. SelectPlatformIndex is a separate, stricter path
 * that accepts only an index made up of image manifests.
 */
#include "oci/oci_layout.h"

#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/base64.h"
#include "base/paths.h"
#include "base/text.h"

namespace image {
namespace {

// The layout path joined with "blobs", the algorithm and the hex part.
std::string BlobPath(std::string_view layout_path, const Digest& digest) {
  return JoinPath({layout_path, "blobs", digest.algorithm, digest.hex});
}

}  // namespace

// The comparison is exact, so a media type with a parameter or different letter case does not
// count as a manifest. OpenImageIn and SelectPlatformIndex both rely on this to tell images from
// other entries.
bool IsManifestMediaType(std::string_view media_type) {
  return media_type == kOciManifestMediaType || media_type == kDockerManifestMediaType;
}

bool IsIndexMediaType(std::string_view media_type) {
  return media_type == kOciIndexMediaType || media_type == kDockerManifestListMediaType;
}

// Exactly one slash with text on both sides is accepted. "linux/arm64" has its slash at 5 and
// splits into "linux" and "arm64"; "linux/", "/arm64" and "linux/arm64/v8" all fail, the last
// because a second slash is found after the first.
Result<Platform> parsePlatform(std::string_view value) {
  size_t slash = value.find('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < value.size() &&
      value.find('/', slash + 1) == std::string_view::npos) {
    return Platform{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
  }
  return Fail("platform " + Quote(value) + " must be os/architecture");
}

// ---------------------------------------------------------------------------
// Documents

namespace {

// Decoding state beside the JSON reader's own: a digest that breaks the
// digest rule makes the document undecodable whatever came before it; bad
// base64 counts like a type mismatch (the first of either is reported).
struct DocumentReader {
  json::Decoder& d;
  // Kept apart from value_error because DecodeDocument reports it ahead of every other error, even
  // one that occurred earlier in the document.
  std::optional<Error> digest_error;
  std::optional<Error> value_error;

  void NoteValueError(Error e) {
    // Asking the decoder for an earlier mismatch keeps the first error in document order: after a
    // mismatch, bad base64 is not noted and the decoder's own error is reported; if the base64
    // came first, it is noted here and wins in DecodeDocument.
    if (!value_error && !d.mismatch()) value_error = std::move(e);
  }

  void ReadDigest(Digest& out) {
    std::string text;
    json::Got got = d.ReadString(text);
    // A type mismatch is already recorded by the decoder, so parsing the text as well would report
    // a digest error that outranks the real cause.
    if (got == json::Got::kMismatch) return;
    Result<Digest> parsed = ParseDigest(text);
    if (!parsed) {
      // Only the first bad digest is kept, and reading goes on, leaving the output field as it
      // was.
      if (!digest_error) digest_error = parsed.error();
      return;
    }
    out = std::move(*parsed);
  }

  void ReadBase64(std::string& out) {
    std::string text;
    if (d.ReadString(text) != json::Got::kValue) return;
    Result<std::string> bytes = Base64Decode(text);
    if (!bytes) {
      NoteValueError(bytes.error());
      return;
    }
    out = std::move(*bytes);
  }

  void ReadStringList(std::vector<std::string>& out) {
    // Clearing first makes a repeated key replace the earlier list instead of appending to it.
    out.clear();
    d.ReadArray([&] {
      std::string s;
      d.ReadString(s);
      // The element is added whatever ReadString returned, so the list keeps one item per array
      // element and positions do not shift.
      out.push_back(std::move(s));
    });
  }

  // Unlike the lists, the map is emptied only by a null. When a key such as "annotations" appears
  // twice, the second object is merged into the first: {"a":"1"} and then {"b":"2"} leave both
  // entries, and an equal inner key takes the later value.
  void ReadStringMap(std::map<std::string, std::string>& out) {
    if (d.Peek() == json::Type::kNull) out.clear();
    d.ReadMap([&](const std::string& key) {
      std::string s;
      d.ReadString(s);
      out[key] = std::move(s);
    });
  }

  void ReadPlatform(std::optional<DescriptorPlatform>& out) {
    static constexpr std::string_view kKeys[] = {"architecture", "os",      "os.version",
                                                 "os.features",  "variant", "features"};
    if (d.Peek() == json::Type::kNull) {
      d.Skip();
      out.reset();
      return;
    }
    // Starting from the present value makes a repeated "platform" object update only the fields it
    // names. The work is done on a copy, which is stored only if an object was really read, so a
    // value of the wrong type leaves the optional untouched.
    DescriptorPlatform p = out.value_or(DescriptorPlatform{});
    json::Got got = d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(p.architecture); break;
        case 1: d.ReadString(p.os); break;
        case 2: d.ReadString(p.osVersion); break;
        case 3: ReadStringList(p.osFeatures); break;
        case 4: d.ReadString(p.variant); break;
        case 5: ReadStringList(p.features); break;
      }
    });
    if (got == json::Got::kValue) out = std::move(p);
  }

  void ReadDescriptor(Descriptor& out) {
    // The position of a key in this table is the case number in the switch below, so the two must
    // be changed together. The same holds for the other key tables here.
    static constexpr std::string_view kKeys[] = {"mediaType", "size",        "digest",   "data",
                                                 "urls",      "annotations", "platform", "artifactType"};
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(out.mediaType); break;
        case 1: d.ReadInt64(out.size); break;
        case 2: ReadDigest(out.digest); break;
        case 3: ReadBase64(out.data); break;
        case 4: ReadStringList(out.urls); break;
        case 5: ReadStringMap(out.annotations); break;
        case 6: ReadPlatform(out.platform); break;
        case 7: d.ReadString(out.artifactType); break;
      }
    });
  }

  void ReadOptionalDescriptor(std::optional<Descriptor>& out) {
    if (d.Peek() == json::Type::kNull) {
      d.Skip();
      out.reset();
      return;
    }
    // The optional is filled before reading, so any value other than null leaves a descriptor
    // present, and a repeated key updates the existing one field by field.
    if (!out) out.emplace();
    ReadDescriptor(*out);
  }

  void ReadDescriptorList(std::vector<Descriptor>& out) {
    out.clear();
    d.ReadArray([&] {
      // The descriptor is read in place. The reference from back() stays valid because nothing is
      // appended to this list until ReadDescriptor returns.
      out.emplace_back();
      ReadDescriptor(out.back());
    });
  }
};

// Runs `read` over the document and settles which error wins: a bad digest first, then bad base64,
// then whatever the decoder reports. The result is returned only if none of them occurred, so
// callers never see a partly filled document.
template <class T, class Fn>
Result<T> DecodeDocument(std::string_view document, json::Mode mode, Fn read) {
  T out{};
  std::optional<Error> digest_error;
  std::optional<Error> value_error;
  bool scanned = false;
  Result<void> decoded = json::Decode(document, mode, [&](json::Decoder& d) {
    scanned = true;
    DocumentReader reader{d, std::nullopt, std::nullopt};
    read(reader, out);
    // The reader lives only inside this callback, so its errors are moved out before it is
    // destroyed.
    digest_error = std::move(reader.digest_error);
    value_error = std::move(reader.value_error);
  });
  if (scanned && digest_error) return Fail(*digest_error);
  if (scanned && value_error) return Fail(*value_error);
  if (!decoded) return Fail(decoded.error());
  return out;
}

}  // namespace

Result<ImageConfiguration> DecodeImageConfiguration(std::string_view document) {
  return DecodeDocument<ImageConfiguration>(
      document, json::Mode::kWholeDocument, [](DocumentReader& r, ImageConfiguration& out) {
        static constexpr std::string_view kKeys[] = {"architecture", "os", "variant", "config", "created"};
        static constexpr std::string_view kRunKeys[] = {"Entrypoint", "Cmd", "Labels"};
        r.d.ReadObject(kKeys, [&](size_t i) {
          switch (i) {
            case 0: r.d.ReadString(out.architecture); break;
            case 1: r.d.ReadString(out.os); break;
            case 2: r.d.ReadString(out.variant); break;
            case 4: r.d.ReadString(out.created); break;
            case 3:
              // The run settings sit in a nested object with its own key table, so j indexes
              // kRunKeys while i indexes kKeys.
              r.d.ReadObject(kRunKeys, [&](size_t j) {
                switch (j) {
                  case 0: r.ReadStringList(out.entrypoint); break;
                  case 1: r.ReadStringList(out.cmd); break;
                  case 2: r.ReadStringMap(out.labels); break;
                }
              });
              break;
          }
        });
      });
}

// Decodes the fields without judging them: schemaVersion and mediaType are stored as found, and
// callers that care about the type must test it themselves, as SelectPlatformIndex does.
Result<ImageIndexDocument> DecodeImageIndexDocument(std::string_view document, json::Mode mode) {
  return DecodeDocument<ImageIndexDocument>(document, mode, [](DocumentReader& r, ImageIndexDocument& out) {
    static constexpr std::string_view kKeys[] = {"schemaVersion", "mediaType", "manifests", "annotations",
                                                 "subject"};
    r.d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: r.d.ReadInt64(out.schemaVersion); break;
        case 1: r.d.ReadString(out.mediaType); break;
        case 2: r.ReadDescriptorList(out.manifests); break;
        case 3: r.ReadStringMap(out.annotations); break;
        case 4: r.ReadOptionalDescriptor(out.subject); break;
      }
    });
  });
}

Result<ImageManifest> DecodeImageManifest(std::string_view document, json::Mode mode) {
  return DecodeDocument<ImageManifest>(document, mode, [](DocumentReader& r, ImageManifest& out) {
    static constexpr std::string_view kKeys[] = {"schemaVersion", "mediaType",   "config",      "layers",
                                                 "annotations",   "subject",     "artifactType"};
    r.d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: r.d.ReadInt64(out.schemaVersion); break;
        case 1: r.d.ReadString(out.mediaType); break;
        case 2: r.ReadDescriptor(out.config); break;
        case 3: r.ReadDescriptorList(out.layers); break;
        case 4: r.ReadStringMap(out.annotations); break;
        case 5: r.ReadOptionalDescriptor(out.subject); break;
        case 6: r.d.ReadString(out.artifactType); break;
      }
    });
  });
}

namespace {

// The returned function holds a reference to the list, not a copy, so the list must outlive the
// writer call that runs it. The callers here pass the function straight to the writer. StringMap
// works the same way.
std::function<void(json::ArrayWriter&)> StringList(const std::vector<std::string>& list) {
  return [&list](json::ArrayWriter& a) {
    for (const std::string& s : list) a.String(s);
  };
}

std::function<void(json::ObjectWriter&)> StringMap(const std::map<std::string, std::string>& map) {
  return [&map](json::ObjectWriter& o) {
    for (const auto& [key, value] : map) o.String(key, value);
  };
}

// Architecture and os are written even when empty; the other fields are left out when empty, so
// decoding and encoding again does not add keys for them.
void WritePlatform(json::ObjectWriter& o, const DescriptorPlatform& p) {
  o.String("architecture", p.architecture);
  o.String("os", p.os);
  if (!p.osVersion.empty()) o.String("os.version", p.osVersion);
  if (!p.osFeatures.empty()) o.Array("os.features", StringList(p.osFeatures));
  if (!p.variant.empty()) o.String("variant", p.variant);
  if (!p.features.empty()) o.Array("features", StringList(p.features));
}

void WriteDescriptor(json::ObjectWriter& o, const Descriptor& d) {
  o.String("mediaType", d.mediaType);
  o.Int("size", d.size);
  o.String("digest", d.digest.String());
  // The data field is held as decoded bytes (see ReadBase64), so it has to be encoded again here.
  if (!d.data.empty()) o.String("data", Base64Encode(d.data));
  if (!d.urls.empty()) o.Array("urls", StringList(d.urls));
  if (!d.annotations.empty()) o.Object("annotations", StringMap(d.annotations));
  // Presence decides, not content: a platform whose strings are all empty is still written as an
  // object.
  if (d.platform) o.Object("platform", [&d](json::ObjectWriter& p) { WritePlatform(p, *d.platform); });
  if (!d.artifactType.empty()) o.String("artifactType", d.artifactType);
}

}  // namespace

std::string EncodeImageIndexDocument(const ImageIndexDocument& index) {
  return json::WriteObject(json::Style::kCompact, [&index](json::ObjectWriter& o) {
    o.Int("schemaVersion", index.schemaVersion);
    o.String("mediaType", index.mediaType);
    o.Array("manifests", [&index](json::ArrayWriter& manifests) {
      for (const Descriptor& d : index.manifests) {
        manifests.Object([&d](json::ObjectWriter& entry) { WriteDescriptor(entry, d); });
      }
    });
    if (!index.annotations.empty()) o.Object("annotations", StringMap(index.annotations));
    if (index.subject) {
      o.Object("subject", [&index](json::ObjectWriter& subject) { WriteDescriptor(subject, *index.subject); });
    }
  });
}

// ---------------------------------------------------------------------------
// Index and selection

namespace {

// Decoded entries with the first entry for each digest, so that finding a
// digest does not walk the whole list (an index may list very many entries).
// Entries without a digest are never found.
struct IndexEntries {
  std::vector<Descriptor> descriptors;
  // Holds positions rather than pointers, so the map stays right when the struct is moved into a
  // search frame.
  std::unordered_map<std::string, size_t> first;  // digest text -> index

  explicit IndexEntries(std::vector<Descriptor> list) : descriptors(std::move(list)) {
    for (size_t i = 0; i < descriptors.size(); ++i) {
      // try_emplace keeps the earliest position: for digests A, B, A the map holds A at 0 and B at
      // 1, and the entry at 2 cannot be reached through Find.
      if (!descriptors[i].digest.empty()) first.try_emplace(descriptors[i].digest.String(), i);
    }
  }

  // The returned pointer points into `descriptors` and is valid only as long as this object is.
  const Descriptor* Find(const Digest& digest) const {
    if (digest.empty()) return nullptr;
    auto it = first.find(digest.String());
    return it == first.end() ? nullptr : &descriptors[it->second];
  }
};

Error DoesNotOpen(const Digest& digest, std::string_view as) {
  return MakeError("cannot open " + digest.String() + " as " + std::string(as));
}

// Opening a digest against an index's already decoded entries.
Result<SelectedImage> OpenImageIn(const std::string& layout_path, const IndexEntries& entries,
                                  const Digest& digest) {
  const Descriptor* d = entries.Find(digest);
  if (d == nullptr || !IsManifestMediaType(d->mediaType)) return Fail(DoesNotOpen(digest, "an image"));
  // The descriptor is copied into the image, so the image may outlive the entries. No file is read
  // here.
  return SelectedImage(layout_path, *d);
}

Result<ImageIndex> OpenIndexIn(const std::string& layout_path, const IndexEntries& entries,
                               const Digest& digest) {
  const Descriptor* d = entries.Find(digest);
  if (d == nullptr || !IsIndexMediaType(d->mediaType)) return Fail(DoesNotOpen(digest, "an index"));
  // The bytes are not decoded here, so malformed JSON in a nested index surfaces only when
  // Descriptors is called on the result.
  Result<std::string> bytes = ReadFile(BlobPath(layout_path, digest));
  if (!bytes) return Fail(bytes.error());
  return ImageIndex(layout_path, std::move(*bytes));
}

// The first pass over one index: its own image entries for the platform.
std::optional<SelectedImage> DirectImage(const std::string& layout_path, const IndexEntries& entries,
                                         std::string_view os_name, std::string_view architecture) {
  for (const Descriptor& d : entries.descriptors) {
    // Only os and architecture are compared. If an index lists linux/arm twice with variants v6
    // and v7, the first one that opens is taken.
    if (!d.platform || d.platform->os != os_name || d.platform->architecture != architecture) continue;
    // Opening goes through the digest, so the first entry with that digest supplies the media type
    // and descriptor, which need not be `d` itself. An entry that does not open is passed over and
    // the next match is tried.
    Result<SelectedImage> image = OpenImageIn(layout_path, entries, d.digest);
    if (image) return std::move(*image);
  }
  return std::nullopt;
}

}  // namespace

ImageIndex::ImageIndex(std::string layout_path, std::string document)
    : layout_path_(std::move(layout_path)), document_(std::move(document)) {}

// Parses the stored document anew on each call. Code that looks up several digests should decode
// once and keep an IndexEntries, as imageForPlatform does.
Result<std::vector<Descriptor>> ImageIndex::Descriptors() const {
  Result<ImageIndexDocument> doc = DecodeImageIndexDocument(document_, json::Mode::kWholeDocument);
  if (!doc) return Fail(doc.error());
  return std::move(doc->manifests);
}

Result<SelectedImage> ImageIndex::OpenImage(const Digest& digest) const {
  Result<std::vector<Descriptor>> descriptors = Descriptors();
  if (!descriptors) return Fail(descriptors.error());
  return OpenImageIn(layout_path_, IndexEntries(std::move(*descriptors)), digest);
}

Result<ImageIndex> ImageIndex::OpenIndex(const Digest& digest) const {
  Result<std::vector<Descriptor>> descriptors = Descriptors();
  if (!descriptors) return Fail(descriptors.error());
  return OpenIndexIn(layout_path_, IndexEntries(std::move(*descriptors)), digest);
}

Result<ImageIndex> OpenLayout(const std::string& layout_path) {
  std::string path = JoinPath({layout_path, "index.json"});
  // The separate Stat lets an absent or unreachable index.json be reported as a failure to open
  // the layout, distinct from a failure while reading it.
  if (Result<FileInfo> info = Stat(path); !info) return Fail(Wrap("open OCI layout: ", info.error()));
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) return Fail(Wrap("read OCI layout index: ", bytes.error()));
  return ImageIndex(layout_path, std::move(*bytes));
}

// Looks at an index's own images before descending into its nested indexes, and takes the first
// match. With top-level entries A and B, where A lists a nested index C, the order is top, A, C,
// B, so a match in C beats one in B. Only an undecodable top-level index is an error of its own;
// nested ones that cannot be opened or decoded are skipped.
Result<SelectedImage> imageForPlatform(const ImageIndex& index, std::string_view osName,
                                       std::string_view architecture) {
  Result<std::vector<Descriptor>> top = index.Descriptors();
  if (!top) return Fail(Wrap("read OCI index manifest: ", top.error()));
  const std::string& layout = index.layout_path();
  IndexEntries top_entries(std::move(*top));
  if (std::optional<SelectedImage> image = DirectImage(layout, top_entries, osName, architecture)) return *image;

  // Depth-first search of the nested indexes without recursion. Each frame is
  // an index on the current search path; an entry naming an index already on
  // that path does not open, so every search ends. An index searched
  // completely without result is not searched again: without cycles its
  // search would give the same result, and indexes shared by many parents
  // would otherwise be searched once per path leading to them.
  struct Frame {
    IndexEntries entries;
    // The next entry to visit; it lets the search resume in this index after a nested one is
    // finished.
    size_t next = 0;
    std::string digest;  // empty for the top-level index
  };
  std::vector<Frame> path;
  std::set<std::string> on_path;
  std::set<std::string> searched;
  path.push_back(Frame{std::move(top_entries), 0, {}});
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next >= frame.entries.descriptors.size()) {
      // The digest must leave on_path before the next line moves the string away, and both must
      // happen before pop_back destroys the frame.
      on_path.erase(frame.digest);
      searched.insert(std::move(frame.digest));
      path.pop_back();
      continue;
    }
    // Copied, not referenced, because the push_back below may reallocate `path` and with it every
    // frame. Advancing `next` here, before any descent, keeps the same entry from being visited
    // again on return.
    const Digest digest = frame.entries.descriptors[frame.next++].digest;
    if (digest.empty() || on_path.contains(digest.String()) || searched.contains(digest.String())) continue;
    Result<ImageIndex> child = OpenIndexIn(layout, frame.entries, digest);
    // A child that fails is not added to `searched`: whether it opens depends on the media type
    // its parent's entry gives, so another parent may still open it.
    if (!child) continue;
    Result<std::vector<Descriptor>> descriptors = child->Descriptors();
    if (!descriptors) continue;
    IndexEntries entries(std::move(*descriptors));
    if (std::optional<SelectedImage> image = DirectImage(layout, entries, osName, architecture)) return *image;
    on_path.insert(digest.String());
    path.push_back(Frame{std::move(entries), 0, digest.String()});
  }
  return Fail("OCI layout does not contain " + std::string(osName) + "/" + std::string(architecture));
}

// ---------------------------------------------------------------------------
// The selected image

// A manifest or configuration is read whole. Registries refuse manifests
// above a few MiB and configurations stay far below that, so a longer blob
// is not one and is not read into memory to find that out. (Indexes have no
// such bound: they may list any number of images.)
constexpr uint64_t kMaxDocumentBlobSize = 64 * 1024 * 1024;

Result<File> Layer::Open() const { return File::Open(path); }

// Held through a shared pointer, so copies of a SelectedImage share one cached manifest and one
// mutex. The path and descriptor are set in the constructor and only read afterwards, which is why
// the accessors take no lock.
struct SelectedImage::State {
  std::string layout_path;
  Descriptor descriptor;
  std::mutex mu;
  std::optional<std::string> manifest;  // guarded by mu
};

SelectedImage::SelectedImage(std::string layout_path, Descriptor descriptor)
    : state_(std::make_shared<State>()) {
  state_->layout_path = std::move(layout_path);
  state_->descriptor = std::move(descriptor);
}

const std::string& SelectedImage::layout_path() const { return state_->layout_path; }

const Descriptor& SelectedImage::descriptor() const { return state_->descriptor; }

// The lock is held during the file read, so concurrent first callers cause a single read. A
// failure is not remembered and the next call tries again. The result is a copy, usable after the
// lock is released.
Result<std::string> SelectedImage::RawManifest() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->manifest) return *state_->manifest;
  Result<std::string> bytes =
      ReadFile(BlobPath(state_->layout_path, state_->descriptor.digest), {.max_size = kMaxDocumentBlobSize});
  if (!bytes) return Fail(bytes.error());
  state_->manifest = std::move(*bytes);
  return *state_->manifest;
}

Result<std::string> SelectedImage::MediaType() const { return state_->descriptor.mediaType; }

// Hashes the bytes that were read instead of repeating the descriptor's digest; Size likewise
// counts those bytes and ignores the descriptor's size field.
Result<Digest> SelectedImage::ManifestDigest() const {
  Result<std::string> raw = RawManifest();
  if (!raw) return Fail(raw.error());
  return ComputeSha256Digest(*raw);
}

Result<int64_t> SelectedImage::Size() const {
  Result<std::string> raw = RawManifest();
  if (!raw) return Fail(raw.error());
  return static_cast<int64_t>(raw->size());
}

// Only the raw bytes are cached, so each call decodes them again.
Result<ImageManifest> SelectedImage::Manifest() const {
  Result<std::string> raw = RawManifest();
  if (!raw) return Fail(raw.error());
  return DecodeImageManifest(*raw, json::Mode::kFirstValue);
}

// Returns one layer per manifest entry, in manifest order, repeated digests included. Entries
// sharing a digest get the size and media type of the first: digests A, B, A with sizes 10, 20, 11
// give sizes 10, 20, 10. No layer blob is opened, only its path is computed.
Result<std::vector<Layer>> SelectedImage::ReadLayers() const {
  Result<ImageManifest> manifest = Manifest();
  if (!manifest) return Fail(manifest.error());
  std::vector<Layer> layers;
  layers.reserve(manifest->layers.size());
  std::unordered_map<std::string, size_t> first_layer;  // digest text -> first layer with it
  for (size_t i = 0; i < manifest->layers.size(); ++i) {
    first_layer.try_emplace(manifest->layers[i].digest.String(), i);
  }
  for (const Descriptor& entry : manifest->layers) {
    // The first descriptor with this digest decides, config first.
    const Descriptor* first = &entry;
    // The configuration's descriptor comes before all layers, so a layer with the same digest
    // takes its size and media type from there.
    if (manifest->config.digest == entry.digest) {
      first = &manifest->config;
    } else if (!entry.digest.empty()) {
      // at() cannot throw, since the loop above entered the digest of each layer.
      first = &manifest->layers[first_layer.at(entry.digest.String())];
    }
    layers.push_back(Layer{first->digest, first->size, first->mediaType,
                           BlobPath(state_->layout_path, first->digest)});
  }
  return layers;
}

Result<ConfigBlob> SelectedImage::ReadConfig() const {
  Result<ImageManifest> manifest = Manifest();
  if (!manifest) return Fail(manifest.error());
  Result<std::string> bytes =
      ReadFile(BlobPath(state_->layout_path, manifest->config.digest), {.max_size = kMaxDocumentBlobSize});
  if (!bytes) return Fail(bytes.error());
  ConfigBlob blob;
  // Digest and size are taken from the bytes read, and must be taken before those bytes are moved
  // into the blob below.
  blob.digest = ComputeSha256Digest(*bytes);
  blob.size = static_cast<int64_t>(bytes->size());
  // The OCI configuration type is set whatever media type the manifest's config descriptor
  // carries.
  blob.mediaType = std::string(kOciConfigMediaType);
  blob.bytes = std::move(*bytes);
  return blob;
}

// ---------------------------------------------------------------------------
// The index of a multi-platform publication

Result<PlatformIndex> SelectPlatformIndex(const ImageIndex& index) {
  Result<ImageIndexDocument> top = DecodeImageIndexDocument(index.document(), json::Mode::kWholeDocument);
  if (!top) return Fail(Wrap("read OCI index manifest: ", top.error()));

  PlatformIndex chosen;
  ImageIndexDocument document;
  // Descends one level at most. An index.json with a single index entry stands for that index; any
  // other shape is treated as the platform index itself, so two nested indexes lead to the error
  // in the loop below.
  if (top->manifests.size() == 1 && IsIndexMediaType(top->manifests[0].mediaType)) {
    // The shape multi-platform builders write: index.json names one index.
    const Descriptor& named = top->manifests[0];
    const std::string context = "read OCI index " + named.digest.String() + ": ";
    Result<std::string> bytes = ReadFile(BlobPath(index.layout_path(), named.digest));
    if (!bytes) return Fail(Wrap(context, bytes.error()));
    Result<ImageIndexDocument> decoded = DecodeImageIndexDocument(*bytes, json::Mode::kWholeDocument);
    if (!decoded) return Fail(Wrap(context, decoded.error()));
    // The original bytes are kept next to the decoded form, because the digest below must cover
    // the document exactly as stored, not a re-encoding of it.
    chosen.document = std::move(*bytes);
    chosen.mediaType = named.mediaType;
    document = std::move(*decoded);
  } else {
    chosen.document = index.document();
    // When index.json does not carry a known index media type, the OCI one is used. This has to be
    // read before the next line moves the document out of `top`.
    chosen.mediaType = IsIndexMediaType(top->mediaType) ? top->mediaType : std::string(kOciIndexMediaType);
    document = std::move(*top);
  }
  chosen.digest = ComputeSha256Digest(chosen.document);

  // One entry of another kind fails the whole call, so a returned PlatformIndex holds an image for
  // each entry of its document, in the same order. The manifests themselves are not opened here.
  for (Descriptor& entry : document.manifests) {
    if (IsIndexMediaType(entry.mediaType)) {
      return Fail("OCI index entry " + entry.digest.String() + " is itself an image index");
    }
    if (!IsManifestMediaType(entry.mediaType)) {
      return Fail("OCI index entry " + entry.digest.String() + " has media type " + Quote(entry.mediaType) +
                  ", not an image manifest");
    }
    // The entry is moved away, so the checks and messages that use it have to come first.
    chosen.images.emplace_back(index.layout_path(), std::move(entry));
  }
  if (chosen.images.empty()) return Fail("OCI index names no image manifest");
  return chosen;
}

}  // namespace image
