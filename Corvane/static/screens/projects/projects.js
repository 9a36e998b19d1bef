// The projects: their list, with the menu of each, and one entry per project in the side bar.
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { t } from "../../lib/i18n.js";
import { openMenu } from "../../lib/menu.js";
import { state } from "../../lib/state.js";
import { createProject, projectActions } from "./project-actions.js";

function render(view) {
  const body = h("tbody");
  const create = h("button", { type: "button", class: "primary", onclick: () => createProject() },
    t("projects.new"));
  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("projects.title") }), h("div", { class: "spacer" }), create),
    h("div", { class: "table-wrap" }, h("table", { class: "grid" },
      h("thead", null, h("tr", null,
        h("th", { scope: "col", text: t("projects.name") }),
        h("th", { scope: "col", class: "num", text: t("projects.count") }),
        h("th", { scope: "col", text: t("projects.createdAt") }),
        h("th", { scope: "col", class: "actions", text: t("table.actions") }))),
      body)));
  const fill = () => {
    body.replaceChildren(...state.projects.map((project) => {
      const more = h("button", { type: "button", class: "icon", "aria-haspopup": "menu",
        "aria-expanded": "false", "aria-label": t("projects.actionsFor", { name: project.name }) }, "⋯");
      more.addEventListener("click", () => openMenu(more, projectActions(project)));
      return h("tr", { dataset: { id: project.id } },
        h("td", null, h("a", { href: "#/projects/" + enc(project.id), text: project.name })),
        h("td", { class: "num", text: t("projects.tasks", { n: project.n }) }),
        h("td", { text: dateTime(project.created_at) }),
        h("td", { class: "actions" }, more));
    }));
  };
  fill();
  return { update: (change) => { if (change.projects) fill(); } };
}

export const projectsScreen = {
  nav: "nav.projects",
  path: "projects",
  match: (parts) => (parts[0] === "projects" && parts.length === 1 ? {} : null),
  navItems(route) {
    const open = route[0] === "projects" ? route[1] : null;
    return h("ul", { class: "nav-sub" }, state.projects.map((project) => h("li", null,
      h("a", { href: "#/projects/" + enc(project.id),
        class: "nav-link sub" + (project.id === open ? " active" : ""),
        "aria-current": project.id === open ? "page" : null, title: project.name }, project.name))));
  },
  render,
};
