// The page's pure helpers: file names and project folders, the refusal texts of the local API,
// text placeholders, prompt splitting, the first rows of a long task list, range selection
// and the job follower.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ApiError, describeDetail } from "../../../Corvane/static/lib/api.js";
import { fileName, isVideo, slug, thumbUrl } from "../../../Corvane/static/lib/files.js";
import { fill } from "../../../Corvane/static/lib/i18n.js";
import { follow, jobRunning } from "../../../Corvane/static/lib/jobs.js";
import { selectByClick } from "../../../Corvane/static/lib/selection.js";
import { splitPrompts } from "../../../Corvane/static/screens/projects/editor.js";
import { firstRows } from "../../../Corvane/static/screens/projects/first-rows.js";

describe("files", () => {
  test("names, kinds and thumbnail addresses", () => {
    for (const [path, name, video] of [
      ["Du_an/0001.png", "0001.png", false],
      ["C:\\Users\\an\\clip.MP4", "clip.MP4", true],
      ["/home/an/b.webm", "b.webm", true],
      ["mp4", "mp4", false],
    ]) {
      assert.equal(fileName(path), name, path);
      assert.equal(isVideo(path), video, path);
    }
    assert.equal(thumbUrl("Dự án/a #1.png", 96), "/thumb/D%E1%BB%B1%20%C3%A1n/a%20%231.png?w=96");
  });

  test("a project's folder name, as the program makes it", () => {
    for (const [name, folder] of [
      ["Dự án đầu tiên", "Du_an_dau_tien"],
      ["ĐÊM HỘI", "DEM_HOI"],
      ["  a / b  ", "a_b"],
      ["Phim #2: Tết!", "Phim_2_Tet"],
      ["***", "du_an"],
      ["", "du_an"],
    ]) {
      assert.equal(slug(name), folder, name);
    }
  });
});

describe("local API", () => {
  test("a refusal's text", () => {
    for (const [detail, text] of [
      ["Không tìm thấy dự án", "Không tìm thấy dự án"],
      [[{ loc: ["body", "prompts", 0], msg: "Thiếu trường bắt buộc" }, { loc: ["query"], type: "missing" }],
        "prompts.0: Thiếu trường bắt buộc\nmissing"],
      [{ code: "ref_too_big", message: "Ảnh tham chiếu quá nặng" }, "Ảnh tham chiếu quá nặng"],
      [{ code: 7 }, "{\"code\":7}"],
    ]) {
      assert.equal(describeDetail(detail), text);
      assert.equal(new ApiError(400, detail).message, text);
    }
  });

  test("what a refusal says of itself", () => {
    for (const [status, detail, missing, tooBig] of [
      [404, "Not Found", true, false],
      [405, "Method Not Allowed", true, false],
      [404, "Không tìm thấy tác vụ", false, false],
      [400, { code: "ref_too_big", message: "x" }, false, true],
      [0, "Mất kết nối với app.", false, false],
    ]) {
      const error = new ApiError(status, detail);
      assert.equal(error.missingRoute, missing, `${status} ${detail}`);
      assert.equal(error.refTooBig, tooBig, `${status} ${detail}`);
    }
  });
});

test("placeholders are filled, those without a value stay", () => {
  assert.equal(fill("{n} tác vụ, {done}/{n}", { n: 3, done: 0 }), "3 tác vụ, 0/3");
  assert.equal(fill("Phiên bản {v}", {}), "Phiên bản {v}");
  assert.equal(fill("Phiên bản {v}"), "Phiên bản {v}");
});

test("prompts by line or by block", () => {
  const text = "  một\nhai\n\n\tba\nbốn  \n \n";
  assert.deepEqual(splitPrompts(text, false), ["một", "hai", "ba", "bốn"]);
  assert.deepEqual(splitPrompts(text, true), ["một\nhai", "ba\nbốn"]);
  assert.deepEqual(splitPrompts("\n \n", true), []);
});

describe("first rows of a task list", () => {
  const row = (id, prompt = "p") => ({ id, prompt });
  const list = (rows) => JSON.stringify({ tasks: rows });

  test("the rows once more than that many have arrived", () => {
    const rows = [row("a", "{[\"x\\\"}]"), row("b", "đ\\n}"), row("c")];
    const text = list(rows);
    assert.deepEqual(firstRows(text, 2), rows.slice(0, 2));
    assert.deepEqual(firstRows(text.slice(0, text.indexOf("\"c\"")), 2), rows.slice(0, 2));
  });

  test("null until then", () => {
    const text = list([row("a"), row("b")]);
    for (const [part, count] of [
      [text, 2], // the list is exactly that long: the whole comes anyway
      [text, 3],
      [text.slice(0, text.indexOf("\"b\"")), 2],
      [text.slice(0, text.indexOf("}") + 1), 1], // no comma yet after the first row
      [list([]), 1],
      ["", 1],
    ]) {
      assert.equal(firstRows(part, count), null, part);
    }
  });
});

describe("choosing by click", () => {
  const click = (checked, shiftKey = false) => ({ shiftKey, target: { checked } });
  const keyAt = (i) => "k" + i;

  test("one, a range with Shift, and a range let go", () => {
    const selected = new Set();
    let last = selectByClick(selected, keyAt, 2, -1, click(true));
    assert.deepEqual([...selected], ["k2"]);
    last = selectByClick(selected, keyAt, 5, last, click(true, true));
    assert.deepEqual([...selected].sort(), ["k2", "k3", "k4", "k5"]);
    last = selectByClick(selected, keyAt, 3, last, click(false, true));
    assert.deepEqual([...selected], ["k2"]);
    assert.equal(last, 3);
  });

  test("Shift before any click chooses one", () => {
    const selected = new Set();
    assert.equal(selectByClick(selected, keyAt, 4, -1, click(true, true)), 4);
    assert.deepEqual([...selected], ["k4"]);
  });
});

describe("job follower", () => {
  // Reads the records in turn, as the program's job route would answer.
  const reader = (records) => {
    let at = 0;
    return { read: async () => records[at++], count: () => at };
  };

  test("a job runs while its status or a merge's state says so", () => {
    for (const [job, running] of [
      [{ status: "running" }, true],
      [{ status: "ok" }, false],
      [{ status: "error" }, false],
      [{ state: "running", progress: 40 }, true],
      [{ state: "done" }, false],
      [{ status: "ok", state: "running" }, false],
    ]) {
      assert.equal(jobRunning(job), running, JSON.stringify(job));
    }
  });

  test("each record is handed on until the job ends, which is the answer", async () => {
    for (const records of [
      [{ status: "running", step: 1 }, { status: "running", step: 3 }, { status: "ok", step: 6 }],
      [{ state: "running", progress: 10 }, { state: "error", error: "ffmpeg" }],
      [{ status: "error" }],
    ]) {
      const seen = [];
      const job = await follow(reader(records).read, (record) => seen.push(record), undefined, 0);
      assert.deepEqual(seen, records);
      assert.equal(job, records.at(-1));
    }
  });

  test("a screen that is gone stops the following", async () => {
    const records = [{ status: "running" }, { status: "running" }, { status: "ok" }];
    const source = reader(records);
    const seen = [];
    const job = await follow(source.read, (record) => seen.push(record), () => seen.length === 1, 0);
    assert.equal(job, null);
    assert.deepEqual(seen, records.slice(0, 1));
    assert.equal(source.count(), 1);
    assert.equal(await follow(source.read, () => assert.fail("read"), () => true, 0), null);
  });

  test("a failed read is the caller's", async () => {
    const failure = new ApiError(404, "Không tìm thấy job");
    await assert.rejects(follow(async () => { throw failure; }, () => {}, undefined, 0), failure);
  });
});
