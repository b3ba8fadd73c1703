# Debian packages: `cpack -G DEB` in the build tree makes one package per
# install component. nimbard (server and web panel, no Qt), rivlet, and
# quorin (the Qt panel). Included from the top CMakeLists.txt.

set(deb_dir ${CMAKE_SOURCE_DIR}/packaging/debian)
set(deb_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${deb_out})

# Debian wants the changelog and man pages gzipped without a name or time
# in the header (-n), so the packages come out the same from the same tree.
function(veltrin_deb_gzip source name)
  configure_file(${source} ${deb_out}/${name} @ONLY)
  execute_process(COMMAND gzip -9nf ${deb_out}/${name} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
veltrin_deb_gzip(${deb_dir}/changelog.in changelog)
veltrin_deb_gzip(${deb_dir}/nimbard.8 nimbard.8)
veltrin_deb_gzip(${deb_dir}/rivlet.1 rivlet.1)
veltrin_deb_gzip(${deb_dir}/Quorin.1 Quorin.1)
configure_file(${CMAKE_SOURCE_DIR}/README.md ${deb_out}/README.md COPYONLY)
execute_process(COMMAND gzip -9nf ${deb_out}/README.md COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)

# The unit and the settings file have fixed places whatever the prefix.
# Packages only: a plain `cmake --install` must never overwrite an
# administrator's settings (and -install writes a unit of its own).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/DNSserver.service DESTINATION /lib/systemd/system COMPONENT nimbard
        EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/quorin.conf DESTINATION /etc/veltrin COMPONENT nimbard EXCLUDE_FROM_ALL)
install(FILES ${deb_out}/nimbard.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT nimbard)
install(FILES ${deb_out}/rivlet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT rivlet)
install(FILES ${deb_out}/Quorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorin)
install(FILES ${deb_out}/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbard COMPONENT nimbard)
foreach(package nimbard rivlet quorin)
  install(FILES ${deb_dir}/copyright ${deb_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltrin")
set(CPACK_PACKAGE_CONTACT "Veltrin maintainers <maintainers@veltrin.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL nimbard rivlet quorin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE veltrin)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_NIMBARD_PACKAGE_NAME nimbard)
set(CPACK_DEBIAN_RIVLET_PACKAGE_NAME rivlet)
set(CPACK_DEBIAN_QUORIN_PACKAGE_NAME quorin)

# The maintainer scripts call adduser; dpkg-statoverride and
# deb-systemd-helper/-invoke come with essential packages.
set(CPACK_DEBIAN_NIMBARD_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_NIMBARD_PACKAGE_RECOMMENDS rivlet)
set(CPACK_DEBIAN_NIMBARD_PACKAGE_SUGGESTS quorin)
set(CPACK_DEBIAN_NIMBARD_PACKAGE_CONTROL_EXTRA ${deb_dir}/conffiles ${deb_dir}/postinst ${deb_dir}/prerm
                                               ${deb_dir}/postrm)
set(CPACK_DEBIAN_NIMBARD_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The panel reads the language files the nimbard package ships for the web
# panel, and speaks only to a local server.
set(CPACK_DEBIAN_QUORIN_PACKAGE_DEPENDS "nimbard (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RIVLET_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUORIN_PACKAGE_SECTION net)

set(CPACK_COMPONENT_NIMBARD_DESCRIPTION
    "DNS server for home and office networks
nimbard is authoritative for one local domain and forwards every other
name over UDP, TCP or TLS, with an answer cache, name blocking, dynamic
updates, zone transfers, NOTIFY, TSIG, automatic names for the host's
addresses and Prometheus metrics. It runs as the systemd service
DNSserver.service under its own user with two capabilities.
.
This package also holds quorin-web, the control panel in a browser.")
set(CPACK_COMPONENT_RIVLET_DESCRIPTION
    "command-line client of the Veltrin DNS server
rivlet shows and changes a running nimbard server through its local
control socket: settings, statistics, zone records, cache, block lists
and log files.")
set(CPACK_COMPONENT_QUORIN_DESCRIPTION
    "desktop control panel of the Veltrin DNS server
Quorin is a Qt panel for a running nimbard server: records of the local
domain, the cache, blocked names, the access list, the settings and the
logs, with a tray icon and English and German texts.")

include(CPack)
