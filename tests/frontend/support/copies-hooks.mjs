// Module resolution for tests that import the front end's modules from the work tree: an
// import of a file under static/ that the source tree lacks (alpine.js, the OpenID Connect
// client) is taken from the build's copies, as the program serves them.
import fs from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";
import path from "node:path";

let sourceStatic;
let copiesStatic;

export function initialize({ root, copies }) {
    sourceStatic = path.join(root, "static") + path.sep;
    copiesStatic = path.join(copies, "static") + path.sep;
}

export async function resolve(specifier, context, nextResolve) {
    if (context.parentURL && (specifier.startsWith(".") || specifier.startsWith("/"))) {
        const url = new URL(specifier, context.parentURL);
        const file = url.protocol === "file:" ? fileURLToPath(url) : "";
        if (file.startsWith(sourceStatic) && !fs.existsSync(file)) {
            const copy = copiesStatic + file.slice(sourceStatic.length);
            if (fs.existsSync(copy)) return { url: pathToFileURL(copy).href, shortCircuit: true };
        }
    }
    return nextResolve(specifier, context);
}
