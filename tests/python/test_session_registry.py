"""Session references: SessionRefRegistry and its keys, the registry seen by step code, step failures, and
rebuilding serialised references."""
import asyncio
import struct
import uuid

import pytest

import drovik
from drovik import Event, RefLifetime, RegistryKey, RemoteRefDescriptor, SessionRefRegistry, StopEvent, Workflow, step
from private_helpers import helpers


# ---- SessionRefRegistry -----------------------------------------------------------------------------------


def test_a_new_registry_is_empty():
    reg = SessionRefRegistry()
    assert (reg.len(), reg.is_empty(), reg.keys(), reg.remote_entries(), reg.drain()) == (0, True, [], [], 0)
    assert repr(reg) == "SessionRefRegistry(len=0)"
    key = RegistryKey.new_random()
    assert (reg.get_remote(key), reg.is_remote(key), reg.lifetime_of(key), reg.remove(key)) == (None, False, None,
                                                                                                 False)


@pytest.fixture
def sample():
    """A registry with one live entry per lifetime (in RefLifetime order) and one entry held by a peer."""
    return helpers().sample_registry()


def test_lifetimes_and_remote_entries(sample):
    reg, keys, remote = sample
    assert reg.len() == 4 and repr(reg) == "SessionRefRegistry(len=4)"
    assert reg.lifetime_of(keys[2]) is RefLifetime.UntilSnapshot
    assert [reg.lifetime_of(k) for k in keys] == [0, 1, 2, 3]
    assert reg.get_remote(keys[0]) is None and not reg.is_remote(keys[0])
    first, second = reg.get_remote(remote), reg.get_remote(remote)
    assert first is not second
    assert [(d.origin_node_id, d.type_tag, d.created_at_epoch_ms) for d in (first, second)] == \
        [("node-7", "app.Thing", 1700000000000)] * 2
    assert [(k, d.origin_node_id) for k, d in reg.remote_entries()] == [(remote, "node-7")]
    assert reg.is_remote(remote)
    # a key held only by a peer: nothing live to remove, but its descriptor goes
    assert reg.remove(remote) is False
    assert (reg.is_remote(remote), reg.get_remote(remote)) == (False, None)
    assert reg.remove(keys[1]) is True and reg.remove(keys[1]) is False


def test_clear_on_context_drop_purges_by_lifetime(sample):
    reg, keys, _ = sample
    assert reg.clear_on_context_drop(False) == 0
    assert reg.len() == 4
    assert reg.clear_on_context_drop(True) == 2
    assert sorted(map(str, reg.keys())) == sorted(map(str, keys[1:3]))
    assert [reg.lifetime_of(k) for k in keys] == [None, RefLifetime.UntilExplicitDrop, RefLifetime.UntilSnapshot,
                                                  None]
    assert reg.drain() == 2 and reg.is_empty()


@pytest.mark.parametrize(
    "call",
    [
        lambda r, k: r.clear_on_context_drop(1),
        lambda r, k: r.clear_on_context_drop(None),
        lambda r, k: r.get_remote(str(k)),
        lambda r, k: r.lifetime_of(None),
        lambda r, k: r.remove(k.__str__()),
        lambda r, k: r.is_remote(uuid.UUID(str(k))),
    ],
)
def test_registry_argument_types(call):
    with pytest.raises(TypeError):
        call(SessionRefRegistry(), RegistryKey.new_random())


def test_registry_holds_live_objects_until_removed():
    reg = SessionRefRegistry()
    obj = object()
    key = helpers().insert_live(reg, obj)
    assert reg.keys() == [key] and reg.lifetime_of(key) is RefLifetime.UntilContextDrop
    assert reg.clear_on_context_drop(True) == 1 and reg.is_empty()


# ---- RegistryKey and RemoteRefDescriptor -----------------------------------------------------------------


def test_registry_key_forms_equality_and_hash():
    text = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    key = RegistryKey(text)
    forms = [text.upper(), text.replace("-", ""), "{" + text + "}", "urn:uuid:" + text, str(key)]
    for form in forms:
        other = RegistryKey(form)
        assert other == key and not (other != key) and hash(other) == hash(key), form
    assert (str(key), repr(key)) == (text, f"RegistryKey({text})")
    assert key != text and not (key == text)
    assert RegistryKey.new_random() != key
    with pytest.raises(TypeError):
        key < RegistryKey(text)  # noqa: B015
    assert len({key, RegistryKey(text)}) == 1
    assert str(RegistryKey.new_random())[14] == "4"


@pytest.mark.parametrize("bad", ["", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1"])
def test_registry_key_refuses_other_text(bad):
    with pytest.raises(ValueError, match="^invalid UUID: "):
        RegistryKey(bad)


def test_registry_key_hash_is_stable_across_processes(python_child):
    code = "import drovik; print(hash(drovik.RegistryKey('67e55044-10b1-426f-9247-bb680e5fe0c8')))"
    first = python_child(code).stdout
    assert first == python_child(code).stdout
    assert int(first) == hash(RegistryKey("67e55044-10b1-426f-9247-bb680e5fe0c8"))


def test_remote_ref_descriptor():
    d = RemoteRefDescriptor('node "a"', "m.T", 2**64 - 1)
    assert (d.origin_node_id, d.type_tag, d.created_at_epoch_ms) == ('node "a"', "m.T", 2**64 - 1)
    assert repr(d) == 'RemoteRefDescriptor(origin_node_id="node \\"a\\"", type_tag="m.T", ' \
                      'created_at_epoch_ms=18446744073709551615)'
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            RemoteRefDescriptor("n", "t", bad)
    with pytest.raises(TypeError):
        RemoteRefDescriptor("n", 1, 0)
    with pytest.raises(AttributeError):
        d.type_tag = "x"


# ---- the registry of the running step ---------------------------------------------------------------------


async def test_steps_see_their_run_registry_in_the_context_variable():
    var = helpers().registry_var
    seen = {}

    @step
    def plain(ctx, ev):
        seen["plain"] = type(var.get(None)).__name__
        return Event("next")

    @step(accepts=["next"])
    async def coro(ctx, ev):
        await asyncio.sleep(0)
        handle = var.get(None)
        seen["async"] = type(handle).__name__
        with pytest.raises(TypeError):
            type(handle)()
        return StopEvent(result=None)

    await (await Workflow("w", [plain, coro]).run()).result()
    assert seen == {"plain": "_SessionRegistryHandle", "async": "_SessionRegistryHandle"}
    assert var.get(None) is None


async def test_coroutine_steps_pass_live_objects_after_awaiting():
    async def one_run(tag):
        obj = object()

        @step
        async def make(ctx, ev):
            await asyncio.sleep(0.01)
            await asyncio.sleep(0)
            return Event("carry", obj=obj, tag=tag)

        @step(accepts=["carry"])
        async def check(ctx, ev):
            await asyncio.sleep(0)
            return StopEvent(result=(ev.obj is obj, ev.tag))

        return (await (await Workflow("w", [make, check]).run()).result()).result

    # two runs at once: each step finds its own run's registry
    assert await asyncio.gather(one_run("a"), one_run("b")) == [[True, "a"], [True, "b"]]


@pytest.mark.parametrize("is_async", [False, True])
async def test_a_failed_step_is_named_once(is_async):
    def fails(ctx, ev):
        raise ValueError("bad")

    async def fails_async(ctx, ev):
        raise ValueError("bad")

    wrapper = step(fails_async if is_async else fails)
    with pytest.raises(RuntimeError) as info:
        await (await Workflow("w", [wrapper]).run()).result()
    assert str(info.value) == f"Workflow error: step '{wrapper.name}' failed: ValueError: bad"


# ---- rebuilding serialised references ---------------------------------------------------------------------


class Blob:
    def __init__(self, data):
        self.data = data

    def __drovik_serialize__(self):
        return self.data

    @classmethod
    def __drovik_deserialize__(cls, data):
        return cls(data)


class NoProtocol:
    made = 0

    def __init__(self, *args):
        NoProtocol.made += 1


def payload(tag, data=b""):
    raw = tag.encode()
    return struct.pack(">I", len(raw)) + raw + data


def test_a_serialised_reference_is_rebuilt_by_its_class():
    back = helpers().rebuild_session_ref(payload(f"{__name__}.Blob", b"\x00\x07"))
    assert isinstance(back, Blob) and back.data == b"\x00\x07"


@pytest.mark.parametrize(
    "tag, text",
    [
        ("os.system", "not a class that defines __drovik_deserialize__"),
        ("builtins.eval", "not a class that defines __drovik_deserialize__"),
        (f"{__name__}.NoProtocol", "not a class that defines __drovik_deserialize__"),
        (f"{__name__}.payload", "not a class that defines __drovik_deserialize__"),
        ("nodot", "session ref serialization failed for type_tag nodot"),
        (f"{__name__}.Missing", "failed to resolve `Missing`"),
    ],
)
def test_hostile_type_tags_are_refused(tag, text):
    with pytest.raises(RuntimeError, match=text):
        helpers().rebuild_session_ref(payload(tag, b"echo hi"))
    assert NoProtocol.made == 0


@pytest.mark.parametrize(
    "data, text",
    [(b"\x00\x00\x01", "payload too short"), (b"\x00\x00\x00\x09abc", "shorter than declared")],
)
def test_badly_framed_payloads(data, text):
    with pytest.raises(RuntimeError, match=text):
        helpers().rebuild_session_ref(data)
