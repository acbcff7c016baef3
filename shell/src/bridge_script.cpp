/*
 * Produces the script that gives the page its invoke function and sends new-window links through
 * that same function. The text is a constant with two placeholders, filled from the shell's own
 * constants so that the channel and command names are defined in one place. When the message
 * channel is absent or the bridge is already installed, the script returns before it changes
 * anything.
 */
#include "bridge_script.h"

#include "app_description.h"

namespace kolmir::shell {

namespace {

// `__CHANNEL__` and `__OPEN_URL__` are replaced before injection.
constexpr std::string_view SCRIPT = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__CHANNEL__;
  if (!channel || window.__KOLMIR__) return;
  const post = channel.postMessage.bind(channel);

  // invoke(command, args) -> Promise of the JSON result; rejected with the shell's message text.
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    return post({ cmd, args: args === undefined ? {} : args }).catch((e) => {
      throw (e instanceof Error ? e.message : String(e));
    });
  };
  Object.defineProperty(window, '__KOLMIR__', {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });

  // Links meant for a new window (target _blank, or Ctrl/Shift held) go to the desktop's default
  // handler instead of replacing the page. Clicks the page already handled, other buttons, and
  // clicks with Super (Command) or Alt (Option) held are left alone.
  const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = e.composedPath().find((el) => el instanceof HTMLAnchorElement && el.href);
    if (!anchor) return;
    if (!(anchor.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href); } catch (_) { return; }
    if (!OPENABLE.has(url.protocol)) return;
    e.preventDefault();
    invoke('__OPEN_URL__', { url: anchor.href }).catch((msg) => console.error('open-url:', msg));
  });
})();
)JS";

// `from` must not be empty, as an empty string is found at every position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

std::string bridge_script() {
    std::string s(SCRIPT);
    // The channel name lands in a property access, so it has to be a valid JavaScript identifier.
    // The command name below lands inside a single-quoted string and must hold no quote or
    // backslash.
    replace_all(s, "__CHANNEL__", IPC_CHANNEL);
    replace_all(s, "__OPEN_URL__", CMD_OPEN_URL);
    return s;
}

}  // namespace kolmir::shell
