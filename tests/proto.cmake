# SPDX-License-Identifier: MIT
# Transfer protocol: the streaming checksum and the stream codec.
zarn_add_test(proto_xxh64_test SOURCES proto_xxh64_test.cc LIBS zarn_proto PkgConfig::XXHASH TIMEOUT 120)
zarn_add_test(proto_stream_test SOURCES proto_stream_test.cc LIBS zarn_proto TIMEOUT 30)
zarn_add_test(proto_batch_test SOURCES proto_batch_test.cc LIBS zarn_proto TIMEOUT 30)
