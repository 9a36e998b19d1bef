// The interface's texts: both languages have the same keys and the same placeholders in each
// text, and every key that the page names as it is exists.
import assert from "node:assert/strict";
import { test } from "node:test";
import en from "../../../Corvane/static/i18n/en.js";
import vi from "../../../Corvane/static/i18n/vi.js";
import { PLACEHOLDER } from "../../../Corvane/static/lib/i18n.js";
import { LISTED, read } from "./static.mjs";

const placeholders = (text) => [...text.matchAll(PLACEHOLDER)].map((match) => match[1]).sort();

test("both languages have the same keys", () => {
  assert.deepEqual(Object.keys(en).filter((key) => !(key in vi)), [], "only in English");
  assert.deepEqual(Object.keys(vi).filter((key) => !(key in en)), [], "only in Vietnamese");
});

test("each text has the same placeholders in both languages", () => {
  const differ = Object.keys(vi).filter((key) => key in en)
    .filter((key) => placeholders(vi[key]).join() !== placeholders(en[key]).join())
    .map((key) => `${key}: ${vi[key]} | ${en[key]}`);
  assert.deepEqual(differ, []);
});

test("every text is a text", () => {
  for (const [lang, table] of [["vi", vi], ["en", en]]) {
    const bad = Object.entries(table).filter(([, text]) => typeof text !== "string" || text === "");
    assert.deepEqual(bad, [], lang);
  }
});

test("the keys that the page names as they are exist", () => {
  const named = [];
  for (const name of LISTED.filter((file) => file.endsWith(".js"))) {
    for (const match of read(name).matchAll(/\bt\(\s*"([^"]+)"\s*[,)]/g)) named.push([name, match[1]]);
  }
  for (const match of read("index.html").matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g)) {
    named.push(["index.html", match[1]]);
  }
  assert.ok(named.length > 400, "the scan finds the page's keys");
  assert.deepEqual(named.filter(([, key]) => !(key in vi)), []);
});
