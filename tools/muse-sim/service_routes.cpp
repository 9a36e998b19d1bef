/*
 * Registers the HTTP routes of the simulated service and turns requests into calls on one shared
 * Service, whose results become JSON, bytes or redirects. A request for account data goes from the
 * session cookie through signed_in or live to the account, then through the parsing of its body or
 * parameters, and last to the service. Bad input and missing sessions leave as a thrown HttpError,
 * while the service's own refusals are sent as ordinary replies. Page and login routes also look
 * at the Host header, because two host names share one set of routes and a login passes between
 * them by ticket.
 */
#include "routes.hpp"
#include "web.hpp"

#include "api/http/replies.hpp"
#include "util/clock.hpp"

#include <sodium.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

namespace corvane::musesim {
namespace {

namespace asio = boost::asio;
using api::HttpError;
using api::Request;
using api::Response;

constexpr std::string_view kCookie = "muse_sid";
// Numbers the load of the page that a request comes from.
constexpr std::string_view kLoadCookie = "muse_load";
// All of these get the same HTML from page(), so a page address that is to survive a reload must
// be listed here.
constexpr std::string_view kPageRoutes[] = {"/", "/login", "/subscriptions", "/thread/new",
                                            "/thread/{id}"};
constexpr std::string_view kStartPath = "/thread/new";

using SyncHandler = std::function<Response(Request&)>;

// The Set-Cookie value of a session; an empty one ends the session in the browser. A session
// lasts 30 days, so a login outlives the browser's restart, as with the real service.
std::string session_cookie(const std::string& value) {
    std::string header(kCookie);
    header += '=';
    header += value;
    // 30 days of 86400 seconds make 2592000. Max-Age=0 tells the browser to drop the cookie at
    // once.
    header += value.empty() ? "; Max-Age=0" : "; Max-Age=2592000";
    // A browser replaces or drops a cookie only when name, host and path agree, so setting and
    // ending the session must use the same Path.
    header += "; Path=/; HttpOnly; SameSite=Lax";
    return header;
}

// The service's state belongs to its loop, so every route runs there.
api::LoopHandler on_loop(SyncHandler handler) {
    // The coroutine has no co_await, so a handler runs to its end in one step, and what it throws
    // reaches whoever awaits it. It reads the captured handler through the closure, which must
    // therefore stay alive until the coroutine is done.
    return [handler = std::move(handler)](Request& request) -> asio::awaitable<Response> {
        co_return handler(request);
    };
}

// Walks the header pair by pair and returns the first match: "a=1; muse_sid=x7" gives "x7". A
// missing header, a missing cookie and an empty value all give "", so callers can't tell them
// apart.
std::string cookie_of(const Request& request, std::string_view name = kCookie) {
    const auto header = request.header("Cookie");
    if (!header) return "";
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        // The last pair has no ';'. npos + 1 would wrap to 0 and start the same text again without
        // end, so the rest is emptied instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        // The '=' must follow the name directly, so "muse_sid2=x" is not taken for muse_sid.
        // Testing the name first also keeps substr within the pair.
        if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) {
            return std::string(pair.substr(name.size() + 1));
        }
    }
    return "";
}

// The page load a request comes from; 0 when it does not say.
std::int64_t page_load_of(const Request& request) {
    const std::string text = cookie_of(request, kLoadCookie);
    std::int64_t load = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), load);
    // The number must fill the whole text: "12" gives 12, while "12x", an empty text and a value
    // too large for 64 bits give 0.
    return error == std::errc() && end == text.data() + text.size() ? load : 0;
}

// The host name a request was sent to, without its port, in lower case.
std::string host_of(const Request& request) {
    std::string host(request.header("Host").value_or(""));
    // Without a colon rfind gives npos and the whole name stays. "Login.LocalHost:8080" ends as
    // "login.localhost"; the result is compared as is with hosts.login, so that name must be
    // configured in lower case.
    host = host.substr(0, host.rfind(':'));
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The cast to unsigned char above matters because tolower is undefined for negative char
    // values.
    return host;
}

// The port part of the request's Host, with its colon; the server answers only on its port.
std::string port_of(const Request& request) {
    const std::string host(request.header("Host").value_or(""));
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? "" : host.substr(colon);
}

// A path of this service to go to after a login; anything else (another site included)
// gives the start page.
std::string own_path(std::string_view path) {
    // Browsers read "//name/x" and "/\name/x" as an address on another host although both begin
    // with a slash. An empty path fails the first test and gives the start page too.
    if (!path.starts_with('/') || path.starts_with("//") || path.starts_with("/\\"))
        return std::string(kStartPath);
    return std::string(path);
}

// Where a redirect leads depends on the session at that moment; no-store keeps the browser from
// repeating an old one after a login or logout.
Response redirect(const std::string& location) {
    Response response;
    response.status = 302;
    response.set_header("Location", location);
    response.set_header("Cache-Control", "no-store");
    return response;
}

// The login page, on a host of its own as with the real service: reaching it from the
// service is a navigation to another site.
Response to_login(const Hosts& hosts, const Request& request, std::string_view after) {
    return redirect("http://" + hosts.login + port_of(request) + "/login?next=" +
                    boost::urls::encode(own_path(after), boost::urls::unreserved_chars));
}

// The session's account; 401 without a session.
Account& signed_in(Service& service, const Request& request) {
    // The account's login state is not looked at here, so routes that must still answer after a
    // login has lapsed use this one instead of live.
    Account* account = service.session_account(cookie_of(request));
    if (!account) throw HttpError(401, "Chưa đăng nhập");
    return *account;
}

// The same, and its login must still hold.
Account& live(Service& service, const Request& request) {
    Account& account = signed_in(service, request);
    // Any state but "ok" is turned away. Both failures are 401 and differ only in their text: no
    // session at all, or a session whose login has ended.
    if (account.login != "ok") throw HttpError(401, "Phiên đăng nhập đã hết");
    return account;
}

// The error_code form of parse reports bad JSON without throwing, so it becomes a 400 like the
// rest. An empty body and valid JSON of another kind, such as [1], are refused as well.
json::object body_of(const Request& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body, ec);
    if (ec || !body.is_object()) throw HttpError(400, "Nội dung không phải đối tượng JSON");
    return std::move(body.get_object());
}

// A missing field and one of another type give the same 400. An empty string passes, so a caller
// that needs content must check for it.
std::string text_field(const json::object& body, std::string_view key) {
    const auto* value = body.if_contains(key);
    if (!value || !value->is_string()) {
        throw HttpError(400, "Thiếu trường \"" + std::string(key) + "\"");
    }
    return std::string(value->get_string());
}

// Reads a required number of zero or more that fills the whole text. "12" gives 12; an absent
// value, "", "12a", "-1" and a number beyond 64 bits give a 400 that names the parameter.
std::int64_t number_in(std::optional<std::string_view> text, std::string_view what) {
    std::int64_t value = -1;
    const std::string_view digits = text.value_or("");
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value < 0) {
        throw HttpError(400, "Số không hợp lệ: " + std::string(what));
    }
    return value;
}

// The refusal carries its own status and body, so the service, not the route, decides what the
// client sees.
Response refused(const Refusal& refusal) {
    return api::json_reply(refusal.body, refusal.status);
}

Response not_found(std::string text) {
    return api::json_reply(json::object{{"detail", text}}, 404);
}

// no-store makes the browser ask again on each load; a page taken from its cache would never reach
// page() and would get no load number.
Response bytes_reply(std::string bytes, std::string type) {
    Response response;
    response.set_header("Content-Type", std::move(type));
    response.set_header("Cache-Control", "no-store");
    response.body = std::move(bytes);
    return response;
}

// The size of an attachment's data, which must be standard base64.
std::int64_t decoded_size(std::string_view base64, const std::string& name) {
    // Four characters hold at most three bytes, and the extra 3 cover a length that is no multiple
    // of four. "aGVsbG8=" has 8 characters, so the buffer has 9 bytes and the length comes out as
    // 5. The bytes themselves are thrown away.
    std::string bytes(base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at a foreign character and may still report
    // success, so end must also be compared with the end of the input. No characters are set to be
    // ignored, so a line break inside the data is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          base64.data(), base64.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size()) {
        throw HttpError(400, "Dữ liệu tệp " + name + " không phải base64");
    }
    return static_cast<std::int64_t>(length);
}

// Checks the entire request before the service is called, so a bad attachment leaves the service
// untouched. body_bytes counts the raw JSON with its base64 and is thus larger than the sum of the
// uploads' decoded sizes.
Message message_of(const Request& request) {
    const json::object body = body_of(request);
    Message message;
    message.page_load = page_load_of(request);
    message.text = text_field(body, "text");
    // The nonce may be left out and is then empty, but one that is present must be a string.
    message.nonce = body.contains("nonce") ? text_field(body, "nonce") : "";
    message.body_bytes = static_cast<std::int64_t>(request.body.size());
    const auto* attachments = body.if_contains("attachments");
    // An absent list means no attachments, while an explicit null is not an array and gives 400.
    if (attachments && !attachments->is_array())
        throw HttpError(400, "attachments phải là danh sách");
    for (const auto& item : attachments ? attachments->get_array() : json::array{}) {
        if (!item.is_object()) throw HttpError(400, "Tệp đính kèm không hợp lệ");
        const auto& fields = item.get_object();
        Upload upload;
        upload.kind = text_field(fields, "kind");
        upload.filename = text_field(fields, "filename");
        upload.mimeType = text_field(fields, "mimeType");
        upload.bytes = decoded_size(text_field(fields, "dataBase64"), upload.filename);
        message.uploads.push_back(std::move(upload));
    }
    return message;
}

// The service has already handled the message when this runs, so delivery changes just what the
// client gets to see. A message can be accepted although its reply is dropped, cut or empty, and a
// refusal can be spoiled in the same way.
Response send_reply(SendOutcome outcome) {
    Response response = outcome.refused
                            ? refused(*outcome.refused)
                            : api::json_reply(outcome.accepted.value_or(json::object{}));
    switch (outcome.delivery) {
        case Delivery::whole:
            break;
        case Delivery::dropped:
            response.drop_connection = true;
            break;
        case Delivery::cut:
            // An accepted reply of 101 bytes leaves 50, which is no longer complete JSON.
            response.body.resize(response.body.size() / 2);
            break;
        case Delivery::empty:
            response.body.clear();
            break;
    }
    return response;
}

// The page itself. On the service's host it needs a session, else it sends the browser to
// the login host; the login host shows only the login page. Every load gets a number of its
// own in a cookie, which the page's requests carry.
Response page(Service& service, const Hosts& hosts, const Request& request) {
    // Without a '?' find gives npos and the whole target is the path.
    const std::string path(request.target.substr(0, request.target.find('?')));
    const bool login_host = host_of(request) == hosts.login;
    // A path asked for on the login host is not kept; after the login the browser goes to the
    // start page.
    if (login_host && path != "/login") return to_login(hosts, request, kStartPath);
    // Only the session's existence counts here, not its login state, so the page still opens when
    // the login has lapsed and its API calls then get the 401. For "/login" the start page is
    // named as the next stop, since coming back to "/login" would lead straight to the login host
    // again.
    if (!login_host && (path == "/login" || !service.session_account(cookie_of(request)))) {
        return to_login(hosts, request, path == "/login" ? kStartPath : path);
    }
    // The login host has no session of its own, so its loads are recorded with an empty cookie.
    const std::int64_t load = service.page_loaded(login_host ? "" : cookie_of(request), path);
    Response response = bytes_reply(std::string(web::index_html()), "text/html; charset=utf-8");
    // page_load_of reads this number back from later requests. Without a Max-Age it ends with the
    // browser session, and HttpOnly hides it from the page's script, so the browser itself has to
    // send it along.
    response.set_header("Set-Cookie", std::string(kLoadCookie) + "=" + std::to_string(load) +
                                          "; Path=/; HttpOnly; SameSite=Lax");
    return response;
}

void add_page(api::Router& router, Service& service, const Hosts& hosts) {
    for (const auto pattern : kPageRoutes) {
        router.add("GET", pattern, on_loop([&service, hosts](Request& request) {
                       return page(service, hosts, request);
                   }));
    }
    // The login host hands the new session over with a one-time ticket.
    router.add("GET", "/auth/callback", on_loop([&service](Request& request) {
                   // The cookie has to be set by an answer from the service's host, because a
                   // browser would file one set by the login host under that name. An unknown
                   // ticket gives 400 and no cookie.
                   const auto cookie = service.redeem_ticket(
                       std::string(request.query_value("ticket").value_or("")));
                   if (!cookie) throw HttpError(400, "Vé đăng nhập không hợp lệ");
                   // next comes from the address bar here, so it goes through own_path again,
                   // although the login route has already done so.
                   Response response =
                       redirect(own_path(request.query_value("next").value_or(kStartPath)));
                   response.set_header("Set-Cookie", session_cookie(*cookie));
                   return response;
               }));
    // The script and the style sheet ask for no session, since the login page is shown before
    // there is one.
    router.add("GET", "/app.js", on_loop([](Request&) {
                   return bytes_reply(std::string(web::app_js()), "text/javascript; charset=utf-8");
               }));
    router.add("GET", "/style.css", on_loop([](Request&) {
                   return bytes_reply(std::string(web::style_css()), "text/css; charset=utf-8");
               }));
}

void add_session(api::Router& router, Service& service, const Hosts& hosts) {
    // On the login host the answer names where the browser goes next: the service's host,
    // which takes the session over; on the service's host the session is set at once.
    router.add(
        "POST", "/api/login", on_loop([&service, hosts](Request& request) {
            const json::object body = body_of(request);
            const std::string cookie = service.sign_in(text_field(body, "account"));
            const auto* next = body.if_contains("next");
            // A next that is missing or not a string falls back to the start page and is no error,
            // unlike a bad account field.
            const std::string after = own_path(
                next && next->is_string() ? std::string_view(next->get_string()) : kStartPath);
            if (host_of(request) != hosts.login) {
                Response response = api::json_reply(json::object{{"ok", true}, {"next", after}});
                response.set_header("Set-Cookie", session_cookie(cookie));
                return response;
            }
            const std::string callback =
                "http://" + hosts.service + port_of(request) +
                "/auth/callback?ticket=" + service.login_ticket(cookie) +
                "&next=" + boost::urls::encode(after, boost::urls::unreserved_chars);
            return api::json_reply(json::object{{"ok", true}, {"next", callback}});
        }));
    router.add("POST", "/api/logout", on_loop([&service](Request& request) {
                   // No session is demanded first: whatever cookie_of finds, even an empty text,
                   // goes to sign_out, and the browser's cookie is ended in the same answer.
                   service.sign_out(cookie_of(request));
                   Response response = api::json_reply(json::object{{"ok", true}});
                   response.set_header("Set-Cookie", session_cookie(""));
                   return response;
               }));
    router.add("GET", "/api/me", on_loop([&service](Request& request) {
                   // Uses signed_in so that a lapsed login is reported in the "login" field and
                   // not as a 401.
                   const Account& account = signed_in(service, request);
                   return api::json_reply(
                       json::object{{"account", account.name}, {"login", account.login}});
               }));
    // The page looks at the machine every second; that is also where it hears that it must
    // go elsewhere, whatever its login.
    router.add("GET", "/api/machine", on_loop([&service](Request& request) {
                   // This must come before live, whose 401 would otherwise keep the navigation
                   // from a page with a lapsed login. An answer holds either "navigate" or "vm",
                   // not both.
                   if (const auto to = service.take_navigation(signed_in(service, request)))
                       return api::json_reply(json::object{{"navigate", *to}});
                   Account& account = live(service, request);
                   return api::json_reply(
                       json::object{{"vm", service.machine(account, util::clock::now())}});
               }));
    router.add(
        "GET", "/api/auth/session", on_loop([&service](Request& request) {
            // The probe's result is a Refusal whatever it says, so its status and body go out as
            // the service chose them.
            return refused(service.auth_probe(signed_in(service, request), util::clock::now()));
        }));
}

void add_quota(api::Router& router, Service& service) {
    router.add("GET", "/api/quota/query", on_loop([&service](Request& request) {
                   // Quota takes two requests: this one hands out a query text, and /api/quota
                   // expects it back as its query parameter. No query gives 403 here, and a text
                   // the service gives no numbers for gives 409 there.
                   const auto query = service.quota_query(live(service, request));
                   if (!query) throw HttpError(403, "Trang Cài đặt đang bị khoá");
                   return api::json_reply(json::object{{"query", *query}});
               }));
    router.add("GET", "/api/quota", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   const auto numbers = service.quota(
                       account, std::string(request.query_value("query").value_or("")));
                   if (!numbers) throw HttpError(409, "Truy vấn hạn mức đã cũ");
                   return api::json_reply(*numbers);
               }));
}

void add_threads(api::Router& router, Service& service) {
    router.add("GET", "/api/threads", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   // A fault set for the list is answered in place of the threads, but only after
                   // the login check, so a 401 wins over it.
                   if (const auto fault = service.list_fault(account)) return refused(*fault);
                   return api::json_reply(service.threads(account, util::clock::now()));
               }));
    router.add("POST", "/api/threads", on_loop([&service](Request& request) {
                   // The login check is a statement of its own because the arguments of one call
                   // are evaluated in no fixed order; nested in send, a bad body could give 400
                   // before the missing login gives 401.
                   Account& account = live(service, request);
                   // No thread id is passed, which sets a new conversation apart from a message to
                   // an existing one; the rest of the path is the same for both routes.
                   return send_reply(service.send(account, std::nullopt, message_of(request),
                                                  util::clock::now()));
               }));
    router.add("POST", "/api/threads/{id}/messages", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   return send_reply(service.send(account, request.param("id"), message_of(request),
                                                  util::clock::now()));
               }));
    router.add("GET", "/api/threads/{id}", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   const std::string& id = request.param("id");
                   // The fault is looked at before the conversation, so it wins over the 404 for
                   // an unknown id.
                   if (const auto fault = service.conversation_fault(account, id))
                       return refused(*fault);
                   const auto result = service.thread_result(account, id, util::clock::now());
                   if (!result) return not_found("Không có hội thoại này");
                   return api::json_reply(*result);
               }));
    router.add("GET", "/api/threads/{id}/events", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   if (const auto fault = service.conversation_fault(account, request.param("id")))
                       return refused(*fault);
                   // The limit has no default: leaving it out gives 400, and 0 is passed on as it
                   // is.
                   const auto limit = number_in(request.query_value("limit"), "limit");
                   const auto events =
                       service.events(account, request.param("id"), static_cast<std::size_t>(limit),
                                      util::clock::now());
                   if (!events) return not_found("Không có hội thoại này");
                   return api::json_reply(*events);
               }));
    router.add("PATCH", "/api/threads/{id}", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   if (!service.patch(account, request.param("id"), body_of(request))) {
                       return not_found("Không có hội thoại này");
                   }
                   return api::json_reply(json::object{{"ok", true}});
               }));
    router.add("DELETE", "/api/threads/{id}", on_loop([&service](Request& request) {
                   if (!service.remove(live(service, request), request.param("id"))) {
                       return not_found("Không có hội thoại này");
                   }
                   return api::json_reply(json::object{{"ok", true}});
               }));
    router.add(
        "POST", "/api/threads/{id}/cancel", on_loop([&service](Request& request) {
            if (!service.cancel(live(service, request), request.param("id"), util::clock::now())) {
                return not_found("Không có hội thoại này");
            }
            return api::json_reply(json::object{{"ok", true}});
        }));
    router.add("DELETE", "/api/turns/{id}", on_loop([&service](Request& request) {
                   const auto deleted =
                       service.delete_turn(live(service, request), request.param("id"));
                   if (!deleted) return not_found("Không có lượt chat này");
                   return api::json_reply(json::object{{"ok", true}, {"deleted", *deleted}});
               }));
}

void add_approvals(api::Router& router, Service& service) {
    router.add(
        "GET", "/api/approvals", on_loop([&service](Request& request) {
            return api::json_reply(service.approvals(live(service, request), util::clock::now()));
        }));
    router.add("POST", "/api/approvals/{id}", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   const json::object body = body_of(request);
                   // rev is handed over as raw JSON without a type check. A missing one becomes
                   // null, so decide can't tell it from an explicit null.
                   const json::value* rev = body.if_contains("rev");
                   const auto refusal =
                       service.decide(account, request.param("id"), text_field(body, "decision"),
                                      rev ? *rev : json::value(nullptr), util::clock::now());
                   if (refusal) return refused(*refusal);
                   return api::json_reply(json::object{{"ok", true}});
               }));
}

// A coroutine of its own because it may wait in the middle. Both reference parameters are used
// after the wait, so the service and the request must outlive it. All numbers are checked before
// the pause, so bad ones fail at once.
asio::awaitable<Response> file_slice(Service& service, Request& request) {
    Account& account = live(service, request);
    const std::int64_t handle = number_in(request.param("handle"), "handle");
    const std::int64_t offset = number_in(request.query_value("offset"), "offset");
    const std::int64_t length = number_in(request.query_value("length"), "length");
    if (account.slice_delay > 0) {
        // Waiting on a timer leaves the loop free for other requests, where a sleep would hold
        // them all up. The delay is in seconds and may be a fraction: 0.25 waits 250 ms.
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(account.slice_delay)));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // Looked up after the pause: the file may have been closed meanwhile.
    const OpenFile* file = service.open_handle(account, handle);
    if (!file) co_return not_found("Tệp chưa được mở");
    const std::string fault = service.take_file_fault(account, true);
    if (fault == "slice_error") {
        // A failed read is noted too, with 0 bytes given.
        service.note_slice(account, handle, offset, length, 0);
        co_return refused(Refusal::with_detail(500, "Muse lỗi khi đọc tệp"));
    }
    const std::string& bytes = *file->bytes;
    // substr throws when its start lies past the end, so the offset is capped at the size: offset
    // 500 in a file of 300 bytes gives an empty piece.
    const auto start = static_cast<std::size_t>(
        std::min<std::int64_t>(offset, static_cast<std::int64_t>(bytes.size())));
    // A long piece runs on to twice what was asked, as far as the file goes; a short one
    // holds half of what it should.
    const auto asked = static_cast<std::size_t>(length);
    // For 1000 bytes, offset 900 and length 80, the plain piece has 80 bytes. A long one asks for
    // 160 and gets the 100 that are left; a short one is halved to 40.
    std::string piece = bytes.substr(start, fault == "long_piece" ? 2 * asked : asked);
    if (fault == "short_piece") piece.resize(piece.size() / 2);
    // Records the length asked for next to the length really given, so the two can differ.
    service.note_slice(account, handle, offset, length, piece.size());
    co_return bytes_reply(std::move(piece), "application/octet-stream");
}

void add_files(api::Router& router, Service& service) {
    router.add("POST", "/api/files/open", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   // The handle given out here is what the slice and close routes take in their
                   // path; the size tells the client how far it can read.
                   const auto opened =
                       service.open_file(account, text_field(body_of(request), "path"));
                   if (!opened) return not_found("Không có tệp này");
                   return api::json_reply(
                       json::object{{"handle", opened->first}, {"size", opened->second}});
               }));
    // Gives a whole file by path, without a handle. The "{handle}" pattern below fits this path
    // too; if it took the request, "content" would fail as a number with 400.
    router.add("GET", "/api/files/content", on_loop([&service](Request& request) {
                   const auto content =
                       service.file_content(live(service, request),
                                            std::string(request.query_value("path").value_or("")));
                   if (!content) return not_found("Không có tệp này");
                   return bytes_reply(*content->first, content->second);
               }));
    // Not wrapped in on_loop, since file_slice is already a coroutine. The lambda only starts it
    // and passes references on, so its own captures are not needed after the wait.
    router.add("GET", "/api/files/{handle}",
               [&service](Request& request) { return file_slice(service, request); });
    router.add("POST", "/api/files/{handle}/close", on_loop([&service](Request& request) {
                   Account& account = live(service, request);
                   const std::int64_t handle = number_in(request.param("handle"), "handle");
                   if (!service.open_handle(account, handle)) return not_found("Tệp chưa được mở");
                   // Any fault text fails the close. close_file is then skipped, so the handle is
                   // not closed by this request and the client can try again.
                   if (!service.take_file_fault(account, false).empty()) {
                       service.note_close_failure(account, handle);
                       return refused(Refusal::with_detail(500, "Muse lỗi khi đóng tệp"));
                   }
                   service.close_file(account, handle);
                   return api::json_reply(json::object{{"ok", true}});
               }));
}

}  // namespace

// The handlers keep a reference to the service, which must outlive the router, but copies of
// hosts, so the caller may pass a temporary.
void add_service_routes(api::Router& router, Service& service, const Hosts& hosts) {
    add_page(router, service, hosts);
    add_session(router, service, hosts);
    add_quota(router, service);
    add_threads(router, service);
    add_approvals(router, service);
    add_files(router, service);
}

}  // namespace corvane::musesim
