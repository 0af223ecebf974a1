/*
 * Encodes a Go binary's build information and the release's own facts as a JSON predicate, and
 * decodes such a predicate into plain facts for comparison. Both directions rely on one layout:
 * the first resolved dependency is the source, marked by its "git+" uri, and the modules follow in
 * the build's order. The encoder checks its inputs before writing, as the JSON writer returns no
 * error. The decoder collects values while the JSON is walked and judges them only afterwards,
 * once the walk has succeeded.
 */
#include "attest/slsa_provenance.h"

#include <algorithm>

#include "attest/module_purl.h"
#include "base/json.h"
#include "base/text.h"

namespace image {
namespace {

constexpr std::string_view kSourcePrefix = "git+";

// A resolved dependency as read: the source or a module.
struct ResourceDescriptor {
  std::string uri;
  std::string name;
  std::string gitCommit;
  std::string goModuleSum;
  std::string goModuleReplaces;
};

// The index the reader passes is a key's position in its list, so the case labels and the
// annotation test depend on the order of the names. Absent and null members leave their strings
// empty, which the decoder later treats as missing or, for annotations, as none.
void ReadResourceDescriptor(json::Decoder& d, ResourceDescriptor& out) {
  static constexpr std::string_view kKeys[] = {"uri", "name", "digest", "annotations"};
  static constexpr std::string_view kDigestKeys[] = {"gitCommit"};
  static constexpr std::string_view kAnnotationKeys[] = {"goModuleSum", "goModuleReplaces"};
  d.ReadObject(kKeys, [&](size_t i) {
    switch (i) {
      case 0: d.ReadString(out.uri); break;
      case 1: d.ReadString(out.name); break;
      case 2: d.ReadObject(kDigestKeys, [&](size_t) { d.ReadString(out.gitCommit); }); break;
      case 3:
        d.ReadObject(kAnnotationKeys, [&](size_t j) { d.ReadString(j == 0 ? out.goModuleSum : out.goModuleReplaces); });
        break;
    }
  });
}

}  // namespace

// Length alone rejects an abbreviated name such as "1a2b3c4"; the character test then rejects
// upper-case digits.
bool IsGitObjectName(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string ReleaseBuilderId(const std::optional<std::string>& server_url,
                             const std::optional<std::string>& workflow_ref) {
  if (server_url && !server_url->empty() && workflow_ref && !workflow_ref->empty()) {
    return *server_url + "/" + *workflow_ref;
  }
  return std::string(kLocalBuilderId);
}

// Keeps the order of build.dependencies, with one entry for each, so comparing the result with
// decoded modules by == is sensitive to order as well as content.
std::vector<ProvenanceModule> ProvenanceModules(const BuildInformation& build) {
  std::vector<ProvenanceModule> out;
  for (const ModuleRecord& dependency : build.dependencies) {
    const ResolvedModule module = ResolveModule(dependency);
    out.push_back({module.local ? "file:" + PercentEncodeSegments(module.path) : module.purl, module.path,
                   module.sum, module.replaces});
  }
  return out;
}

Result<std::string> EncodeSlsaProvenance(const BuildInformation& build, const ProvenanceRelease& release) {
  const auto fail = [](const std::string& message) { return Fail("SLSA provenance: " + message); };
  if (release.repository.empty()) return fail("no source repository");
  if (!IsGitObjectName(release.commit)) {
    return fail("commit " + Quote(release.commit) + " is not a Git object name (40 or 64 lower-case hex digits)");
  }
  if (release.platform.empty()) return fail("no platform");
  if (release.builder_id.empty()) return fail("no builder id");
  const std::vector<ProvenanceModule> modules = ProvenanceModules(build);
  // Members are written in the order of these calls, so moving a call changes the bytes. The
  // callbacks run before WriteObject returns, which keeps their captured references valid.
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.Object("buildDefinition", [&](json::ObjectWriter& definition) {
      definition.String("buildType", kReleaseBuildType);
      definition.Object("externalParameters", [&](json::ObjectWriter& external) {
        external.String("repository", release.repository);
        external.String("ref", release.ref);
        external.Bool("dirty", release.dirty);
        external.String("version", release.version);
        external.String("platform", release.platform);
      });
      definition.Object("internalParameters", [&](json::ObjectWriter& internal) {
        internal.String("goVersion", build.goVersion);
        internal.Bool("cgo", BuildSetting(build, "CGO_ENABLED") == "1");
        internal.Array("buildFlags", [&](json::ArrayWriter& flags) {
          for (const auto& [key, value] : build.settings) {
            // A setting "-trimpath" with value "true" becomes "-trimpath=true"; one such as
            // CGO_ENABLED has no leading dash and is left out.
            if (key.starts_with("-")) flags.String(key + "=" + value);
          }
        });
      });
      definition.Array("resolvedDependencies", [&](json::ArrayWriter& dependencies) {
        // The source has to be written before the modules, because the decoder takes the first
        // entry as the source and the rest as modules.
        dependencies.Object([&](json::ObjectWriter& source) {
          source.String("uri", std::string(kSourcePrefix) + release.repository);
          source.Object("digest", [&](json::ObjectWriter& digest) { digest.String("gitCommit", release.commit); });
        });
        for (const ProvenanceModule& module : modules) {
          dependencies.Object([&](json::ObjectWriter& m) {
            m.String("uri", module.uri);
            m.String("name", module.name);
            // This return ends only the current module's callback: the writer still closes its
            // object and the loop goes on. It avoids an empty "annotations" object.
            if (module.goModuleSum.empty() && module.goModuleReplaces.empty()) return;
            m.Object("annotations", [&](json::ObjectWriter& annotations) {
              if (!module.goModuleSum.empty()) annotations.String("goModuleSum", module.goModuleSum);
              if (!module.goModuleReplaces.empty()) annotations.String("goModuleReplaces", module.goModuleReplaces);
            });
          });
        }
      });
    });
    o.Object("runDetails", [&](json::ObjectWriter& run) {
      run.Object("builder", [&](json::ObjectWriter& builder) { builder.String("id", release.builder_id); });
      if (!release.invocation_id.empty()) {
        run.Object("metadata", [&](json::ObjectWriter& metadata) {
          metadata.String("invocationId", release.invocation_id);
        });
      }
    });
  });
}

Result<ProvenanceFacts> DecodeSlsaProvenance(std::string_view predicate) {
  static constexpr std::string_view kKeys[] = {"buildDefinition", "runDetails"};
  static constexpr std::string_view kDefinitionKeys[] = {"buildType", "externalParameters", "internalParameters",
                                                         "resolvedDependencies"};
  // The four strings come first so that their indexes also select from the pointer array below; k
  // == 2, for instance, is "version" in both. "dirty" is read apart, as a bool.
  static constexpr std::string_view kExternalKeys[] = {"repository", "ref", "version", "platform", "dirty"};
  static constexpr std::string_view kInternalKeys[] = {"goVersion", "cgo", "buildFlags"};
  static constexpr std::string_view kRunKeys[] = {"builder"};
  static constexpr std::string_view kBuilderKeys[] = {"id"};
  ProvenanceFacts out;
  std::string build_type;
  std::vector<ResourceDescriptor> dependencies;
  Result<void> decoded = json::Decode(predicate, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      if (i == 1) {
        d.ReadObject(kRunKeys, [&](size_t) {
          d.ReadObject(kBuilderKeys, [&](size_t) { d.ReadString(out.builder_id); });
        });
        return;
      }
      d.ReadObject(kDefinitionKeys, [&](size_t j) {
        switch (j) {
          case 0: d.ReadString(build_type); break;
          case 1:
            d.ReadObject(kExternalKeys, [&](size_t k) {
              if (k == 4) {
                d.ReadBool(out.dirty);
                return;
              }
              std::string* const fields[] = {&out.repository, &out.ref, &out.version, &out.platform};
              d.ReadString(*fields[k]);
            });
            break;
          case 2:
            d.ReadObject(kInternalKeys, [&](size_t k) {
              switch (k) {
                case 0: d.ReadString(out.goVersion); break;
                case 1: d.ReadBool(out.cgo); break;
                case 2:
                  // A repeated key calls this again; clearing makes the later array replace the
                  // earlier one, so ["-a=1"] and then ["-b=2"] leaves only "-b=2".
                  out.buildFlags.clear();
                  d.ReadArray([&] { d.ReadString(out.buildFlags.emplace_back()); });
                  break;
              }
            });
            break;
          case 3:
            dependencies.clear();
            // The entry is added before it is read, so a null or empty element keeps its place in
            // the list and is rejected below.
            d.ReadArray([&] { ReadResourceDescriptor(d, dependencies.emplace_back()); });
            break;
        }
      });
    });
  });
  const auto fail = [](const std::string& message) { return Fail("SLSA provenance: " + message); };
  if (!decoded) return Fail(Wrap("SLSA provenance: ", decoded.error()));
  if (build_type != kReleaseBuildType) {
    return fail("buildType " + Quote(build_type) + " is not " + Quote(kReleaseBuildType));
  }
  if (out.builder_id.empty()) return fail("no builder id");
  // The emptiness test must stay first, since it guards the two uses of dependencies[0].
  if (dependencies.empty() || !dependencies[0].uri.starts_with(kSourcePrefix) || dependencies[0].gitCommit.empty()) {
    return fail("the first resolved dependency is not the source (a \"git+\" uri with a gitCommit digest)");
  }
  out.commit = dependencies[0].gitCommit;
  for (size_t i = 1; i < dependencies.size(); ++i) {
    ResourceDescriptor& module = dependencies[i];
    // Messages count from 1 with the source as number 1, so the first module, at i == 1, is
    // "resolved dependency 2".
    const std::string where = "resolved dependency " + std::to_string(i + 1);
    if (module.uri.empty()) return fail(where + " has no uri");
    if (module.name.empty()) return fail(where + " (" + Quote(module.uri) + ") has no name");
    out.modules.push_back({std::move(module.uri), std::move(module.name), std::move(module.goModuleSum),
                           std::move(module.goModuleReplaces)});
  }
  return out;
}

}  // namespace image
