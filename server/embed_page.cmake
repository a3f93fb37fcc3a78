# cmake -DINPUT=page.html -DOUTPUT=page.cpp -DNAME=kDashboardPage -P embed_page.cmake
# Writes a C++ source defining server::NAME as the file's text.
file(READ ${INPUT} text)
string(FIND "${text}" ")embedded_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Made from ${INPUT} at build time.\n#include <string_view>\nnamespace server {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"embedded_page(${text})embedded_page\";\n}  // namespace server\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
