// Imported first by a test that loads front-end modules: from then on, imports under
// static/ find the build's copies of the npm packages too (see copies-hooks.mjs).
import { register } from "node:module";
import { copies, root } from "../../../scripts/frontend-tree.mjs";

register("./copies-hooks.mjs", import.meta.url, { data: { root, copies } });
