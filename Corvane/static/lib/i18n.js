// The page's language and its texts: `t` gives a text in the language of the page's root
// element (written in by the program), Vietnamese unless it is "en".
import vi from "../i18n/vi.js";
import en from "../i18n/en.js";

const TEXTS = { vi, en };

// A placeholder in a text, "{name}", filled from the parameters of `t`.
export const PLACEHOLDER = /\{(\w+)\}/g;

export function currentLang() {
  const lang = document.documentElement.lang;
  return TEXTS[lang] ? lang : "vi";
}

// The locale of dates and times in the page's language.
export function locale() {
  return currentLang() === "en" ? "en-GB" : "vi-VN";
}

// `text` with each "{name}" filled from `params`; one without a value stays as it is.
export function fill(text, params) {
  return text.replace(PLACEHOLDER, (whole, name) =>
    params && name in params ? String(params[name]) : whole);
}

// The text of `key` in the page's language (the Vietnamese one where it has none), filled.
export function t(key, params) {
  const table = TEXTS[currentLang()];
  return fill(key in table ? table[key] : TEXTS.vi[key] || key, params);
}

// Fills the texts of the page's own markup: data-i18n for the text, data-i18n-aria-label,
// data-i18n-title and data-i18n-placeholder for those attributes.
export function apply(root) {
  const scope = root || document;
  for (const el of scope.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  for (const [data, attribute] of [["i18nAriaLabel", "aria-label"], ["i18nTitle", "title"],
    ["i18nPlaceholder", "placeholder"]]) {
    const selector = "[data-" + data.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()) + "]";
    for (const el of scope.querySelectorAll(selector)) el.setAttribute(attribute, t(el.dataset[data]));
  }
}
