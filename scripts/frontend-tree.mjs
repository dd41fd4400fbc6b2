// Where a file served under /static/ lies for tools that serve or import the front end
// from the work tree (the front-end tests, the clients page benchmark): the source tree
// first, then the build's copies of the npm packages (scripts/build-frontend.mjs). The
// build directory is WENDAL_FRONTEND_COPIES (CTest sets it), else build/frontend.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const copies = path.resolve(process.env.WENDAL_FRONTEND_COPIES ?? path.join(root, "build", "frontend"));

// The file for a path below the work tree ("static/lib/alpine.js"), or null when neither
// tree holds a regular file there or the path leaves them.
export function locateStatic(relative) {
    for (const base of [root, copies]) {
        const file = path.normalize(path.join(base, relative));
        if (!file.startsWith(path.join(base, "static") + path.sep)) return null;
        if (fs.existsSync(file) && fs.statSync(file).isFile()) return file;
    }
    return null;
}
