# `make install`: the stripped server, an example configuration with its secrets file, the example
# API document it names and a systemd unit. Paths follow the prefix given at install time
# (`cmake --install build --prefix /opt/quivra`); an existing configuration is never overwritten.
install(TARGETS quivra RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quivra)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quivra.json.in ${CMAKE_SOURCE_DIR}/packaging/quivra.env
              ${CMAKE_SOURCE_DIR}/packaging/quivra.service.in
              ${CMAKE_SOURCE_DIR}/examples/demo-api/openapi.yaml
        DESTINATION share/quivra/packaging)
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # Under /usr the configuration lives in /etc, as distributions place it.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(SYSCONFDIR "/etc")
  else()
    set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(pkg "${prefix}/share/quivra/packaging")
  set(etc "$ENV{DESTDIR}${SYSCONFDIR}/quivra")
  configure_file("${pkg}/quivra.service.in" "${prefix}/lib/systemd/system/quivra.service" @ONLY)
  message(STATUS "Installing: ${prefix}/lib/systemd/system/quivra.service")
  if(NOT EXISTS "${etc}/quivra.json")
    configure_file("${pkg}/quivra.json.in" "${etc}/quivra.json" @ONLY)
    message(STATUS "Installing: ${etc}/quivra.json")
  endif()
  if(NOT EXISTS "${etc}/quivra.env")
    file(COPY "${pkg}/quivra.env" DESTINATION "${etc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Installing: ${etc}/quivra.env (readable by its owner only)")
  endif()
  if(NOT EXISTS "${etc}/apis/bookshop.yaml")
    file(MAKE_DIRECTORY "${etc}/apis")
    configure_file("${pkg}/openapi.yaml" "${etc}/apis/bookshop.yaml" COPYONLY)
  endif()
]])
