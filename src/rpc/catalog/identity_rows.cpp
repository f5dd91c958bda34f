// The rows of quor.v1.Identity, in declaration order. A row without an
// operation answers UNIMPLEMENTED; wiring an operation means passing it as the
// row's last argument.

#include "quor/v1/identity.pb.h"
#include "rpc/catalog/services.h"
#include "services/identity/key_handlers.h"
#include "services/identity/session_keys.h"
#include "services/identity/tenants.h"
#include "services/identity/tokens.h"
#include "services/identity/trust_root.h"

namespace quor::runtime::rpc::catalog {

// Builds the 15 Identity rows, all unary and each wired to a handler from the identity namespace.
// They cover node keys, the trust root, signature checks, tokens, WhoAmI, tenants and session
// keys. No Identity method is a server stream. all_rows gathers these seventh, after the
// observe_rows rows and before the admin rows.
std::vector<MethodRow> identity_rows() {
  // Passed as the service name to every row below. If any row anywhere in the catalog ends up with
  // the same path as another, the Catalog constructor throws std::logic_error on the first call to
  // service_catalog().
  constexpr std::string_view kService = "quor.v1.Identity";
  // The five identity headers included above supply the handlers, so a new handler needs its
  // header added there first. Entry order sets only the position in Catalog::rows(), since find
  // goes through the path index.
  return {
      unary<v1::RotateNodeKeyRequest, v1::RotateNodeKeyResponse>(kService, "RotateNodeKey",
                                                                 identity::handle_rotate_node_key),
      unary<v1::RevokeNodeKeyRequest, v1::RevokeNodeKeyResponse>(kService, "RevokeNodeKey",
                                                                 identity::handle_revoke_node_key),
      unary<v1::GetTrustRootRequest, v1::GetTrustRootResponse>(kService, "GetTrustRoot",
                                                               identity::handle_get_trust_root),
      unary<v1::RotateTrustRootRequest, v1::RotateTrustRootResponse>(
          kService, "RotateTrustRoot", identity::handle_rotate_trust_root),
      unary<v1::VerifySignatureRequest, v1::VerifySignatureResponse>(
          kService, "VerifySignature", identity::handle_verify_signature),
      unary<v1::ListNodeKeysRequest, v1::ListNodeKeysResponse>(kService, "ListNodeKeys",
                                                               identity::handle_list_node_keys),
      unary<v1::IssueTokenRequest, v1::IssueTokenResponse>(kService, "IssueToken",
                                                           identity::handle_issue_token),
      unary<v1::RotateTokenRequest, v1::RotateTokenResponse>(kService, "RotateToken",
                                                             identity::handle_rotate_token),
      unary<v1::RevokeTokenRequest, v1::RevokeTokenResponse>(kService, "RevokeToken",
                                                             identity::handle_revoke_token),
      unary<v1::WhoAmIRequest, v1::WhoAmIResponse>(kService, "WhoAmI", identity::handle_who_am_i),
      unary<v1::CreateTenantRequest, v1::CreateTenantResponse>(kService, "CreateTenant",
                                                               identity::handle_create_tenant),
      unary<v1::GetTenantRequest, v1::GetTenantResponse>(kService, "GetTenant",
                                                         identity::handle_get_tenant),
      unary<v1::UpdateTenantRequest, v1::UpdateTenantResponse>(kService, "UpdateTenant",
                                                               identity::handle_update_tenant),
      unary<v1::NegotiateSessionKeyRequest, v1::NegotiateSessionKeyResponse>(
          kService, "NegotiateSessionKey", identity::handle_negotiate_session_key),
      unary<v1::GetSessionKeyRequest, v1::GetSessionKeyResponse>(kService, "GetSessionKey",
                                                                 identity::handle_get_session_key),
  };
}

}  // namespace quor::runtime::rpc::catalog
