# cmake -DINPUT=<text file> -DOUTPUT=<file> -P embed_text.cmake
# Writes the file's bytes as one C++ raw string literal, for an #include where an expression
# goes. A text holding the literal's closing sequence would end it early: that stops the build.
set(delimiter "embedded")
file(READ "${INPUT}" text)
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds )${delimiter}\", which would end its string literal")
endif()
file(WRITE "${OUTPUT}" "R\"${delimiter}(${text})${delimiter}\"\n")
