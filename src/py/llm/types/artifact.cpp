// Artifact: typed content lifted out of assistant text or returned beside it; extract_inline_artifacts.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

using A = llm::Artifact;

// The single route by which an artifact becomes a Python object: the static factories, inline
// extraction and artifact_to_py all end here. The record is taken by value and moved into a new
// PyArtifact, so the object owns its data and shares nothing with the caller.
nb::object artifact_of(A a) { return make_instance<PyArtifact>(PyArtifact{std::move(a)}); }

// Serves the kinds that can be built from their content alone; V picks the variant alternative,
// and with it the kind the object later reports. The explicit V{...} is needed because the content
// is a plain string for several kinds and could not select one by itself.
template <class V>
nb::object content_only(nb::handle content) {
  return artifact_of(A{V{arg_str(content, "content")}});
}

// Reads the content whatever the kind. The visitor is instantiated for each alternative of the
// variant, so a new kind without a `content` member stops this from compiling.
nb::object artifact_content(const A& a) {
  return std::visit(
      [](const auto& v) -> nb::object {
        using V = std::decay_t<decltype(v)>;
        // Json is the one kind whose content is a JSON value, so it comes back as the matching
        // Python value; the others come back as str. The test must be `if constexpr`, since each
        // branch has to compile only for the types it handles.
        if constexpr (std::is_same_v<V, A::Json>) {
          return json_of(v.content);
        } else {
          return str_of(v.content);
        }
      },
      a.v);
}

// Factories, read-only properties, repr and pickling of the class. Factory parameters are plain
// handles marked .none(), so None gets past nanobind's argument matching and the arg_* helpers,
// which are given the parameter's name, decide what to do with it.
void define_artifact(nb_class_t<PyArtifact>& cls) {
  cls.def_static(
      "svg",
      [](nb::handle content, nb::handle title) {
        std::string c = arg_str(content, "content");
        return artifact_of(A{A::Svg{std::move(c), arg_opt_str(title, "title")}});
      },
      nb::arg("content").none(), nb::arg("title").none() = nb::none(),
      DROVIK_DOC("svg(content, title=None)", "An SVG image."));
  cls.def_static(
      "code_block",
      [](nb::handle content, nb::handle language, nb::handle filename) {
        // Converted in the order of the Python signature, so with several bad arguments the first
        // one is reported. The record wants another order (language, content, filename), hence the
        // named locals.
        std::string c = arg_str(content, "content");
        auto lang = arg_opt_str(language, "language");
        auto file = arg_opt_str(filename, "filename");
        return artifact_of(A{A::CodeBlock{std::move(lang), std::move(c), std::move(file)}});
      },
      nb::arg("content").none(), nb::arg("language").none() = nb::none(), nb::arg("filename").none() = nb::none(),
      DROVIK_DOC("code_block(content, language=None, filename=None)", "A block of source code."));
  cls.def_static("markdown", &content_only<A::Markdown>, nb::arg("content").none(),
                 DROVIK_DOC("markdown(content)", "A Markdown document."));
  cls.def_static("mermaid", &content_only<A::Mermaid>, nb::arg("content").none(),
                 DROVIK_DOC("mermaid(content)", "A Mermaid diagram."));
  cls.def_static("html", &content_only<A::Html>, nb::arg("content").none(),
                 DROVIK_DOC("html(content)", "An HTML document."));
  cls.def_static("latex", &content_only<A::Latex>, nb::arg("content").none(),
                 DROVIK_DOC("latex(content)", "A LaTeX document."));
  cls.def_static(
      "json", [](nb::handle content) { return artifact_of(A{A::Json{py_to_json(content)}}); },
      nb::arg("content").none(), DROVIK_DOC("json(content)", "A JSON value."));
  cls.def_static(
      "custom",
      [](nb::handle kind, nb::handle content, nb::handle metadata) {
        std::string k = arg_str(kind, "kind");
        std::string c = arg_str(content, "content");
        // None, also the default, becomes an empty object rather than JSON null, so
        // custom("chart", "x") reads back {} as its metadata. Any other value is stored as
        // py_to_json converts it, with no demand that it be a mapping.
        drovik::Json meta = metadata.is_none() ? drovik::Json::object() : py_to_json(metadata);
        return artifact_of(A{A::Custom{std::move(k), std::move(c), std::move(meta)}});
      },
      nb::arg("kind").none(), nb::arg("content").none(), nb::arg("metadata").none() = nb::none(),
      DROVIK_DOC("custom(kind, content, metadata=None)", "An artifact of a kind of the producer's own."));
  cls.def_prop_ro("kind", [](const PyArtifact& a) { return std::string(a.artifact.kind_name()); },
                  "The artifact's kind: \"svg\", \"code_block\", ..., or \"custom\".");
  cls.def_prop_ro("content", [](const PyArtifact& a) { return artifact_content(a.artifact); }, "The content.");
  cls.def_prop_ro(
      "title",
      [](const PyArtifact& a) -> nb::object {
        // get_if yields null for the other kinds, so None means either an SVG without a title or
        // not an SVG at all; `kind` tells the two apart.
        if (const auto* s = std::get_if<A::Svg>(&a.artifact.v)) return opt_str_of(s->title);
        return nb::none();
      },
      "The title of an SVG artifact, else None.");
  cls.def_prop_ro(
      "language",
      [](const PyArtifact& a) -> nb::object {
        if (const auto* c = std::get_if<A::CodeBlock>(&a.artifact.v)) return opt_str_of(c->language);
        return nb::none();
      },
      "The language hint of a code block, else None.");
  cls.def_prop_ro(
      "filename",
      [](const PyArtifact& a) -> nb::object {
        if (const auto* c = std::get_if<A::CodeBlock>(&a.artifact.v)) return opt_str_of(c->filename);
        return nb::none();
      },
      "The file-name hint of a code block, else None.");
  cls.def_prop_ro(
      "metadata",
      [](const PyArtifact& a) -> nb::object {
        if (const auto* c = std::get_if<A::Custom>(&a.artifact.v)) return json_of(c->metadata);
        // A fresh dict on each read, so a caller that changes it affects no other artifact.
        return nb::dict();
      },
      "The metadata of a custom artifact; an empty dict for the other kinds.");
  cls.def_prop_ro(
      "custom_kind",
      [](const PyArtifact& a) -> nb::object {
        // The producer's own name is kept apart from the variant's: custom("chart", "x") has kind
        // "custom" and custom_kind "chart".
        if (const auto* c = std::get_if<A::Custom>(&a.artifact.v)) return str_of(c->name);
        return nb::none();
      },
      "The inner kind of a custom artifact, else None.");
  // Shows the kind only, which keeps a long document out of the repr.
  cls.def("__repr__",
          [](const PyArtifact& a) { return "Artifact(kind=" + debug_quoted(a.artifact.kind_name()) + ")"; });
  // Pickling goes through the record's JSON form: the first function copies the record out, the
  // second writes it, and Artifact::read restores it. What to_json writes must stay readable by
  // read, or pickled artifacts no longer load.
  def_json_pickle<PyArtifact, [](const PyArtifact& a) { return a.artifact; },
                  [](const llm::Artifact& r) { return r.to_json(); }, &llm::Artifact::read>(cls);
}

constexpr ClassDef<PyArtifact> kArtifactDef{
    .doc = "Typed content lifted out of assistant text or returned beside it (SVG, code, Markdown, ...).",
    .define = &define_artifact,
};
DROVIK_PY_CLASS(PyArtifact, kArtifactDef);

// Named constants rather than inline expressions, because the tables below repeat them and
// stub_list takes kArtifactStub as a template argument.
constexpr StubTypeFn kArtifactStub = &stub_class_type<PyArtifact>;
constexpr StubTypeFn kArtifactOptStr = &stub_optional<stub_str>;
constexpr ParameterStub kContentParam[] = {{"content", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kSvgParams[] = {{"content", ParamKind::PositionalOrKeyword, stub_str},
                                        {"title", ParamKind::PositionalOrKeyword, kArtifactOptStr, &stub_default_none}};
// Follows the Python signature, content first, not the field order of A::CodeBlock.
constexpr ParameterStub kCodeParams[] = {{"content", ParamKind::PositionalOrKeyword, stub_str},
                                         {"language", ParamKind::PositionalOrKeyword, kArtifactOptStr, &stub_default_none},
                                         {"filename", ParamKind::PositionalOrKeyword, kArtifactOptStr, &stub_default_none}};
constexpr ParameterStub kJsonParam[] = {{"content", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kArtifactCustomParams[] = {{"kind", ParamKind::PositionalOrKeyword, stub_str},
                                           {"content", ParamKind::PositionalOrKeyword, stub_str},
                                           {"metadata", ParamKind::PositionalOrKeyword, stub_any, &stub_default_none}};
// Restates by hand the names, parameters, defaults and docs bound in define_artifact; nothing here
// ties the two together, so a change to a factory has to be made in both places.
constexpr MethodStub kArtifactMethods[] = {
    {"svg", kSvgParams, kArtifactStub, "An SVG image.", MethodKind::Static},
    {"code_block", kCodeParams, kArtifactStub, "A block of source code.", MethodKind::Static},
    {"markdown", kContentParam, kArtifactStub, "A Markdown document.", MethodKind::Static},
    {"mermaid", kContentParam, kArtifactStub, "A Mermaid diagram.", MethodKind::Static},
    {"html", kContentParam, kArtifactStub, "An HTML document.", MethodKind::Static},
    {"latex", kContentParam, kArtifactStub, "A LaTeX document.", MethodKind::Static},
    {"json", kJsonParam, kArtifactStub, "A JSON value.", MethodKind::Static},
    {"custom", kArtifactCustomParams, kArtifactStub, "An artifact of a kind of the producer's own.", MethodKind::Static},
};
// `content` is typed as any because a JSON artifact may hold any JSON value, while the other kinds
// give str.
constexpr MemberStub kArtifactGetters[] = {{"kind", stub_str},       {"content", stub_any},  {"title", kArtifactOptStr},
                                           {"language", kArtifactOptStr},    {"filename", kArtifactOptStr}, {"metadata", stub_any},
                                           {"custom_kind", kArtifactOptStr}};
DROVIK_STUB_METHOD_BLOCK(PyArtifact, .getters = kArtifactGetters, .methods = kArtifactMethods);

// Returns a new list in the order the extractor yields, empty when it finds nothing. The loop
// binds by non-const reference so that each artifact can be moved into its Python object instead
// of copied.
nb::list py_extract_inline_artifacts(nb::handle content) {
  nb::list out;
  for (auto& a : llm::extract_inline_artifacts(arg_str(content, "content"))) out.append(artifact_of(std::move(a)));
  return out;
}

int add_extract_inline_artifacts(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_extract_inline_artifacts, nb::arg("content").none(),
                             DROVIK_DOC("extract_inline_artifacts(content)",
                                        "The artifacts in a text: fenced blocks first, then bare SVG elements."));
}
DROVIK_MODULE_ITEM("extract_inline_artifacts", add_extract_inline_artifacts);
constexpr ParameterStub kExtractParams[] = {{"content", ParamKind::PositionalOrKeyword, stub_str}};
DROVIK_STUB_FUNCTION(.name = "extract_inline_artifacts", .params = kExtractParams, .ret = &stub_list<kArtifactStub>,
                     .doc = "The artifacts in a text: fenced blocks first, then bare SVG elements.");

}  // namespace

// Sits outside the unnamed namespace because types.hpp declares it for other translation units,
// which cannot reach artifact_of.
nb::object artifact_to_py(llm::Artifact a) { return artifact_of(std::move(a)); }

}  // namespace drovik::py
