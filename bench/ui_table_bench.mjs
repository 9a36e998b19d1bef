// The task table at 10,000 tasks against 100, in one run: time from opening the project to
// a usable table (the rows in view drawn and painted) and to the whole list in the page, the
// page's memory, and how often an idle page
// re-reads the rows. Headless Debian Chromium through Playwright (tests/ui's package).
//
//   node bench/ui_table_bench.mjs build/tests/api/corvane_packaged [runs, 20 by default]
import { execFileSync } from "node:child_process";
import path from "node:path";
import { launchChromium, median, newPage, percentile, sleep, startProgram } from "./ui_program.mjs";

const program = process.argv[2] || "build/tests/api/corvane_packaged";
const runs = Number(process.argv[3] || 20);
const sizes = [100, 10000];

async function call(base, method, target, body) {
  const response = await fetch(base + target, {
    method, headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!response.ok) throw new Error(`${method} ${target}: ${response.status}`);
  return response.json();
}

const { dir, base, stop } = await startProgram(program);
let browser;
try {
  // Rows as a working project has them: 80-character prompts, most done with one output.
  const projects = {};
  for (const size of sizes) {
    const name = `Bench ${size}`;
    const { id } = await call(base, "POST", "/api/projects", { name });
    const prompts = Array.from({ length: size },
      (_, i) => `Cảnh ${i + 1}: một chú mèo đi dạo trên bãi biển lúc hoàng hôn, ánh sáng vàng, máy quay chậm`);
    // The program takes at most 1000 prompts a request.
    for (let at = 0; at < size; at += 1000) {
      await call(base, "POST", "/api/tasks", { project_id: id, kind: "image", prompts: prompts.slice(at, at + 1000), run: false });
    }
    projects[size] = id;
  }
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(dir, "data", "studio.db"),
    "UPDATE tasks SET status='done', progress=100, attempts=1, message='Xong', " +
    "outputs='[\"Bench/Bench_' || printf('%03d', seq) || '.png\"]' WHERE seq % 10 != 0"]);

  browser = await launchChromium();
  const { context, page } = await newPage(browser);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(base + "/#/projects");
  await page.locator("#splash").waitFor({ state: "detached" });

  // Opens the project from the list; gives the time to its rows in the page and painted.
  const open = (pid) => page.evaluate(async (id) => {
    location.hash = "#/projects";
    await new Promise((resolve) => setTimeout(resolve, 50));
    performance.clearMarks("corvane:tasks-ready");
    performance.clearMarks("corvane:tasks-complete");
    const marked = (name) => new Promise((resolve) => {
      const observer = new PerformanceObserver((list) => {
        if (list.getEntriesByName(name).length) { observer.disconnect(); resolve(); }
      });
      observer.observe({ type: "mark" });
    });
    // Checked every frame: an observer hears of a mark only once the page is idle, which is
    // after the whole list while it is still being read.
    const paintedAfter = (name) => new Promise((resolve) => {
      const frame = () => {
        if (performance.getEntriesByName(name).length) setTimeout(() => resolve(performance.now()), 0);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const complete = marked("corvane:tasks-complete");
    const start = performance.now();
    location.hash = "#/projects/" + id;
    const painted = (await paintedAfter("corvane:tasks-ready")) - start;
    const drawn = performance.getEntriesByName("corvane:tasks-ready")[0].startTime - start;
    await complete;
    const whole = performance.getEntriesByName("corvane:tasks-complete")[0].startTime - start;
    const fetched = performance.getEntriesByType("resource")
      .filter((entry) => entry.name.includes("/api/tasks?project_id=" + id) && entry.startTime >= start);
    performance.clearResourceTimings();
    return { drawn, painted, whole, rows: document.querySelectorAll(".task-row").length,
      request: fetched.length ? fetched[0].responseEnd - fetched[0].startTime : NaN };
  }, pid);

  const metrics = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics: list } = await cdp.send("Performance.getMetrics");
    const value = (name) => list.find((m) => m.name === name).value;
    return { used: value("JSHeapUsedSize") / 1048576, total: value("JSHeapTotalSize") / 1048576, nodes: value("Nodes") };
  };

  const rows = [];
  for (const size of sizes) {
    await open(projects[size]); // warm-up
    const painted = [];
    const drawn = [];
    const requests = [];
    const wholes = [];
    let drawnRows = 0;
    for (let i = 0; i < runs; i++) {
      const result = await open(projects[size]);
      painted.push(result.painted);
      drawn.push(result.drawn);
      requests.push(result.request);
      wholes.push(result.whole);
      drawnRows = result.rows;
    }
    const memory = await metrics();
    // An idle page: count the row lists read over 10 s of polling.
    let fetches = 0;
    const count = (request) => { if (request.url().includes("/api/tasks?")) fetches += 1; };
    page.on("request", count);
    await sleep(10000);
    page.off("request", count);
    rows.push({ size, request: median(requests), requestP95: percentile(requests, 0.95), drawn: median(drawn),
      painted: median(painted), p95: percentile(painted, 0.95), max: Math.max(...painted), whole: median(wholes),
      drawnRows, ...memory, fetches });
  }

  console.log(`| tasks | the list's request (median / p95) | rows drawn (median) | usable and painted (median / p95 / max of ${runs}) | whole list in the page (median) | rows in the page | JS heap used / total | DOM nodes | row lists read in 10 s idle |`);
  console.log("|---|---|---|---|---|---|---|---|---|");
  for (const r of rows) {
    console.log(`| ${r.size} | ${r.request.toFixed(0)} / ${r.requestP95.toFixed(0)} ms | ${r.drawn.toFixed(0)} ms | ${r.painted.toFixed(0)} / ${r.p95.toFixed(0)} / ${r.max.toFixed(0)} ms | ${r.whole.toFixed(0)} ms | ${r.drawnRows} | ` +
      `${r.used.toFixed(1)} / ${r.total.toFixed(1)} MB | ${r.nodes} | ${r.fetches} |`);
  }
} finally {
  if (browser) await browser.close();
  await stop();
}
