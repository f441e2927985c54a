# cmake -DOUTPUT=header.h -DNAMESPACE=ns -DFILES="kName=path;kOther=path" -P embed-files.cmake
# Writes a header with each file's text as a std::string_view constant, so that a program carries
# the files of data/ without reading them at run time.
set(text "// Generated from the files of data/ at build time; edit those instead.\n#pragma once\n\n")
string(APPEND text "#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" equals)
  string(SUBSTRING "${pair}" 0 ${equals} name)
  math(EXPR start "${equals} + 1")
  string(SUBSTRING "${pair}" ${start} -1 path)
  file(READ "${path}" content)
  if(content MATCHES "\\)tessary_data\"")
    message(FATAL_ERROR "${path} holds the raw string's delimiter")
  endif()
  string(APPEND text "\ninline constexpr std::string_view ${name} = R\"tessary_data(${content})tessary_data\";\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
# Unchanged output keeps its time stamp, so that nothing is rebuilt for nothing.
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
