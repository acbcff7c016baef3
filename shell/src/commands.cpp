/*
 * Connects the page's commands to the objects that carry them out. Each handler checks its
 * arguments first and answers a bad request with a failure text; the app queries answer at once,
 * while opening, revealing and saving hand a callback to the opener or dialog and answer from
 * there. The handlers hold references to those objects, not copies.
 */
#include "commands.h"

#include <memory>
#include <system_error>
#include <variant>

#include "link_rule.h"

namespace kolmir::shell {
namespace {

// The string argument `name`, or nothing when it is missing or not a string.
std::optional<std::string> string_arg(const Json& args, const char* name) {
    // The bridge forwards whatever args the page gives, null or an array included; those count as
    // a missing argument.
    if (!args.is_object()) {
        return std::nullopt;
    }
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Adapts a reply to the opener's callback: an error text becomes a failure, no error a success
// with null. The reply is captured by value because the callback may run after the handler has
// returned.
OpenerDone reply_when_done(const IpcReply& reply) {
    return [reply](std::optional<std::string> error) {
        reply(error ? IpcOutcome::failure(*error) : IpcOutcome::success(nullptr));
    };
}

}  // namespace

Json orchestrator_pid_result(const OrchestratorState& state) {
    const auto pid = state.pid();
    return pid ? Json(*pid) : Json(nullptr);
}

void add_app_commands(IpcRouter& router, const AppIdentity& identity,
                      const OrchestratorState& state) {
    router.add_handler(std::string(CMD_ORCHESTRATOR_PID),
                       [&state](const Json&, const IpcReply& reply) {
                           // The pid is read at each call, not at registration, so the answer
                           // follows the state as it changes.
                           reply(IpcOutcome::success(orchestrator_pid_result(state)));
                       });
    router.add_handler(std::string(CMD_APP_NAME), [&identity](const Json&, const IpcReply& reply) {
        reply(IpcOutcome::success(identity.name));
    });
    router.add_handler(std::string(CMD_APP_VERSION),
                       [&identity](const Json&, const IpcReply& reply) {
                           reply(IpcOutcome::success(identity.version));
                       });
    router.add_handler(std::string(CMD_APP_IDENTIFIER),
                       [&identity](const Json&, const IpcReply& reply) {
                           reply(IpcOutcome::success(identity.identifier));
                       });
}

void add_opener_commands(IpcRouter& router, LinkOpener& opener) {
    router.add_handler(
        std::string(CMD_OPEN_URL), [&opener](const Json& args, const IpcReply& reply) {
            const auto url = string_arg(args, "url");
            if (!url) {
                reply(IpcOutcome::failure("missing string argument `url`"));
                return;
            }
            // The click handler in the bridge script filters protocols too, but the page can also
            // call invoke directly, so the rule has to be applied here.
            if (!may_open_url(*url)) {
                reply(IpcOutcome::failure("not allowed to open " + *url +
                                          ": only http, https, mailto and tel links are opened"));
                return;
            }
            opener.open_url(*url, reply_when_done(reply));
        });
    router.add_handler(
        std::string(CMD_REVEAL_ITEM), [&opener](const Json& args, const IpcReply& reply) {
            const auto path = string_arg(args, "path");
            if (!path) {
                reply(IpcOutcome::failure("missing string argument `path`"));
                return;
            }
            const std::filesystem::path p(*path);
            std::error_code ec;
            // A relative path would depend on the shell's working directory, so it is refused
            // before the disk is consulted.
            if (!p.is_absolute()) {
                reply(IpcOutcome::failure("path " + *path + " is not absolute"));
                return;
            }
            // symlink_status looks at the entry itself, so a link whose target is gone can still
            // be revealed. Errors arrive in ec instead of being thrown, and a failed look is
            // answered like a missing entry.
            if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || ec) {
                reply(IpcOutcome::failure("no such file or directory: " + *path));
                return;
            }
            opener.reveal_item_in_dir(p, reply_when_done(reply));
        });
}

void add_save_commands(IpcRouter& router, SaveDialog& dialog) {
    router.add_handler(
        std::string(CMD_SAVE_TEXT), [&dialog](const Json& args, const IpcReply& reply) {
            auto parsed = parse_save_text_args(args);
            // The parse result holds either the request or the text saying why it was refused.
            if (auto* refused = std::get_if<std::string>(&parsed)) {
                reply(IpcOutcome::failure(*refused));
                return;
            }
            // The text waits in the callback while the dialog is open (main thread throughout).
            auto request =
                std::make_shared<SaveTextRequest>(std::move(std::get<SaveTextRequest>(parsed)));
            // The callback shares ownership of the request, so copying the callback copies a
            // pointer and not the whole text, and the text lives until the last copy is gone.
            dialog.choose(request->file_name,
                          [request, reply](std::optional<std::filesystem::path> path) {
                              // No path means the user cancelled, which is a success with a null
                              // "saved"; the page sees a rejection only when the request is
                              // refused or the write fails.
                              if (!path) {
                                  reply(IpcOutcome::success(Json{{"saved", nullptr}}));
                                  return;
                              }
                              if (const auto error = write_text_atomically(*path, request->text)) {
                                  reply(IpcOutcome::failure(*error));
                                  return;
                              }
                              reply(IpcOutcome::success(Json{{"saved", path->string()}}));
                          });
        });
}

}  // namespace kolmir::shell
