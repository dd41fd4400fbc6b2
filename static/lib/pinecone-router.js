// Client-side routing for Alpine: the subset of the Pinecone Router interface that the
// shell uses (x-route, x-handler, x-template, window.PineconeRouter with its settings and
// context, and the "pinecone:fetch-error" event).
//
//   <template x-route="/server/config"
//             x-handler="[$store.authentication.needsLogin, $store.navigation.fetchScript]"
//             x-template="/static/templates/server/config.html"></template>
//   <template x-route="notfound" x-handler="(context) => context.redirect('/')"></template>
//
// A navigation updates the history first, then runs the route's handlers one after the
// other and finally renders the route's template into the target element. A newer
// navigation abandons an older one at its next step, so a slow handler can never render
// a page the user has already left. Redirects replace the current history entry, so the
// back button does not land on an address that only redirects again.

const settings = {
    basePath: "",
    templateTargetId: null,
    includeQuery: true,
    interceptLinks: true,
};

const routes = [];
let notFoundRoute = null;
let navigationCount = 0;
const templateCache = new Map();
// What the router itself put into the target element, so that leaving a route removes
// exactly that and leaves the route declarations (which may live in the target) alone.
let rendered = { route: null, nodes: [] };

function trimSlashes(path) {
    return path.replace(/^\/+|\/+$/g, "");
}

function segmentsOf(path) {
    const trimmed = trimSlashes(path);
    return trimmed === "" ? [] : trimmed.split("/");
}

function normalizedBase() {
    return trimSlashes(settings.basePath || "");
}

// A path without a leading slash is taken relative to the base path, not to the current
// address: "server/config" always means <base>/server/config.
function withBase(target) {
    const base = normalizedBase();
    if (target.startsWith("/")) {
        if (base === "" || target === `/${base}` || target.startsWith(`/${base}/`)) return target;
        return `/${base}${target}`;
    }
    return base === "" ? `/${target}` : `/${base}/${target}`;
}

function withoutBase(pathname) {
    const base = normalizedBase();
    if (base === "") return pathname;
    if (pathname === `/${base}`) return "/";
    if (pathname.startsWith(`/${base}/`)) return pathname.slice(base.length + 1);
    return pathname;
}

function decodeSegment(segment) {
    try {
        return decodeURIComponent(segment);
    } catch {
        return segment;
    }
}

function match(pathname) {
    const wanted = segmentsOf(withoutBase(pathname));
    for (const route of routes) {
        if (route.segments.length !== wanted.length) continue;
        const params = {};
        const matches = route.segments.every((segment, index) => {
            if (segment.startsWith(":")) {
                params[segment.slice(1)] = decodeSegment(wanted[index]);
                return true;
            }
            return segment === wanted[index];
        });
        if (matches) return { route, params };
    }
    return notFoundRoute ? { route: notFoundRoute, params: {} } : null;
}

function targetElement() {
    return settings.templateTargetId ? document.getElementById(settings.templateTargetId) : null;
}

function fetchTemplate(url) {
    if (!templateCache.has(url)) {
        const request = fetch(url).then((response) => {
            if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
            return response.text();
        });
        // A failed fetch is not kept, so that the next visit tries again.
        request.catch(() => templateCache.delete(url));
        templateCache.set(url, request);
    }
    return templateCache.get(url);
}

export default function PineconeRouter(Alpine) {
    function clearRendered() {
        const { nodes } = rendered;
        rendered = { route: null, nodes: [] };
        if (nodes.length === 0) return;
        Alpine.mutateDom(() => {
            for (const node of nodes) {
                if (node.nodeType === Node.ELEMENT_NODE) Alpine.destroyTree(node);
                node.remove();
            }
        });
    }

    function render(route, html) {
        clearRendered();
        const holder = document.createElement("template");
        holder.innerHTML = html;
        const nodes = [...holder.content.childNodes];
        const target = targetElement() ?? route.el.parentElement;
        Alpine.mutateDom(() => {
            if (target === route.el.parentElement && !settings.templateTargetId) route.el.after(...nodes);
            else target.append(...nodes);
            for (const node of nodes) {
                if (node.nodeType === Node.ELEMENT_NODE) Alpine.initTree(node);
            }
        });
        rendered = { route, nodes };
    }

    function handlersOf(route) {
        const expression = route.el.getAttribute("x-handler");
        if (!expression) return [];
        // Wrapped in a list so that Alpine hands back a function instead of calling it.
        // null when the expression fails: the route must not be shown without its handlers
        // (they may be the sign-in check).
        const handlers = Alpine.evaluate(route.el, `[${expression}]`);
        return Array.isArray(handlers) ? handlers.flat().filter((handler) => typeof handler === "function") : null;
    }

    function updateHistory(url, mode) {
        if (mode === "none") return;
        const address = url.pathname + (settings.includeQuery ? url.search : "") + url.hash;
        const current = location.pathname + location.search + location.hash;
        if (mode === "replace" || address === current) history.replaceState({}, "", address);
        else history.pushState({}, "", address);
    }

    // mode: 'push' (links, navigate), 'replace' (redirect), 'none' (first load, back/forward)
    async function navigate(target, mode = "push") {
        const id = ++navigationCount;
        const url = new URL(withBase(String(target)), location.origin);
        const found = match(url.pathname);
        updateHistory(url, mode);
        if (!found) {
            clearRendered();
            return;
        }

        const { route, params } = found;
        const context = {
            route: route.path,
            path: url.pathname,
            params,
            query: url.search.replace(/^\?/, ""),
            hash: url.hash.replace(/^#/, ""),
            redirect(path) {
                navigate(path, "replace");
                return "stop";
            },
            navigate(path) {
                return navigate(path);
            },
        };
        router.context = context;

        const handlers = handlersOf(route);
        if (handlers === null) {
            console.error(`Route ${route.path}: its handlers could not be read`);
            clearRendered();
            return;
        }
        for (const handler of handlers) {
            let result;
            try {
                result = await handler(context);
            } catch (error) {
                console.error(`Route ${route.path}: handler failed`, error);
                if (id === navigationCount) clearRendered();
                return;
            }
            if (id !== navigationCount || result === "stop") return;
        }

        if (rendered.route === route) return;
        const templateUrl = route.el.getAttribute("x-template");
        if (templateUrl === null) {
            clearRendered();
            return;
        }
        let html;
        try {
            html = templateUrl === "" ? route.el.innerHTML : await fetchTemplate(templateUrl);
        } catch (error) {
            if (id !== navigationCount) return;
            clearRendered();
            document.dispatchEvent(new CustomEvent("pinecone:fetch-error", { detail: { error, url: templateUrl } }));
            return;
        }
        if (id !== navigationCount) return;
        render(route, html);
    }

    const router = {
        name: "pinecone-router",
        settings,
        routes,
        context: {
            route: "",
            path: "",
            params: {},
            query: "",
            hash: "",
            redirect(path) {
                navigate(path, "replace");
                return "stop";
            },
            navigate(path) {
                return navigate(path);
            },
        },
        navigate(path) {
            return navigate(path);
        },
    };
    window.PineconeRouter = router;

    Alpine.directive("route", (el, { expression }, { cleanup }) => {
        const path = expression.trim();
        const route = { path, segments: segmentsOf(path), el };
        if (path === "notfound") notFoundRoute = route;
        else routes.push(route);
        cleanup(() => {
            if (notFoundRoute === route) notFoundRoute = null;
            const index = routes.indexOf(route);
            if (index >= 0) routes.splice(index, 1);
        });
    });
    Alpine.magic("router", () => router.context);

    document.addEventListener("alpine:initialized", () => {
        navigate(location.pathname + location.search + location.hash, "none");
    });
    window.addEventListener("popstate", () => {
        navigate(location.pathname + location.search + location.hash, "none");
    });
    document.addEventListener("click", (event) => {
        if (!settings.interceptLinks || event.defaultPrevented) return;
        if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
        const link = event.target instanceof Element ? event.target.closest("a") : null;
        if (!link || link.hasAttribute("download") || link.hasAttribute("native")) return;
        if (link.target && link.target !== "_self") return;
        const href = link.getAttribute("href");
        if (!href || !href.startsWith("/") || href.startsWith("//")) return;
        event.preventDefault();
        navigate(href);
    });
}
