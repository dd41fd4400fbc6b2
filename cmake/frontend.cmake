# The browser libraries and fonts come from npm (package.json, package-lock.json). They are
# copied into ${WENDAL_FRONTEND_COPIES}/static/lib/ in the build directory, never into the
# source tree, the page templates of src/web/pages are put together into
# ${WENDAL_FRONTEND_COPIES}/static/templates/, and both are embedded together with static/
# under the names they are served by. The script runs
# `npm ci` only when node_modules does not match the lock file and leaves files untouched
# when nothing changed, so running it on every build is cheap.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)
set(WENDAL_FRONTEND_COPIES ${CMAKE_BINARY_DIR}/frontend)
add_custom_target(wendal_frontend ALL
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/build-frontend.mjs ${WENDAL_FRONTEND_COPIES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Front-end libraries, fonts and page templates into ${WENDAL_FRONTEND_COPIES}/static"
  VERBATIM)
