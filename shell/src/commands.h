#pragma once
// The handlers behind the page's commands.

#include "app_description.h"
#include "ipc.h"
#include "link_opener.h"
#include "orchestrator_child.h"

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

}  // namespace kolmir::shell
