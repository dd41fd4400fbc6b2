# File trees compiled into the program. The generator runs on every build, because files
# may appear in a tree during the build (the front end's libraries are copied into
# static/lib); it rewrites its output only when something changed, so an unchanged tree
# costs no compilation.
add_executable(embed_tree ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cpp)

# wendal_embed_tree(<library> BASE <dir> TOP <folder> NAMESPACE <ns> FUNCTION <name>)
# <library> defines `std::shared_ptr<const wendal::http::FileTree> <ns>::<name>()` over
# <dir>/<folder>, its entries named "<folder>/...".
function(wendal_embed_tree library)
  cmake_parse_arguments(E "" "BASE;TOP;NAMESPACE;FUNCTION" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${library}.cpp)
  add_custom_target(${library}_generate
    COMMAND embed_tree ${out} ${E_NAMESPACE} ${E_FUNCTION} ${E_BASE} ${E_TOP}
    BYPRODUCTS ${out}
    COMMENT "Embedding ${E_BASE}/${E_TOP}"
    VERBATIM)
  add_library(${library} STATIC ${out})
  add_dependencies(${library} ${library}_generate)
  target_link_libraries(${library} PUBLIC wendal_http)
endfunction()

# The front end's build step fills static/lib; embedding must wait for it. The target may
# be defined anywhere in the project, so the check runs once everything is configured.
function(wendal_embed_after_frontend)
  if(TARGET wendal_frontend)
    add_dependencies(wendal_static_tree_generate wendal_frontend)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wendal_embed_after_frontend)
