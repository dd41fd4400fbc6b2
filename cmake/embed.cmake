# File trees compiled into the program. The generator runs on every build, because files
# may appear in a tree during the build (the front end's libraries are copied into the
# build directory); it rewrites its output only when something changed, so an unchanged
# tree costs no compilation.
add_executable(embed_tree ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cpp)

# wendal_embed_tree(<library> BASE <dir>... TOP <folder> NAMESPACE <ns> FUNCTION <name>)
# <library> defines `std::shared_ptr<const wendal::http::FileTree> <ns>::<name>()` over
# <dir>/<folder> of every BASE merged into one tree, its entries named "<folder>/...". A
# file may stand in one BASE only; folders are shared.
function(wendal_embed_tree library)
  cmake_parse_arguments(E "" "TOP;NAMESPACE;FUNCTION" "BASE" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${library}.cpp)
  add_custom_target(${library}_generate
    COMMAND embed_tree ${out} ${E_NAMESPACE} ${E_FUNCTION} ${E_TOP} ${E_BASE}
    BYPRODUCTS ${out}
    COMMENT "Embedding ${E_TOP}/ from ${E_BASE}"
    VERBATIM)
  add_library(${library} STATIC ${out})
  add_dependencies(${library} ${library}_generate)
  target_link_libraries(${library} PUBLIC wendal_http)
endfunction()

# The front end's build step fills the build directory's static/lib; embedding must wait
# for it. The target may be defined anywhere in the project, so the check runs once
# everything is configured.
function(wendal_embed_after_frontend)
  if(TARGET wendal_frontend)
    add_dependencies(wendal_static_tree_generate wendal_frontend)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wendal_embed_after_frontend)
