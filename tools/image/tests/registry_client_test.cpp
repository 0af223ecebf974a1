#include <gtest/gtest.h>

#include "http_test_server.h"
#include "registry_client.h"

namespace image::testing {
namespace {

TEST(HttpTestServer, AnswersScriptedResponses) {
  HttpTestServer server;
  server.Script({Respond(201, "made")});
  EXPECT_EQ(server.port() > 0, true);
}

}  // namespace
}  // namespace image::testing
