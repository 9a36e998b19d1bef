// Real media for the interface tests and the library benchmark: pictures and clips made by
// FFmpeg, and a project whose finished tasks left output files in the output folder.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
}

// A test pattern picture; `hue` tells pictures apart.
export function makePicture(file, { width = 240, height = 320, hue = 0 } = {}) {
  ffmpeg(["-f", "lavfi", "-i", `testsrc2=size=${width}x${height}`, "-vf", `hue=h=${hue}`,
    "-frames:v", "1", file]);
  return file;
}

// An H.264 clip with sound that a browser plays and seeks in.
export function makeClip(file, { seconds = 4, width = 320, height = 568, tone = 440 } = {}) {
  ffmpeg(["-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=${tone}:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
    "-c:a", "aac", "-shortest", "-movflags", "+faststart", file]);
  return file;
}

// Through standard input: a statement for thousands of rows is longer than an argument may be.
function sql(install, statement) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(install, "data", "studio.db")],
    { input: statement + ";\n" });
}

// The project `name` with `files.length` finished tasks, one output each: task i (from 1)
// left files[i - 1], a path under the output folder; the newest task is the last. Each file
// is made by `make(fullPath, i)`, which gives false for a file that is gone.
export async function fillLibrary({ base, install, name, files, kind = () => "image", make }) {
  const post = async (target, body) => {
    const response = await fetch(base + target, { method: "POST",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`${target}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  const { id } = await post("/api/projects", { name });
  const outputs = path.join(install, "outputs");
  const kinds = files.map((file, i) => kind(file, i + 1));
  for (const wanted of ["image", "video"]) {
    const prompts = [];
    files.forEach((file, i) => { if (kinds[i] === wanted) prompts.push(`Cảnh ${i + 1}: ${path.basename(file)}`); });
    // The program takes at most 1000 prompts a request.
    for (let at = 0; at < prompts.length; at += 1000) {
      await post("/api/tasks", { project_id: id, kind: wanted, prompts: prompts.slice(at, at + 1000), run: false });
    }
  }
  // Tasks numbered by kind: match them to their files through the prompt's number.
  const values = files.map((file, i) => `(${i + 1}, '${JSON.stringify([file]).replace(/'/g, "''")}')`).join(",");
  sql(install, `WITH wanted(n, outputs) AS (VALUES ${values})
    UPDATE tasks SET status='done', progress=100, attempts=1, message='Xong',
      outputs=(SELECT outputs FROM wanted WHERE n = CAST(substr(prompt, 6, instr(prompt, ':') - 6) AS INTEGER)),
      updated_at=1700000000 + CAST(substr(prompt, 6, instr(prompt, ':') - 6) AS INTEGER)
    WHERE project_id='${id}'`);
  files.forEach((file, i) => {
    const full = path.join(outputs, file);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    if (make(full, i + 1) === false) return;
    if (!fs.existsSync(full)) throw new Error(`${file} was not made`);
  });
  return id;
}
