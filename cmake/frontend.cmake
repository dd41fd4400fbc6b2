# The browser libraries and fonts come from npm (package.json, package-lock.json) and are
# copied into static/lib/ before the static tree is embedded. The script itself skips
# `npm ci` and leaves files untouched when nothing changed, so running it on every build
# is cheap.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)
add_custom_target(wendal_frontend ALL
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/build-frontend.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Copying front-end libraries and fonts into static/lib"
  VERBATIM)
