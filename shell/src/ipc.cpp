/*
 * Decides whether a page's command call may run and sees that it gets an answer.
 * parse_bridge_message checks a message's shape and origin_of reduces an address to the form that
 * grants are compared with. IpcRouter::invoke then tests the grants before it looks for a handler.
 * Copies of an IpcReply share one State, so the first answer through any copy settles the call.
 */
#include "ipc.h"

#include <algorithm>
#include <exception>

namespace kolmir::shell {

struct IpcReply::State {
    std::function<void(IpcOutcome)> deliver;
    bool done = false;

    // A call whose handler dropped every copy of its reply would otherwise leave the page's
    // promise pending forever.
    ~State() {
        // Runs when the last copy of the reply is gone. A destructor must not let an exception
        // out, as that would end the program, so whatever deliver throws is dropped here.
        if (!done && deliver) {
            try {
                deliver(IpcOutcome::failure("command ended without an answer"));
            } catch (...) {
            }
        }
    }
};

IpcReply::IpcReply(std::function<void(IpcOutcome)> deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void IpcReply::operator()(IpcOutcome outcome) const {
    if (state_->done) {
        return;
    }
    // Marked before delivering, so a nested reply or one made after deliver throws is ignored.
    // Moving the function out also frees what it captured once this call returns, even if copies
    // of the reply live on.
    state_->done = true;
    auto deliver = std::move(state_->deliver);
    deliver(std::move(outcome));
}

bool IpcReply::replied() const {
    return state_->done;
}

std::string not_allowed_message(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

IpcRouter::IpcRouter(std::vector<IpcCapability> capabilities)
    : capabilities_(std::move(capabilities)) {}

void IpcRouter::add_handler(std::string command, IpcHandler handler) {
    // Adding the same command twice keeps the later handler.
    handlers_[std::move(command)] = std::move(handler);
}

bool IpcRouter::granted(const IpcRequest& request) const {
    const auto contains = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // One capability must match window, origin and command together; a window from one grant and a
    // command from another do not add up. The comparison is exact, and an empty list grants
    // nothing.
    return std::any_of(capabilities_.begin(), capabilities_.end(), [&](const IpcCapability& cap) {
        return cap.window == request.window && contains(cap.origins, request.origin) &&
               contains(cap.commands, request.command);
    });
}

void IpcRouter::invoke(const IpcRequest& request, const IpcReply& reply) const {
    if (!granted(request)) {
        reply(IpcOutcome::failure(not_allowed_message(request.command)));
        return;
    }
    const auto it = handlers_.find(request.command);
    if (it == handlers_.end()) {
        reply(IpcOutcome::failure(not_found_message(request.command)));
        return;
    }
    try {
        it->second(request.args, reply);
    } catch (const std::exception& e) {
        // If the handler had already answered before throwing, this reply has no effect.
        reply(IpcOutcome::failure(e.what()));
    }
}

std::string origin_of(std::string_view uri) {
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    const auto authority_start = colon + 3;
    auto authority_end = uri.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) {
        authority_end = uri.size();
    }
    std::string_view authority = uri.substr(authority_start, authority_end - authority_start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);  // drop user info
    }
    if (authority.empty()) {
        return {};
    }
    std::string out(uri.substr(0, colon));
    out += "://";
    out += authority;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::optional<BridgeMessage> parse_bridge_message(const Json& message) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return std::nullopt;
    }
    BridgeMessage out{cmd->get<std::string>(), Json::object()};
    // Absent and null args both become an empty object, so handlers reached with a parsed message
    // get an object.
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::nullopt;
        }
        out.args = *args;
    }
    return out;
}

}  // namespace kolmir::shell
