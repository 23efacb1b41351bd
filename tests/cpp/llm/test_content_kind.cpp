/*
 * Checks two lookups that sort content into a ContentKind, one by file extension and one by MIME
 * type. Both ignore letter case and answer Other for what they do not know, and the tables
 * concentrate on names that could fall into more than one kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/content/detect.hpp"

using namespace drovik::llm;

TEST(ContentKindMaps, Extensions) {
  struct Case {
    std::string ext;
    ContentKind want;
  };
  // The extension is passed without its dot, so `.png` is unknown. The whole name must match:
  // `pngx` and `p` are not taken for near neighbours.
  const std::vector<Case> cases = {
      {"png", ContentKind::Image},    {"PNG", ContentKind::Image},       {"Png", ContentKind::Image},
      {".png", ContentKind::Other},   {"", ContentKind::Other},          {"asm", ContentKind::Cad},
      {"ts", ContentKind::Code},      {"txt", ContentKind::Document},    {"x_t", ContentKind::Cad},
      {"woff2", ContentKind::Font},   {"xml", ContentKind::Data},        {"svg", ContentKind::Image},
      {"sql", ContentKind::Code},     {"glb", ContentKind::ThreeDModel}, {"zst", ContentKind::Archive},
      {"opus", ContentKind::Audio},   {"m4v", ContentKind::Video},       {"svelte", ContentKind::Code},
      {"feather", ContentKind::Data}, {"pngx", ContentKind::Other},      {"p", ContentKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(content_kind_from_extension(c.ext), c.want) << c.ext;
}

TEST(ContentKindMaps, MimeTypes) {
  struct Case {
    std::string mime;
    ContentKind want;
  };
  // Unlisted text types fall back to Code, which is why `text/html` keeps its kind with a charset
  // while `application/json` loses it. Application subtypes can also match in part: `x-foo-gltf`
  // and `sla-stl` count as 3D models, yet `vnd.ms-pki.stl` is Cad. A bare `image` without a slash
  // is enough, but `imagex` is not.
  const std::vector<Case> cases = {
      {"text/plain", ContentKind::Code},
      {"TEXT/CSV", ContentKind::Data},
      {"text/tab-separated-values", ContentKind::Data},
      {"image", ContentKind::Image},
      {"text", ContentKind::Code},
      {"text/", ContentKind::Code},
      {"text/markdown", ContentKind::Document},
      {"application/json", ContentKind::Data},
      {"application/json; charset=utf-8", ContentKind::Other},  // parameters stay part of the subtype
      {"text/html; charset=utf-8", ContentKind::Code},
      {"application/vnd.ms-pki.stl", ContentKind::Cad},
      {"application/x-foo-gltf", ContentKind::ThreeDModel},
      {"application/sla-stl", ContentKind::ThreeDModel},
      {"application/octet-stream", ContentKind::Other},
      {"application/vnd.ms-fontobject", ContentKind::Font},
      {"application/x-7z-compressed", ContentKind::Archive},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ContentKind::Document},
      {"application/PDF", ContentKind::Document},
      {"model/gltf+json", ContentKind::ThreeDModel},
      {"font/woff2", ContentKind::Font},
      {"video/mp4", ContentKind::Video},
      {"audio/x-wav", ContentKind::Audio},
      {"multipart/form-data", ContentKind::Other},
      {"", ContentKind::Other},
      {"imagex/png", ContentKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(content_kind_from_mime(c.mime), c.want) << c.mime;
}
