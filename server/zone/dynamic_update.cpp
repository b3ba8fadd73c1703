/*
 * Turns an update request into an error reply with kRcodeNotImp and passes on what ErrorReply
 * returns.
 */
#include "server/zone/dynamic_update.h"

#include "server/engine/dns_message.h"
#include "server/engine/query_processor.h"

// Updates are not supported yet.
int ProcessUpdate(RequestContext*, uint8_t* reply, int, uint8_t**, uint8_t* request,
                  int request_length) {
  return ErrorReply(kRcodeNotImp, reply, request, request_length);
}
