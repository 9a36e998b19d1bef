// The guides: the maker's articles as cards of text (`title`, `desc`, `url`), the last list
// kept by the program shown with an offline marker when the list cannot be fetched, and each
// link opened in the user's own browser, outside the app window.

import { api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { t } from "../../lib/i18n.js";
import { act, notify } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";

const text = (value) => (typeof value === "string" ? value : "");

function openOutside(url, link) {
  return act(link, async () => {
    await api.post("/api/open-url", { url });
    notify(t("guides.opened"));
  });
}

function card(guide, index) {
  const title = text(guide.title) || t("guides.untitled");
  const url = text(guide.url);
  const titleId = "guide-" + index;
  const link = url ? h("a", { href: url, class: "guide-link", rel: "noreferrer",
    "aria-label": t("guides.openOf", { title }) }, t("guides.open")) : null;
  if (link) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openOutside(url, null);
    });
  }
  return h("article", { class: "guide-card", "aria-labelledby": titleId },
    h("h2", { id: titleId, text: title }),
    text(guide.desc) ? h("p", { class: "guide-desc", text: guide.desc }) : null,
    link);
}

function render(view) {
  const reload = h("button", { type: "button" }, t("guides.reload"));
  const offline = h("div", { class: "banner", role: "note", hidden: true, text: t("guides.offline") });
  const list = h("div", { class: "guide-list" });
  const empty = h("div", { class: "empty-state", hidden: true },
    h("p", { class: "strong", text: t("guides.emptyTitle") }),
    h("p", { class: "muted", text: t("guides.emptyText") }));
  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("guides.title") }), h("div", { class: "spacer" }), reload),
    offline, list, empty);

  const load = () => act(reload, async () => {
    const reply = await api.get("/api/guides");
    const guides = Array.isArray(reply.guides) ? reply.guides.filter((guide) => guide && typeof guide === "object") : [];
    offline.hidden = !reply.offline;
    list.replaceChildren(...guides.map(card));
    empty.hidden = guides.length > 0;
  });

  reload.addEventListener("click", load);
  load();
  return {};
}

export const guidesScreen = screenAt("guides", render);
