// The small parts of forms: a labelled control, a check box, a choice list.
import { h } from "./dom.js";

let fieldCount = 0;

// A control under its label; the label names the control alone.
export function field(label, control, extra) {
  if (!control.id) control.id = "field-" + (++fieldCount);
  return h("div", { class: "field" + (extra ? " " + extra : "") },
    h("label", { for: control.id, text: label }), control);
}

export function check(label, checked) {
  const input = h("input", { type: "checkbox", checked: Boolean(checked) });
  return { input, node: h("label", { class: "check" }, input, h("span", { text: label })) };
}

// `options` as [value, text].
export function select(options, value, label) {
  return h("select", { "aria-label": label || null },
    options.map(([key, text]) => h("option", { value: key, selected: key === value }, text)));
}
