// The library at 5,000 outputs: time from opening the library screen to its first screen of
// thumbnails loaded, with the program's thumbnail cache warm. Each run opens the screen in a
// fresh browser context (nothing in the browser's cache) and once more in the same context
// (the thumbnails in the browser's cache). Headless Debian Chromium through Playwright
// (tests/ui's package), against the packaged program.
//
//   node bench/ui_library_bench.mjs build/tests/api/corvane_packaged [runs]
import fs from "node:fs";
import path from "node:path";
import { fillLibrary, makeClip, makePicture } from "../tests/ui/media.mjs";
import { launchChromium, median, newPage, startProgram } from "./ui_program.mjs";

const program = process.argv[2] || "build/tests/api/corvane_packaged";
const runs = Number(process.argv[3] || 7);
const COUNT = 5000;
// One task in ten is a video, as in a working library.
const VIDEO_EVERY = 10;

const { dir, base, stop } = await startProgram(program);
let browser;
try {
  // Every output a file of its own (hard links of one picture and one clip).
  const picture = makePicture(path.join(dir, "picture.png"), { width: 720, height: 1280 });
  const clip = makeClip(path.join(dir, "clip.mp4"), { width: 720, height: 1280 });
  await fillLibrary({
    base, install: dir, name: "Bench",
    files: Array.from({ length: COUNT }, (_, i) => `Bench/out_${i + 1}.${(i + 1) % VIDEO_EVERY ? "png" : "mp4"}`),
    kind: (file) => (file.endsWith(".mp4") ? "video" : "image"),
    make: (full) => fs.linkSync(full.endsWith(".mp4") ? clip : picture, full),
  });

  browser = await launchChromium();

  // Opens the library from the project list; gives the time until every thumbnail drawn in
  // the grid has loaded, the list's request time and the number of thumbnails.
  const open = (page) => page.evaluate(async () => {
    location.hash = "#/projects";
    await new Promise((resolve) => setTimeout(resolve, 50));
    performance.clearResourceTimings();
    const start = performance.now();
    location.hash = "#/library";
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const images = [...document.querySelectorAll(".tile-thumb")];
      if (images.length && images.every((image) => image.complete && image.naturalWidth > 0)) {
        const loaded = performance.now() - start;
        const list = performance.getEntriesByType("resource").find((entry) => entry.name.includes("/api/library"));
        return { loaded, request: list ? list.responseEnd - list.startTime : NaN, thumbs: images.length };
      }
      if (performance.now() - start > 60000) throw new Error("thumbnails not loaded in 60 s");
    }
  });

  const projectList = async () => {
    const opened = await newPage(browser);
    await opened.page.goto(base + "/#/projects");
    await opened.page.locator("#splash").waitFor({ state: "detached" });
    return opened;
  };

  // Warm-up: the program makes the thumbnails of the first screen and keeps them.
  const warm = await projectList();
  await open(warm.page);
  await warm.context.close();

  const cold = [];
  const cached = [];
  const requests = [];
  let thumbs = 0;
  for (let i = 0; i < runs; i++) {
    const { context, page } = await projectList();
    const first = await open(page);
    cold.push(first.loaded);
    requests.push(first.request);
    thumbs = first.thumbs;
    cached.push((await open(page)).loaded);
    await context.close();
  }

  console.log(`| outputs | the list's request (median) | first screen of thumbnails, browser cache empty (median / max of ${runs}) | the same, thumbnails in the browser's cache (median) | thumbnails on the first screen |`);
  console.log("|---|---|---|---|---|");
  console.log(`| ${COUNT} | ${median(requests).toFixed(0)} ms | ${median(cold).toFixed(0)} / ${Math.max(...cold).toFixed(0)} ms | ` +
    `${median(cached).toFixed(0)} ms | ${thumbs} |`);
} finally {
  if (browser) await browser.close();
  await stop();
}
