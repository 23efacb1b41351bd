"""The stub metadata registered by the binding and the drovik.pyi written from it at build time."""

import ast
import functools
import sys
import types
from pathlib import Path

import pytest

import drovik
from private_helpers import helpers

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import gen_stub  # noqa: E402


@pytest.fixture(scope="module")
def meta():
    return helpers().stub_metadata()


def top_level_names(tree: ast.Module | ast.ClassDef) -> list[str]:
    names = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, ast.Assign):
            names += [t.id for t in node.targets if isinstance(t, ast.Name)]
    return names


def test_installed_stub_names_every_public_name():
    stub = Path(drovik.__file__).with_name("__init__.pyi")
    assert stub.is_file(), "the stub is installed next to the module"
    assert Path(drovik.__file__).with_name("py.typed").is_file()
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    names = top_level_names(tree)
    missing = [n for n in drovik.__all__ if n not in names]
    assert not missing, missing
    declared_all = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(declared_all.value) == drovik.__all__


def test_installed_stub_is_current():
    stub = Path(drovik.__file__).with_name("__init__.pyi")
    assert stub.read_text(encoding="utf-8") == gen_stub.generate(drovik.__file__)


def test_every_method_block_belongs_to_exactly_one_class_or_enumeration(meta):
    owners = [r["type_id"] for r in meta["classes"]] + [r["type_id"] for r in meta["enums"]]
    assert len(owners) == len(set(owners))
    for block in meta["method_blocks"]:
        assert owners.count(block["type_id"]) == 1, block
        assert block["location"]["file"].startswith("src/py/") and block["location"]["column"] == 1


def test_enumeration_records_match_the_classes(meta):
    records = {r["name"]: r for r in meta["enums"]}
    for name in ("ProgressKind", "RefLifetime", "SessionPausePolicy"):
        cls = getattr(drovik, name)
        r = records[name]
        members = sorted((n for n, v in vars(cls).items() if type(v) is cls), key=lambda n: int(getattr(cls, n)))
        assert [v["name"] for v in r["variants"]] == members
        assert [int(getattr(cls, v["name"])) for v in r["variants"]] == list(range(len(members)))
        assert r["doc"] == cls.__doc__ and r["module"] is None
    assert [v["doc"] for v in records["_ProbeColor"]["variants"]] == ["", "The colour of grass.", ""]
    # Enumerations have no class record.
    assert not {r["name"] for r in meta["classes"]} & set(records)


def test_class_records(meta):
    classes = {r["name"]: r for r in meta["classes"]}
    record = classes["_ProbeRecord"]
    assert record["module"] is None and not record["subclassable"] and record["bases"] == []
    assert [(g["name"], g["type"]["text"], g["doc"]) for g in record["getters"]] == [
        ("text", "builtins.str", "The record's text.")]
    # The docstring of a class with a constructor loses its text signature.
    assert classes["_ProbeBorrow"]["doc"] == "A probe of borrow flags."
    assert classes["_ProbeBase"]["subclassable"]
    derived = classes["_ProbeDerived"]
    assert [(b["text"], b["module"]) for b in derived["bases"]] == [("_ProbeBase", "drovik")]
    assert classes["_ProbeInModule"]["module"] == "drovik"
    blocks = [b for b in meta["method_blocks"] if b["type_id"] == record["type_id"]]
    assert len(blocks) == 1
    (method,) = blocks[0]["methods"]
    assert (method["name"], method["kind"], method["params"], method["ret"]["text"]) == (
        "upper", "instance", [], "builtins.str")


def render(namespace: dict, meta) -> str:
    module = types.SimpleNamespace(__all__=list(namespace), **namespace)
    return gen_stub.Stub(module, meta).render()


def test_rendering_of_records_and_of_undescribed_names(meta):
    st = helpers().selftest

    class SampleError(RuntimeError):
        """A sample exception."""

    class HiddenName(Exception):  # exported under another name, as the module's exception classes are
        pass

    class ChildOfHidden(HiddenName):
        pass

    text = render({
        "_ProbeRecord": st.record_type(),
        "_ProbeDerived": st.derived_type(),
        "_ProbeColor": st.color_type(),
        "SampleError": SampleError,
        "ExportedError": HiddenName,
        "ChildError": ChildOfHidden,
        "Alias": st.record_type(),
        "VERSION": "1.0",
        "ROWS": [("a", "b")],
        "undescribed": len,
    }, meta)
    tree = ast.parse(text)
    assert top_level_names(tree)[-10:] == ["_ProbeRecord", "_ProbeDerived", "_ProbeColor", "SampleError",
                                           "ExportedError", "ChildError", "Alias", "VERSION", "ROWS", "undescribed"]
    assert "class ExportedError(builtins.Exception):" in text
    assert "class ChildError(ExportedError):" in text
    assert "class ExportedError(builtins.Exception):\n    \"\"\"Exported as ``drovik.ExportedError``; its type name, shown " in text
    assert "    @property\n    def text(self) -> builtins.str:\n        \"\"\"The record's text.\"\"\"" in text
    assert "    def upper(self) -> builtins.str:" in text
    assert "class _ProbeDerived(_ProbeBase):" in text
    assert "    Green: typing.ClassVar[_ProbeColor]\n    \"\"\"The colour of grass.\"\"\"" in text
    assert "class SampleError(builtins.RuntimeError):\n    \"\"\"A sample exception.\"\"\"" in text
    assert "Alias = _ProbeRecord" in text
    assert "VERSION: builtins.str" in text
    assert "ROWS: builtins.list[builtins.tuple[builtins.str, builtins.str]]" in text
    assert "def undescribed(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:" in text


# The workflow and checkpoint classes: the stub describes each of their public members.
WORKFLOW_CLASSES = [
    "Event", "StartEvent", "StopEvent", "DynamicEvent", "EventEnvelope", "InputRequestEvent", "InputResponseEvent",
    "Modality", "UsageEvent", "ProgressEvent", "ProgressSnapshot", "StreamChunkEvent", "StreamCompleteEvent",
    "Context", "StateNamespace", "SessionNamespace", "DrovikState", "CallbackFieldStore", "StateValue",
    "BytesWrapper", "SessionRefRegistry", "RegistryKey", "RemoteRefDescriptor", "Workflow", "WorkflowBuilder",
    "WorkflowHandler", "WorkflowResult", "WorkflowSnapshot", "SubWorkflowStep", "ParallelSubWorkflowsStep",
    "StepDeserializerRegistry", "StepOutput", "StepRegistration", "WorkflowCheckpoint", "PersistedEvent",
    "CheckpointStore", "FileCheckpointStore", "ValkeyCheckpointStore", "_StepWrapper",
]


def test_stub_describes_every_public_member_of_the_workflow_classes():
    tree = ast.parse(gen_stub.generate(drovik.__file__))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    missing = {}
    for name in WORKFLOW_CLASSES:
        described = {b.name for b in classes[name].body if isinstance(b, ast.FunctionDef)}
        public = {k for k in vars(getattr(drovik, name)) if not k.startswith("_")}
        if public - described:
            missing[name] = sorted(public - described)
    assert missing == {}


# The custom-provider, compute and fal.ai classes: the same, and their awaitables are typed as such.
COMPUTE_CLASSES = [
    "CustomProvider", "HostDispatch", "ImageModel", "VideoProvider", "ImageProvider", "MusicProvider",
    "ThreeDProvider", "TTSProvider", "VoiceProvider", "BackgroundRemovalProvider", "ImageRequest", "UpscaleRequest",
    "VideoRequest", "SpeechRequest", "MusicRequest", "TranscriptionRequest", "ThreeDRequest",
    "BackgroundRemovalRequest", "VoiceCloneRequest", "ComputeRequest", "ImageResult", "VideoResult", "AudioResult",
    "ThreeDResult", "TranscriptionResult", "TranscriptionSegment", "VoiceHandle", "FalOptions", "FalProvider",
    "FalEmbeddingModel", "JobHandle", "JobStatus", "ComputeResult", "Compute", "Transcription",
]


def test_stub_describes_every_public_member_of_the_compute_classes():
    tree = ast.parse(gen_stub.generate(drovik.__file__))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    missing = {}
    for name in COMPUTE_CLASSES:
        body = classes[name].body
        described = {b.name for b in body if isinstance(b, ast.FunctionDef)}
        described |= {b.target.id for b in body if isinstance(b, ast.AnnAssign)}
        public = {k for k in vars(getattr(drovik, name)) if not k.startswith("_")}
        if public - described:
            missing[name] = sorted(public - described)
    assert missing == {}
    fal = {b.name: b for b in classes["FalProvider"].body if isinstance(b, ast.FunctionDef)}
    assert ast.unparse(fal["run"].returns) == "typing.Awaitable[ComputeResult]"
    assert [a.arg for a in fal["stream"].args.args] == ["self", "messages", "on_chunk", "options"]
    whisper = next(b for b in classes["Transcription"].body if isinstance(b, ast.FunctionDef) and b.name == "whispercpp")
    assert ast.unparse(whisper.args.kwonlyargs[0].annotation) == "typing.Optional[WhisperOptions]"


def test_stub_describes_the_memory_store_surface_a_subclass_overrides():
    tree = ast.parse(gen_stub.generate(drovik.__file__))
    store = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "MemoryStore")
    methods = {b.name: [a.arg for a in b.args.args] for b in store.body if isinstance(b, ast.FunctionDef)}
    assert methods == {"add": ["self", "entries"], "search": ["self", "query", "limit", "metadata_filter"],
                       "search_local": ["self", "query", "limit", "metadata_filter"], "get": ["self", "id"],
                       "delete": ["self", "id"], "len": ["self"]}


def test_stub_names_the_type_name_of_renamed_exception_classes():
    text = gen_stub.generate(drovik.__file__)
    for exported, type_name in (("PersistError", "PersistException"), ("DrovikError", "DrovikException"),
                                ("TimeoutError", "DrovikTimeoutError")):
        assert getattr(drovik, exported).__name__ == type_name
        assert (f"``drovik.{exported}``; its type name, shown in tracebacks, is ``drovik.{type_name}``.") in text
    assert "class AuthError(DrovikError):\n    ...\n" in text  # same name: nothing to say


def test_every_module_function_has_a_record(meta):
    recorded = {r["name"] for r in meta["functions"]}
    functions = [n for n in drovik.__all__ if callable(getattr(drovik, n)) and not isinstance(getattr(drovik, n), type)]
    assert [n for n in functions if n not in recorded] == []
    text = gen_stub.generate(drovik.__file__)
    # Steps name the events they take and make by their type names: a class in their place is a type error.
    # Bare, step gives the step; with options only, a decorator that gives it (no untyped decorator for a checker).
    options = ("*, accepts: typing.Optional[typing.Sequence[builtins.str]] = None, emits: typing.Optional["
               "typing.Sequence[builtins.str]] = None, max_concurrency: builtins.int = 0")
    assert (f"@typing.overload\ndef step(func: typing.Callable[..., typing.Any], {options}) -> _StepWrapper: ...\n"
            f"@typing.overload\ndef step(func: None = None, {options}) -> typing.Callable[[typing.Callable[..., "
            "typing.Any]], _StepWrapper]: ...") in text
    assert "def try_deserialize_event(name: builtins.str, json_str: builtins.str) -> typing.Optional[Event]:" in text
    assert "def intern_event_type(name: builtins.str) -> builtins.str:" in text


# Classes whose every public attribute and method the stub must declare (a name missing from the stub is an
# error in a type-checked program that uses it).
DESCRIBED_CLASSES = [
    "ProviderOptions", "AzureOptions", "BedrockOptions", "CompletionOptions", "OpenAiCompatConfig",
    "RetryConfig", "CacheConfig", "RetryStack", "LangfuseConfig", "OtlpConfig", "WorkflowHistory", "HistoryEvent",
    "HistoryEventKind", "ModelInfo", "RetryCompletionModel", "CachedCompletionModel", "FallbackModel",
    "UsageRecordingCompletionModel", "RetryEmbeddingModel", "UsageRecordingEmbeddingModel", "HttpClientConfig",
    "LlamaCppOptions", "TensorEmbedOptions", "MistralEngineOptions", "DiffusionOptions", "WhisperOptions",
    "PiperOptions", "OnnxEmbedOptions", "EmbedOptions",
    "InferenceResult", "InferenceChunk", "InferenceUsage", "InferenceToolCall", "ChatMessageInput", "InferenceImage",
    "InferenceImageSource", "LlamaCppInferenceResult", "LlamaCppInferenceChunk", "LlamaCppInferenceUsage",
    "LlamaCppChatMessageInput", "OnnxEmbedResponse",
    "ChatMessage", "MessageContent", "ContentPart", "ImageSource", "ImageContent", "CompletionRequest",
    "CompletionResponse", "StructuredResponse", "StreamChunk", "ToolCall", "ToolDefinition", "ToolOutput",
    "LlmPayload", "Artifact", "Citation", "TokenUsage", "ChatWindow", "ModelPricing", "PricingEntry", "ProviderId",
]


@functools.cache
def stub_members() -> dict[str, set[str]]:
    tree = ast.parse(Path(drovik.__file__).with_name("__init__.pyi").read_text())
    return {node.name: set(top_level_names(node)) for node in tree.body if isinstance(node, ast.ClassDef)}


@pytest.mark.parametrize("name", DESCRIBED_CLASSES)
def test_the_stub_declares_every_public_member(name):
    declared = stub_members()[name]
    missing = [k for k in vars(getattr(drovik, name)) if not k.startswith("_") and k not in declared]
    assert missing == []


def stub_function(tree, cls_name, name):
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls_name)
    return [b for b in cls.body if isinstance(b, ast.FunctionDef) and b.name == name]


def test_stub_defaults_types_and_docstrings_of_settings_and_wrappers():
    tree = ast.parse(Path(drovik.__file__).with_name("__init__.pyi").read_text(encoding="utf-8"))
    (config_init,) = [f for f in stub_function(tree, "HttpClientConfig", "__init__")
                      + stub_function(tree, "HttpClientConfig", "__new__")]
    defaults = dict(zip([a.arg for a in config_init.args.kwonlyargs],
                        [ast.unparse(d) for d in config_init.args.kw_defaults]))
    assert defaults == {"request_timeout": "60.0", "connect_timeout": "10.0", "user_agent": "None"}
    (http_client,) = stub_function(tree, "CustomProvider", "http_client")
    assert ast.unparse(http_client.returns) == "typing.Optional[HttpClientHandle]"
    # (class, property, type, docstring): the stub's property and its docstring, which the class's own one matches.
    rows = [
        ("RetryStack", "provider", "typing.Optional[RetryConfig]", "Provider-level default (lowest priority)."),
        ("RetryStack", "pipeline", "typing.Optional[RetryConfig]", "Pipeline-level default."),
        ("RetryStack", "workflow", "typing.Optional[RetryConfig]", "Workflow-level override."),
        ("RetryStack", "step", "typing.Optional[RetryConfig]", "Step-level override (highest priority before per-call)."),
        ("UsageRecordingCompletionModel", "model_id", "builtins.str", "The model id reported by the underlying provider."),
        ("RetryEmbeddingModel", "model_id", "builtins.str", "The model id reported by the underlying provider."),
        ("RetryEmbeddingModel", "dimensions", "builtins.int", "Output dimensionality."),
        ("UsageRecordingEmbeddingModel", "model_id", "builtins.str", "The model id reported by the underlying provider."),
        ("UsageRecordingEmbeddingModel", "dimensions", "builtins.int", "Output dimensionality."),
    ]
    for cls, prop, type_text, doc in rows:
        getter = next(f for f in stub_function(tree, cls, prop)
                      if any(ast.unparse(d) == "property" for d in f.decorator_list))
        assert (ast.unparse(getter.returns), ast.get_docstring(getter)) == (type_text, doc), (cls, prop)
        assert getattr(drovik, cls).__dict__[prop].__doc__ == doc, (cls, prop)
