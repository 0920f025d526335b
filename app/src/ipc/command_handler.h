// The one seam between the transport and the command dispatcher.
#pragma once

#include <functional>
#include <string>

namespace pagewick_app::ipc {
struct IpcReply { int status = 200; std::string content_type = "application/json"; std::string body; };
// Called on a transport thread with the command name and the raw JSON body; may block until the command answers.
using CommandHandler = std::function<IpcReply(const std::string& name, const std::string& body)>;
}
