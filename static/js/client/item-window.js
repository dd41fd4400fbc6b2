// A long list seen through a window: only the items in view, and a screenful either side,
// are in the document; two spacers stand in for the others, so that the scroll bar and
// the scroll position behave as if every item were there. Ten thousand clients then cost
// what thirty do, when the page opens and at every keystroke in the search field. The
// items must be of one height.
const spareScreens = 1;
const assumedItemHeight = 68;

function spacer() {
    const element = document.createElement("div");
    element.setAttribute("aria-hidden", "true");
    return element;
}

export class ItemWindow {
    // Items go into container before the element `before`; makeItem(record) gives the
    // element of a record (made once per record, the caller keeps them).
    constructor(container, before, makeItem) {
        this.container = container;
        this.makeItem = makeItem;
        this.records = [];
        this.shown = [];
        // The record marked as chosen.
        this.selectedId = undefined;
        this.itemHeight = 0;
        this.scheduled = false;
        this.top = spacer();
        this.bottom = spacer();
        container.insertBefore(this.top, before);
        container.insertBefore(this.bottom, before);
        container.addEventListener("scroll", () => this.schedule(), { passive: true });
        new ResizeObserver(() => this.schedule()).observe(container);
    }

    show(records) {
        this.records = records;
        this.render();
    }

    mark(element, record) {
        const active = record.id === this.selectedId;
        element.classList.toggle("is--active", active);
        if (active) {
            element.setAttribute("aria-current", "true");
        } else {
            element.removeAttribute("aria-current");
        }
    }

    schedule() {
        if (this.scheduled) {
            return;
        }
        this.scheduled = true;
        requestAnimationFrame(() => {
            this.scheduled = false;
            this.render();
        });
    }

    render() {
        const height = this.itemHeight || assumedItemHeight;
        const view = this.container.clientHeight || window.innerHeight;
        const spare = view * spareScreens;
        const scrolled = this.container.scrollTop;
        const first = Math.max(0, Math.floor((scrolled - spare) / height));
        const last = Math.min(this.records.length, Math.ceil((scrolled + view + spare) / height));
        const wanted = this.records.slice(first, last).map((record) => ({ element: this.makeItem(record), record }));

        const keep = new Set(wanted.map(({ element }) => element));
        for (const { element } of this.shown) {
            if (!keep.has(element)) {
                element.remove();
            }
        }
        // Elements that stay are left in place; the others go in around them.
        let next = this.top.nextElementSibling;
        for (const { element, record } of wanted) {
            this.mark(element, record);
            if (element === next) {
                next = next.nextElementSibling;
            } else {
                this.container.insertBefore(element, next ?? this.bottom);
            }
        }
        this.shown = wanted;
        this.top.style.height = `${first * height}px`;
        this.bottom.style.height = `${(this.records.length - last) * height}px`;

        // The first item laid out gives the height; a changed height draws again.
        const measured = wanted[0]?.element.offsetHeight ?? 0;
        if (measured > 0 && measured !== this.itemHeight) {
            this.itemHeight = measured;
            this.schedule();
        }
    }
}
