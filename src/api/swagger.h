#pragma once
// The built-in OpenAPI 2.0 document of the service and a small viewer page of its own
// (no external CDN), served under GET /swagger/*any.
#include <string_view>

#include "http/exchange.h"

namespace api {

namespace swagger_assets {
extern const std::string_view kDocJson;
extern const std::string_view kIndexHtml;
extern const std::string_view kViewerJs;
extern const std::string_view kViewerCss;
extern const std::string_view kFaviconSvg;
}  // namespace swagger_assets

// /swagger/index.html (the viewer, which loads doc.json), /swagger/doc.json, the viewer's
// script, style and icon; /swagger/ redirects to the page; other names are not found.
http::HandlerFunc SwaggerHandler();

}  // namespace api
