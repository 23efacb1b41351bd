"""Writes the OTLP trace-export message and service definitions as a FileDescriptorSet.

The definitions come from PyPI opentelemetry-proto (pinned in requirements-build.txt), whose generated
modules carry them as serialized file descriptors; protoc reads the set with --descriptor_set_in.

usage: otlp_descriptors.py OUT
"""
import os
import sys

from google.protobuf import descriptor_pb2
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2


def main() -> None:
    out = sys.argv[1]
    fds = descriptor_pb2.FileDescriptorSet()
    seen = set()

    def add(fd) -> None:  # dependencies first, as protoc wants them
        for dep in fd.dependencies:
            add(dep)
        if fd.name in seen:
            return
        seen.add(fd.name)
        proto = fds.file.add()
        fd.CopyToProto(proto)

    add(trace_service_pb2.DESCRIPTOR)
    data = fds.SerializeToString()
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
