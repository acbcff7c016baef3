#pragma once
// The page's command channel: which commands a page may call, and who answers them.
// Thread: configured on the main thread before the event loop runs; invoked on the main thread
// (the web view delivers script messages there). Not safe for concurrent configuration.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kolmir::shell {

using Json = nlohmann::json;

struct IpcOutcome {
    bool ok = false;
    Json value;         // when ok
    std::string error;  // when not ok: the message the page's promise is rejected with

    static IpcOutcome success(Json v) { return {true, std::move(v), {}}; }
    static IpcOutcome failure(std::string message) { return {false, nullptr, std::move(message)}; }
};

// Delivers the outcome of one call. Safe to call at most once; later calls are ignored.
class IpcReply {
  public:
    explicit IpcReply(std::function<void(IpcOutcome)> deliver);
    void operator()(IpcOutcome outcome) const;
    bool replied() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A handler answers through `reply`, now or later (for example after the desktop answered).
using IpcHandler = std::function<void(const Json& args, const IpcReply& reply)>;

// A grant: the commands a page may call from the given window when it was loaded from one of
// the given origins.
struct IpcCapability {
    std::string window;
    std::vector<std::string> origins;
    std::vector<std::string> commands;
};

struct IpcRequest {
    std::string window;  // label of the window whose page sent the call
    std::string origin;  // origin of that page, for example "app://localhost"
    std::string command;
    Json args;
};

std::string not_allowed_message(std::string_view command);
std::string not_found_message(std::string_view command);

class IpcRouter {
  public:
    explicit IpcRouter(std::vector<IpcCapability> capabilities);

    void add_handler(std::string command, IpcHandler handler);

    // Refuses a command that no capability grants to the request's window and origin with
    // "Command <name> not allowed by ACL"; a granted command without handler with
    // "Command <name> not found". A handler that throws is answered with the exception's text.
    void invoke(const IpcRequest& request, const IpcReply& reply) const;

  private:
    bool granted(const IpcRequest& request) const;

    std::vector<IpcCapability> capabilities_;
    std::map<std::string, IpcHandler, std::less<>> handlers_;
};

// "scheme://host[:port]" of an absolute URI, scheme and host in lower case; empty when the URI
// has no authority.
std::string origin_of(std::string_view uri);

// The bridge's message: {"cmd": <string>, "args": <object, optional>}. Nothing when malformed.
struct BridgeMessage {
    std::string command;
    Json args;
};
std::optional<BridgeMessage> parse_bridge_message(const Json& message);

}  // namespace kolmir::shell
