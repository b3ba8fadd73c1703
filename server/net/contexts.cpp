#include "server/net/contexts.h"

#include <cstdlib>

#include "server/net/tcp_forwards.h"
#include "server/net/tls_channel.h"

RequestContext* NewContext() {
  auto* context = static_cast<RequestContext*>(calloc(1, sizeof(RequestContext)));
  if (context) {
    context->client_socket = -1;
    context->upstream_socket = -1;
    context->client_address_length = sizeof(sockaddr_in);
  }
  return context;
}

void FreeContext(RequestContext* context) {
  FreeTlsClient(&context->tls);
  free(context->held);
  free(context->alias.data);
  FreeTcpForwards(context);
  free(context);
}
