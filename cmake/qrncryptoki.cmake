# The names of the Cryptoki functions, read from the module's own header (its
# F(C_Name, ...) list), so that a function added there reaches the Windows
# export list and the header cross-check without further edits.
set(QRN_CRYPTOKI_HEADER ${CMAKE_SOURCE_DIR}/include/qrnp11/pkcs11.h)
function(qrn_cryptoki_functions out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QRN_CRYPTOKI_HEADER})
  # Matched over the whole text: file(STRINGS) would glue lines that end in
  # a backslash (the function X-macro) into one list element.
  file(READ ${QRN_CRYPTOKI_HEADER} text)
  string(REGEX MATCHALL "\n[ \t]*F\\(C_[A-Za-z]+," matches "${text}")
  set(names "")
  foreach(match IN LISTS matches)
    string(REGEX REPLACE "^\n[ \t]*F\\((C_[A-Za-z]+),$" "\\1" name "${match}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
