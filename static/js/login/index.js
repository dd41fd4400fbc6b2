import Alpine from "../../lib/alpine.js";
import { openIdLogin } from "../../lib/vantol-alpine-tools.js";

Alpine.data("loginData", () => ({
    login: openIdLogin,
}));
