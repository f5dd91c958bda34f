#include "common/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::bridge {
namespace {

TEST(Endpoint, PlainHttpUrisGiveTheChannelTarget) {
  const struct {
    const char* text;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:50051", "127.0.0.1:50051"},
      {"HTTP://localhost:7/quor?x=1#top", "localhost:7"},
      {"http://user:pw@runtime.internal:8080", "runtime.internal:8080"},
      {"http://[::1]:50051", "[::1]:50051"},
      {"http://[fe80::1%25eth0]:9", "[fe80::1%25eth0]:9"},
      {"http://runtime", "runtime:80"},
      {"http://runtime:", "runtime:80"},
      {"http://[::1]", "[::1]:80"},
      {"http://127.0.0.1:65535", "127.0.0.1:65535"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.text);
    ASSERT_TRUE(endpoint.has_value()) << c.text;
    EXPECT_TRUE(endpoint->plain_http) << c.text;
    EXPECT_EQ(endpoint->target, c.target) << c.text;
  }
}

// URIs the channel cannot reach (another scheme, no scheme, a path alone) are still URIs: the
// open answers that it failed to connect, not that the endpoint is invalid.
TEST(Endpoint, OtherUrisAreValidButNotPlainHttp) {
  for (const char* text :
       {"https://127.0.0.1:443", "127.0.0.1:50051", "localhost", "/just/a/path", "grpc+x://h:1"}) {
    auto endpoint = parse_endpoint(text);
    ASSERT_TRUE(endpoint.has_value()) << text;
    EXPECT_FALSE(endpoint->plain_http) << text;
  }
}

TEST(Endpoint, TextsThatAreNotUrisAreRefused) {
  for (const char* text : {
           "",
           "http://[::1",
           "http://[::1]x",
           "http://[not-an-address]:1",
           "http://127.0.0.1:-1",
           "127.0.0.1:-1",
           "http://127.0.0.1:65536",
           "http://127.0.0.1:99999999999999999999",
           "http://127.0.0.1:1:2",
           "http://127.0.0.1: 1",
           "http://",
           "http://:50051",
           "http:///path",
           "://host:1",
           "1http://host:1",
           "http://ho st:1",
           "http://host%zz:1",
           "http://host:1/a%2",
           "http://host:1/[x]",
           "http://host:1/#a#b",
           "http://host:1/caf\xc3\xa9",
           "http://us[er@host:1",
       }) {
    EXPECT_FALSE(parse_endpoint(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quor::bridge
