// The gateway peer of the service tests that run a whole server: the one that the registry
// values (TestServerRegistryValues) and the gateway row (kTestGatewayRowSql) of
// server_process.h name, expecting account kodra01 from 127.0.0.1 with the test identity.
#pragma once

#include "gateway_peer.h"
#include "server_process.h"

namespace kodra_test {

inline kodra_sim::PeerOptions TestGatewayPeerOptions() {
  kodra_sim::PeerOptions po;
  po.account = "kodra01";
  po.login_host = "127.0.0.1";
  po.identity = kTestGatewayIdentity;
  return po;
}

}  // namespace kodra_test
