// The Schedora interface: one HTTP resource, "Schedora". PUT carries a
// command, POST a query; both bodies are Schedora request documents. A
// command that succeeds is answered with an empty body; anything that
// fails with a status document {Operate, StatusCode}. List queries and the
// month map are answered with their document, empty while the server has
// not started or is closing.
//
// Dispatch order of a command: closing 12, not started 4, no readable
// record 1, Operate outside 1..19 8, then the owner's status; 5 when the
// database did not take the changes (they are undone in memory too).
#pragma once

#include <string>
#include <string_view>

#include "cantorel_server.h"
#include "schedora_records.h"
#include "servolith/servolith.h"

namespace cantorel {

// The Servolith handler; context is the WebServerContext.
int SchedoraRequestHandler(servolith::IRequest* request, void* context, const char* method, char** reply);
// Runs the web server's loop; returns when it is destroyed. Takes the
// instance itself: Close clears the context's field, maybe before the
// thread is first scheduled.
void RunWebServer(servolith::IWebem* instance);

SchedoraStatus HandlePutCommand(CCantorelServer& server, std::string_view body);
// The reply is printed from the start of room, over what it held; length
// is set to its length when the answer is Ok.
SchedoraStatus HandlePostQuery(std::string_view body, CCantorelServer& server, std::string* room, size_t* length);
SchedoraStatus DispatchSchedoraOperate(SchedoraRecord* record, CCantorelServer& server, int32_t operate);

}  // namespace cantorel
