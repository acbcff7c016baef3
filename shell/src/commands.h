#pragma once
// The handlers behind the page's commands.

#include "app_description.h"
#include "ipc.h"
#include "link_opener.h"
#include "orchestrator_child.h"
#include "save_text.h"

namespace kolmir::shell {

// orchestrator_pid: the held child's pid as a JSON number, or null. Never touches the child.
Json orchestrator_pid_result(const OrchestratorState& state);

// Registers orchestrator_pid and the read-only app.* queries. `state` and `identity` must
// outlive the router.
void add_app_commands(IpcRouter& router, const AppIdentity& identity,
                      const OrchestratorState& state);

// Registers opener.open_url {"url"} (http, https, mailto, tel only) and
// opener.reveal_item_in_dir {"path"} (absolute path of an existing entry). `opener` must
// outlive the router.
void add_opener_commands(IpcRouter& router, LinkOpener& opener);

// Registers app.save_text {"suggested_name", "text"}: asks `dialog` where to save, writes the
// text there and answers {"saved": <path>}, or {"saved": null} when the user cancelled.
// `dialog` must outlive the router.
void add_save_commands(IpcRouter& router, SaveDialog& dialog);

}  // namespace kolmir::shell
