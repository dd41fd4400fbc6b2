// Long lists seen through a window: only the items in view, and a screenful either side,
// are in the document; spacers stand in for the others, so that the scroll bar and the
// scroll position behave as if every item were there. Ten thousand clients then cost what
// thirty do, when a page opens, at every keystroke in the search field and while
// scrolling. The items of one list must be of one height.
export const spareScreens = 1;

// The items [first, last) to put in the document. offset is how far the top of the view
// lies below the top of the list (negative while the list starts further down), view the
// height of the view; all in pixels.
export function windowRange({ count, itemHeight, offset, view }) {
    const spare = view * spareScreens;
    const first = Math.min(count, Math.max(0, Math.floor((offset - spare) / itemHeight)));
    const last = Math.min(count, Math.max(first, Math.ceil((offset + view + spare) / itemHeight)));
    return { first, last };
}

// Calls update once per frame at most, however many events ask for it.
export function frameScheduler(update) {
    let scheduled = false;
    return () => {
        if (scheduled) {
            return;
        }
        scheduled = true;
        requestAnimationFrame(() => {
            scheduled = false;
            update();
        });
    };
}
