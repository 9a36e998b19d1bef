// Following a background job of the program (a merge, a film, a written film) by reading its
// record until it ends.
import { api } from "./api.js";
import { enc } from "./files.js";
import { sleep } from "./timing.js";

const JOB_POLL_MS = 500;

// Whether a job record is still going on: its `status` (a merge's `state`) is "running".
export const jobRunning = (job) => (job.status ?? job.state) === "running";

// Reads the record with `read()` every `pauseMs` until it no longer runs, handing each record
// read to `each`; gives back the last one, or null once `stopped()` says the screen that
// follows it is gone.
export async function follow(read, each, stopped = () => false, pauseMs = JOB_POLL_MS) {
  while (!stopped()) {
    const job = await read();
    if (stopped()) return null;
    each(job);
    if (!jobRunning(job)) return job;
    await sleep(pauseMs);
  }
  return null;
}

// The same for the job record at `url`.
export function followJob(url, each, stopped, pauseMs) {
  return follow(() => api.get(url), each, stopped, pauseMs);
}

export function followMerge(jid, each, stopped) {
  return followJob("/api/merge/" + enc(jid), each, stopped);
}
