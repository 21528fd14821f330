# Renders a Markdown document as plain text for Notepad: CR LF line ends, a
# UTF-8 byte-order mark (older Notepads take UTF-8 only with it), headings
# underlined, code blocks indented, links reduced to their text, and
# backticks and bold marks removed. Tables stay as they are.
#
#   cmake -DINPUT=<file.md> -DOUTPUT=<file.txt> [-DTITLE=<first line>]
#         -P markdown-to-text.cmake
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=file.md -DOUTPUT=file.txt [-DTITLE=text] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

file(READ ${INPUT} text)
# List operations split at ';' and treat brackets specially: both are kept
# out of their way and put back at the end.
string(REPLACE ";" "@SEMICOLON@" text "${text}")
string(REPLACE "[" "@LBRACKET@" text "${text}")
string(REPLACE "]" "@RBRACKET@" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(out "")
if(DEFINED TITLE)
  string(APPEND out "${TITLE}\n\n")
endif()
set(in_code FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^```")
    if(in_code)
      set(in_code FALSE)
    else()
      set(in_code TRUE)
    endif()
    continue()
  endif()
  if(in_code)
    if(line STREQUAL "")
      string(APPEND out "\n")
    else()
      string(APPEND out "    ${line}\n")
    endif()
    continue()
  endif()
  # Links: [text](target) -> text.
  string(REGEX REPLACE "@LBRACKET@([^@]*)@RBRACKET@\\([^)]*\\)" "\\1" line "${line}")
  string(REPLACE "`" "" line "${line}")
  string(REPLACE "**" "" line "${line}")
  if(line MATCHES "^(#+) (.*)$")
    set(heading "${CMAKE_MATCH_2}")
    string(LENGTH "${CMAKE_MATCH_1}" level)
    string(LENGTH "${heading}" width)
    if(level EQUAL 1)
      string(REPEAT "=" ${width} rule)
    elseif(level EQUAL 2)
      string(REPEAT "-" ${width} rule)
    else()
      string(REPEAT "." ${width} rule)
    endif()
    string(APPEND out "${heading}\n${rule}\n")
  else()
    string(APPEND out "${line}\n")
  endif()
endforeach()

string(REPLACE "@SEMICOLON@" ";" out "${out}")
string(REPLACE "@LBRACKET@" "[" out "${out}")
string(REPLACE "@RBRACKET@" "]" out "${out}")
string(REGEX REPLACE "\n+$" "\n" out "${out}")
string(REPLACE "\n" "\r\n" out "${out}")
# UTF-8 byte-order mark.
string(ASCII 239 187 191 bom)
file(WRITE ${OUTPUT} "${bom}${out}")
