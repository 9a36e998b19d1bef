// What the interface benchmarks share: the packaged program served from a temporary install
// on a free port, headless Debian Chromium through Playwright (tests/ui's package), and the
// median of a set of figures.
import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const require = createRequire(new URL("../tests/ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The value below which the share `p` (0 to 1) of the figures lie, the nearest one taken.
export function percentile(values, p) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

export function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `program --server` in a temporary install folder (`dir`), once it answers at `base`;
// `stop()` ends it and removes the folder.
export async function startProgram(program) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-ui-bench-"));
  fs.symlinkSync(path.resolve(program), path.join(dir, "corvane"));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const server = spawn(path.join(dir, "corvane"), ["--server"], {
    stdio: "ignore", env: { ...process.env, CORVANE_PORT: String(port), XDG_CONFIG_HOME: path.join(dir, "config") },
  });
  const stop = async () => {
    server.kill("SIGTERM");
    await sleep(500);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (let i = 0; ; i++) {
      try { if ((await fetch(base + "/api/status")).ok) break; } catch (error) { if (i > 200) throw error; }
      await sleep(50);
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return { dir, base, stop };
}

export function launchChromium() {
  const args = ["--disable-background-networking"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
}

// A browser page past the first-run tour, at 1440 by 900.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript(() => localStorage.setItem("corvane.tour_done", "1"));
  return { context, page: await context.newPage() };
}
