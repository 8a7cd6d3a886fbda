# Install rules (cmake --install build --prefix DIR), in two components:
#   tools   - corvela-release, corvela-sign, corvela-updatehost in bin/: what the vendor's package holds
#   updater - update in bin/, linked against the machine's Qt; scripts/bundle.sh makes the
#             relocatable form that ships inside the client's installation
# The updater's own translations and pictures are resources inside the program; the Qt translation
# it loads from translations/ in its working directory is Qt's, which the bundle carries.
include(GNUInstallDirs)

install(TARGETS update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(TARGETS corvela-release corvela-sign corvela-updatehost
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvela-tools COMPONENT tools)

# The bundle from this build tree: build/bundle/ (scripts/bundle.sh says what goes into it).
add_custom_target(bundle
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/bundle.sh --build-dir ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/bundle
  DEPENDS update
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Making the relocatable updater in ${CMAKE_BINARY_DIR}/bundle"
  VERBATIM)
