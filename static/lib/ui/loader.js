// <vantol-loader>: a loading animation that fills its box. Loaded as a classic script;
// the closure keeps a second load from redeclaring the class, and the lookup from
// redefining the element.
(() => {
    if (customElements.get("vantol-loader")) return;

    const DOTS = 6;
    const STYLE = `
    :host {
      display: flex;
      width: 100%;
      height: 100%;
      align-items: center;
      justify-content: center;
    }
    .loader {
      position: relative;
      width: 8rem;
      height: 8rem;
    }
    .dot {
      position: absolute;
      top: 0;
      left: 0;
      width: 8rem;
      height: 8rem;
      rotate: calc(var(--dot) * 60deg / 7);
      animation: spin 5s linear infinite both;
      animation-delay: calc(var(--dot) * -1s / 8);
    }
    .dot::after {
      content: "";
      position: absolute;
      bottom: 0;
      left: calc(50% - 0.375rem);
      width: 0.75rem;
      height: 0.75rem;
      border-radius: 50%;
      background: var(--loader-color, var(--primary-color, hsl(211, 50%, 20%)));
    }
    @keyframes spin {
      0% { transform: rotate(0deg); opacity: 1; animation-timing-function: cubic-bezier(0.39, 0.575, 0.565, 1); }
      2% { transform: rotate(20deg); opacity: 1; animation-timing-function: linear; }
      30% { transform: rotate(180deg); opacity: 1; animation-timing-function: cubic-bezier(0.445, 0.05, 0.55, 0.95); }
      41% { transform: rotate(380deg); opacity: 1; animation-timing-function: linear; }
      69% { transform: rotate(520deg); opacity: 1; animation-timing-function: cubic-bezier(0.445, 0.05, 0.55, 0.95); }
      76% { opacity: 1; }
      76.1% { opacity: 0; }
      80% { transform: rotate(720deg); }
      100% { opacity: 0; }
    }
  `;

    class LoaderElement extends HTMLElement {
        #root;

        constructor() {
            super();
            this.#root = this.attachShadow({ mode: "closed" });
        }

        connectedCallback() {
            if (this.#root.childElementCount > 0) return;
            const style = document.createElement("style");
            style.textContent = STYLE;
            const loader = document.createElement("div");
            loader.className = "loader";
            loader.setAttribute("role", "progressbar");
            for (let dot = 0; dot < DOTS; dot++) {
                const layer = document.createElement("div");
                layer.className = "dot";
                layer.style.setProperty("--dot", String(dot));
                loader.append(layer);
            }
            this.#root.append(style, loader);
        }
    }

    customElements.define("vantol-loader", LoaderElement);
})();
