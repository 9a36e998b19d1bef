// The screens and the address: each screen is registered once; the address after "#/" picks
// the one shown, and the side bar lists those with an entry.
import { h } from "./dom.js";
import { t } from "./i18n.js";
import { closeMenu } from "./menu.js";

const screens = [];
let current = null; // { screen, params, instance }
// Focus moves to the new screen, except on the page's first one.
let routed = false;

// A screen: `nav` (its label key, when it has an entry in the side bar), `path` (the first
// part of its address), `match(parts)` (its parameters, or null), `render(view, params)`
// (gives an object that may have `update(change)` and `leave()`), and `navItems(route)`
// (entries under its own in the side bar), when it has them.
export function defineScreen(screen) {
  screens.push(screen);
}

// A screen at "#/<path>" alone, with its entry "nav.<path>" in the side bar.
export function screenAt(path, render) {
  return {
    nav: "nav." + path,
    path,
    match: (parts) => (parts[0] === path && parts.length === 1 ? {} : null),
    render,
  };
}

// The address after "#/", split into its decoded parts.
export function parseRoute() {
  return location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
}

export function go(path) {
  location.hash = "#/" + path;
}

// The parameters of the screen shown, or null before the first.
export function currentParams() {
  return current ? current.params : null;
}

export function renderNav() {
  const nav = document.getElementById("nav");
  const route = parseRoute();
  const links = screens.filter((screen) => screen.nav).map((screen) => {
    const active = current && current.screen.path === screen.path;
    const link = h("a", { href: "#/" + screen.path, class: "nav-link" + (active ? " active" : ""),
      "aria-current": active ? "page" : null }, t(screen.nav));
    const sub = screen.navItems ? screen.navItems(route) : null;
    return h("div", { class: "nav-group" }, link, sub);
  });
  nav.replaceChildren(...links);
}

// Shows the screen of the address; an address that no screen takes goes to the projects.
export function route() {
  const parts = parseRoute();
  for (const screen of screens) {
    const params = screen.match(parts);
    if (!params) continue;
    closeMenu();
    if (current && current.instance && current.instance.leave) current.instance.leave();
    const view = document.getElementById("view");
    view.replaceChildren();
    current = { screen, params, instance: null };
    current.instance = screen.render(view, params) || {};
    renderNav();
    if (routed) view.focus({ preventScroll: true });
    routed = true;
    return;
  }
  location.replace("#/projects");
}

// Tells the open screen what changed; `change.tasks` means task rows may have changed,
// `change.projects` that the list of projects was read again.
export function updateScreen(change) {
  if (current && current.instance && current.instance.update) current.instance.update(change);
}
