# What `cmake --install` puts on a system beside the program: the sheet helper, the manual page,
# shell completions, translations and the file managers' "Share with Tessary" entries. Also
# builds the translated entries and the header that embeds them in the program, and registers
# the tests of the installed tree.

include(GNUInstallDirs)
find_program(TESSARY_MSGFMT msgfmt REQUIRED)

set(tessary_po_dir ${PROJECT_SOURCE_DIR}/po)
set(tessary_data_dir ${PROJECT_SOURCE_DIR}/data)
set(tessary_generated_data ${PROJECT_BINARY_DIR}/data)

# ---- Translations: po/LINGUAS lists the languages, po/<language>.po holds each one.
file(STRINGS ${tessary_po_dir}/LINGUAS tessary_linguas REGEX "^[^#]")
string(REPLACE " " ";" tessary_languages "${tessary_linguas}")
set(tessary_po_files)
set(tessary_mo_files)
foreach(language IN LISTS tessary_languages)
  set(po ${tessary_po_dir}/${language}.po)
  set(mo_dir ${PROJECT_BINARY_DIR}/locale/${language}/LC_MESSAGES)
  add_custom_command(
    OUTPUT ${mo_dir}/tessary-share.mo
    COMMAND ${CMAKE_COMMAND} -E make_directory ${mo_dir}
    COMMAND ${TESSARY_MSGFMT} --check -o ${mo_dir}/tessary-share.mo ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${language} translation")
  list(APPEND tessary_po_files ${po})
  list(APPEND tessary_mo_files ${mo_dir}/tessary-share.mo)
  install(FILES ${mo_dir}/tessary-share.mo DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
endforeach()

# ---- File-manager entries, with the translations of their names merged in.

# Thunar's Send To matches a file's type against the entry's list exactly (no wildcards, no
# subclasses), so its entry lists every type the program shares, as the extension's own rule
# decides for each type that shared-mime-info defines. The database is built from
# shared-mime-info's definitions alone, so that the list does not depend on what else the
# build machine has installed.
set(TESSARY_SHARED_MIME_INFO_XML /usr/share/mime/packages/freedesktop.org.xml CACHE FILEPATH
    "shared-mime-info's definitions, whose types the Thunar entry lists")
find_program(TESSARY_UPDATE_MIME_DATABASE update-mime-database REQUIRED)
set(tessary_mime_db ${tessary_generated_data}/mime-database)
add_custom_command(
  OUTPUT ${tessary_mime_db}/mime/types
  COMMAND ${CMAKE_COMMAND} -E rm -rf -- ${tessary_mime_db}/mime
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tessary_mime_db}/mime/packages ${tessary_mime_db}/home
  COMMAND ${CMAKE_COMMAND} -E copy ${TESSARY_SHARED_MIME_INFO_XML} ${tessary_mime_db}/mime/packages/
  COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${tessary_mime_db}/home XDG_DATA_DIRS=${tessary_mime_db}
          ${TESSARY_UPDATE_MIME_DATABASE} ${tessary_mime_db}/mime
  DEPENDS ${TESSARY_SHARED_MIME_INFO_XML}
  COMMENT "Building a content-type database of shared-mime-info's types")
add_executable(tessary-shared-mime-types ${PROJECT_SOURCE_DIR}/host/shared_mime_types.cpp)
target_link_libraries(tessary-shared-mime-types PRIVATE tessary_extension tessary_desktop
                                                        tessary_platform tessary_warnings)
add_custom_command(
  OUTPUT ${tessary_generated_data}/tessary-share.thunar.desktop.in
  COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${tessary_mime_db}/home
          XDG_DATA_DIRS=${tessary_mime_db} ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:tessary-shared-mime-types> ${tessary_mime_db}/mime/types entry
          ${tessary_data_dir}/file-manager/tessary-share.thunar.desktop.in
          ${tessary_generated_data}/tessary-share.thunar.desktop.in
  DEPENDS tessary-shared-mime-types ${tessary_mime_db}/mime/types
          ${tessary_data_dir}/file-manager/tessary-share.thunar.desktop.in
  COMMENT "Listing the shared types in Thunar's entry")
# The same rule for GNOME Files' module, which asks GIO of each file's type.
if(TARGET tessary-share-nautilus)
  set(tessary_shared_types_header ${PROJECT_BINARY_DIR}/host/nautilus/generated/SharedTypes.h)
  add_custom_command(
    OUTPUT ${tessary_shared_types_header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/host/nautilus/generated
    COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${tessary_mime_db}/home
            XDG_DATA_DIRS=${tessary_mime_db} ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:tessary-shared-mime-types> ${tessary_mime_db}/mime/types header
            ${tessary_shared_types_header}
    DEPENDS tessary-shared-mime-types ${tessary_mime_db}/mime/types
    COMMENT "Writing the shared types for GNOME Files' module")
  add_custom_target(tessary_shared_types_header DEPENDS ${tessary_shared_types_header})
  add_dependencies(tessary-share-nautilus tessary_shared_types_header)
  target_include_directories(tessary-share-nautilus PRIVATE
                             ${PROJECT_BINARY_DIR}/host/nautilus/generated)
  if(TESSARY_BUILD_TESTS)
    target_compile_definitions(nautilus_module_test PRIVATE
      TESSARY_MIME_DATABASE="${tessary_mime_db}"
      TESSARY_THUNAR_ENTRY="${tessary_generated_data}/tessary-share.thunar.desktop.in")
    add_dependencies(nautilus_module_test tessary_desktop_action_files)
  endif()
endif()

set(tessary_entries tessary-share.dolphin.desktop tessary-share.thunar.desktop
                    tessary-share.nemo_action)
foreach(entry IN LISTS tessary_entries)
  set(template ${tessary_data_dir}/file-manager/${entry}.in)
  if(entry STREQUAL "tessary-share.thunar.desktop")
    set(template ${tessary_generated_data}/tessary-share.thunar.desktop.in)
  endif()
  add_custom_command(
    OUTPUT ${tessary_generated_data}/${entry}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tessary_generated_data}
    COMMAND ${TESSARY_MSGFMT} --desktop --template=${template}
            -d ${tessary_po_dir} -o ${tessary_generated_data}/${entry}
    DEPENDS ${template} ${tessary_po_files} ${tessary_po_dir}/LINGUAS
    COMMENT "Translating ${entry}")
endforeach()

# The program carries the entries it installs for a user (host/DesktopActions), and what earlier
# releases installed, so that it replaces and removes only files it wrote. When an entry changes,
# its text as the last release made it (build/data/<entry>) joins data/file-manager/earlier.
set(tessary_embedded
    kNautilusScript=${tessary_data_dir}/file-manager/nautilus-script.sh
    kDolphinServiceMenu=${tessary_generated_data}/tessary-share.dolphin.desktop
    kThunarSendTo=${tessary_generated_data}/tessary-share.thunar.desktop
    kNemoAction=${tessary_generated_data}/tessary-share.nemo_action)
foreach(earlier IN ITEMS dolphin.desktop.1 dolphin.desktop.2 dolphin.desktop.3 thunar.desktop.1
                         thunar.desktop.2 thunar.desktop.3 nemo_action.1 nemo_action.2)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" name "${earlier}")
  list(APPEND tessary_embedded
       kEarlier_${name}=${tessary_data_dir}/file-manager/earlier/tessary-share.${earlier})
endforeach()
set(tessary_embedded_paths ${tessary_embedded})
list(TRANSFORM tessary_embedded_paths REPLACE "^[^=]*=" "")
set(tessary_actions_header ${PROJECT_BINARY_DIR}/host/generated/host/DesktopActionFiles.h)
string(REPLACE ";" "\\;" tessary_embedded_argument "${tessary_embedded}")
add_custom_command(
  OUTPUT ${tessary_actions_header}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${tessary_actions_header}
          -DNAMESPACE=tessary::host::generated "-DFILES=${tessary_embedded_argument}"
          -P ${tessary_data_dir}/embed-files.cmake
  DEPENDS ${tessary_data_dir}/embed-files.cmake ${tessary_embedded_paths}
  COMMENT "Embedding the file-manager entries")
add_custom_target(tessary_desktop_action_files ALL
                  DEPENDS ${tessary_actions_header} ${tessary_mo_files})
if(TESSARY_BUILD_TESTS)
  target_compile_definitions(host_test PRIVATE
    TESSARY_DESKTOP_ACTIONS_0_1_0="${PROJECT_SOURCE_DIR}/host/testing/desktop-actions-0.1.0"
    TESSARY_MIME_DATABASE="${tessary_mime_db}"
    TESSARY_SHARED_MIME_INFO_XML="${TESSARY_SHARED_MIME_INFO_XML}")
endif()

install(FILES ${tessary_generated_data}/tessary-share.dolphin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus RENAME tessary-share.desktop)
install(FILES ${tessary_generated_data}/tessary-share.thunar.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/Thunar/sendto RENAME tessary-share.desktop)
install(FILES ${tessary_generated_data}/tessary-share.nemo_action
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)

# ---- The sheet helper, found by tessary-share beside its own executable.
if(TARGET tessary-share-sheet)
  install(TARGETS tessary-share-sheet DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tessary-share)
  install(FILES ${tessary_data_dir}/tessary-share-sheet.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

# ---- Manual page and shell completions, where each shell looks on Debian.
configure_file(${tessary_data_dir}/tessary-share.1.in ${tessary_generated_data}/tessary-share.1 @ONLY)
install(FILES ${tessary_generated_data}/tessary-share.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion's own folder, moved to our prefix, so that an install to /usr/local lands in
# /usr/local/share/bash-completion/completions, which bash-completion also reads.
set(tessary_bash_completions ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(PKG_CONFIG_EXECUTABLE)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
            --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR}
            --variable=completionsdir bash-completion
    OUTPUT_VARIABLE tessary_completionsdir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE tessary_pkg_config_status ERROR_QUIET)
  if(tessary_pkg_config_status EQUAL 0 AND tessary_completionsdir MATCHES "^${CMAKE_INSTALL_PREFIX}/(.+)$")
    set(tessary_bash_completions ${CMAKE_MATCH_1})
  endif()
endif()
install(FILES ${tessary_data_dir}/completions/tessary-share.bash
        DESTINATION ${tessary_bash_completions} RENAME tessary-share)
# Debian's zsh reads packages' functions from vendor-completions, a local administrator's from
# /usr/local/share/zsh/site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tessary_zsh_completions ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(tessary_zsh_completions ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(FILES ${tessary_data_dir}/completions/_tessary-share DESTINATION ${tessary_zsh_completions})
install(FILES ${tessary_data_dir}/completions/tessary-share.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# ---- Tests of the installed tree. One install into a staging folder serves them all; the last
# step uninstalls it and checks that no file is left.
if(TESSARY_BUILD_TESTS)
  set(tessary_stage ${PROJECT_BINARY_DIR}/install-test/stage)
  set(tessary_tests ${tessary_data_dir}/tests)
  add_test(NAME install.stage
           COMMAND ${tessary_tests}/stage-install.sh ${PROJECT_BINARY_DIR} ${tessary_stage})
  add_test(NAME install.uninstall
           COMMAND ${tessary_tests}/stage-uninstall.sh ${PROJECT_SOURCE_DIR} ${tessary_stage})
  set_tests_properties(install.stage PROPERTIES FIXTURES_SETUP tessary_installed TIMEOUT 120)
  set_tests_properties(install.uninstall PROPERTIES FIXTURES_CLEANUP tessary_installed TIMEOUT 60)
  foreach(name installed_program file_manager_entries nautilus_script docs translations
               desktop_entries)
    add_test(NAME install.${name}
             COMMAND ${tessary_tests}/${name}_test.sh ${tessary_stage} ${CMAKE_INSTALL_PREFIX}
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:tessary-example-receiver>)
    # The installed programs of a sanitizer build leave what GIO keeps, as the tests' do.
    set_tests_properties(install.${name} PROPERTIES FIXTURES_REQUIRED tessary_installed
                         TIMEOUT 120 SKIP_RETURN_CODE 77
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
  endforeach()
  set_tests_properties(install.installed_program PROPERTIES ENVIRONMENT
    "TESSARY_BUILD_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
  # The Makefile's install target run by root, against a small build of the test's own.
  add_test(NAME install.make_install_as_root
           COMMAND ${tessary_tests}/make_install_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(install.make_install_as_root PROPERTIES TIMEOUT 60)
  # The set-up's own message, against stand-ins for the package tools.
  add_test(NAME setup.bootstrap_command
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/bootstrap_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(setup.bootstrap_command PROPERTIES TIMEOUT 60)
  # The Debian package builds the whole project again, on six cores, in about a minute: it runs
  # only when asked for, with `ctest -C package -R install.deb` (or `make deb`).
  add_test(NAME install.deb COMMAND ${PROJECT_SOURCE_DIR}/debian/build-package CONFIGURATIONS package)
  set_tests_properties(install.deb PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
