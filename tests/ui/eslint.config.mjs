// ESLint for the page's scripts (Corvane/static: ES modules in the browser, with no build step)
// and the interface tests (Node). Run from the repository's root with this file named:
//   tests/ui/node_modules/.bin/eslint -c tests/ui/eslint.config.mjs Corvane/static tests/ui
// scripts/test does.
import js from "@eslint/js";
import globals from "globals";

// Properties of the window that read like names of the code's own ("status", "name", "open"):
// a name of ours that is missing must not silently take one of them.
const CONFUSING_GLOBALS = ["addEventListener", "blur", "close", "closed", "confirm", "event",
  "external", "find", "focus", "frames", "history", "innerHeight", "innerWidth", "length", "name",
  "open", "opener", "parent", "print", "removeEventListener", "screen", "scroll", "self", "status",
  "stop", "top"];

export default [
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "no-duplicate-imports": "error",
    },
  },
  {
    files: ["Corvane/static/**/*.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
    rules: {
      // The browser loads exactly the address written: a path relative to the module, with its
      // file name whole.
      "no-restricted-imports": ["error", { patterns: [{
        regex: "^(?!\\.\\.?/).*|^(?!.*\\.js$)",
        message: "Import a module by its relative path with \".js\".",
      }] }],
      "no-restricted-globals": ["error", ...CONFUSING_GLOBALS],
      // Modules share what they export, never through the window.
      "no-restricted-syntax": ["error", {
        selector: "AssignmentExpression > MemberExpression.left[object.name='window']",
        message: "Export it from a module instead.",
      }],
    },
  },
  {
    files: ["tests/ui/**/*.mjs"],
    // Code handed to page.evaluate runs in the page.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
