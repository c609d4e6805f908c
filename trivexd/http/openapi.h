// The API's OpenAPI 3 document (trivexd/openapi.json), compiled into the program.
#pragma once

#include <string_view>

namespace trivex::station::http {

std::string_view OpenApiDocument();

}  // namespace trivex::station::http
