/*
 * Tests the two readers of install metadata JSON. The string reader trims surrounding whitespace
 * and refuses a blank, non-string, null or absent member, and a document that is not an object.
 * The integer reader accepts only JSON integers that fit a signed 64-bit value.
 */
#include "services/capability/install_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using quor::runtime::capability::install_metadata_i64;
using quor::runtime::capability::install_metadata_string;

TEST(InstallMetadataTest, StringMembersMustBeNonBlankTexts) {
  struct Case {
    const char* doc;
    std::string value;  // empty when refused
  };
  const Case cases[] = {
      {R"({"version": " 1.2.0\t"})", "1.2.0"},
      {R"({"version": "1.2.0"})", "1.2.0"},
      {R"({"version": ""})", ""},
      {R"({"version": "   "})", ""},
      {R"({"version": 120})", ""},
      {R"({"version": null})", ""},
      {R"({"other": "1.2.0"})", ""},
      {R"(["version"])", ""},
  };
  for (const auto& c : cases) {
    // The member name is passed in and also ends the error text, so every refusal here reports
    // "version".
    const auto field = install_metadata_string(nlohmann::json::parse(c.doc), "version");
    EXPECT_EQ(field.value, c.value) << c.doc;
    EXPECT_EQ(field.error,
              c.value.empty() ? "install metadata missing non-empty field: version" : "")
        << c.doc;
  }
}

TEST(InstallMetadataTest, SizeMustBeASigned64BitInteger) {
  struct Case {
    const char* doc;
    bool ok;
    std::int64_t value;
  };
  // 9223372036854775808 is INT64_MAX plus one, the smallest value refused. 5.0 is refused although
  // it equals an integer, because only integer JSON numbers are taken.
  const Case cases[] = {
      {R"({"payload_size_bytes": 5})", true, 5},
      {R"({"payload_size_bytes": -3})", true, -3},
      {R"({"payload_size_bytes": 9223372036854775807})", true, INT64_MAX},
      {R"({"payload_size_bytes": 9223372036854775808})", false, 0},
      {R"({"payload_size_bytes": 5.0})", false, 0},
      {R"({"payload_size_bytes": "5"})", false, 0},
      {R"({"size": 5})", false, 0},
  };
  for (const auto& c : cases) {
    // No member name is given: the reader always looks up payload_size_bytes, so {"size": 5} fails
    // with that name in its message.
    const auto field = install_metadata_i64(nlohmann::json::parse(c.doc));
    EXPECT_EQ(field.ok(), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(field.value, c.value) << c.doc;
    } else {
      EXPECT_EQ(field.error, "install metadata missing integer field: payload_size_bytes");
    }
  }
}

}  // namespace
