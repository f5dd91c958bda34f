#include "common/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::bridge {
namespace {

// The target names the host and port and nothing else: an address as an address, anything else
// as a name to resolve, so that no host is read as the channel's own scheme ("unix").
TEST(Endpoint, PlainHttpUrisGiveTheChannelTarget) {
  const struct {
    const char* text;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:50051", "ipv4:127.0.0.1:50051"},
      {"HTTP://localhost:7/quor?x=1#top", "dns:///localhost:7"},
      {"http://user:pw@runtime.internal:8080", "dns:///runtime.internal:8080"},
      {"http://[::1]:50051", "ipv6:[::1]:50051"},
      {"http://[fe80::1%25eth0]:9", "ipv6:[fe80::1%25eth0]:9"},
      {"http://runtime", "dns:///runtime:80"},
      {"http://runtime:", "dns:///runtime:80"},
      {"http://[::1]", "ipv6:[::1]:80"},
      {"http://127.0.0.1:65535", "ipv4:127.0.0.1:65535"},
      {"http://127.0.0.1:0080", "ipv4:127.0.0.1:80"},
      {"http://unix:44160", "dns:///unix:44160"},
      {"http://unix-abstract:44161", "dns:///unix-abstract:44161"},
      {"http://ipv4:1", "dns:///ipv4:1"},
      {"http://127.0.0.01:1", "dns:///127.0.0.01:1"},
      {"http://localhost:7/?next=http://other:8", "dns:///localhost:7"},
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
       {"https://127.0.0.1:443", "127.0.0.1:50051", "localhost", "/just/a/path", "grpc+x://h:1",
        // Without a scheme: a "://" in the path or query starts none.
        "localhost:50051/?next=http://other", "localhost:50051?next=http://other",
        "127.0.0.1:50051/a://b", "/x?u=http://h:1", "unix:44160", "http:50051/x"}) {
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
