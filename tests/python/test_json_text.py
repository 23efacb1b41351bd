"""Every reader of JSON text (snapshots, histories, pipeline snapshots, prompt files, stored checkpoints) reads
the same text the same way: the same value, or the same fault in the same words at the same place."""
import asyncio
import re
import sqlite3
import uuid

import pytest

from drovik import FileCheckpointStore, PipelineSnapshot, PromptRegistry, WorkflowHistory, WorkflowSnapshot


def stored_checkpoint(tmp_path, text):
    async def load():
        path = tmp_path / "cp.db"
        FileCheckpointStore(str(path))  # creates the table
        run = uuid.uuid4()
        with sqlite3.connect(path) as db:
            db.execute("INSERT OR REPLACE INTO checkpoints VALUES (?, ?)", (run.bytes, text.encode()))
        db.close()
        await FileCheckpointStore(str(path)).load(str(run))

    asyncio.run(load())


def prompt_file(tmp_path, text):
    (tmp_path / "p.json").write_text(text)
    PromptRegistry.from_file(tmp_path / "p.json")


READERS = {
    "snapshot": lambda tmp, text: WorkflowSnapshot.from_json(text),
    "history": lambda tmp, text: WorkflowHistory.from_json(text),
    "pipeline": lambda tmp, text: PipelineSnapshot.from_json(text),
    "prompt": prompt_file,
    "checkpoint": stored_checkpoint,
}


@pytest.mark.parametrize("text, fault", [
    # A float too small for a double is 0.0 (one too large is refused), so the reader gets as far as the record.
    ("1e-400", "invalid type: floating point `0.0`, expected struct R at line 1 column 6"),
    ("-1e400", "number out of range at line 1 column 6"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ('{"a":', "EOF while parsing a value at line 1 column 5"),
    ("[1] 2", "trailing characters at line 1 column 5"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ("[" * 200, "recursion limit exceeded at line 1 column 128"),
])
def test_every_reader_reads_a_text_alike(tmp_path, text, fault):
    seen = {}
    for name, read in READERS.items():
        with pytest.raises(Exception) as info:
            read(tmp_path, text)
        message = re.sub(r"struct \w+", "struct R", str(info.value))
        seen[name] = message[message.index(fault.split()[0]):] if fault.split()[0] in message else message
    assert seen == {name: fault for name in READERS}
