#pragma once

// What the task runner holds of one account: the engine's Muse page and the account's
// browser, made by a factory (the program plugs in the real ones, tests a fake). Every
// coroutine runs on the event loop; the page orders its own calls (its ready and send locks).

#include "engine/muse/page.hpp"
#include "engine/proxy_record.hpp"

namespace corvane::worker {

namespace asio = boost::asio;
using engine::ProxyRecord;
using engine::muse::MediaItem;
using engine::muse::PageState;
using engine::muse::QuotaInfo;
using engine::muse::WaitRequest;

// One account's page and browser.
using AccountClient = engine::muse::MuseAccount;
// Makes the client of one account; its `log` writes a line to the activity log.
using ClientFactory = engine::muse::AccountFactory;

}  // namespace corvane::worker
