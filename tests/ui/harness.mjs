// The stage of an interface test: the packaged program in a temporary install folder on a
// free port, the Muse simulator beside it, and Debian's Chromium driven by Playwright. An
// account can be added, logged in to the simulator in its own browser profile.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests run through ctest)`);
  return value;
}

const PROGRAM = required("CORVANE_PACKAGED_PROGRAM");
// The same program with its dialogs answered from a file (dialog_program.cpp).
const DIALOG_PROGRAM = required("CORVANE_UI_PROGRAM");
const MUSE_SIM = required("CORVANE_MUSE_SIM");
const SOURCE = required("CORVANE_SOURCE_ROOT");
export const ARTIFACTS = required("CORVANE_UI_ARTIFACTS");
const CHROMIUM = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";
// The browser stand-in that the program starts for an account: Debian's Chromium, headless.
const BROWSER_BIN = path.join(SOURCE, "tests", "fixtures", "engine", "bin");

export const ACCOUNT_ID = "0a1b2c3d4e5f";
const SIM_ACCOUNT = "an";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, { timeout = 20000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let last;
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Lines a child writes, kept for the failure report.
function collect(child) {
  const lines = [];
  for (const stream of [child.stdout, child.stderr]) {
    if (!stream) continue;
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => lines.push(chunk));
  }
  return lines;
}

async function stopChild(child, signal = "SIGTERM", ms = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill(signal);
  const timer = sleep(ms).then(() => "late");
  if ((await Promise.race([exited, timer])) === "late") {
    child.kill("SIGKILL");
    await exited;
  }
}

// Processes whose command line names `folder`: browsers left by the program.
function killProcessesUnder(folder) {
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const line = fs.readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (line.includes(folder)) process.kill(Number(name), "SIGKILL");
    } catch {
      // Gone meanwhile.
    }
  }
}

// Stand-ins for the desktop's helpers: each call is recorded as one JSON line of its arguments.
function fakeDesktop(dir, log) {
  const bin = path.join(dir, "desktop-bin");
  fs.mkdirSync(bin);
  const script = `#!/usr/bin/env node
require("fs").appendFileSync(${JSON.stringify(log)},
  JSON.stringify([require("path").basename(process.argv[1]), ...process.argv.slice(2)]) + "\\n");
`;
  for (const name of ["xdg-open", "gdbus"]) fs.writeFileSync(path.join(bin, name), script, { mode: 0o755 });
  return bin;
}

function jsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

export class Stage {
  // `dialogs`: the program's file dialogs exist and answer what answerDialogs() says; without
  // it the program has none, as outside the app window.
  constructor(name, { dialogs = false } = {}) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `corvane-ui-${name}-`));
    this.install = path.join(this.dir, "install");
    fs.mkdirSync(this.install);
    fs.symlinkSync(dialogs ? DIALOG_PROGRAM : PROGRAM, path.join(this.install, "corvane"));
    this.dialogFile = dialogs ? path.join(this.dir, "dialogs.json") : null;
    this.desktopLog = path.join(this.dir, "desktop.log");
    this.desktopBin = fakeDesktop(this.dir, this.desktopLog);
    this.port = 0;
    this.program = null;
    this.programOutput = [];
    this.pageProblems = [];
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  }

  static async open(name, options) {
    const stage = new Stage(name, options);
    try {
      await stage.startSimulator();
      await stage.startProgram();
      await stage.startBrowser();
    } catch (error) {
      await stage.close();
      throw error;
    }
    return stage;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  get outputs() {
    return path.join(this.install, "outputs");
  }

  async startSimulator() {
    this.sim = spawn(MUSE_SIM, ["--state", path.join(this.dir, "muse-sim")],
      { stdio: ["ignore", "pipe", "pipe"] });
    const output = collect(this.sim);
    this.simUrl = await waitFor(() => {
      const found = /PIVRA_MUSE_URL=(\S+)/.exec(output.join(""));
      if (this.sim.exitCode !== null) throw new Error("muse-sim ended: " + output.join(""));
      return found && found[1];
    }, { timeout: 60000, what: "muse-sim" });
    // The control API answers on the loopback address whatever the host name.
    this.simControl = this.simUrl.replace(/\/\/[^:/]+/, "//127.0.0.1");
    await this.control("account", { name: SIM_ACCOUNT, run_seconds: 1 });
  }

  async control(op, body) {
    const response = await fetch(`${this.simControl}/_sim/${op}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}),
    });
    const data = await response.json();
    if (!response.ok) throw new Error(`sim ${op}: ${JSON.stringify(data)}`);
    return data;
  }

  async startProgram() {
    this.port = this.port || await freePort();
    this.program = spawn(path.join(this.install, "corvane"), ["--server"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        ...process.env,
        CORVANE_PORT: String(this.port),
        PIVRA_MUSE_URL: this.simUrl,
        XDG_CONFIG_HOME: path.join(this.dir, "config"),
        PATH: `${this.desktopBin}:${BROWSER_BIN}:${process.env.PATH}`,
        ...(this.dialogFile ? { CORVANE_UI_DIALOGS: this.dialogFile } : {}),
      },
    });
    this.programOutput = collect(this.program);
    await waitFor(async () => {
      if (this.program.exitCode !== null) throw new Error("corvane ended: " + this.programOutput.join(""));
      return (await fetch(`${this.base}/api/status`)).ok;
    }, { timeout: 20000, what: "the program" });
  }

  // Ends the program at once; the page loses its connection.
  async killProgram() {
    await stopChild(this.program, "SIGKILL");
    this.program = null;
  }

  async startBrowser() {
    const args = ["--disable-background-networking"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    this.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
    this.context = await this.browser.newContext({ viewport: { width: 1440, height: 900 } });
    this.page = await this.context.newPage();
    this.page.on("pageerror", (error) => this.pageProblems.push(String(error)));
    // A broken content policy shows here, not as a failure of anything the test does.
    this.page.on("console", (message) => {
      if (message.type() === "error" && /Content Security Policy|Uncaught/.test(message.text())) {
        this.pageProblems.push(message.text());
      }
    });
  }

  // The page at `hash`, once its first status answer is in; the first-run tour is closed.
  async openPage(hash = "") {
    await this.page.goto(`${this.base}/${hash}`);
    await this.page.locator("#splash").waitFor({ state: "detached" });
    await this.skipTour();
  }

  async skipTour() {
    await this.page.locator("body[data-started]").waitFor({ state: "attached" });
    const tour = this.page.locator("dialog.tour");
    if (!(await tour.count())) return;
    await tour.getByRole("button", { name: /Bỏ qua|Skip/ }).click();
    await tour.waitFor({ state: "detached" });
  }

  // What the next file dialogs answer: {files: [paths], folder: path, save: path}; a
  // missing answer cancels.
  answerDialogs(answers) {
    fs.writeFileSync(this.dialogFile, JSON.stringify(answers));
  }

  // The dialogs opened so far: {hook: "files", video} | {hook: "folder"} | {hook: "save", name}.
  dialogCalls() {
    return jsonLines(this.dialogFile + ".calls");
  }

  // The desktop helpers run so far, each as its argument list, the helper's name first.
  desktopCalls() {
    return jsonLines(this.desktopLog);
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
  }

  async api(method, target, body) {
    const response = await fetch(this.base + target, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json().catch(() => null);
    return { status: response.status, data };
  }

  async newProject(name) {
    const reply = await this.api("POST", "/api/projects", { name });
    assert.equal(reply.status, 200);
    return reply.data.id;
  }

  async tasks(pid) {
    return (await this.api("GET", `/api/tasks?project_id=${encodeURIComponent(pid)}`)).data.tasks;
  }

  // A Muse account logged in to the simulator in its own browser profile, as a user leaves it
  // after logging in by hand.
  async addAccount(name = "Ánh") {
    const { value } = await this.control("sign-in", { account: SIM_ACCOUNT });
    const profile = path.join(this.install, "data", "chrome", ACCOUNT_ID);
    const args = ["--disable-background-networking", "--no-first-run"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    const context = await chromium.launchPersistentContext(profile,
      { executablePath: CHROMIUM, headless: true, args });
    await context.addCookies([{ name: "muse_sid", value, url: this.simUrl + "/", httpOnly: true,
      expires: Math.floor(Date.now() / 1000) + 30 * 86400 }]);
    await context.close();
    const db = path.join(this.install, "data", "studio.db");
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", db,
      `INSERT INTO accounts(id, seq, name, created_at) VALUES('${ACCOUNT_ID}', 1, '${name}', 1.0)`]);
  }

  // Fails when the page broke its content policy or threw.
  assertPageClean() {
    assert.deepEqual(this.pageProblems, [], "the page reported problems");
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    await stopChild(this.program);
    await stopChild(this.sim);
    killProcessesUnder(this.install);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The newest notice of the page with this text (a string is a part of the text).
export function toast(page, text) {
  return page.locator(".toast", { hasText: text }).last();
}
