# cmake -DMANIFEST=build/release/install_manifest.txt -P data/uninstall.cmake
# Removes every file that `cmake --install` recorded in MANIFEST, below $DESTDIR when it is set,
# as the install was. Only the files listed go; folders stay, since most of them (share/man/man1,
# the completions' folders) were there before and belong to the system.
if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: \"${MANIFEST}\" does not exist (the install writes it)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(removed 0)
foreach(path IN LISTS installed)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "${MANIFEST} lists \"${path}\", which is not an absolute path")
  endif()
  set(file "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
      message(FATAL_ERROR "${MANIFEST} lists the folder \"${file}\"; only files are removed")
    endif()
    file(REMOVE "${file}")
    message(STATUS "Removed ${file}")
    math(EXPR removed "${removed} + 1")
  endif()
endforeach()
message(STATUS "Removed ${removed} files")
