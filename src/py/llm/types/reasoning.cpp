// FinishReason, ReasoningTrace and Citation.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "llm/response_read.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Counts UTF-8 characters, not bytes, so a cut never falls inside a well-formed one. The lead byte
// gives the length, and a stray continuation byte counts as one character. For "aé€" and n = 2,
// "a" moves i to 1 and the lead byte 0xC3 moves it to 3, so three bytes are returned.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++count;
  }
  // A sequence cut off at the end of the string can push i past it: a lone 0xE2 gives i = 3 for a
  // size of 1.
  return s.substr(0, std::min(i, s.size()));
}

// ---- FinishReason -------------------------------------------------------------------------------------------

std::string reason_value(const llm::FinishReason& r) {
  // For Other the canonical name gives only the category, so the provider's own text is returned
  // instead.
  if (r.kind == llm::FinishReason::Kind::Other) return r.other;
  return std::string(r.canonical_name());
}

// Takes plain handles so that an operand of any type reaches the check. NotImplemented lets Python
// try the other operand and then fall back to identity, so comparing a reason with a str gives
// False instead of raising. The borrow adds the reference that the returned object will release.
nb::object finish_reason_eq(nb::handle a, nb::handle b) {
  if (!is_instance<PyFinishReason>(a) || !is_instance<PyFinishReason>(b)) return nb::borrow(Py_NotImplemented);
  return nb::bool_(nb::inst_ptr<PyFinishReason>(a)->reason == nb::inst_ptr<PyFinishReason>(b)->reason);
}

// Negates the same engine comparison, so == and != can't disagree on two reasons; against a
// foreign type the identity fallback gives True.
nb::object finish_reason_ne(nb::handle a, nb::handle b) {
  if (!is_instance<PyFinishReason>(a) || !is_instance<PyFinishReason>(b)) return nb::borrow(Py_NotImplemented);
  return nb::bool_(!(nb::inst_ptr<PyFinishReason>(a)->reason == nb::inst_ptr<PyFinishReason>(b)->reason));
}

// The pickled form of a reason is its value text: normalising that text again gives the same reason (an
// "other" text is already lower-cased and outside the table).
drovik::Json finish_reason_form(const llm::FinishReason& r) { return reason_value(r); }

// A failed read is passed on before normalising, so no reason is built from an empty text.
llm::Decoded<llm::FinishReason> read_finish_reason_form(llm::ValueRef v) {
  std::string text;
  auto st = llm::read_into(v, text);
  if (!st) return drovik::unexpected(std::move(st).error());
  return llm::FinishReason::from_provider_string(text);
}

// No __init__ is bound here: Python code obtains a reason through from_provider_string, so kind
// and value come from one normalisation and can't be set apart from each other.
void define_finish_reason(nb_class_t<PyFinishReason>& cls) {
  cls.def_static(
      "from_provider_string",
      [](nb::handle s) {
        return make_instance<PyFinishReason>(PyFinishReason{llm::FinishReason::from_provider_string(arg_str(s, "s"))});
      },
      nb::arg("s").none(),
      DROVIK_DOC("from_provider_string(s)", "Normalise a provider's finish-reason string into its category."));
  // For a known kind this equals `value`; only for "other" do the two differ, and then `value` is
  // what tells two unknown reasons apart.
  cls.def_prop_ro("kind", [](const PyFinishReason& r) { return std::string(r.reason.canonical_name()); },
                  "The category: \"stop\", \"length\", \"tool_calls\", ..., or \"other\".");
  cls.def_prop_ro("value", [](const PyFinishReason& r) { return reason_value(r.reason); },
                  "The category's name, or the lower-cased provider text for \"other\".");
  // The three functions take the engine value out of the wrapper, write its form and read it back.
  // The last two must stay inverse, or a reason would change on its way through a pickle.
  def_json_pickle<PyFinishReason, [](const PyFinishReason& r) { return r.reason; }, &finish_reason_form,
                  &read_finish_reason_form>(cls);
  cls.def("__eq__", &finish_reason_eq, nb::arg("other").none());
  cls.def("__ne__", &finish_reason_ne, nb::arg("other").none());
  // Shows kind and value both, so an unknown provider text stays visible beside "other".
  cls.def("__repr__", [](const PyFinishReason& r) {
    return "FinishReason(kind=" + debug_quoted(r.reason.canonical_name()) + ", value=" +
           debug_quoted(reason_value(r.reason)) + ")";
  });
}

// stub_eq goes with the __eq__ bound above; the other two classes in this file bind no comparison
// and leave it unset.
constexpr ClassDef<PyFinishReason> kFinishReasonDef{
    .doc = "Why a model stopped, normalised across providers; `value` keeps any other provider text.\n\n"
           "Provider finish strings map to a canonical set of kinds; an unknown value gives the kind "
           "\"other\".",
    .define = &define_finish_reason,
    .stub_eq = true,
};
DROVIK_PY_CLASS(PyFinishReason, kFinishReasonDef);

// The stub tables here and below restate the bindings by hand: names, parameter kinds, defaults
// and types. Nothing in this file compares the two, so a changed binding needs its table changed
// with it.
constexpr StubTypeFn kFinishReasonStub = &stub_class_type<PyFinishReason>;
constexpr ParameterStub kFromProviderParams[] = {{"s", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MethodStub kFinishReasonMethods[] = {
    {"from_provider_string", kFromProviderParams, kFinishReasonStub,
     "Normalise a provider's finish-reason string into its category.", MethodKind::Static}};
constexpr MemberStub kFinishReasonGetters[] = {{"kind", stub_str}, {"value", stub_str}};
DROVIK_STUB_METHOD_BLOCK(PyFinishReason, .getters = kFinishReasonGetters, .methods = kFinishReasonMethods);

// ---- ReasoningTrace ----------------------------------------------------------------------------------------

void define_reasoning_trace(nb_class_t<PyReasoningTrace>& cls) {
  // All parameters are keyword-only and arrive as plain handles, so the arg_* helpers do the
  // conversion and are given the parameter's name. `.none()` lets an explicit None get that far.
  cls.def(
      "__init__",
      [](PyReasoningTrace* self, nb::handle text, nb::handle signature, nb::handle redacted, nb::handle effort) {
        // Everything is converted into a local first. If an argument is rejected, self has not
        // been constructed yet; arguments are checked in the order written, so the first bad one
        // is reported.
        llm::ReasoningTrace t;
        t.text = arg_str(text, "text");
        t.signature = arg_opt_str(signature, "signature");
        t.redacted = arg_bool(redacted, "redacted");
        t.effort = arg_opt_str(effort, "effort");
        // nanobind passes __init__ raw storage, so the object is built with placement new;
        // assigning to *self would use an object that doesn't exist yet.
        new (self) PyReasoningTrace{std::move(t)};
      },
      nb::kw_only(), nb::arg("text").none(), nb::arg("signature").none() = nb::none(),
      nb::arg("redacted").none() = false, nb::arg("effort").none() = nb::none());
  cls.def_prop_ro("text", [](const PyReasoningTrace& t) { return t.trace.text; }, "The reasoning text.");
  // An empty optional reaches Python as None through nanobind's optional caster, so "not set" and
  // an empty string stay distinct.
  cls.def_prop_ro("signature", [](const PyReasoningTrace& t) { return t.trace.signature; },
                  "The provider's signature or redaction handle, or None.");
  cls.def_prop_ro("redacted", [](const PyReasoningTrace& t) { return t.trace.redacted; },
                  "Whether the provider redacted the trace.");
  cls.def_prop_ro("effort", [](const PyReasoningTrace& t) { return t.trace.effort; },
                  "The reasoning effort level, or None.");
  // Pickling uses the engine's own JSON writer and reader for a trace, so a new field has to be
  // handled by both to survive a round trip.
  def_json_pickle<PyReasoningTrace, [](const PyReasoningTrace& t) { return t.trace; },
                  [](const llm::ReasoningTrace& r) { return r.to_json(); }, &llm::read_reasoning_trace>(cls);
  // The text is cut to its first 40 characters with no mark of the cut, and the signature is left
  // out, so two different traces can print alike.
  cls.def("__repr__", [](const PyReasoningTrace& t) {
    // A set effort is wrapped, as in Some(...) around the quoted level, which keeps an effort
    // whose text is "None" apart from a missing one.
    std::string effort = t.trace.effort ? "Some(" + debug_quoted(*t.trace.effort) + ")" : std::string("None");
    return "ReasoningTrace(text=" + debug_quoted(first_chars(t.trace.text, 40)) +
           ", redacted=" + bool_word(t.trace.redacted) + ", effort=" + effort + ")";
  });
}

// The first line of the doc spells out the signature by hand and has to follow the keywords and
// defaults bound in __init__.
constexpr ClassDef<PyReasoningTrace> kReasoningTraceDef{
    .doc = DROVIK_DOC("ReasoningTrace(*, text, signature=None, redacted=False, effort=None)",
                      "The reasoning (\"thinking\") output a model exposed next to its answer."),
    .define = &define_reasoning_trace,
};
DROVIK_PY_CLASS(PyReasoningTrace, kReasoningTraceDef);

// Also used by the Citation tables below.
constexpr StubTypeFn kReasoningOptStr = &stub_optional<stub_str>;
// A row without a fourth entry has no default: `text` is required, as in the binding, while the
// others repeat its None and False.
constexpr ParameterStub kReasoningParams[] = {{"text", ParamKind::KeywordOnly, stub_str},
                                              {"signature", ParamKind::KeywordOnly, kReasoningOptStr, &stub_default_none},
                                              {"redacted", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
                                              {"effort", ParamKind::KeywordOnly, kReasoningOptStr, &stub_default_none}};
// The constructor is listed as __new__ although the binding is __init__; the parameters are the
// same ones.
constexpr MethodStub kReasoningMethods[] = {{"__new__", kReasoningParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kReasoningGetters[] = {
    {"text", stub_str}, {"signature", kReasoningOptStr}, {"redacted", stub_bool}, {"effort", kReasoningOptStr}};
DROVIK_STUB_METHOD_BLOCK(PyReasoningTrace, .getters = kReasoningGetters, .methods = kReasoningMethods);

// ---- Citation ----------------------------------------------------------------------------------------------

void define_citation(nb_class_t<PyCitation>& cls) {
  // Follows the same pattern as ReasoningTrace: convert into a local, then construct in place.
  // Only url is required; start and end are separate optionals, so one can be given without the
  // other.
  cls.def(
      "__init__",
      [](PyCitation* self, nb::handle url, nb::handle title, nb::handle snippet, nb::handle start, nb::handle end,
         nb::handle document_id, nb::handle metadata) {
        llm::Citation c;
        c.url = arg_str(url, "url");
        c.title = arg_opt_str(title, "title");
        c.snippet = arg_opt_str(snippet, "snippet");
        c.start = arg_opt_u64(start, "start");
        c.end = arg_opt_u64(end, "end");
        c.document_id = arg_opt_str(document_id, "document_id");
        // None leaves the field at its default, so passing None and omitting the argument give the
        // same citation. The conversion can fail on values that have no JSON form, which is why it
        // too comes before the placement new.
        if (!metadata.is_none()) c.metadata = py_to_json(metadata);
        new (self) PyCitation{std::move(c)};
      },
      nb::kw_only(), nb::arg("url").none(), nb::arg("title").none() = nb::none(),
      nb::arg("snippet").none() = nb::none(), nb::arg("start").none() = nb::none(),
      nb::arg("end").none() = nb::none(), nb::arg("document_id").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("url", [](const PyCitation& c) { return c.citation.url; }, "The source's URL.");
  cls.def_prop_ro("title", [](const PyCitation& c) { return c.citation.title; }, "The source's title, or None.");
  cls.def_prop_ro("snippet", [](const PyCitation& c) { return c.citation.snippet; }, "A quoted snippet, or None.");
  // The offset counts bytes, so it can't index a Python str once the answer holds non-ASCII text.
  // In "é x" encoded as UTF-8 the x is at byte 3 but at character 2; encode the answer before
  // slicing.
  cls.def_prop_ro("start", [](const PyCitation& c) { return c.citation.start; },
                  "Byte offset in the answer where the cited span begins, or None.");
  cls.def_prop_ro("end", [](const PyCitation& c) { return c.citation.end; },
                  "Byte offset in the answer where the cited span ends, or None.");
  cls.def_prop_ro("document_id", [](const PyCitation& c) { return c.citation.document_id; },
                  "The cited document's id, or None.");
  // Converted from the stored JSON on access, so a caller that reads it repeatedly should keep the
  // result.
  cls.def_prop_ro("metadata", [](const PyCitation& c) { return json_of(c.citation.metadata); },
                  "Extra fields of the citation, or None.");
  // The form is written from the stored citation, so the URL goes in without the redaction that
  // the repr applies.
  def_json_pickle<PyCitation, [](const PyCitation& c) { return c.citation; },
                  [](const llm::Citation& r) { return r.to_json(); }, &llm::read_citation>(cls);
  // The URL is passed through redact_url here, while the `url` property returns the stored text.
  // Don't compare or recover URLs from a repr; snippet, span and metadata are not shown at all.
  cls.def("__repr__", [](const PyCitation& c) {
    return "Citation(url=" + debug_quoted(llm::redact_url(c.citation.url)) + ", title=" + opt_quoted(c.citation.title) + ")";
  });
}

constexpr ClassDef<PyCitation> kCitationDef{
    .doc = DROVIK_DOC("Citation(*, url, title=None, snippet=None, start=None, end=None, document_id=None, "
                      "metadata=None)",
                      "A web or document source backing a statement of the model."),
    .define = &define_citation,
};
DROVIK_PY_CLASS(PyCitation, kCitationDef);

constexpr StubTypeFn kReasoningOptInt = &stub_optional<stub_int>;
// Rows follow the keyword order of the binding. metadata is typed as any value because it may be
// any JSON shape, and its None default matches the binding.
constexpr ParameterStub kCitationParams[] = {{"url", ParamKind::KeywordOnly, stub_str},
                                             {"title", ParamKind::KeywordOnly, kReasoningOptStr, &stub_default_none},
                                             {"snippet", ParamKind::KeywordOnly, kReasoningOptStr, &stub_default_none},
                                             {"start", ParamKind::KeywordOnly, kReasoningOptInt, &stub_default_none},
                                             {"end", ParamKind::KeywordOnly, kReasoningOptInt, &stub_default_none},
                                             {"document_id", ParamKind::KeywordOnly, kReasoningOptStr, &stub_default_none},
                                             {"metadata", ParamKind::KeywordOnly, stub_any, &stub_default_none}};
constexpr MethodStub kCitationMethods[] = {{"__new__", kCitationParams, nullptr, "", MethodKind::Constructor}};
// Optional fields are typed as optional here because their getters return None when unset;
// metadata needs no such wrapper, as its any type already covers None.
constexpr MemberStub kCitationGetters[] = {{"url", stub_str},      {"title", kReasoningOptStr},       {"snippet", kReasoningOptStr},
                                           {"start", kReasoningOptInt},     {"end", kReasoningOptInt},         {"document_id", kReasoningOptStr},
                                           {"metadata", stub_any}};
DROVIK_STUB_METHOD_BLOCK(PyCitation, .getters = kCitationGetters, .methods = kCitationMethods);

}  // namespace

}  // namespace drovik::py
