// Long lists of which only the rows in view exist in the page: they are drawn again, at most
// once a frame, when `wrap` scrolls or changes size; `draw(false)` keeps the rows when the
// range in view is the same.
export function drawOnScroll(wrap, draw) {
  let frame = 0;
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; draw(false); });
  };
  wrap.addEventListener("scroll", schedule);
  new ResizeObserver(schedule).observe(wrap);
}
