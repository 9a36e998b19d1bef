// The app window's native dialogs from the page: the reference pickers of the prompt editor
// (files, a folder, videos) with the thumbnails and previews of what was chosen; and, where no
// window is there, the fallbacks: the upload for the pickers and a download link for save-as.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";
import { fillLibrary, makeClip, makePicture } from "./media.mjs";

const picker = (page, legend) =>
  page.locator("form.editor fieldset", { has: page.locator("legend", { hasText: legend }) });

const chipNames = (fieldset) => fieldset.locator(".ref-chip .ref-name").allTextContents();

// Every thumbnail of the chosen files has loaded as a picture.
const thumbsLoaded = (fieldset) => fieldset.locator(".ref-chip img").evaluateAll((images) =>
  images.length > 0 && images.every((image) => image.complete && image.naturalWidth > 0));

describe("pickers in the app window", () => {
  let stage;
  let page;
  let pid;
  let files;

  before(async () => {
    stage = await Stage.open("pickers", { dialogs: true });
    page = stage.page;
    files = path.join(stage.dir, "chọn");
    fs.mkdirSync(path.join(files, "thư mục"), { recursive: true });
    for (const [name, hue] of [["a.png", 0], ["b.png", 120]]) makePicture(path.join(files, name), { hue });
    for (const [name, hue] of [["img10.png", 200], ["img2.png", 300]]) {
      makePicture(path.join(files, "thư mục", name), { hue });
    }
    fs.writeFileSync(path.join(files, "thư mục", "ghi chú.txt"), "x");
    fs.writeFileSync(path.join(files, "ghi chú.txt"), "x");
    makeClip(path.join(files, "clip.mp4"));
    pid = await stage.newProject("Chọn file");
    await stage.openPage(`#/projects/${pid}`);
  });

  after(async () => {
    if (stage) await stage.close();
  });

  it("adds the files and the folder's images chosen in the dialogs, with their thumbnails", async () => {
    const refs = picker(page, "Ảnh tham chiếu");
    stage.answerDialogs({ files: [path.join(files, "b.png"), path.join(files, "a.png")] });
    await refs.getByRole("button", { name: "Thêm file…" }).click();
    await waitFor(async () => (await chipNames(refs)).length === 2, { what: "two chips" });
    stage.answerDialogs({ folder: path.join(files, "thư mục") });
    await refs.getByRole("button", { name: "Thêm thư mục…" }).click();
    await waitFor(async () => (await chipNames(refs)).length === 4, { what: "four chips" });
    assert.deepEqual(await chipNames(refs), ["b.png", "a.png", "img2.png", "img10.png"]);
    await waitFor(() => thumbsLoaded(refs), { what: "the thumbnails" });
    assert.deepEqual(stage.dialogCalls(), [{ hook: "files", video: false }, { hook: "folder" }]);
    await stage.shot("pickers-images");

    // A cancelled dialog adds nothing and does not offer the upload.
    stage.answerDialogs({});
    let chooser = false;
    const onChooser = () => { chooser = true; };
    page.on("filechooser", onChooser);
    await refs.getByRole("button", { name: "Thêm file…" }).click();
    await waitFor(() => stage.dialogCalls().length === 3, { what: "the third dialog" });
    await refs.getByRole("button", { name: "Thêm file…", disabled: false }).waitFor();
    assert.equal(await refs.locator(".ref-chip").count(), 4);
    assert.equal(chooser, false);
    page.off("filechooser", onChooser);

    // One picture for each prompt, in the order chosen.
    await page.locator("form.editor").getByLabel("Prompt", { exact: true }).fill("Một\nHai\nBa\nBốn");
    await page.locator("form.editor").getByLabel("Chạy ngay").uncheck();
    await page.locator("form.editor").getByRole("button", { name: "Tạo tác vụ" }).click();
    await toast(page, "Đã thêm 4 tác vụ.").waitFor();
    const tasks = await stage.tasks(pid);
    assert.deepEqual(tasks.map((task) => task.refs.map((ref) => ref.path)), [
      [path.join(files, "b.png")], [path.join(files, "a.png")],
      [path.join(files, "thư mục", "img2.png")], [path.join(files, "thư mục", "img10.png")]]);
  });

  it("opens a chosen picture large", async () => {
    const refs = picker(page, "Ảnh tham chiếu");
    await refs.getByRole("button", { name: "Xem a.png" }).click();
    const viewer = page.locator("dialog.viewer");
    await viewer.waitFor();
    const size = await viewer.locator("img.preview-media").evaluate((image) => new Promise((resolve) => {
      const done = () => resolve([image.naturalWidth, image.naturalHeight]);
      if (image.complete) done(); else image.addEventListener("load", done, { once: true });
    }));
    assert.deepEqual(size, [240, 320]);
    assert.match(await viewer.locator(".details").textContent(), /Đường dẫn.*a\.png/);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    while (await refs.locator(".ref-chip").count()) await refs.locator(".ref-chip .ref-remove").first().click();
  });

  it("keeps only the videos chosen for a remix, and previews them", async () => {
    await page.locator("form.editor").getByLabel("Loại", { exact: true }).selectOption("remix");
    const videos = picker(page, "Video tham chiếu");
    stage.answerDialogs({ files: [path.join(files, "ghi chú.txt"), path.join(files, "clip.mp4")] });
    await videos.getByRole("button", { name: "Thêm file…" }).click();
    await waitFor(async () => (await chipNames(videos)).length === 1, { what: "the video chip" });
    assert.deepEqual(await chipNames(videos), ["clip.mp4"]);
    assert.deepEqual(stage.dialogCalls().at(-1), { hook: "files", video: true });
    // The video's thumbnail is one of its frames.
    await waitFor(() => thumbsLoaded(videos), { what: "the video's frame" });

    await videos.getByRole("button", { name: "Xem clip.mp4" }).click();
    const viewer = page.locator("dialog.viewer");
    await viewer.waitFor();
    const video = await viewer.locator("video").evaluate(async (node) => {
      node.muted = true;
      await node.play();
      node.pause();
      return { src: new URL(node.currentSrc).pathname, duration: node.duration };
    });
    assert.equal(video.src, "/api/local-video");
    assert.ok(Math.abs(video.duration - 4) < 0.2, JSON.stringify(video));
    await stage.shot("pickers-video-preview");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    stage.assertPageClean();
  });
});

describe("without the app window", () => {
  let stage;
  let page;
  let pid;
  let picture;

  before(async () => {
    stage = await Stage.open("no-window");
    page = stage.page;
    picture = makePicture(path.join(stage.dir, "tải lên.png"), { hue: 60 });
    await fillLibrary({
      base: stage.base, install: stage.install, name: "Tải về", files: ["Tai_ve/ket_qua.png"],
      make: (full) => makePicture(full, { hue: 30 }),
    });
    pid = await stage.newProject("Không cửa sổ");
    await stage.openPage(`#/projects/${pid}`);
  });

  after(async () => {
    if (stage) await stage.close();
  });

  it("uploads the files chosen in the page when the picker has no dialog", async () => {
    const refs = picker(page, "Ảnh tham chiếu");
    const chooser = page.waitForEvent("filechooser");
    await refs.getByRole("button", { name: "Thêm thư mục…" }).click();
    await (await chooser).setFiles(picture);
    await refs.locator(".ref-chip .ref-name").first().waitFor();
    const [name] = await chipNames(refs);
    assert.match(name, /^[0-9a-f]{12}\.png$/);
    const stored = path.join(stage.install, "data", "refs", name);
    assert.deepEqual(fs.readFileSync(stored), fs.readFileSync(picture));
    await waitFor(() => thumbsLoaded(refs), { what: "the uploaded file's thumbnail" });
  });

  it("offers a download link where save-as has no dialog", async () => {
    await page.goto(`${stage.base}/#/library`);
    await page.getByRole("button", { name: "Xem ket_qua.png" }).click();
    const viewer = page.locator("dialog.viewer");
    await viewer.getByRole("button", { name: "Tải xuống…" }).click();
    const link = viewer.getByRole("link", { name: "tải file về máy" });
    await link.waitFor();
    assert.equal(await page.locator(".toast.error").count(), 0);
    await stage.shot("library-download-fallback");
    const download = page.waitForEvent("download");
    await link.click();
    const saved = await (await download).path();
    assert.equal((await download).suggestedFilename(), "ket_qua.png");
    assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(stage.outputs, "Tai_ve", "ket_qua.png")));
    stage.assertPageClean();
  });
});
