#include "server/forward/upstream.h"

#include <atomic>
#include <cstring>

#include "server/service/configuration.h"

namespace {

// Shared by every forwarding path: a move on one sends all later forwards
// to the new server.
std::atomic<unsigned> CurrentServer{0};

}  // namespace

uint32_t SelectServer(RequestContext* context, int advance) {
  int count = Settings.DnsCount;
  if (count <= 0) return 0;
  if (count > 4) count = 4;
  unsigned index = CurrentServer.load(std::memory_order_relaxed) + (advance ? 1u : 0u);
  if (index >= static_cast<unsigned>(count)) index = 0;
  CurrentServer.store(index, std::memory_order_relaxed);
  context->server_port = Settings.DnsPort[index];
  context->server_tls_port = Settings.DnsTlsPort[index];
  context->server_name = Settings.DnsName[index];
  context->server_address = Settings.DnsAddr[index];
  return context->server_address;
}

// TCP and TLS forwarding come with the forwarding work; until then a TCP
// client's forwarded question ends its connection.
int ForwardTcpRequest(RequestContext*) { return 0; }
int RelayTcpReply(RequestContext*) { return 0; }
bool StartUpstreamWorker() { return false; }

void ResetServerIndex() { CurrentServer.store(0); }
