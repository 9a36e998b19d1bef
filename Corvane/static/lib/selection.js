// A checkbox clicked at `index` chooses its item or lets it go; with Shift, every item from
// the one clicked before too. `selected` holds the keys of the chosen items, `keyAt(i)` gives
// the key of the item at i. Gives the index to remember as the last clicked.
export function selectByClick(selected, keyAt, index, lastClicked, event) {
  const range = event.shiftKey && lastClicked >= 0;
  const from = range ? Math.min(lastClicked, index) : index;
  const to = range ? Math.max(lastClicked, index) : index;
  for (let i = from; i <= to; i++) {
    if (event.target.checked) selected.add(keyAt(i));
    else selected.delete(keyAt(i));
  }
  return index;
}
