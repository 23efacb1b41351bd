// Role, ContentPart and ChatMessage: one conversation turn and the parts it is built from.
#include <nanobind/stl/string.h>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "llm/message_read.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// ---- Role ---------------------------------------------------------------------------------------------------

template <FixedString S>
nb::object role_text() {
  // The string is created when the function is called. A constexpr table can hold only the
  // function's address, because no Python object exists at compile time.
  return str_of(S.view());
}

// Each text must be one that parse_role accepts. The values are plain strings, so Role.USER and
// "user" take the same path through the ChatMessage constructor.
constexpr ClassAttr kRoleAttrs[] = {
    {"SYSTEM", &role_text<"system">},
    {"USER", &role_text<"user">},
    {"ASSISTANT", &role_text<"assistant">},
    {"TOOL", &role_text<"tool">},
};

// Gives the value as a quoted Python literal for the stub, so system becomes 'system' with its
// quotes. Nothing is escaped, which is enough for the four fixed names used below.
template <FixedString S>
std::string role_repr() {
  return "'" + std::string(S.view()) + "'";
}

// Repeats the names and texts of kRoleAttrs for the type stub. Nothing here ties the two tables
// together, so a role added to one has to be added to the other.
constexpr MemberStub kRoleAttrStubs[] = {
    {"SYSTEM", stub_str, "", &role_repr<"system">},
    {"USER", stub_str, "", &role_repr<"user">},
    {"ASSISTANT", stub_str, "", &role_repr<"assistant">},
    {"TOOL", stub_str, "", &role_repr<"tool">},
};

constexpr ClassDef<PyRole> kRoleDef{
    .doc = "The role names of chat messages, as plain strings.",
    .attrs = kRoleAttrs,
};
DROVIK_PY_CLASS(PyRole, kRoleDef);
DROVIK_STUB_METHOD_BLOCK(PyRole, .class_attrs = kRoleAttrStubs);

// Returns a view. The callers in this file copy it into a std::string before joining or returning
// it.
std::string_view role_name(llm::Role r) { return llm::wire_name(r); }

// Turns a role name from Python into the enum. The match is exact and case-sensitive: "user" gives
// Role::User, while "User" or "user " ends in the ValueError below.
llm::Role parse_role(const std::string& text) {
  if (text == "user") return llm::Role::User;
  if (text == "tool") return llm::Role::Tool;
  if (text == "assistant") return llm::Role::Assistant;
  if (text == "system") return llm::Role::System;
  std::string msg = "unknown role: '" + text + "' (expected system, user, assistant, or tool)";
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  // nb::python_error takes over the Python error that is already pending, so PyErr_SetString has
  // to run before this throw.
  throw nb::python_error();
}

// ---- ContentPart ----------------------------------------------------------------------------------------------

std::vector<llm::ContentPart> parts_from_py(nb::handle v, std::string_view param) {
  // The parts are copied out of their Python objects in sequence order, so the result does not
  // depend on those objects afterwards. An empty sequence gives an empty vector.
  std::vector<llm::ContentPart> out;
  // nb::inst_ptr does not check the type, so the cast in the loop body relies on accepts_instance
  // having screened each element.
  for (const nb::object& o : arg_sequence(v, param, "ContentPart", &accepts_instance<PyContentPart>))
    out.push_back(*nb::inst_ptr<PyContentPart>(o)->part.borrow());
  return out;
}

// Keeps the signature shared with audio_part and video_part, because define_chat_message passes
// these three around as function pointers. An empty media_type is stored as empty.
llm::ContentPart image_part(llm::ImageSource src, std::optional<std::string> media_type) {
  return llm::ContentPart{llm::ImageContent{std::move(src), std::move(media_type)}};
}
// The last field of AudioContent stays empty, since none of the factories below has a parameter
// for it. VideoContent is filled in the same way.
llm::ContentPart audio_part(llm::ImageSource src, std::optional<std::string> media_type) {
  return llm::ContentPart{llm::AudioContent{std::move(src), std::move(media_type), std::nullopt}};
}
llm::ContentPart video_part(llm::ImageSource src, std::optional<std::string> media_type) {
  return llm::ContentPart{llm::VideoContent{std::move(src), std::move(media_type), std::nullopt}};
}

std::string part_repr(const llm::ContentPart& p) {
  // The case numbers follow the order of the alternatives in the variant, so reordering them would
  // change the labels without a compile error here, except where std::get<0> no longer fits. The
  // default branch also takes any alternative added after the first four.
  switch (p.v.index()) {
    case 0: return "ContentPart.text(text='" + std::get<0>(p.v).text + "')";
    case 1: return "ContentPart(image)";
    case 2: return "ContentPart(file)";
    case 3: return "ContentPart(audio)";
    default: return "ContentPart(video)";
  }
}

// Python builds parts through these static factories; no __init__ is defined here. The arguments
// arrive as raw handles marked .none(), so nanobind lets None through and the arg_ helpers, which
// know the parameter name, decide what to do with it.
void define_content_part(nb_class_t<PyContentPart>& cls) {
  cls.def_static(
      "text", [](nb::handle text) { return make_instance<PyContentPart>(llm::ContentPart::text(arg_str(text, "text"))); },
      nb::kw_only(), nb::arg("text").none(), DROVIK_DOC("text(*, text)", "A text part."));
  cls.def_static(
      "image_url",
      [](nb::handle url, nb::handle media_type) {
        // Converted in its own statement so that url is checked before media_type. C++ does not
        // fix the order in which function arguments are evaluated, so with both inside one call
        // either error could come first.
        std::string u = arg_str(url, "url");
        return make_instance<PyContentPart>(image_part(llm::ImageSource::url(std::move(u)), arg_opt_str(media_type, "media_type")));
      },
      nb::kw_only(), nb::arg("url").none(), nb::arg("media_type").none() = nb::none(),
      DROVIK_DOC("image_url(*, url, media_type=None)", "An image part read from a URL."));
  cls.def_static(
      "image_base64",
      [](nb::handle data, nb::handle media_type) {
        // As in image_url, a separate statement makes data the first argument checked. Here
        // media_type has no default and goes through arg_str, so it must be supplied.
        std::string d = arg_str(data, "data");
        return make_instance<PyContentPart>(image_part(llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type")));
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
      DROVIK_DOC("image_base64(*, data, media_type)", "An image part holding Base64 data."));
  // Takes no media type, so the part is stored with an empty one; video_url does the same.
  cls.def_static(
      "audio_url",
      [](nb::handle url) { return make_instance<PyContentPart>(audio_part(llm::ImageSource::url(arg_str(url, "url")), std::nullopt)); },
      nb::kw_only(), nb::arg("url").none(), DROVIK_DOC("audio_url(*, url)", "An audio part read from a URL."));
  cls.def_static(
      "audio_base64",
      [](nb::handle data, nb::handle media_type) {
        std::string d = arg_str(data, "data");
        return make_instance<PyContentPart>(audio_part(llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type")));
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
      DROVIK_DOC("audio_base64(*, data, media_type)", "An audio part holding Base64 data."));
  cls.def_static(
      "video_url",
      [](nb::handle url) { return make_instance<PyContentPart>(video_part(llm::ImageSource::url(arg_str(url, "url")), std::nullopt)); },
      nb::kw_only(), nb::arg("url").none(), DROVIK_DOC("video_url(*, url)", "A video part read from a URL."));
  cls.def_static(
      "video_base64",
      [](nb::handle data, nb::handle media_type) {
        std::string d = arg_str(data, "data");
        return make_instance<PyContentPart>(video_part(llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type")));
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
      DROVIK_DOC("video_base64(*, data, media_type)", "A video part holding Base64 data."));
  // The result of borrow() lives until the end of the full expression, so the reference handed to
  // part_repr stays valid while the text is built.
  cls.def("__repr__", [](const PyContentPart& p) { return part_repr(*p.part.borrow()); });
  // The three functions are the steps of a round trip: copy the record out of the wrapper, write
  // it as JSON, and read it back with read_content_part. A change to the JSON form has to keep the
  // last two in agreement.
  def_json_pickle<PyContentPart, [](const PyContentPart& p) { return *p.part.borrow(); },
                  [](const llm::ContentPart& r) { return r.to_json(); }, &llm::read_content_part>(cls);
}

constexpr ClassDef<PyContentPart> kContentPartDef{
    .doc = "One typed piece of a multimodal message: text, image, audio, video or file.",
    .define = &define_content_part,
};
DROVIK_PY_CLASS(PyContentPart, kContentPartDef);

// A named constant because it is used in two ways: as the return type in the method table, and as
// a template argument of stub_list and stub_sequence further down.
constexpr StubTypeFn kContentPartStub = &stub_class_type<PyContentPart>;
constexpr ParameterStub kPartTextParams[] = {{"text", ParamKind::KeywordOnly, stub_str}};
// image_url needs its own list because it is the only part factory whose media_type may be left
// out.
constexpr ParameterStub kPartImageUrlParams[] = {
    {"url", ParamKind::KeywordOnly, stub_str},
    {"media_type", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// Shared by the image, audio and video Base64 factories, which all require both arguments.
constexpr ParameterStub kPartBase64Params[] = {{"data", ParamKind::KeywordOnly, stub_str},
                                               {"media_type", ParamKind::KeywordOnly, stub_str}};
constexpr ParameterStub kPartUrlParams[] = {{"url", ParamKind::KeywordOnly, stub_str}};
// Describes by hand the signatures bound in define_content_part. Names, defaults and keyword-only
// marks must be changed in both places, or the stub will no longer match the real call.
constexpr MethodStub kContentPartMethods[] = {
    {"text", kPartTextParams, kContentPartStub, "A text part.", MethodKind::Static},
    {"image_url", kPartImageUrlParams, kContentPartStub, "An image part read from a URL.", MethodKind::Static},
    {"image_base64", kPartBase64Params, kContentPartStub, "An image part holding Base64 data.", MethodKind::Static},
    {"audio_url", kPartUrlParams, kContentPartStub, "An audio part read from a URL.", MethodKind::Static},
    {"audio_base64", kPartBase64Params, kContentPartStub, "An audio part holding Base64 data.", MethodKind::Static},
    {"video_url", kPartUrlParams, kContentPartStub, "A video part read from a URL.", MethodKind::Static},
    {"video_base64", kPartBase64Params, kContentPartStub, "A video part holding Base64 data.", MethodKind::Static},
};
DROVIK_STUB_METHOD_BLOCK(PyContentPart, .methods = kContentPartMethods);

// ---- ChatMessage ----------------------------------------------------------------------------------------------

llm::ChatMessage message_of(llm::Role role, llm::MessageContent content) {
  // Only role and content are set here. Tool calls, call id, name and tool result keep the
  // defaults of ChatMessage, and callers that need them fill them in afterwards.
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

llm::ChatMessage user_with(std::string text, llm::ContentPart media) {
  // The text part comes first and the media second, and an empty text still adds a part. The
  // vector is filled with push_back because an initializer list would copy the parts instead of
  // moving them.
  std::vector<llm::ContentPart> parts;
  parts.push_back(llm::ContentPart::text(std::move(text)));
  parts.push_back(std::move(media));
  return message_of(llm::Role::User, llm::MessageContent::parts(std::move(parts)));
}

}  // namespace

// Defined outside the unnamed namespace, so it has external linkage and can be called from other
// source files as well as from the two constructors below.
std::vector<llm::ToolCall> tool_calls_from_py(nb::handle v) {
  std::vector<llm::ToolCall> out;
  // None and an empty list both end as an empty vector, which with_tool_calls treats as no calls
  // at all.
  if (v.is_none()) return out;
  // The accepts_instance check again comes before an unchecked cast. PyToolCall offers its record
  // as a plain member, so the loop copies it without borrow().
  for (const nb::object& o : arg_sequence(v, "tool_calls", "ToolCall", &accepts_instance<PyToolCall>))
    out.push_back(nb::inst_ptr<PyToolCall>(o)->call);
  return out;
}

namespace {

// Only an assistant turn asks for tools; a tool call on any other role would be sent as something no
// service accepts, so it is refused where the message is built.
llm::ChatMessage with_tool_calls(llm::ChatMessage m, std::vector<llm::ToolCall> calls) {
  // This comes before the role check, so ChatMessage("user", tool_calls=[]) is accepted, while the
  // same message with one call raises the ValueError.
  if (calls.empty()) return m;
  if (m.role != llm::Role::Assistant) {
    std::string msg = "tool_calls are only allowed on assistant messages, not on role '" +
                      std::string(role_name(m.role)) + "'";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
  }
  m.tool_calls = std::move(calls);
  return m;
}

// Looks only at the string alternative of the content. An empty string still comes back as an
// empty str, so None means that the content has another form, not that the text is empty.
nb::object content_text_or_none(const llm::ChatMessage& m) {
  if (const auto* t = std::get_if<std::string>(&m.content.v)) return str_of(*t);
  return nb::none();
}

// Has three outcomes: None for a role other than tool, the pair (text, None) for a tool message
// without structured output, and (data, override or None) when the output is there.
nb::object tool_result_view(const PyChatMessage& self) {
  // The borrow is kept in a local because the rest of the function reads through it several times.
  auto m = self.msg.borrow();
  if (m->role != llm::Role::Tool) return nb::none();
  if (!m->tool_result) {
    // text_content() may hold nothing, and the fallback to an empty string keeps the first item of
    // this pair a str in that case.
    std::string text = m->content.text_content().value_or("");
    return nb::make_tuple(str_of(text), nb::none());
  }
  nb::object data = json_of(m->tool_result->data);
  // A missing override becomes None instead of shortening the tuple, so Python code can unpack two
  // values from each tool message.
  nb::object over = m->tool_result->llm_override ? make_instance<PyLlmPayload>(*m->tool_result->llm_override)
                                                 : nb::none();
  return nb::make_tuple(data, over);
}

// Each constructor and factory gathers plain C++ values, builds a ChatMessage with message_of or
// user_with, and wraps it. Of these, only __init__ and assistant accept tool calls, and both send
// them through with_tool_calls, so the role rule is applied in one place.
void define_chat_message(nb_class_t<PyChatMessage>& cls) {
  cls.def(
      "__init__",
      [](PyChatMessage* self, nb::handle role, nb::handle content, nb::handle parts, nb::handle tool_calls) {
        // All conversions run before the object is created in self, so a failing argument raises
        // without leaving a half-built message. The role's type is checked first, but its name is
        // parsed only after the other arguments, so an unknown role is reported last among the
        // conversion errors.
        std::string role_text = arg_str(role, "role");
        // `content` is a text or a whole MessageContent (any of its forms: text, one image, parts).
        std::optional<llm::MessageContent> given = message_content_of_py(content);
        std::optional<std::string> text;
        // Read as text only when content was not a MessageContent. A None leaves the text unset,
        // and it becomes an empty string below.
        if (!given) text = arg_opt_str(content, "content");
        std::optional<std::vector<llm::ContentPart>> part_list;
        // Only None counts as not given. An empty list is engaged, so ChatMessage("user", "hi",
        // []) yields content with zero parts and the text "hi" is not used.
        if (!parts.is_none()) part_list = parts_from_py(parts, "parts");
        std::vector<llm::ToolCall> calls = tool_calls_from_py(tool_calls);
        llm::Role r = parse_role(role_text);
        // The order of precedence is parts, then a MessageContent, then text. So
        // ChatMessage("user", "hi") holds "hi" and ChatMessage() holds an empty text. Content is
        // converted even when parts replace it, so a bad content value can still raise.
        llm::MessageContent c = part_list ? llm::MessageContent::parts(std::move(*part_list))
                                : given   ? std::move(*given)
                                          : llm::MessageContent::text(text.value_or(""));
        // nanobind has already allocated the storage, so the object is constructed in place.
        // with_tool_calls runs while the argument is evaluated, so a refused tool call throws
        // before the constructor starts.
        new (self) PyChatMessage(with_tool_calls(message_of(r, std::move(c)), std::move(calls)));
      },
      nb::arg("role").none() = "user", nb::arg("content").none() = nb::none(), nb::arg("parts").none() = nb::none(),
      nb::kw_only(), nb::arg("tool_calls").none() = nb::none());
  cls.def_static(
      "assistant",
      [](nb::handle content, nb::handle tool_calls) {
        // Unlike in __init__, content is required and read as text only, so a MessageContent does
        // not get the special handling it has there. It is converted first and its error therefore
        // comes before one from tool_calls.
        std::string text = arg_str(content, "content");
        std::vector<llm::ToolCall> calls = tool_calls_from_py(tool_calls);
        return make_instance<PyChatMessage>(
            with_tool_calls(message_of(llm::Role::Assistant, llm::MessageContent::text(std::move(text))), std::move(calls)));
      },
      nb::arg("content").none(), nb::kw_only(), nb::arg("tool_calls").none() = nb::none(),
      DROVIK_DOC("assistant(content, *, tool_calls=None)",
                 "An assistant message, optionally carrying the tool calls the model asked for."));
  // The outer lambda may hold cls by reference because it is used only inside this function. The
  // inner one runs later, when Python calls the method, so it must capture role by value.
  auto plain = [&cls](const char* name, llm::Role role, const char* doc) {
    cls.def_static(
        name,
        [role](nb::handle content) {
          return make_instance<PyChatMessage>(message_of(role, llm::MessageContent::text(arg_str(content, "content"))));
        },
        nb::arg("content").none(), doc);
  };
  plain("system", llm::Role::System, DROVIK_DOC("system(content)", "A system message."));
  plain("user", llm::Role::User, DROVIK_DOC("user(content)", "A user message."));
  // This factory has no parameter for the call id or the name; tool_result_parts is the one below
  // that sets them.
  plain("tool", llm::Role::Tool, DROVIK_DOC("tool(content)", "A tool message (no call id, no name)."));
  cls.def_static(
      "user_image_url",
      [](nb::handle text, nb::handle url, nb::handle media_type) {
        // Separate statements fix the checking order as text, url, media_type, so the error
        // reported for several bad arguments does not depend on the compiler.
        std::string t = arg_str(text, "text");
        std::string u = arg_str(url, "url");
        auto mt = arg_opt_str(media_type, "media_type");
        return make_instance<PyChatMessage>(user_with(std::move(t), image_part(llm::ImageSource::url(std::move(u)), std::move(mt))));
      },
      nb::kw_only(), nb::arg("text").none(), nb::arg("url").none(), nb::arg("media_type").none() = nb::none(),
      DROVIK_DOC("user_image_url(*, text, url, media_type=None)", "A user message with a text and an image URL."));
  // make is image_part, audio_part or video_part, captured by value because the method outlives
  // this call. A new media kind needs only a function with the same signature and one more line
  // below.
  auto with_base64 = [&cls](const char* name, llm::ContentPart (*make)(llm::ImageSource, std::optional<std::string>),
                            const char* doc) {
    cls.def_static(
        name,
        [make](nb::handle text, nb::handle data, nb::handle media_type) {
          std::string t = arg_str(text, "text");
          std::string d = arg_str(data, "data");
          std::string mt = arg_str(media_type, "media_type");
          return make_instance<PyChatMessage>(user_with(std::move(t), make(llm::ImageSource::base64(std::move(d)), std::move(mt))));
        },
        nb::kw_only(), nb::arg("text").none(), nb::arg("data").none(), nb::arg("media_type").none(), doc);
  };
  with_base64("user_image_base64", &image_part,
              DROVIK_DOC("user_image_base64(*, text, data, media_type)",
                         "A user message with a text and a Base64 image."));
  with_base64("user_audio_base64", &audio_part,
              DROVIK_DOC("user_audio_base64(*, text, data, media_type)",
                         "A user message with a text and Base64 audio."));
  with_base64("user_video_base64", &video_part,
              DROVIK_DOC("user_video_base64(*, text, data, media_type)",
                         "A user message with a text and a Base64 video."));
  // Serves audio and video only. user_image_url is written out separately because it also takes an
  // optional media type, where this helper passes an empty one.
  auto with_url = [&cls](const char* name, llm::ContentPart (*make)(llm::ImageSource, std::optional<std::string>),
                         const char* doc) {
    cls.def_static(
        name,
        [make](nb::handle text, nb::handle url) {
          std::string t = arg_str(text, "text");
          std::string u = arg_str(url, "url");
          return make_instance<PyChatMessage>(user_with(std::move(t), make(llm::ImageSource::url(std::move(u)), std::nullopt)));
        },
        nb::kw_only(), nb::arg("text").none(), nb::arg("url").none(), doc);
  };
  with_url("user_audio", &audio_part,
           DROVIK_DOC("user_audio(*, text, url)", "A user message with a text and an audio URL."));
  with_url("user_video", &video_part,
           DROVIK_DOC("user_video(*, text, url)", "A user message with a text and a video URL."));
  cls.def_static(
      "user_parts",
      [](nb::handle parts) {
        // The content is exactly the given sequence. No text part is put in front, as user_with
        // does, so the caller has to include any text as a part of its own.
        return make_instance<PyChatMessage>(message_of(llm::Role::User, llm::MessageContent::parts(parts_from_py(parts, "parts"))));
      },
      nb::kw_only(), nb::arg("parts").none(),
      DROVIK_DOC("user_parts(*, parts)", "A user message made of the given content parts."));
  cls.def_static(
      "tool_result_parts",
      [](nb::handle call_id, nb::handle name, nb::handle parts) {
        std::string id = arg_str(call_id, "call_id");
        std::string n = arg_str(name, "name");
        // message_of leaves the call id and name unset, so they are assigned right after it. The
        // structured tool_result is not set here, so tool_result_view answers such a message from
        // its content text.
        llm::ChatMessage m = message_of(llm::Role::Tool, llm::MessageContent::parts(parts_from_py(parts, "parts")));
        m.tool_call_id = std::move(id);
        m.name = std::move(n);
        return make_instance<PyChatMessage>(std::move(m));
      },
      nb::kw_only(), nb::arg("call_id").none(), nb::arg("name").none(), nb::arg("parts").none(),
      DROVIK_DOC("tool_result_parts(*, call_id, name, parts)",
                 "A tool message answering call `call_id` of tool `name` with multimodal parts."));
  // The view from role_name is copied into a std::string, the type whose nanobind converter is
  // included at the top.
  cls.def_prop_ro(
      "role", [](const PyChatMessage& m) { return std::string(role_name(m.msg.borrow()->role)); },
      "The role name: \"system\", \"user\", \"assistant\" or \"tool\".");
  cls.def_prop_ro(
      "content", [](const PyChatMessage& m) { return content_text_or_none(*m.msg.borrow()); },
      "The text of a plain-text message; None for image and multipart content.");
  cls.def_prop_ro(
      "name", [](const PyChatMessage& m) { return opt_str_of(m.msg.borrow()->name); }, "The name, or None.");
  cls.def_prop_ro(
      "tool_call_id", [](const PyChatMessage& m) { return opt_str_of(m.msg.borrow()->tool_call_id); },
      "The id of the tool call this message answers, or None.");
  // The return type is spelled out because the two returns could otherwise deduce different types.
  // The output is wrapped on each read, so changing the object that Python receives is not a way
  // to edit the message.
  cls.def_prop_ro(
      "tool_result",
      [](const PyChatMessage& m) -> nb::object {
        auto r = m.msg.borrow();
        if (!r->tool_result) return nb::none();
        return make_instance<PyToolOutput>(*r->tool_result);
      },
      "The structured tool output, or None.");
  cls.def("tool_result_view", &tool_result_view,
          DROVIK_DOC("tool_result_view($self)",
                     "For a tool message, the pair (data, llm_override); None for other roles."));
  cls.def("__repr__", [](const PyChatMessage& m) {
    auto r = m.msg.borrow();
    // Content that is not plain text leaves t null and is printed as an empty string. A user
    // message holding an image therefore shows as ChatMessage(role='user', content='').
    const auto* t = std::get_if<std::string>(&r->content.v);
    return "ChatMessage(role='" + std::string(role_name(r->role)) + "', content='" + (t ? *t : std::string()) + "')";
  });
  // Works like the hook on ContentPart: the message is returned by value, written with to_json and
  // restored by read_chat_message. Restoring does not go through the constructor above.
  def_json_pickle<PyChatMessage, [](const PyChatMessage& m) { return *m.msg.borrow(); },
                  [](const llm::ChatMessage& r) { return r.to_json(); }, &llm::read_chat_message>(cls);
}

constexpr ClassDef<PyChatMessage> kChatMessageDef{
    .doc = DROVIK_DOC("ChatMessage(role=\"user\", content=None, parts=None, *, tool_calls=None)",
                      "One turn of a conversation: a role and its content (text or multimodal parts).\n\n"
                      "`content` is a str or a MessageContent (text, one image or parts); `parts`, when given, "
                      "is the content instead."),
    .define = &define_chat_message,
};
DROVIK_PY_CLASS(PyChatMessage, kChatMessageDef);

constexpr StubTypeFn kMessageChatMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kToolOutputStub = &stub_class_type<PyToolOutput>;
constexpr StubTypeFn kLlmPayloadStub = &stub_class_type<PyLlmPayload>;
// Written by hand because the type nests a tuple inside an Optional. Names used in the text must
// be declared too: typing goes into imports, and the class LlmPayload into refs.
StubTypeInfo tool_result_view_stub() {
  StubTypeInfo t;
  t.text = "typing.Optional[tuple[typing.Any, typing.Optional[LlmPayload]]]";
  t.imports.insert("typing");
  t.refs.push_back("LlmPayload");
  return t;
}
constexpr StubTypeFn kMessageToolCallStub = &stub_class_type<PyToolCall>;
// Covers the three forms that __init__ takes for content: a str, a MessageContent, or None. The
// class name is listed in refs and the two modules in imports.
StubTypeInfo stub_text_or_content() {
  StubTypeInfo t;
  t.text = "typing.Union[builtins.str, MessageContent, None]";
  t.imports.insert("typing");
  t.imports.insert("builtins");
  t.refs.push_back("MessageContent");
  return t;
}
// Must follow the nb::arg list of __init__: the first three parameters may be given by position,
// and tool_calls comes after nb::kw_only() there, so it is keyword-only here.
constexpr ParameterStub kChatInitParams[] = {
    {"role", ParamKind::PositionalOrKeyword, stub_str, &stub_default_str<"user">},
    {"content", ParamKind::PositionalOrKeyword, &stub_text_or_content, &stub_default_none},
    {"parts", ParamKind::PositionalOrKeyword, &stub_optional<&stub_list<kContentPartStub>>, &stub_default_none},
    {"tool_calls", ParamKind::KeywordOnly, &stub_optional<&stub_list<kMessageToolCallStub>>, &stub_default_none}};
constexpr ParameterStub kChatContentParam[] = {{"content", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kChatAssistantParams[] = {
    {"content", ParamKind::PositionalOrKeyword, stub_str},
    {"tool_calls", ParamKind::KeywordOnly, &stub_optional<&stub_list<kMessageToolCallStub>>, &stub_default_none}};
constexpr ParameterStub kChatImageUrlParams[] = {
    {"text", ParamKind::KeywordOnly, stub_str},
    {"url", ParamKind::KeywordOnly, stub_str},
    {"media_type", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// Shared by the three factories made with with_base64; kChatUrlParams does the same for the two
// made with with_url.
constexpr ParameterStub kChatBase64Params[] = {{"text", ParamKind::KeywordOnly, stub_str},
                                               {"data", ParamKind::KeywordOnly, stub_str},
                                               {"media_type", ParamKind::KeywordOnly, stub_str}};
constexpr ParameterStub kChatUrlParams[] = {{"text", ParamKind::KeywordOnly, stub_str},
                                            {"url", ParamKind::KeywordOnly, stub_str}};
constexpr ParameterStub kChatPartsParams[] = {
    {"parts", ParamKind::KeywordOnly, &stub_sequence<kContentPartStub>}};
constexpr ParameterStub kChatToolPartsParams[] = {
    {"call_id", ParamKind::KeywordOnly, stub_str},
    {"name", ParamKind::KeywordOnly, stub_str},
    {"parts", ParamKind::KeywordOnly, &stub_sequence<kContentPartStub>}};
// Mirrors the bindings in define_chat_message. The constructor is listed as __new__ with no return
// type function. tool_result_view is the one instance method, so it leaves out the Static kind,
// and its self is not listed as a parameter.
constexpr MethodStub kChatMessageMethods[] = {
    {"__new__", kChatInitParams, nullptr, "", MethodKind::Constructor},
    {"system", kChatContentParam, kMessageChatMessageStub, "A system message.", MethodKind::Static},
    {"user", kChatContentParam, kMessageChatMessageStub, "A user message.", MethodKind::Static},
    {"assistant", kChatAssistantParams, kMessageChatMessageStub,
     "An assistant message, optionally carrying the tool calls the model asked for.", MethodKind::Static},
    {"tool", kChatContentParam, kMessageChatMessageStub, "A tool message (no call id, no name).", MethodKind::Static},
    {"user_image_url", kChatImageUrlParams, kMessageChatMessageStub, "A user message with a text and an image URL.",
     MethodKind::Static},
    {"user_image_base64", kChatBase64Params, kMessageChatMessageStub, "A user message with a text and a Base64 image.",
     MethodKind::Static},
    {"user_audio", kChatUrlParams, kMessageChatMessageStub, "A user message with a text and an audio URL.",
     MethodKind::Static},
    {"user_audio_base64", kChatBase64Params, kMessageChatMessageStub, "A user message with a text and Base64 audio.",
     MethodKind::Static},
    {"user_video", kChatUrlParams, kMessageChatMessageStub, "A user message with a text and a video URL.",
     MethodKind::Static},
    {"user_video_base64", kChatBase64Params, kMessageChatMessageStub, "A user message with a text and a Base64 video.",
     MethodKind::Static},
    {"user_parts", kChatPartsParams, kMessageChatMessageStub, "A user message made of the given content parts.",
     MethodKind::Static},
    {"tool_result_parts", kChatToolPartsParams, kMessageChatMessageStub,
     "A tool message answering call `call_id` of tool `name` with multimodal parts.", MethodKind::Static},
    {"tool_result_view", {}, &tool_result_view_stub,
     "For a tool message, the pair (data, llm_override); None for other roles."},
};
// Only role is a plain str, since each message has one. The other getters can return None and must
// stay optional here.
constexpr MemberStub kChatMessageGetters[] = {
    {"role", stub_str},
    {"content", &stub_optional<stub_str>},
    {"name", &stub_optional<stub_str>},
    {"tool_call_id", &stub_optional<stub_str>},
    {"tool_result", &stub_optional<kToolOutputStub>},
};
DROVIK_STUB_METHOD_BLOCK(PyChatMessage, .getters = kChatMessageGetters, .methods = kChatMessageMethods);

}  // namespace

// ---- conversions ------------------------------------------------------------------------------------------------

llm::ChatMessage chat_message_from_py(nb::handle obj, std::string_view param) {
  // The type check has to come first, because nb::inst_ptr on the next line would treat any object
  // as a PyChatMessage. The caller receives its own copy of the message.
  if (!is_instance<PyChatMessage>(obj)) throw_arg_mismatch(param, obj, "ChatMessage");
  return *nb::inst_ptr<PyChatMessage>(obj)->msg.borrow();
}

std::vector<llm::ChatMessage> chat_messages_from_py(nb::handle obj, std::string_view param) {
  std::vector<llm::ChatMessage> out;
  // Elements are screened before the unchecked cast and then copied in order, so the vector stays
  // valid after the Python sequence is gone.
  for (const nb::object& o : arg_sequence(obj, param, "ChatMessage", &accepts_instance<PyChatMessage>))
    out.push_back(*nb::inst_ptr<PyChatMessage>(o)->msg.borrow());
  return out;
}

// Takes the message by value and moves it into the new object, so a caller passing a temporary
// avoids a copy.
nb::object chat_message_to_py(llm::ChatMessage msg) { return make_instance<PyChatMessage>(std::move(msg)); }

nb::list chat_messages_to_py(const std::vector<llm::ChatMessage>& msgs) {
  nb::list out;
  // The vector is const, so each message is copied into its own Python object. An empty vector
  // gives an empty list, not None.
  for (const auto& m : msgs) out.append(chat_message_to_py(m));
  return out;
}

}  // namespace drovik::py
