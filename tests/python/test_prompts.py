"""Prompt templates, the registry and prompt files from Python."""
import json
import os
import pathlib
import stat

import pytest

import drovik
from drovik import ChatMessage, DrovikError, PromptError, PromptFile, PromptRegistry, PromptTemplate, TemplateRole


def test_template_defaults_and_accessors():
    t = PromptTemplate("Hello {{name}}!")
    assert (t.name, t.version, t.role, t.description, t.variables) == ("unnamed", "1.0", TemplateRole.User, None, ["name"])
    assert t.role is TemplateRole.User
    assert repr(t) == "PromptTemplate(name='unnamed', role='user', version='1.0')"
    s = PromptTemplate("{{b}} {{a}}", role=TemplateRole.System, name="", version="", description="d")
    assert (s.name, s.version, s.description, s.variables) == ("", "", "d", ["a", "b"])
    assert PromptTemplate("x", role=None).role is TemplateRole.User
    v = t.variables
    v.append("z")
    assert t.variables == ["name"]


@pytest.mark.parametrize("call, arg", [
    (lambda: PromptTemplate(1), "template"),
    (lambda: PromptTemplate("x", role=1), "role"),
    (lambda: PromptTemplate("x", name=1), "name"),
    (lambda: PromptTemplate("x", "positional-role"), "argument"),
    (lambda: PromptTemplate("x", rol=TemplateRole.User), "rol"),
    (lambda: PromptFile("text"), "prompts"),
    (lambda: PromptFile([1]), "prompts"),
    (lambda: PromptFile(iter([])), "prompts"),
    (lambda: PromptRegistry.from_file(b"p.yaml"), "path"),
    (lambda: PromptRegistry.from_file(3), "path"),
])
def test_argument_errors(call, arg):
    with pytest.raises(TypeError, match=arg):
        call()


def test_role_members():
    assert int(TemplateRole.System) == 0 and TemplateRole.Assistant == 2 and TemplateRole.User == 1
    assert TemplateRole.System != TemplateRole.User and TemplateRole.User != "user"
    assert repr(TemplateRole.Assistant) == "TemplateRole.Assistant"
    with pytest.raises(TypeError):
        hash(TemplateRole.User)
    with pytest.raises(TypeError):
        TemplateRole.User < TemplateRole.System
    with pytest.raises(TypeError):
        TemplateRole()


def test_rendering_and_its_errors():
    t = PromptTemplate("{{a}} {{b}}", role=TemplateRole.Assistant, name="t")
    m = t.render(a="{{b}}", b="y")
    assert isinstance(m, ChatMessage) and m.content == "y y" and m.role == "assistant"
    assert t.render(a="x", b="{{a}}").content == "x {{a}}"
    with pytest.raises(PromptError, match="^missing variable 'a' in template 't'$") as e:
        t.render(b="1")
    assert isinstance(e.value, DrovikError) and type(e.value).__name__ == "PromptException"
    with pytest.raises(TypeError, match="^variable 'b' must be a string, got int$"):
        t.render(a="1", b=2)
    with pytest.raises(TypeError, match="got NoneType"):
        t.render(a="1", b=None)
    with pytest.raises(TypeError):
        t.render("positional")
    # Nothing in a template or a value is evaluated.
    evil = PromptTemplate("{{__import__('os')}} {0} {{v}}")
    assert evil.render(v="{__class__} ${HOME} {{v}}").content == "{{__import__('os')}} {0} {__class__} ${HOME} {{v}}"


@pytest.mark.parametrize("render", [
    lambda t, **kw: t.render(**kw),
    lambda t, **kw: _registered(t).render("t", **kw),
    lambda t, **kw: _registered(t).render(name="t", **kw),
])
def test_any_variable_name_but_the_registry_name_is_a_variable(render):
    t = PromptTemplate("{{self}} {{cls}} {{variables}} {{kwargs}}", name="t")
    assert render(t, self="a", cls="b", variables="c", kwargs="d").content == "a b c d"


def _registered(t):
    r = PromptRegistry()
    r.register("t", t)
    return r


def test_registry():
    r = PromptRegistry()
    x = PromptTemplate("hi {{who}}", name="x")
    assert r.register("greet", x) is None
    assert r.get("greet").name == "greet" and x.name == "x"
    for v in ("2.0", "1.5"):
        r.register("greet", PromptTemplate(f"v{v}", version=v))
    assert r.get("greet").version == "2.0" and repr(r) == "PromptRegistry(templates=1)"
    assert r.render("greet").content == "v2.0"
    assert r.get("nope") is None
    with pytest.raises(PromptError, match="^prompt 'nope' not found$"):
        r.render("nope")
    with pytest.raises(TypeError, match="must be a string"):
        r.render("nope", who=1)
    with pytest.raises(TypeError, match="name"):
        r.render("greet", name="x")
    for n in ("b", "B", "a"):
        r.register(n, x)
    assert r.list() == ["B", "a", "b", "greet"] and PromptRegistry().list() == []


def test_files_round_trip_and_directory(tmp_path):
    r = PromptRegistry()
    r.register("greet", PromptTemplate("Hello {{name}}!\nBye", role=TemplateRole.System, description="null", version="1.10"))
    r.register("greet", PromptTemplate("v9", version="1.9"))
    for name in ("p.yaml", "p.yml", "p.json"):
        r.to_file(tmp_path / name)
        back = PromptRegistry.from_file(str(tmp_path / name))
        t = back.get("greet")
        assert (t.version, t.template) == ("1.9", "v9")
    back = PromptRegistry.from_file(pathlib.Path(tmp_path / "p.json"))
    assert back.list() == ["greet"]
    (tmp_path / "notes.txt").write_text("x")
    assert PromptRegistry.from_dir(tmp_path).list() == ["greet"]
    with pytest.raises(PromptError, match="^validation error: unsupported file extension: .*notes.txt$"):
        PromptRegistry.from_file(tmp_path / "notes.txt")
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_file(tmp_path / "missing.yaml")
    with pytest.raises(PromptError, match="^IO error: "):
        r.to_file(tmp_path / "no" / "dir.json")
    (tmp_path / "bad.json").write_text('{"prompts": [{"name": "a", "template": "t"}]}')
    with pytest.raises(PromptError, match="^JSON parse error: .*role"):
        PromptRegistry.from_file(tmp_path / "bad.json")
    PromptRegistry().to_file(tmp_path / "empty.yaml")
    assert (tmp_path / "empty.yaml").read_text() == "prompts: []\n"


@pytest.mark.parametrize("entry, expected", [
    ("name: a\n  version: ~\n  role: user\n  template:\n", ("a", "~", "", None, {})),
    ("name: Null\n  version: NULL\n  role: user\n  template: null # a comment\n  description: ~\n",
     ("Null", "NULL", "null", None, {})),
    ("{name: a, version: , role: user, template: ~, description: }", ("a", "", "~", None, {})),
    ("name: &n ~\n  version: *n\n  role: user\n  template: t\n", ("~", "~", "t", None, {})),
    ("name: a\n  role: user\n  template: nullx\n  metadata: {k: ~, e: , q: 'null', n: 5}\n",
     ("a", "1.0", "nullx", None, {"k": "~", "e": "", "q": "null", "n": "5"})),
    ("name: é日\n  role: user\n  template:\n  metadata:\n    ~: v\n", ("é日", "1.0", "", None, {"~": "v"})),
], ids=["tilde-and-empty", "null-words", "flow", "anchor", "metadata", "after-non-ascii"])
def test_a_null_form_where_text_is_expected_reads_as_written(tmp_path, entry, expected):
    for bom in ("", "\ufeff"):
        (tmp_path / "p.yaml").write_text(f"{bom}prompts:\n- {entry}\n", encoding="utf-8")
        t = PromptRegistry.from_file(tmp_path / "p.yaml").get(expected[0])
        PromptRegistry.from_file(tmp_path / "p.yaml").to_file(tmp_path / "p.json")
        meta = json.loads((tmp_path / "p.json").read_text())["prompts"][0]["metadata"]
        assert (t.name, t.version, t.template, t.description, meta) == expected


def _fifo(path):
    os.mkfifo(path)


def _link_to(target):
    return lambda path: path.symlink_to(target)


@pytest.mark.timeout(60, method="thread")  # a regression blocks with the interpreter lock held
@pytest.mark.parametrize("make, text", [
    (_fifo, "not a regular file"),                   # waits for a writer
    (_link_to("/dev/zero"), "not a regular file"),   # never ends
    (_link_to("/dev/null"), "not a regular file"),
    (lambda path: path.mkdir(), r"Is a directory \(os error 21\)"),
], ids=["fifo", "dev-zero", "dev-null", "directory"])
def test_only_regular_files_are_read(tmp_path, make, text):
    (tmp_path / "good.yaml").write_text("prompts: []\n")
    make(tmp_path / "x.yaml")
    for load in (lambda: PromptRegistry.from_file(tmp_path / "x.yaml"), lambda: PromptRegistry.from_dir(tmp_path)):
        with pytest.raises(PromptError, match=f"^IO error: {text}$"):
            load()
    # Under any other name the directory loads without it.
    (tmp_path / "x.yaml").rename(tmp_path / "x.txt")
    assert PromptRegistry.from_dir(tmp_path).list() == []


def test_saving_replaces_the_file_a_path_names_and_keeps_its_mode(tmp_path):
    r = PromptRegistry()
    r.register("g", PromptTemplate("hi {{x}}", description="line\0end"))
    private = tmp_path / "private.yaml"
    private.write_text("prompts: []\n")
    private.chmod(0o600)
    r.to_file(private)
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    (tmp_path / "shared").mkdir()
    for link, target in [("linked.json", "shared/p.json"), ("dangling.yaml", "shared/new.yaml")]:
        (tmp_path / link).symlink_to(target)
        r.to_file(tmp_path / link)
        assert (tmp_path / link).is_symlink()  # the link stays; the file it names is written
        assert PromptRegistry.from_file(tmp_path / target).get("g").description == "line\0end"
    (tmp_path / "a.yaml").symlink_to("b.yaml")
    (tmp_path / "b.yaml").symlink_to("a.yaml")
    with pytest.raises(PromptError, match="^IO error: "):
        r.to_file(tmp_path / "a.yaml")
    assert (tmp_path / "a.yaml").is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == [
        "a.yaml", "b.yaml", "dangling.yaml", "linked.json", "private.yaml", "shared"]
    with pytest.raises(TypeError, match="^variable 'k\0z' must be a string, got int$"):
        r.render("g", **{"x": "1", "k\0z": 2})


@pytest.mark.parametrize("call", [lambda p: PromptRegistry.from_file(p), lambda p: PromptRegistry.from_dir(p),
                                  lambda p: PromptRegistry().to_file(p)], ids=["from_file", "from_dir", "to_file"])
@pytest.mark.parametrize("name", ["notes\0.yaml", "sub\0"])
def test_a_path_with_a_nul_names_no_file(tmp_path, call, name):
    # The system would read the path up to its NUL: "notes\0.yaml" would read or replace the file "notes".
    (tmp_path / "notes").write_text("prompts: []\n")
    (tmp_path / "sub").mkdir()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(str(tmp_path / name))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(pathlib.Path(tmp_path / name))
    assert (tmp_path / "notes").read_text() == "prompts: []\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes", "sub"]


def test_a_registration_from_inside_to_file_is_refused(tmp_path):
    # to_file holds its shared borrow while it converts the path: a register made from the path object's
    # __fspath__ is refused at once, and the file holds what the registry held when to_file was called.
    reg = PromptRegistry()
    reg.register("greet", PromptTemplate("Hello {{name}}!"))
    refused = []

    class Path:
        def __fspath__(self):
            with pytest.raises(RuntimeError, match="^Already borrowed$") as err:
                reg.register("sneak", PromptTemplate("x"))
            refused.append(err.value)
            assert reg.list() == ["greet"] and repr(reg) == "PromptRegistry(templates=1)"
            return str(tmp_path / "out.yaml")

    reg.to_file(Path())
    assert len(refused) == 1
    assert reg.list() == ["greet"] and PromptRegistry.from_file(tmp_path / "out.yaml").list() == ["greet"]
    reg.register("after", PromptTemplate("y"))  # the borrow ended with the call
    assert reg.list() == ["after", "greet"]


def test_prompt_file():
    f = PromptFile()
    assert repr(f) == "PromptFile(prompts=0)" and f.prompts == []
    g = PromptFile((PromptTemplate("{{a}}", name="one"), PromptTemplate("b")))
    assert [t.name for t in g.prompts] == ["one", "unnamed"] and g.prompts[0].variables == ["a"]
    assert g.init() is None and repr(g) == "PromptFile(prompts=2)"


def test_module_order_of_the_prompt_names():
    names = drovik.__all__
    i = names.index("TemplateRole")
    assert names[i:i + 5] == ["TemplateRole", "PromptTemplate", "PromptFile", "PromptRegistry", "PromptError"]
