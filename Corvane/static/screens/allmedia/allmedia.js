// All Media: every Muse conversation of each account, its history with the images and videos
// Muse made, the conversation's own operations, a composer that sends into the open or a new
// conversation, and files chosen across conversations to save into the output folder or to
// merge into one video.

import { api } from "../../lib/api.js";
import { confirmDialog, openPreview, textDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc, fileName } from "../../lib/files.js";
import { ratioOptions } from "../../lib/format.js";
import { field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { followMerge } from "../../lib/jobs.js";
import { openMenu } from "../../lib/menu.js";
import { act, notify, showError } from "../../lib/notices.js";
import { acceptPaste, refPicker } from "../../lib/refs.js";
import { go } from "../../lib/router.js";

const RUNNING_POLL_MS = 2000;
const THUMB_W = 360;
const MODES = ["chat", "image", "video"];

// Files chosen across conversations and accounts, by account and path; kept while the page
// is open.
const chosen = new Map();
const keyOf = (item) => item.account_id + "\n" + item.path;

const mediaQuery = (item) => "account_id=" + enc(item.account_id) + "&path=" + enc(item.path) +
  "&size=" + enc(item.size || 0);
const mediaUrl = (item) => "/api/am/media?" + mediaQuery(item);
const thumbUrl = (item) => "/api/am/thumb?" + mediaQuery(item) + "&w=" + THUMB_W;
const isFileEvent = (event) => typeof event.path === "string" && event.path !== "";
const isVideoEvent = (event) => event.type === "video" || event.kind === "video" ||
  String(event.mime || "").startsWith("video/");
const sessionTitle = (session) => session.title || t("am.untitled");

function statusText(status) {
  return status === "running" ? t("am.running") : status ? t("am.idle") : "";
}

export const allmediaScreen = {
  nav: "nav.allmedia",
  path: "allmedia",
  match: (parts) => (parts[0] === "allmedia" && parts.length <= 3
    ? { account: parts[1] || "", session: parts[2] || "" } : null),
  render(view, params) {
    let left = false;
    let pollTimer = null;
    let accounts = [];
    let sessions = [];
    const account = params.account;
    const session = params.session;

    const accountPick = select([], account, t("am.account"));
    const accountStatus = h("span", { class: "muted am-account-status" });
    const refresh = h("button", { type: "button" }, t("am.refresh"));
    const fresh = h("button", { type: "button" }, t("am.newChat"));
    const list = h("ul", { class: "am-sessions", "aria-label": t("am.sessions") });
    const convo = h("section", { class: "panel am-view", "aria-label": t("am.conversation") });
    const selection = h("section", { class: "panel am-selection", "aria-label": t("am.selection") });
    const outcome = h("div", { class: "am-outcome", role: "status" });

    // ---------------------------------------------------------------- composer

    const mode = select(MODES.map((m) => [m, t("am.mode." + m)]), "chat", t("am.mode"));
    const ratio = select(ratioOptions(), "9:16", t("am.ratio"));
    const text = h("textarea", { rows: 3, placeholder: t("am.textHint") });
    const refs = refPicker({ label: t("am.refs") });
    const send = h("button", { type: "submit", class: "primary" }, t("am.send"));
    const target = h("p", { class: "muted am-target" });
    const composer = h("form", { class: "panel am-composer", noValidate: true, "aria-label": t("am.composer") },
      h("div", { class: "row" }, field(t("am.mode"), mode), field(t("am.ratio"), ratio), target),
      field(t("am.text"), text, "grow"), refs.node, h("div", { class: "row end" }, send));
    acceptPaste(composer, () => [refs], () => refs);
    target.textContent = session ? t("am.intoChat", { id: session.slice(0, 8) }) : t("am.intoNew");
    const layoutMode = () => { ratio.disabled = mode.value === "chat"; };
    mode.addEventListener("change", layoutMode);
    layoutMode();

    composer.addEventListener("submit", (event) => {
      event.preventDefault();
      act(send, async () => {
        const reply = await api.post("/api/am/send", {
          account_id: account, session_id: session, mode: mode.value, ratio: ratio.value,
          text: text.value, refs: refs.paths(),
        });
        text.value = "";
        refs.set([]);
        notify(t("am.sent"));
        if (reply.session_id === session) loadHistory();
        else go("allmedia/" + enc(account) + "/" + enc(reply.session_id));
      });
    });

    const addRef = (path) => refs.set(refs.paths().concat([path]));

    // ---------------------------------------------------------------- accounts

    async function loadAccounts() {
      accounts = (await api.get("/api/am/accounts")).accounts || [];
      if (left) return;
      accountPick.replaceChildren(h("option", { value: "", text: t("am.pickAccount") }),
        ...accounts.map((a) => h("option", { value: a.id, selected: a.id === account, disabled: !a.enabled },
          a.name + " · " + (a.status || t("am.noStatus")))));
      const current = accounts.find((a) => a.id === account);
      accountStatus.textContent = current ? t("am.accountStatus", { status: current.status || t("am.noStatus") }) : "";
      if (!account && accounts.length === 0) list.replaceChildren(h("li", { class: "muted", text: t("am.noAccounts") }));
    }
    accountPick.addEventListener("change", () => go("allmedia/" + enc(accountPick.value)));

    // ---------------------------------------------------------------- conversation list

    async function operate(entry, op, title) {
      await api.post("/api/am/session", { account_id: account, session_id: entry.id, op, title: title || "" });
      notify(t("am.done." + op));
      if (op === "delete" && entry.id === session) go("allmedia/" + enc(account));
      else loadSessions();
    }

    function sessionActions(entry) {
      return [
        { label: t("am.rename"), run: () => textDialog({ title: t("am.rename"), label: t("am.newTitle"),
          value: entry.title || "", confirm: t("common.save"),
          run: async (title) => { await operate(entry, "rename", title); return true; } }) },
        { label: entry.pinned ? t("am.unpin") : t("am.pin"),
          run: () => operate(entry, entry.pinned ? "unpin" : "pin").catch(showError) },
        { label: t("am.markSeen"), disabled: entry.seen === true,
          run: () => operate(entry, "seen").catch(showError) },
        { label: t("am.stop"), disabled: entry.status !== "running",
          run: () => operate(entry, "cancel").catch(showError) },
        { label: t("am.delete"), danger: true, run: () => confirmDialog({
          title: t("am.delete"), text: t("am.deleteConfirm", { title: sessionTitle(entry) }),
          confirm: t("common.delete"), danger: true,
          run: async () => { await operate(entry, "delete"); return true; } }) },
      ];
    }

    function drawSessions() {
      list.replaceChildren(...sessions.map((entry) => {
        const open = h("a", { href: "#/allmedia/" + enc(account) + "/" + enc(entry.id),
          class: "am-session-link", "aria-current": entry.id === session ? "page" : null,
          text: sessionTitle(entry) });
        const more = h("button", { type: "button", class: "icon small", "aria-haspopup": "menu",
          "aria-expanded": "false", "aria-label": t("am.actions", { title: sessionTitle(entry) }) }, "⋯");
        more.addEventListener("click", () => openMenu(more, sessionActions(entry)));
        const marks = [entry.pinned ? t("am.pinned") : "", entry.seen === false ? t("am.unseen") : "",
          statusText(entry.status)].filter(Boolean).join(" · ");
        return h("li", { class: "am-session" + (entry.id === session ? " active" : "") +
          (entry.status === "running" ? " running" : "") },
        open, h("span", { class: "muted small-text", text: marks }), more);
      }));
      if (!sessions.length) list.replaceChildren(h("li", { class: "muted", text: t("am.noSessions") }));
    }

    async function loadSessions() {
      if (!account) return;
      const reply = await api.get("/api/am/sessions?account_id=" + enc(account));
      if (left) return;
      sessions = Array.isArray(reply.sessions) ? reply.sessions : [];
      drawSessions();
    }

    // ---------------------------------------------------------------- conversation view

    function toggleChosen(item, box) {
      if (box.checked) chosen.set(keyOf(item), item);
      else chosen.delete(keyOf(item));
      drawSelection();
    }

    async function useAsRef(item, button) {
      await act(button, async () => {
        const reply = await api.post("/api/am/localize", item);
        addRef(reply.path);
        notify(t("am.refAdded"));
      });
    }

    async function grabFrame(item, seconds) {
      const reply = await api.post("/api/am/frame", Object.assign({ t: seconds }, item));
      addRef(reply.path);
      notify(t("am.frameAdded", { name: fileName(reply.path) }));
    }

    function askFrame(item) {
      return textDialog({ title: t("am.grab"), label: t("am.grabAt"), value: "0", confirm: t("am.grabDo"),
        run: async (value) => {
          const seconds = Number(String(value).replace(",", "."));
          if (!Number.isFinite(seconds)) throw new Error(t("am.badSecond"));
          await grabFrame(item, seconds);
          return true;
        } });
    }

    function preview(item, video) {
      const useButton = h("button", { type: "button" }, t("am.useRef"));
      useButton.addEventListener("click", () => useAsRef(item, useButton));
      const actions = [useButton];
      if (video) {
        const here = h("button", { type: "button" }, t("am.grabHere"));
        here.addEventListener("click", () => act(here, () => {
          const player = here.closest("dialog").querySelector("video");
          return grabFrame(item, player ? player.currentTime : 0);
        }));
        actions.push(here);
      }
      openPreview({ title: item.label, src: mediaUrl(item), video, actions,
        details: [[t("am.path"), item.path]] });
    }

    function mediaTile(event) {
      const item = { account_id: account, path: event.path, size: event.bytes || 0, label: fileName(event.path) };
      const video = isVideoEvent(event);
      const box = h("input", { type: "checkbox", checked: chosen.has(keyOf(item)),
        "aria-label": t("am.choose", { name: item.label }) });
      box.addEventListener("change", () => toggleChosen(item, box));
      const picture = h("img", { class: "am-thumb", alt: "", loading: "lazy",
        src: video ? thumbUrl(item) : mediaUrl(item) });
      const open = h("button", { type: "button", class: "thumb-button" + (video ? " video" : ""),
        "aria-label": t("am.open", { name: item.label }) }, picture);
      picture.addEventListener("error", () => open.classList.add("no-thumb"));
      open.addEventListener("click", () => preview(item, video));
      const useButton = h("button", { type: "button", class: "small" }, t("am.useRef"));
      useButton.addEventListener("click", () => useAsRef(item, useButton));
      const tools = [useButton];
      if (video) {
        const grab = h("button", { type: "button", class: "small" }, t("am.grab"));
        grab.addEventListener("click", () => askFrame(item));
        tools.push(grab);
      }
      return h("figure", { class: "am-tile" }, open,
        h("figcaption", null, h("label", { class: "check" }, box, h("span", { text: item.label })),
          h("div", { class: "am-tile-tools" }, tools)));
    }

    function deleteTurn(messageId) {
      return confirmDialog({ title: t("am.deleteTurn"), text: t("am.deleteTurnConfirm"),
        confirm: t("common.delete"), danger: true,
        run: async () => {
          await api.post("/api/am/delete_turn", { account_id: account, message_id: messageId });
          notify(t("am.turnDeleted"));
          loadHistory();
          return true;
        } });
    }

    // One block per turn: the user's message, then what Muse answered with its files.
    function drawHistory(record) {
      const events = Array.isArray(record.events) ? record.events : [];
      const turns = [];
      for (const event of events) {
        let turn = turns[turns.length - 1];
        if (!turn || turn.id !== event.id) {
          turn = { id: event.id, events: [] };
          turns.push(turn);
        }
        turn.events.push(event);
      }
      const running = record.status === "running";
      const head = h("header", { class: "am-view-head" },
        h("h2", { text: sessionTitle(sessions.find((s) => s.id === session) || {}) }),
        h("span", { class: "am-state " + (running ? "running" : "idle"), role: "status" },
          running ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
          h("span", { text: statusText(record.status || "idle") })));
      const chrome = h("button", { type: "button" }, t("am.openChrome"));
      chrome.addEventListener("click", () => act(chrome, async () => {
        await api.post("/api/am/open_chrome", { account_id: account, session_id: session });
        notify(t("am.chromeOpened"));
      }));
      head.append(chrome);
      const blocks = turns.map((turn) => {
        const texts = turn.events.filter((e) => !isFileEvent(e) && e.text)
          .map((e) => h("p", { class: e.type === "user" ? "am-user" : "am-reply", text: e.text }));
        const files = turn.events.filter(isFileEvent).map(mediaTile);
        const remove = h("button", { type: "button", class: "small danger" }, t("am.deleteTurn"));
        remove.addEventListener("click", () => deleteTurn(turn.id));
        return h("article", { class: "am-turn" }, texts,
          files.length ? h("div", { class: "am-tiles" }, files) : null,
          turn.events[0].type === "user" ? h("div", { class: "row end" }, remove) : null);
      });
      convo.replaceChildren(head, blocks.length ? h("div", { class: "am-turns" }, blocks)
        : h("p", { class: "muted", text: t("am.empty") }));
      return running;
    }

    async function loadHistory() {
      clearTimeout(pollTimer);
      if (!account || !session) return;
      let running = false;
      try {
        const record = await api.get("/api/am/history?account_id=" + enc(account) +
          "&session_id=" + enc(session));
        if (left) return;
        running = drawHistory(record);
      } catch (error) {
        if (left) return;
        showError(error);
      }
      // While Muse answers, the conversation is read again until it is done.
      if (running) pollTimer = setTimeout(() => { loadHistory(); loadSessions().catch(() => {}); }, RUNNING_POLL_MS);
    }

    // ---------------------------------------------------------------- selection

    async function saveChosen(button) {
      await act(button, async () => {
        const reply = await api.post("/api/am/save", { items: Array.from(chosen.values()) });
        const openFolder = h("button", { type: "button" }, t("am.openFolder"));
        openFolder.addEventListener("click", () => act(openFolder, () => api.post("/api/open", { path: "All_Media" })));
        outcome.replaceChildren(h("p", { class: "strong", text: t("am.saved", { n: reply.saved.length }) }),
          h("ul", { class: "am-saved" }, reply.saved.map((rel) => h("li", { text: rel }))),
          h("p", null, h("span", { class: "muted", text: t("am.folder") + " " }), h("span", { class: "am-folder", text: reply.folder })),
          openFolder);
        notify(t("am.saved", { n: reply.saved.length }));
      });
    }

    function showMerge(record, out) {
      const progress = h("progress", { max: 100, value: record.progress || 0 });
      const line = record.state === "running" ? t("am.merging", { p: record.progress || 0 })
        : record.state === "done" ? t("am.merged", { out }) : t("am.mergeFailed", { error: record.error || "" });
      outcome.replaceChildren(h("p", { class: "am-merge " + record.state, text: line }), progress);
    }

    async function followChosenMerge(job, out) {
      let record;
      try {
        record = await followMerge(job, (each) => showMerge(each, out), () => left);
      } catch (error) {
        showError(error);
        return;
      }
      if (!record) return;
      if (record.state === "done") notify(t("am.merged", { out }));
      else notify(t("am.mergeFailed", { error: record.error || "" }), "error");
    }

    async function mergeChosen(button, name) {
      await act(button, async () => {
        const reply = await api.post("/api/am/merge", { items: Array.from(chosen.values()), name: name.value });
        followChosenMerge(reply.job, reply.out);
      });
    }

    const chosenTitle = h("h2");
    const chosenList = h("ul", { class: "am-chosen" });
    const save = h("button", { type: "button", class: "primary" }, t("am.save"));
    save.addEventListener("click", () => saveChosen(save));
    const mergeName = h("input", { type: "text", placeholder: t("am.mergeNameHint") });
    const merge = h("button", { type: "button" }, t("am.merge"));
    merge.addEventListener("click", () => mergeChosen(merge, mergeName));
    const clear = h("button", { type: "button" }, t("am.clear"));
    clear.addEventListener("click", () => {
      chosen.clear();
      view.querySelectorAll(".am-tile input[type=checkbox]").forEach((box) => { box.checked = false; });
      drawSelection();
    });
    selection.append(chosenTitle, chosenList,
      h("div", { class: "row" }, save, field(t("am.mergeName"), mergeName), merge, clear), outcome);

    function drawSelection() {
      chosenTitle.textContent = t("am.chosen", { n: chosen.size });
      chosenList.replaceChildren(...Array.from(chosen.values()).map((item) => h("li", { text: item.label })));
      save.disabled = !chosen.size;
      merge.disabled = chosen.size < 2;
      clear.disabled = !chosen.size;
    }

    // ---------------------------------------------------------------- layout

    fresh.addEventListener("click", () => go("allmedia/" + enc(account)));
    refresh.addEventListener("click", () => act(refresh, async () => { await loadSessions(); await loadHistory(); }));
    fresh.disabled = !account;
    refresh.disabled = !account;
    view.append(h("h1", { text: t("am.title") }), h("p", { class: "muted", text: t("am.intro") }),
      h("div", { class: "toolbar" }, field(t("am.account"), accountPick, "inline"), accountStatus, refresh, fresh),
      h("div", { class: "am-layout" },
        h("nav", { class: "panel am-list", "aria-label": t("am.sessions") }, h("h2", { text: t("am.sessions") }), list),
        h("div", { class: "am-main" }, session ? convo : h("p", { class: "muted", text: account ? t("am.pickChat") : t("am.pickFirst") }),
          account ? composer : null)),
      selection);
    drawSelection();
    loadAccounts().catch(showError);
    loadSessions().catch(showError);
    loadHistory();
    return { leave: () => { left = true; clearTimeout(pollTimer); } };
  },
};
