# Points each of LINKS at TARGET (the plugin program just built).
foreach(link IN LISTS LINKS)
  get_filename_component(dir ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${TARGET} ${link} SYMBOLIC)
endforeach()
