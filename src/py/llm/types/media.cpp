// Media sources and blocks (ImageSource, also exported as MediaSource; ImageContent, AudioContent, VideoContent,
// FileContent), the MediaType constants, and MessageContent, the whole payload of a message. All are read-only
// values: every read gives new objects holding copies.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>
#include <cmath>

#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/result_convert.hpp"

namespace drovik::py {

struct PyImageSource {
  llm::ImageSource src;
};
template <>
struct ClassInfo<PyImageSource> : ClassInfoDefaults {
  static constexpr const char* name = "ImageSource";
};
struct PyImageContent {
  llm::ImageContent c;
};
template <>
struct ClassInfo<PyImageContent> : ClassInfoDefaults {
  static constexpr const char* name = "ImageContent";
};
struct PyAudioContent {
  llm::AudioContent c;
};
template <>
struct ClassInfo<PyAudioContent> : ClassInfoDefaults {
  static constexpr const char* name = "AudioContent";
};
struct PyVideoContent {
  llm::VideoContent c;
};
template <>
struct ClassInfo<PyVideoContent> : ClassInfoDefaults {
  static constexpr const char* name = "VideoContent";
};
struct PyFileContent {
  llm::FileContent c;
};
template <>
struct ClassInfo<PyFileContent> : ClassInfoDefaults {
  static constexpr const char* name = "FileContent";
};
struct PyMediaType {};
template <>
struct ClassInfo<PyMediaType> : ClassInfoDefaults {
  static constexpr const char* name = "MediaType";
};
struct PyMessageContent {
  llm::MessageContent c;
};
template <>
struct ClassInfo<PyMessageContent> : ClassInfoDefaults {
  static constexpr const char* name = "MessageContent";
};

namespace {

using namespace llmtypes;

// ---- ImageSource --------------------------------------------------------------------------------------------

constexpr const char* kSourceKinds[] = {"url", "base64", "file", "provider_file", "handle"};

nb::object source_to_py(const llm::ImageSource& s) { return make_instance<PyImageSource>(PyImageSource{s}); }

llm::ImageSource source_from_py(nb::handle v) {
  if (!is_instance<PyImageSource>(v)) throw_arg_mismatch("source", v, "ImageSource");
  return nb::inst_ptr<PyImageSource>(v)->src;
}

// A str or a path-protocol object whose path is a str, encoded with the file-system encoding.
std::filesystem::path media_path_arg(nb::handle v) {
  nb::object fs = nb::steal(PyOS_FSPath(v.ptr()));
  if (!fs.is_valid() || !PyUnicode_Check(fs.ptr())) {
    PyErr_Clear();
    throw_arg_mismatch("path", v, "str");
  }
  return std::filesystem::path(fs_path_bytes(fs));
}

std::string source_repr(const llm::ImageSource& src) {
  using S = llm::ImageSource;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::Url>) return "ImageSource.url(" + debug_quoted(llm::redact_url(v.url)) + ")";
        else if constexpr (std::is_same_v<V, S::Base64>)
          return "ImageSource.base64(<" + std::to_string(v.data.size()) + " chars>)";
        else if constexpr (std::is_same_v<V, S::File>) return "ImageSource.file(" + debug_quoted(v.path.string()) + ")";
        else if constexpr (std::is_same_v<V, S::ProviderFile>)
          return "ImageSource.provider_file(provider=" +
                 std::string(ProviderIdEnum::members[static_cast<std::size_t>(v.provider)]) + ", id=" +
                 debug_quoted(v.id) + ")";
        else
          return "ImageSource.handle(id=" + debug_quoted(v.handle.id) + ", kind=" +
                 std::string(llm::wire_name(v.handle.kind)) + ")";
      },
      src.v);
}

void define_image_source(nb_class_t<PyImageSource>& cls) {
  cls.def_static("url", [](nb::handle url) { return source_to_py(llm::ImageSource::url(arg_str(url, "url"))); },
                 nb::arg("url").none(), DROVIK_DOC("url(url)", "A source at this URL."));
  cls.def_static("base64", [](nb::handle data) { return source_to_py(llm::ImageSource::base64(arg_str(data, "data"))); },
                 nb::arg("data").none(), DROVIK_DOC("base64(data)", "A source holding this Base64 text (not decoded)."));
  cls.def_static("file", [](nb::handle path) { return source_to_py(llm::ImageSource::file(media_path_arg(path))); },
                 nb::arg("path").none(), DROVIK_DOC("file(path)", "A source reading this local file (str or path)."));
  cls.def_prop_ro("kind", [](const PyImageSource& s) { return std::string(kSourceKinds[s.src.v.index()]); },
                  "\"url\", \"base64\", \"file\", \"provider_file\" or \"handle\".");
  cls.def_prop_ro(
      "url_value",
      [](const PyImageSource& s) -> std::optional<std::string> {
        if (auto* u = std::get_if<llm::ImageSource::Url>(&s.src.v)) return u->url;
        return std::nullopt;
      },
      "The URL of a url source, else None.");
  cls.def_prop_ro(
      "data",
      [](const PyImageSource& s) -> std::optional<std::string> {
        if (auto* b = std::get_if<llm::ImageSource::Base64>(&s.src.v)) return b->data;
        return std::nullopt;
      },
      "The Base64 text of a base64 source, else None.");
  cls.def_prop_ro(
      "path",
      [](const PyImageSource& s) {
        if (auto* f = std::get_if<llm::ImageSource::File>(&s.src.v)) return path_to_py(f->path);
        return nb::none();
      },
      "The path of a file source as a pathlib.Path, else None.");
  // A file source's name comes back as the str that named it.
  cls.def("__repr__", [](const PyImageSource& s) { return repr_text(source_repr(s.src)); });
}

constexpr ClassDef<PyImageSource> kImageSourceDef{
    .doc = "Where the bytes of a media block come from: a URL, inline Base64 data or a local file (also a "
           "provider's uploaded file or a content-store handle). Built with `url`, `base64` or `file`.",
    .define = &define_image_source,
};

// ---- media blocks -------------------------------------------------------------------------------------------

std::optional<float> opt_duration(nb::handle v) {
  auto d = arg_opt_f64(v, "duration_seconds");
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}



template <class PyT>
void define_source_and_type(nb_class_t<PyT>& cls) {
  cls.def_prop_ro("source", [](const PyT& b) { return source_to_py(b.c.source); }, "A copy of the block's source.");
  cls.def_prop_ro("media_type", [](const PyT& b) { return b.c.media_type; }, "The media type (normally a MIME type).");
}

void define_image_content(nb_class_t<PyImageContent>& cls) {
  cls.def(
      "__init__",
      [](PyImageContent* self, nb::handle source, nb::handle media_type) {
        llm::ImageContent c{source_from_py(source), arg_opt_str(media_type, "media_type")};
        new (self) PyImageContent{std::move(c)};
      },
      nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none() = nb::none());
  define_source_and_type<PyImageContent>(cls);
  cls.def("__repr__", [](const PyImageContent& b) { return "ImageContent(media_type=" + opt_quoted(b.c.media_type) + ")"; });
}

template <class PyT, class Record>
void define_timed_content(nb_class_t<PyT>& cls) {
  cls.def(
      "__init__",
      [](PyT* self, nb::handle source, nb::handle media_type, nb::handle duration) {
        Record c{source_from_py(source), arg_opt_str(media_type, "media_type"), opt_duration(duration)};
        new (self) PyT{std::move(c)};
      },
      nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none() = nb::none(),
      nb::arg("duration_seconds").none() = nb::none());
  define_source_and_type<PyT>(cls);
  cls.def_prop_ro("duration_seconds", [](const PyT& b) { return opt_f32_of(b.c.duration_seconds); },
                  "Duration in seconds (stored as a 32-bit float), or None.");
  cls.def_static(
      "from_url",
      [](nb::handle url) {
        return make_instance<PyT>(PyT{Record{llm::ImageSource::url(arg_str(url, "url")), std::nullopt, std::nullopt}});
      },
      nb::arg("url").none(), DROVIK_DOC("from_url(url)", "A block whose source is this URL."));
  cls.def_static(
      "from_base64",
      [](nb::handle data, nb::handle media_type) {
        std::string d = arg_str(data, "data");
        return make_instance<PyT>(
            PyT{Record{llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type"), std::nullopt}});
      },
      nb::arg("data").none(), nb::arg("media_type").none(),
      DROVIK_DOC("from_base64(data, media_type)", "A block holding this Base64 data of this media type."));
  cls.def("__repr__", [](const PyT& b) {
    return std::string(ClassInfo<PyT>::name) + "(media_type=" + opt_quoted(b.c.media_type) + ", duration_seconds=" +
           (b.c.duration_seconds ? "Some(" + f32_text(*b.c.duration_seconds) + ")" : std::string("None")) + ")";
  });
}

void define_audio_content(nb_class_t<PyAudioContent>& cls) { define_timed_content<PyAudioContent, llm::AudioContent>(cls); }
void define_video_content(nb_class_t<PyVideoContent>& cls) { define_timed_content<PyVideoContent, llm::VideoContent>(cls); }

void define_file_content(nb_class_t<PyFileContent>& cls) {
  cls.def(
      "__init__",
      [](PyFileContent* self, nb::handle source, nb::handle media_type, nb::handle filename) {
        llm::FileContent c{source_from_py(source), arg_str(media_type, "media_type"), arg_opt_str(filename, "filename")};
        new (self) PyFileContent{std::move(c)};
      },
      nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none(), nb::arg("filename").none() = nb::none());
  cls.def_prop_ro("source", [](const PyFileContent& b) { return source_to_py(b.c.source); }, "A copy of the block's source.");
  cls.def_prop_ro("media_type", [](const PyFileContent& b) { return b.c.media_type; }, "The document's MIME type.");
  cls.def_prop_ro("filename", [](const PyFileContent& b) { return b.c.filename; }, "The file name, or None.");
  cls.def("__repr__", [](const PyFileContent& b) {
    return "FileContent(media_type=" + debug_quoted(b.c.media_type) + ", filename=" + opt_quoted(b.c.filename) + ")";
  });
}

constexpr ClassDef<PyImageContent> kImageContentDef{
    .doc = DROVIK_DOC("ImageContent(*, source, media_type=None)", "An image block: its source and media type."),
    .define = &define_image_content};
constexpr ClassDef<PyAudioContent> kAudioContentDef{
    .doc = DROVIK_DOC("AudioContent(*, source, media_type=None, duration_seconds=None)",
                      "An audio block: its source, media type and duration."),
    .define = &define_audio_content};
constexpr ClassDef<PyVideoContent> kVideoContentDef{
    .doc = DROVIK_DOC("VideoContent(*, source, media_type=None, duration_seconds=None)",
                      "A video block: its source, media type and duration."),
    .define = &define_video_content};
constexpr ClassDef<PyFileContent> kFileContentDef{
    .doc = DROVIK_DOC("FileContent(*, source, media_type, filename=None)",
                      "A document block: its source, MIME type and file name."),
    .define = &define_file_content};

// ---- MediaType ----------------------------------------------------------------------------------------------

template <FixedString S>
nb::object mime_text() {
  return str_of(S.view());
}
template <FixedString S>
std::string mime_repr() {
  return "'" + std::string(S.view()) + "'";
}

#define DROVIK_MIME_CONSTANTS(X)                                                                               \
  X(PNG, "image/png") X(JPEG, "image/jpeg") X(WEBP, "image/webp") X(GIF, "image/gif") X(SVG, "image/svg+xml")  \
  X(BMP, "image/bmp") X(TIFF, "image/tiff") X(AVIF, "image/avif") X(MP4, "video/mp4") X(WEBM, "video/webm")    \
  X(MOV, "video/quicktime") X(MP3, "audio/mpeg") X(WAV, "audio/wav") X(OGG, "audio/ogg") X(FLAC, "audio/flac") \
  X(AAC, "audio/aac") X(M4A, "audio/mp4") X(GLB, "model/gltf-binary") X(GLTF, "model/gltf+json")              \
  X(OBJ, "model/obj") X(USDZ, "model/vnd.usdz+zip") X(FBX, "application/octet-stream") X(STL, "model/stl")     \
  X(PDF, "application/pdf")

#define DROVIK_MIME_ATTR(NAME, TEXT) {#NAME, &mime_text<TEXT>},
#define DROVIK_MIME_STUB(NAME, TEXT) {#NAME, stub_str, "", &mime_repr<TEXT>},
constexpr ClassAttr kMimeAttrs[] = {DROVIK_MIME_CONSTANTS(DROVIK_MIME_ATTR)};
constexpr MemberStub kMimeStubs[] = {DROVIK_MIME_CONSTANTS(DROVIK_MIME_STUB)};
#undef DROVIK_MIME_ATTR
#undef DROVIK_MIME_STUB
#undef DROVIK_MIME_CONSTANTS

constexpr ClassDef<PyMediaType> kMediaTypeDef{
    .doc = "Common MIME types as plain strings (MediaType.PNG == \"image/png\").",
    .attrs = kMimeAttrs,
};

// ---- MessageContent -----------------------------------------------------------------------------------------

constexpr const char* kContentKinds[] = {"text", "image", "parts"};

nb::object content_of(llm::MessageContent c) { return make_instance<PyMessageContent>(PyMessageContent{std::move(c)}); }

nb::list parts_list(const std::vector<llm::ContentPart>& parts) {
  nb::list out;
  for (const auto& p : parts) out.append(make_instance<PyContentPart>(p));
  return out;
}

void define_message_content(nb_class_t<PyMessageContent>& cls) {
  cls.def_static("text", [](nb::handle text) { return content_of(llm::MessageContent::text(arg_str(text, "text"))); },
                 nb::arg("text").none(), DROVIK_DOC("text(text)", "Plain-text content."));
  cls.def_static(
      "image",
      [](nb::handle image) {
        if (!is_instance<PyImageContent>(image)) throw_arg_mismatch("image", image, "ImageContent");
        return content_of(llm::MessageContent::image(nb::inst_ptr<PyImageContent>(image)->c));
      },
      nb::arg("image").none(), DROVIK_DOC("image(image)", "A single image (an ImageContent)."));
  cls.def_static(
      "parts",
      [](nb::handle parts) {
        std::vector<llm::ContentPart> out;
        for (const nb::object& p : arg_sequence(parts, "parts", "ContentPart", &accepts_instance<PyContentPart>))
          out.push_back(*nb::inst_ptr<PyContentPart>(p)->part.borrow());
        return content_of(llm::MessageContent::parts(std::move(out)));
      },
      nb::arg("parts").none(), DROVIK_DOC("parts(parts)", "An ordered list of content parts."));
  using M = PyMessageContent;
  cls.def_prop_ro("kind", [](const M& m) { return std::string(kContentKinds[m.c.v.index()]); },
                  "\"text\", \"image\" or \"parts\".");
  cls.def_prop_ro(
      "text_value",
      [](const M& m) -> std::optional<std::string> {
        if (auto* t = std::get_if<std::string>(&m.c.v)) return *t;
        return std::nullopt;
      },
      "The text of text content, else None.");
  cls.def_prop_ro(
      "image_value",
      [](const M& m) {
        if (auto* i = std::get_if<llm::ImageContent>(&m.c.v)) return make_instance<PyImageContent>(PyImageContent{*i});
        return nb::none();
      },
      "The image of image content, else None.");
  cls.def_prop_ro(
      "parts_value",
      [](const M& m) {
        if (auto* p = std::get_if<std::vector<llm::ContentPart>>(&m.c.v)) return parts_list(*p);
        return nb::list();
      },
      "The parts of parts content, else an empty list.");
  cls.def("text_content", [](const M& m) { return m.c.text_content(); },
          DROVIK_DOC("text_content($self)",
                     "The text: text content as is, the text parts joined by line feeds, None when there is none."));
  cls.def("as_parts", [](const M& m) { return parts_list(m.c.as_parts()); },
          DROVIK_DOC("as_parts($self)", "The content as a list of parts, whatever its kind."));
  cls.def("has_images", [](const M& m) { return m.c.has_images(); }, DROVIK_DOC("has_images($self)", "Whether it holds an image."));
  cls.def("has_audio", [](const M& m) { return m.c.has_audio(); }, DROVIK_DOC("has_audio($self)", "Whether it holds audio."));
  cls.def("has_video", [](const M& m) { return m.c.has_video(); }, DROVIK_DOC("has_video($self)", "Whether it holds video."));
  cls.def("has_files", [](const M& m) { return m.c.has_files(); }, DROVIK_DOC("has_files($self)", "Whether it holds a file."));
  cls.def("__repr__", [](const M& m) { return "MessageContent(kind=" + debug_quoted(kContentKinds[m.c.v.index()]) + ")"; });
}

constexpr ClassDef<PyMessageContent> kMessageContentDef{
    .doc = "The whole payload of a chat message: plain text, a single image, or an ordered list of content parts. "
           "Built with `text`, `image` or `parts`.",
    .define = &define_message_content,
};

// MediaSource is the same class object as ImageSource.
int add_media_source(PyObject* module, const char* name) {
  PyTypeObject* tp = type_object_or_abort<PyImageSource>();
  Py_INCREF(tp);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(tp)) < 0) {
    Py_DECREF(tp);
    return -1;
  }
  return 0;
}

}  // namespace

DROVIK_PY_CLASS(PyImageSource, kImageSourceDef);
DROVIK_PY_CLASS(PyImageContent, kImageContentDef);
DROVIK_PY_CLASS(PyAudioContent, kAudioContentDef);
DROVIK_PY_CLASS(PyVideoContent, kVideoContentDef);
DROVIK_PY_CLASS(PyFileContent, kFileContentDef);
DROVIK_PY_CLASS(PyMediaType, kMediaTypeDef);
DROVIK_PY_CLASS(PyMessageContent, kMessageContentDef);

std::optional<llm::MessageContent> message_content_of_py(nb::handle obj) {
  if (!is_instance<PyMessageContent>(obj)) return std::nullopt;
  return nb::inst_ptr<PyMessageContent>(obj)->c;
}
static ModuleItem g_media_source_item{"MediaSource", &add_media_source};

namespace {

constexpr StubTypeFn kMediaOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kMediaOptFloat = &stub_optional<stub_float>;
constexpr StubTypeFn kSourceT = &stub_class_type<PyImageSource>;
constexpr StubTypeFn kImageT = &stub_class_type<PyImageContent>;
constexpr StubTypeFn kPartT = &stub_class_type<PyContentPart>;
constexpr StubTypeFn kContentT = &stub_class_type<PyMessageContent>;
constexpr StubTypeFn kPathIn = &stub_text<"typing.Union[builtins.str, os.PathLike[builtins.str]]", "os">;

constexpr ParameterStub kUrlP[] = {{"url", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kDataP[] = {{"data", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kPathP[] = {{"path", ParamKind::PositionalOrKeyword, kPathIn}};
constexpr MethodStub kSourceMethods[] = {{"url", kUrlP, kSourceT, "A source at this URL.", MethodKind::Static},
                                        {"base64", kDataP, kSourceT, "A source holding this Base64 text.", MethodKind::Static},
                                        {"file", kPathP, kSourceT, "A source reading this local file.", MethodKind::Static}};
constexpr MemberStub kSourceGetters[] = {
    {"kind", stub_str}, {"url_value", kMediaOptStr}, {"data", kMediaOptStr}, {"path", &stub_optional<stub_path>}};

constexpr ParameterStub kImageP[] = {{"source", ParamKind::KeywordOnly, kSourceT},
                                     {"media_type", ParamKind::KeywordOnly, kMediaOptStr, &stub_default_none}};
constexpr ParameterStub kTimedP[] = {{"source", ParamKind::KeywordOnly, kSourceT},
                                     {"media_type", ParamKind::KeywordOnly, kMediaOptStr, &stub_default_none},
                                     {"duration_seconds", ParamKind::KeywordOnly, kMediaOptFloat, &stub_default_none}};
constexpr ParameterStub kFileP[] = {{"source", ParamKind::KeywordOnly, kSourceT},
                                    {"media_type", ParamKind::KeywordOnly, stub_str},
                                    {"filename", ParamKind::KeywordOnly, kMediaOptStr, &stub_default_none}};
constexpr MethodStub kImageMethods[] = {{"__new__", kImageP, nullptr, "", MethodKind::Constructor}};
constexpr ParameterStub kB64P[] = {{"data", ParamKind::PositionalOrKeyword, stub_str},
                                   {"media_type", ParamKind::PositionalOrKeyword, stub_str}};
template <class PyT>
constexpr MethodStub kTimedMethods[] = {
    {"__new__", kTimedP, nullptr, "", MethodKind::Constructor},
    {"from_url", kUrlP, &stub_class_type<PyT>, "A block whose source is this URL.", MethodKind::Static},
    {"from_base64", kB64P, &stub_class_type<PyT>, "A block holding this Base64 data.", MethodKind::Static}};
constexpr MethodStub kFileMethods[] = {{"__new__", kFileP, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kMediaImageGetters[] = {{"source", kSourceT}, {"media_type", kMediaOptStr}};
constexpr MemberStub kTimedGetters[] = {{"source", kSourceT}, {"media_type", kMediaOptStr}, {"duration_seconds", kMediaOptFloat}};
constexpr MemberStub kFileGetters[] = {{"source", kSourceT}, {"media_type", stub_str}, {"filename", kMediaOptStr}};

constexpr ParameterStub kTextP[] = {{"text", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kImageArgP[] = {{"image", ParamKind::PositionalOrKeyword, kImageT}};
constexpr ParameterStub kPartsP[] = {{"parts", ParamKind::PositionalOrKeyword, &stub_sequence<kPartT>}};
constexpr MethodStub kContentMethods[] = {
    {"text", kTextP, kContentT, "Plain-text content.", MethodKind::Static},
    {"image", kImageArgP, kContentT, "A single image.", MethodKind::Static},
    {"parts", kPartsP, kContentT, "An ordered list of content parts.", MethodKind::Static},
    {"text_content", {}, kMediaOptStr, "The text of the content, or None."},
    {"as_parts", {}, &stub_list<kPartT>, "The content as a list of parts."},
    {"has_images", {}, stub_bool, "Whether it holds an image."},
    {"has_audio", {}, stub_bool, "Whether it holds audio."},
    {"has_video", {}, stub_bool, "Whether it holds video."},
    {"has_files", {}, stub_bool, "Whether it holds a file."}};
constexpr MemberStub kContentGetters[] = {{"kind", stub_str},
                                          {"text_value", kMediaOptStr},
                                          {"image_value", &stub_optional<kImageT>},
                                          {"parts_value", &stub_list<kPartT>}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyImageSource, .getters = kSourceGetters, .methods = kSourceMethods);
DROVIK_STUB_METHOD_BLOCK(PyImageContent, .getters = kMediaImageGetters, .methods = kImageMethods);
DROVIK_STUB_METHOD_BLOCK(PyAudioContent, .getters = kTimedGetters, .methods = kTimedMethods<PyAudioContent>);
DROVIK_STUB_METHOD_BLOCK(PyVideoContent, .getters = kTimedGetters, .methods = kTimedMethods<PyVideoContent>);
DROVIK_STUB_METHOD_BLOCK(PyFileContent, .getters = kFileGetters, .methods = kFileMethods);
DROVIK_STUB_METHOD_BLOCK(PyMediaType, .class_attrs = kMimeStubs);
DROVIK_STUB_METHOD_BLOCK(PyMessageContent, .getters = kContentGetters, .methods = kContentMethods);

}  // namespace drovik::py
