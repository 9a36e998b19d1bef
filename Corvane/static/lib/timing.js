// Waiting in the page.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `work` once the calls have paused for `ms`; `cancel()` drops the one waiting.
export function debounce(work, ms) {
  let timer = 0;
  const call = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => work(...args), ms);
  };
  call.cancel = () => clearTimeout(timer);
  return call;
}

// Once the page has painted; a hidden page, which paints nothing, goes on after a moment.
export const nextFrame = () => new Promise((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve, 0));
  setTimeout(resolve, 100);
});
