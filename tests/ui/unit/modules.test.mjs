// The page's files as the browser loads them: the one list names each file of the static folder,
// index.html loads listed files, each import names a listed module by its relative path and
// the names it takes are exported there, every module is reached from main.js, and a module
// does nothing on import (only main.js starts the page), so each loads here without a page.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { LISTED, STATIC, filesOnDisk, read } from "./static.mjs";

const MODULES = LISTED.filter((name) => name.endsWith(".js"));

// The static imports of a module: { from, names } with the specifier resolved to a name under
// the static folder; `names` are those taken from it ("default" for a default import).
function importsOf(name) {
  const found = [];
  for (const [, clause, specifier] of read(name).matchAll(/^import\s+([^"]*?)\s*(?:from\s*)?"([^"]+)";/gms)) {
    const names = [];
    const single = /^([\w$]+)\s*(?:,|$)/.exec(clause);
    if (single) names.push("default");
    const braces = /\{([^}]*)\}/.exec(clause);
    if (braces) {
      for (const part of braces[1].split(",").map((text) => text.trim()).filter(Boolean)) {
        names.push(part.split(/\s+as\s+/)[0]);
      }
    }
    const from = path.posix.normalize(path.posix.join(path.posix.dirname(name), specifier));
    found.push({ specifier, from, names });
  }
  return found;
}

test("the list names each file of the static folder once, and nothing else", () => {
  const onDisk = filesOnDisk().filter((name) => name !== "package.json").sort();
  assert.deepEqual([...LISTED].sort(), onDisk);
  assert.equal(new Set(LISTED).size, LISTED.length, "a name is listed twice");
});

test("the page loads listed files only", () => {
  const addresses = [...read("index.html").matchAll(/(?:src|href)="\/([^"?]+)/g)].map((match) => match[1]);
  assert.ok(addresses.includes("main.js") && addresses.includes("style.css"));
  assert.deepEqual(addresses.filter((name) => !LISTED.includes(name)), []);
  assert.match(read("index.html"), /<script type="module" src="\/main\.js\?v=__VER__"><\/script>/);
});

test("each import names a listed module by its relative path", () => {
  const bad = [];
  for (const name of MODULES) {
    for (const { specifier, from } of importsOf(name)) {
      if (!/^\.\.?\//.test(specifier) || !MODULES.includes(from)) bad.push(`${name}: ${specifier}`);
    }
  }
  assert.deepEqual(bad, []);
});

test("the names a module imports are exported by the module it names", async () => {
  const missing = [];
  for (const name of MODULES) {
    for (const { from, names } of importsOf(name)) {
      if (!MODULES.includes(from)) continue;
      const exported = await import(pathToFileURL(path.join(STATIC, from)).href);
      for (const wanted of names) if (!(wanted in exported)) missing.push(`${name}: ${wanted} from ${from}`);
    }
  }
  assert.deepEqual(missing, []);
});

test("every module is reached from main.js", () => {
  const reached = new Set(["main.js"]);
  const queue = ["main.js"];
  while (queue.length) {
    for (const { from } of importsOf(queue.shift())) {
      if (!reached.has(from)) {
        reached.add(from);
        queue.push(from);
      }
    }
  }
  assert.deepEqual(MODULES.filter((name) => !reached.has(name)), []);
});
