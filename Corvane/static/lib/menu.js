// A menu of actions under its button; one is open at a time.
import { h } from "./dom.js";

let openMenuClose = null;

// Closes the open menu, if any, without moving the focus.
export function closeMenu() {
  if (openMenuClose) openMenuClose();
}

// Arrows move, Escape closes the menu and gives the focus back to its button.
export function openMenu(anchor, items) {
  closeMenu();
  const buttons = items.map((item) => h("button", {
    type: "button", role: "menuitem", class: item.danger ? "danger" : "",
    disabled: item.disabled,
  }, item.label));
  const menu = h("div", { class: "menu", role: "menu" }, buttons);
  const close = (refocus) => {
    menu.remove();
    anchor.setAttribute("aria-expanded", "false");
    document.removeEventListener("pointerdown", outside, true);
    openMenuClose = null;
    if (refocus) anchor.focus();
  };
  const outside = (event) => { if (!menu.contains(event.target) && event.target !== anchor) close(false); };
  buttons.forEach((button, index) => button.addEventListener("click", () => {
    close(true);
    items[index].run();
  }));
  menu.addEventListener("keydown", (event) => {
    const enabled = buttons.filter((button) => !button.disabled);
    const at = enabled.indexOf(document.activeElement);
    if (event.key === "ArrowDown") enabled[(at + 1) % enabled.length].focus();
    else if (event.key === "ArrowUp") enabled[(at - 1 + enabled.length) % enabled.length].focus();
    else if (event.key === "Escape") close(true);
    else if (event.key === "Tab") close(false);
    else return;
    event.preventDefault();
  });
  document.body.append(menu);
  const box = anchor.getBoundingClientRect();
  const height = menu.offsetHeight;
  const below = box.bottom + height < window.innerHeight;
  menu.style.top = (below ? box.bottom + 2 : Math.max(4, box.top - height - 2)) + "px";
  menu.style.left = Math.max(4, Math.min(box.right - menu.offsetWidth, window.innerWidth - menu.offsetWidth - 4)) + "px";
  anchor.setAttribute("aria-expanded", "true");
  document.addEventListener("pointerdown", outside, true);
  openMenuClose = () => close(false);
  const first = buttons.find((button) => !button.disabled);
  if (first) first.focus();
}
