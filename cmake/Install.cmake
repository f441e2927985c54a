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
set(tessary_entries tessary-share.dolphin.desktop tessary-share.thunar.desktop
                    tessary-share.nemo_action)
foreach(entry IN LISTS tessary_entries)
  add_custom_command(
    OUTPUT ${tessary_generated_data}/${entry}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tessary_generated_data}
    COMMAND ${TESSARY_MSGFMT} --desktop --template=${tessary_data_dir}/file-manager/${entry}.in
            -d ${tessary_po_dir} -o ${tessary_generated_data}/${entry}
    DEPENDS ${tessary_data_dir}/file-manager/${entry}.in ${tessary_po_files}
            ${tessary_po_dir}/LINGUAS
    COMMENT "Translating ${entry}")
endforeach()

# The program carries the entries it installs for a user (host/DesktopActions).
set(tessary_actions_header ${PROJECT_BINARY_DIR}/host/generated/host/DesktopActionFiles.h)
add_custom_command(
  OUTPUT ${tessary_actions_header}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${tessary_actions_header}
          -DNAMESPACE=tessary::host::generated
          "-DFILES=kNautilusScript=${tessary_data_dir}/file-manager/nautilus-script.sh\;kDolphinServiceMenu=${tessary_generated_data}/tessary-share.dolphin.desktop\;kThunarSendTo=${tessary_generated_data}/tessary-share.thunar.desktop\;kNemoAction=${tessary_generated_data}/tessary-share.nemo_action"
          -P ${tessary_data_dir}/embed-files.cmake
  DEPENDS ${tessary_data_dir}/embed-files.cmake ${tessary_data_dir}/file-manager/nautilus-script.sh
          ${tessary_generated_data}/tessary-share.dolphin.desktop
          ${tessary_generated_data}/tessary-share.thunar.desktop
          ${tessary_generated_data}/tessary-share.nemo_action
  COMMENT "Embedding the file-manager entries")
add_custom_target(tessary_desktop_action_files ALL
                  DEPENDS ${tessary_actions_header} ${tessary_mo_files})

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
    set_tests_properties(install.${name} PROPERTIES FIXTURES_REQUIRED tessary_installed
                         TIMEOUT 120 SKIP_RETURN_CODE 77)
  endforeach()
  # The Debian package builds the whole project again, on six cores, in about a minute: it runs
  # only when asked for, with `ctest -C package -R install.deb` (or `make deb`).
  add_test(NAME install.deb COMMAND ${PROJECT_SOURCE_DIR}/debian/build-package CONFIGURATIONS package)
  set_tests_properties(install.deb PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
