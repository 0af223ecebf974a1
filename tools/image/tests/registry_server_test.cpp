// Checks that the real-registry harness serves the push protocol in each of
// its modes, using curl as the client.
#include <gtest/gtest.h>

#include "oci_layout_writer.h"
#include "registry_server.h"

namespace image::testing {
namespace {

// Uploads a blob in two steps, reads it back, and then compares the requests the server recorded.
TEST(RegistryServer, AcceptsBlobUploadInEachMode) {
  struct Case {
    const char* name;
    RegistryOptions options;
  };
  const Case cases[] = {
      {"plain", {}},
      {"basic auth", {"alice", "s3cret pass", false}},
      {"tls", {"", "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each mode, so the request list checked below starts with this case's POST.
    auto server = StartRegistry(c.options);
    ASSERT_NE(server, nullptr);

    const std::string blob = "harness blob";
    const std::string digest = Sha256Digest(blob);
    // Prints the status and the Location header on one line; the body is discarded.
    RunResult post =
        server->Curl({"-o", "/dev/null", "-w", "%{http_code} %header{location}", "-X", "POST", "/v2/h/app/blobs/uploads/"});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    // Also guards the substr below: "202 " is four characters, and the rest is the upload URL.
    ASSERT_TRUE(post.out.starts_with("202 " + server->url() + "/v2/h/app/blobs/uploads/")) << post.out;
    std::string location = post.out.substr(4);
    // The returned location may already carry a query, in which case the digest is joined with
    // "&".
    std::string put_url = location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + digest;
    RunResult put = server->Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                                  "Content-Type: application/octet-stream", "--data-binary", blob, put_url});
    EXPECT_EQ(put.out, "201");
    RunResult get = server->Curl({"/v2/h/app/blobs/" + digest});
    EXPECT_EQ(get.out, blob);

    if (!c.options.user.empty()) {
      // Runs curl directly, without the credentials that server->Curl supplies.
      RunResult anonymous = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                        server->url() + "/v2/"});
      EXPECT_EQ(anonymous.out, "401");
    }
    if (c.options.tls) {
      // Only the test CA vouches for the server.
      RunResult untrusted = RunProgram({"curl", "-s", "--noproxy", "*", server->url() + "/v2/"});
      // Exit code 60 is curl's failure to verify the server's certificate.
      EXPECT_EQ(untrusted.exit_code, 60);
    }
    std::vector<std::string> got = server->Requests();
    // A lower bound, since the probes above come after these three requests.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "POST /v2/h/app/blobs/uploads/ 202");
    // Only a prefix, because the server chooses the rest of the upload path.
    EXPECT_TRUE(got[1].starts_with("PUT /v2/h/app/blobs/uploads/")) << got[1];
    EXPECT_EQ(got[2], "GET /v2/h/app/blobs/" + digest + " 200");
  }
}

}  // namespace
}  // namespace image::testing
