// JSON requests to a started node's RPC and checks of the JSON replies of its service routes.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "authsig/signed_action.h"
#include "base/json_writer.h"
#include "rpc_fixture.h"

namespace zelk::node::testing {

// The reply's body as JSON; null, and a failure, when it is not JSON.
inline nlohmann::json Parse(const Reply& r) {
  nlohmann::json v = nlohmann::json::parse(r.body, nullptr, false);
  if (v.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << Clip(r.body);
    return nullptr;
  }
  return v;
}

inline void ExpectError(const Reply& r, int status, std::string_view message) {
  ExpectJson(r, status, "{\"error\":" + base::JsonString(message) + "}");
}

inline nlohmann::json SignedJson(const authsig::SignedAction& sa) {
  return {{"action", sa.Action}, {"address", sa.Address}, {"pubkey", sa.PubKey},
          {"signature", sa.Signature}};
}

// A started node for each test, and JSON posted to its RPC.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.Start()); }

  Reply Post(std::string_view target, const nlohmann::json& body, std::string_view headers = "") {
    return t_.Request("POST", target, body.dump(), headers);
  }
  Reply Get(std::string_view target, std::string_view headers = "") { return t_.Get(target, headers); }

  TestNode t_;
};

}  // namespace zelk::node::testing
