#pragma once
// The script injected at document start into every page of the window: the IPC bridge
// (window.__KOLMIR__.invoke) and the link opener's click handler.

#include <string>
#include <string_view>

namespace kolmir::shell {

// Name of the script message channel the bridge posts to.
inline constexpr std::string_view IPC_CHANNEL = "kolmir";

std::string bridge_script();

}  // namespace kolmir::shell
