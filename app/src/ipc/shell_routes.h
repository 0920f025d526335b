#pragma once
// The shell's own routes (dialogs and the link opener), reached by the UI as
// POST /shell/<route> with a JSON body. Answers are replies of the transport.

#include <string>
#include <string_view>

#include "ipc/command_handler.h"
#include "platform/shell.h"

namespace pagewick_app::ipc {

inline constexpr std::string_view kNoDisplay = "not available without a display";

// `route` is the path after "/shell/": "dialog/save", "dialog/open",
// "dialog/message", "open-url". `dialogs` null means there is no display;
// `opener` null means links cannot be opened.
IpcReply shell_request(std::string_view route, const std::string& body, platform::Dialogs* dialogs,
                       platform::UrlOpener* opener);

// The URL to hand to the opener when `text` is an absolute http or https
// URL, else the reason it is refused.
pagewick_core::Result<std::string> openable_url(std::string_view text);

}  // namespace pagewick_app::ipc
