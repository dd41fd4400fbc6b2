// Page loading: a route's handler that imports the page's script (which registers its
// Alpine component) and tells the navigation store where the user is.
import Alpine from "./alpine.js";

let scriptBasePath = "/static/js/";

export function setScriptBasePath(path) {
    scriptBasePath = path;
}

export async function fetchScript(context) {
    const segments = context.route.split("/").filter((segment) => segment !== "");
    let page = segments[segments.length - 1];
    let area = segments[segments.length - 2];
    if (area === undefined) {
        area = page;
        page = "index";
    }
    await import(`${scriptBasePath}${area}/${page.replaceAll(":", "")}.js`);
    Alpine.store("navigation").navigate({ area, page });
}
