/*
 * Serves the API document and its viewer from constants held in memory: the path below /swagger is
 * looked up in a fixed table, an empty one is redirected and any other gets a 404.
 */
#include "api/swagger.h"

namespace api {

http::HandlerFunc SwaggerHandler() {
  return [](http::Exchange& ex) {
    std::string_view file = ex.Param("any");
    struct Asset {
      std::string_view name;
      std::string_view type;
      const std::string_view* body;
    };
    static const Asset kAssets[] = {
        {"/index.html", "text/html; charset=utf-8", &swagger_assets::kIndexHtml},
        {"/doc.json", "application/json; charset=utf-8", &swagger_assets::kDocJson},
        {"/viewer.js", "application/javascript", &swagger_assets::kViewerJs},
        {"/viewer.css", "text/css; charset=utf-8", &swagger_assets::kViewerCss},
        {"/favicon.svg", "image/svg+xml", &swagger_assets::kFaviconSvg},
    };
    for (const auto& a : kAssets) {
      if (file == a.name) return ex.Data(200, a.type, *a.body);
    }
    if (file.empty()) {
      ex.Writer().Header().Set("Location", "/swagger/index.html");
      ex.Status(301);
      // A redirect has no body whose writing would send the header, so it is sent explicitly.
      ex.Writer().WriteHeaderNow();
      return;
    }
    ex.Data(404, "text/plain; charset=utf-8", "404 page not found");
  };
}

}  // namespace api
