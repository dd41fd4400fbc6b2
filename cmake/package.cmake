# The Debian package: `cmake --build build --target deb` leaves
# build/wendal-vpn-server_<version>_amd64.deb. The files under packaging/debian are the
# units, the settings file and the maintainer scripts.
set(WENDAL_PACKAGE_VERSION 0.1.0)
set(debian_dir ${CMAKE_SOURCE_DIR}/packaging/debian)
set(doc_dir share/doc/wendal-vpn-server)

install(TARGETS wendal-vpn-server RUNTIME DESTINATION bin COMPONENT package)
# Debian 12 keeps packaged units under /lib (merged with /usr/lib on current systems).
install(FILES ${debian_dir}/wendal-vpn-serve.service ${debian_dir}/wendal-vpn-config.service
        DESTINATION /lib/systemd/system COMPONENT package)
# Holds the database password and the tokens: readable by root's group at most.
install(FILES ${debian_dir}/wendal-vpn-server.default DESTINATION /etc/default
        RENAME wendal-vpn-server PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT package)

# Debian wants the changelog and the manual page compressed with gzip -9n; they are made
# from the plain text at configure time.
function(wendal_gzip source output)
  configure_file(${source} ${CMAKE_BINARY_DIR}/package/${output} COPYONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/package/${output}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${output}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()
# A native package: its changelog is changelog.gz.
wendal_gzip(${debian_dir}/changelog changelog)
wendal_gzip(${debian_dir}/wendal-vpn-server.1 wendal-vpn-server.1)
install(FILES ${CMAKE_BINARY_DIR}/package/wendal-vpn-server.1.gz DESTINATION share/man/man1 COMPONENT package)
install(FILES ${debian_dir}/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
        ${CMAKE_SOURCE_DIR}/docs/operators-guide.md
        DESTINATION ${doc_dir} COMPONENT package)
install(FILES ${debian_dir}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME wendal-vpn-server COMPONENT package)

# cpack installs only the executable and the files above, so it need not build the tests
# and benchmarks first (the deb target depends on the executable itself).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wendal-vpn-server)
set(CPACK_PACKAGE_VERSION ${WENDAL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Wendal VPN Server maintainers <maintainers@wendal.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WireGuard VPN servers and their peers, run from a browser")
set(CPACK_PACKAGE_DESCRIPTION "The management web server (serve) and the agent on the WireGuard
host (config), with systemd units for both. All state lives in PostgreSQL;
sign-in goes through an OpenID Connect provider.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL package)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};package;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries as dpkg-shlibdeps finds them, and wg-quick for the servers' units.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/conffiles ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(deb
    COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS wendal-vpn-server
    COMMENT "Packaging wendal-vpn-server_${WENDAL_PACKAGE_VERSION}_amd64.deb"
    VERBATIM)
