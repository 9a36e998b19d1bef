#pragma once

// One account's browser as the other subsystems use it: started or taken over, probed, its
// working window shown or hidden, conversations opened in windows of their own, stopped.
// Everything runs on the event loop. ChromeInstance is the real one; tests plug in fakes.

#include "engine/proxy_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace corvane::engine {

class AccountBrowser {
public:
    virtual ~AccountBrowser() = default;

    // Reuses the account's running browser when it has the same proxy, else stops it and
    // launches a new one; completes once the browser answers.
    virtual boost::asio::awaitable<void> start(std::optional<ProxyRecord> proxy, bool visible) = 0;
    // Takes the running browser at `port` as the account's; records `proxy` when none is.
    virtual void adopt(int port, std::optional<ProxyRecord> proxy) = 0;
    // The port of the browser in use, or none.
    virtual std::optional<int> port() const = 0;
    // The port of the profile's port file (with `need_ver`, only of the current launch
    // version), or none.
    virtual std::optional<int> _saved_port(bool need_ver = false) const = 0;
    // Whether the profile's browser answers on `port` (none: on port()) within 1.5 s. Blocks.
    virtual bool reachable(std::optional<int> port = std::nullopt) const = 0;

    // Whether the working window (the tab a page session was opened on) is there.
    virtual bool has_working_window() const = 0;
    // Shows the working window on screen and in front, or moves it off screen. Never fails:
    // errors leave the window where it is.
    virtual boost::asio::awaitable<void> set_visible(bool visible) = 0;
    // Opens `url` (https, or http on this machine) in a new on-screen window of the browser.
    virtual boost::asio::awaitable<void> open_view(std::string url) = 0;

    // Ends the browser and waits until its profile is free.
    virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace corvane::engine
