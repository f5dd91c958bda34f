/*
 * Keeps only ASCII letters, digits, "-" and "_", with "node" as a fallback.
 */
#include "domain/names.h"

namespace quor::sdk {

std::string slug_or_node(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  // For example, "my node!" gives "mynode", while "" or "!!" gives "node".
  return out.empty() ? std::string("node") : out;
}

}  // namespace quor::sdk
